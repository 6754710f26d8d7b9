// A member of a smart viewer meeting: authenticates on tidewire's "/svwr"
// with its product session, joins a meeting and follows the presenter's
// pointer over the shared document. The presenter (alice, for every meeting
// of the demo product) moves the pointer with the mouse.
import { currentUser, log, params, parseFrame, setStatus, tidewireSocketBase } from './common.js';

const me = currentUser('alice');
const meetingId = params.get('meeting') || 'demo-document';
const module = 'demo';
const canvas = document.getElementById('document');
const g = canvas.getContext('2d');

const demo = (window.demo = {
  user: me.name,
  authenticated: false,
  joined: false,
  role: null,               // "presenter" or "attendee"
  meetingInfo: undefined,   // the payload of the join answer (null when empty)
  pointer: { x: null, y: null, color: { r: 220, g: 38, b: 38, a: 0.9 }, active: false, sizeLevel: 3 },
  sent: [],                 // pointer positions this page sent
  attendees: [],
  errors: [],
  frames: [],
});
let socket;

function send(type, payload = {}) {
  socket.send(JSON.stringify({ type, payload }));
}

// The shared document: a page of text that everybody sees the same way.
function drawDocument() {
  g.fillStyle = '#fff';
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.fillStyle = '#17324d';
  g.font = 'bold 26px sans-serif';
  g.fillText('Quarterly review', 40, 60);
  g.font = '16px sans-serif';
  g.fillStyle = '#445';
  const lines = ['1. Customers on the new release', '2. Response times by region', '3. Open questions',
    '4. Next steps and owners'];
  lines.forEach((line, i) => g.fillText(line, 60, 110 + i * 34));
  g.fillStyle = '#dbe7f5';
  [120, 200, 90, 240].forEach((h, i) => g.fillRect(480 + i * 70, 380 - h, 44, h));
  const p = demo.pointer;
  if (p.active && p.x !== null) {
    const { r, g: green, b, a } = p.color;
    g.beginPath();
    g.arc(p.x, p.y, 4 + p.sizeLevel * 3, 0, Math.PI * 2);
    g.fillStyle = `rgba(${r}, ${green}, ${b}, ${a ?? 1})`;
    g.fill();
  }
}

function applyPointer(pointer) {
  if (!pointer) return;
  if (pointer.position) Object.assign(demo.pointer, { x: pointer.position.x, y: pointer.position.y });
  if (pointer.color) demo.pointer.color = pointer.color;
  if (pointer.sizeLevel !== undefined) demo.pointer.sizeLevel = pointer.sizeLevel;
  if (pointer.isActive !== undefined) demo.pointer.active = pointer.isActive;
  drawDocument();
}

function showAttendees() {
  const list = document.getElementById('attendees');
  list.replaceChildren(...(demo.attendees.length ? demo.attendees : ['none yet']).map((name) => {
    const item = document.createElement('li');
    item.textContent = name;
    return item;
  }));
}

// The presenter's mouse drives the pointer; positions are in document
// pixels so that every screen shows the same spot.
function followMouse() {
  let pending = null;
  canvas.addEventListener('mousemove', (event) => {
    if (demo.role !== 'presenter') return;
    const box = canvas.getBoundingClientRect();
    pending = {
      x: Math.round(((event.clientX - box.left) * canvas.width) / box.width),
      y: Math.round(((event.clientY - box.top) * canvas.height) / box.height),
    };
    requestAnimationFrame(() => {
      if (!pending) return;
      demo.sent.push(pending);
      send('PresenterPointer/SEND_CHANGE_POINTER_POSITION', { position: pending });
      applyPointer({ position: pending });
      pending = null;
    });
  });
}

function becomePresenter() {
  demo.role = 'presenter';
  document.getElementById('attendeesCard').hidden = false;
  document.getElementById('hint').textContent = 'You present: move the mouse over the document.';
  send('PresenterPointer/SEND_CHANGE_POINTER_COLOR', { color: demo.pointer.color });
  send('PresenterPointer/SEND_CHANGE_POINTER_SIZE_LEVEL', { sizeLevel: demo.pointer.sizeLevel });
  send('PresenterPointer/SEND_CHANGE_POINTER_STATUS', { isActive: true });
  applyPointer({ isActive: true });
}

function onFrame(event) {
  const frame = parseFrame(event.data);
  demo.frames.push(frame);
  const payload = frame.payload;
  switch (frame.type) {
    case 'RECEIVE_AUTH_INFO':
      demo.authenticated = true;
      log('authenticated');
      send('DocumentViewer/Meeting/SEND_MEETING_INFO', { module, id: meetingId });
      break;
    case 'DocumentViewer/Meeting/RECEIVE_MEETING_INFO':
      demo.joined = true;
      demo.meetingInfo = payload ?? null;
      log(`joined "${meetingId}"${payload ? ' with the shared state ' + JSON.stringify(payload) : ''}`);
      applyPointer(payload?.pointer);
      // The demo product makes alice the presenter of every meeting.
      if (me.name === 'alice') becomePresenter();
      else {
        demo.role = 'attendee';
        document.getElementById('hint').textContent = 'You follow the presenter\'s pointer.';
      }
      setStatus(`${demo.role} in "${meetingId}"`, 'ok');
      break;
    case 'DocumentViewer/Attendee/RECEIVE_UPDATE_CONNECTED_USER':
      demo.attendees = demo.attendees.filter((name) => name !== payload.id);
      if (payload.state === 'enter') demo.attendees.push(payload.id);
      log(`${payload.id} ${payload.state === 'enter' ? 'came in' : 'left'}`);
      showAttendees();
      break;
    case 'PresenterPointer/RECEIVE_CHANGE_POINTER_POSITION':
      applyPointer({ position: payload.position });
      break;
    case 'PresenterPointer/RECEIVE_CHANGE_POINTER_COLOR':
      applyPointer({ color: payload.color });
      break;
    case 'PresenterPointer/RECEIVE_CHANGE_POINTER_SIZE_LEVEL':
      applyPointer({ sizeLevel: payload.sizeLevel });
      break;
    case 'PresenterPointer/RECEIVE_CHANGE_POINTER_STATUS':
      applyPointer({ isActive: payload.isActive });
      break;
    case 'DocumentViewer/Meeting/RECEIVE_ASSIGN_PRESENTER':
      if (payload.presenterId === me.name) becomePresenter();
      else {
        demo.role = 'attendee';
        document.getElementById('attendeesCard').hidden = true;
      }
      break;
    case 'RECEIVE_ERROR':
      demo.errors.push(payload.code);
      log(`error: ${payload.code}`);
      setStatus(payload.code, 'bad');
      break;
    default:
      if (frame.text) log(`server: ${frame.text}`);
  }
}

async function start() {
  document.getElementById('who').textContent = `${me.name} in "${meetingId}"`;
  document.getElementById('docTitle').textContent = `Shared document of "${meetingId}"`;
  drawDocument();
  followMouse();
  const base = await tidewireSocketBase();
  socket = new WebSocket(base + '/svwr');
  socket.onopen = () => {
    log(`connected to ${base}/svwr`);
    setStatus('authenticating', 'wait');
    send('SEND_AUTH_INFO', { sessionId: me.sessionId, token: me.token });
  };
  socket.onmessage = onFrame;
  socket.onclose = () => {
    log('viewer connection closed');
    if (!demo.errors.length) setStatus('disconnected', 'bad');
  };
}

start().catch((error) => {
  log(`start failed: ${error}`);
  setStatus('failed', 'bad');
});
