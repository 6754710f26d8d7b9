// A product page with the assistant: registers on tidewire's
// "/gpt-collaboration" under the user's product session, hands a question
// to the demo product (which passes it to tidewire as the product's CGI
// does) and shows the answer when tidewire's notice says that it is stored.
import { currentUser, log, parseFrame, setStatus, tidewireSocketBase } from './common.js';

const me = currentUser('alice');
const demo = (window.demo = {
  user: me.name,
  registered: false,
  asked: [],     // the demo product's answers to the questions handed over
  notices: [],   // "completed_answer_from_gpt" notices
  answers: [],   // stored answers fetched after a notice
  frames: [],
});
let socket;

async function showAnswer(notice) {
  const answers = document.getElementById('answers');
  if (!demo.answers.length) answers.replaceChildren();
  const box = document.createElement('div');
  box.className = 'notice';
  box.textContent = `Notice: completed_answer_from_gpt, answer ${notice.id} (${notice.status})`;
  answers.append(box);
  const reply = await fetch('/demo/gpt-answer?id=' + encodeURIComponent(notice.id));
  const answer = await reply.json();
  demo.answers.push(answer);
  const text = document.createElement('p');
  text.className = 'answer';
  text.textContent = answer.failure === 'on' ? `The assistant failed: ${answer.content}` : answer.content;
  answers.append(text);
  document.getElementById('waiting').textContent = '';
}

function onFrame(event) {
  const frame = parseFrame(event.data);
  demo.frames.push(frame);
  if (frame.text) {
    log(`server: ${frame.text}`);
    return;
  }
  if (frame.action === 'completed_answer_from_gpt') {
    demo.notices.push(frame);
    log(`notice: ${JSON.stringify(frame)}`);
    showAnswer(frame).catch((error) => log(`answer: ${error}`));
    return;
  }
  if (frame.status === 'ok' && !demo.registered) {
    demo.registered = true;
    document.getElementById('ask').disabled = false;
    setStatus('registered', 'ok');
    log('registered for notices');
  } else if (frame.status === 'ng') {
    log(`refused: ${frame.message}`);
    setStatus(frame.message, 'bad');
  }
}

document.getElementById('ask').onclick = async () => {
  const question = document.getElementById('question').value;
  document.getElementById('waiting').textContent = 'The assistant is thinking...';
  const reply = await fetch('/demo/gpt-request', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ session: me.sessionId, question }),
  });
  const answer = await reply.json();
  demo.asked.push(answer);
  log(`handed over: ${JSON.stringify(answer)}`);
};

async function start() {
  document.getElementById('who').textContent = me.name;
  const base = await tidewireSocketBase();
  socket = new WebSocket(base + '/gpt-collaboration', 'gpt-collaboration-protocol');
  socket.onopen = () => {
    log(`connected to ${base}/gpt-collaboration`);
    setStatus('registering', 'wait');
    socket.send(JSON.stringify({ action: 'connect', user_id: me.name, session_id: me.sessionId }));
  };
  socket.onmessage = onFrame;
  socket.onclose = () => {
    log('connection closed');
    setStatus('disconnected', 'bad');
  };
}

start().catch((error) => {
  log(`start failed: ${error}`);
  setStatus('failed', 'bad');
});
