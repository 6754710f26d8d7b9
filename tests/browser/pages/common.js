// Shared by the demo pages: where tidewire is, the demo users, a log panel.
// Every page keeps its state in window.demo so that the browser tests can
// read what a person would see.

export const params = new URLSearchParams(location.search);

// The demo product knows these users; its CGI modules recognise them by
// session id (cookie "vczSid") and request token.
export const users = {
  alice: { sessionId: 'sess-alice', token: 'tok-alice' },
  bob: { sessionId: 'sess-bob', token: 'tok-bob' },
  carol: { sessionId: 'sess-carol', token: 'tok-carol' },
  guest: { sessionId: 'sess-guest', token: 'tok-guest' },
};

export function currentUser(fallback) {
  const name = params.get('user') || fallback;
  return { name, ...(users[name] || { sessionId: 'sess-' + name, token: 'tok-' + name }) };
}

// tidewire's WebSocket base ("ws://host:port" or "wss://host:port"), from
// the demo product that served this page; ?server= overrides it.
export async function tidewireSocketBase() {
  let base = params.get('server');
  if (!base) {
    const answer = await fetch('/demo/config');
    base = (await answer.json()).tidewire;
  }
  return base.replace(/^http/, 'ws').replace(/\/+$/, '');
}

const logPanel = () => document.getElementById('log');

export function log(text) {
  const line = `${new Date().toISOString().slice(11, 23)} ${text}`;
  console.log(line);
  const panel = logPanel();
  if (panel) {
    panel.textContent += line + '\n';
    panel.scrollTop = panel.scrollHeight;
  }
}

export function setStatus(text, kind = '') {
  const status = document.getElementById('status');
  if (status) {
    status.textContent = text;
    status.className = 'status ' + kind;
  }
}

// Parses a frame; frames that are not JSON (such as "AUTH_TIMEOUT") come
// back as { text }.
export function parseFrame(data) {
  try {
    return JSON.parse(data);
  } catch {
    return { text: String(data) };
  }
}
