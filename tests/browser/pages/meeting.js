// A participant of a web meeting: joins through tidewire's "/signaling",
// sets up one RTCPeerConnection per other participant with offers, answers
// and candidates relayed by the server, sends its camera (or a drawn
// canvas) and chats over a data channel.
import { currentUser, log, params, parseFrame, setStatus, tidewireSocketBase } from './common.js';

const me = currentUser('alice');
const meetingId = params.get('meeting') || 'demo-meeting';
const role = params.get('role') || (me.name === 'alice' ? 'chair' : 'normal');

// What the page has seen, for people and for the browser tests.
const demo = (window.demo = {
  user: me.name,
  clientId: null,
  joined: false,
  peers: {},          // client id -> { user, state, offerer, channelOpen }
  chat: [],           // { from, text }
  stopWebRTC: [],     // the client ids that "stop_webrtc" named
  frames: [],         // every frame received, parsed
});
const connections = {};  // client id -> { pc, channel }
let socket;
let localStream;
let iceServers = [];

document.getElementById('who').textContent = `${me.name} (${role}) in "${meetingId}"`;

function send(message) {
  socket.send(JSON.stringify(message));
}

// The camera when there is one (Chromium's fake device in the tests),
// otherwise a canvas that draws the user's name and a clock.
async function openMedia() {
  if (params.get('media') !== 'canvas') {
    try {
      return await navigator.mediaDevices.getUserMedia({ video: { width: 320, height: 240 }, audio: false });
    } catch (error) {
      log(`camera not available (${error.name}); sending a drawn picture instead`);
    }
  }
  const canvas = document.createElement('canvas');
  canvas.width = 320;
  canvas.height = 240;
  const g = canvas.getContext('2d');
  const hue = [...me.name].reduce((h, c) => h + c.charCodeAt(0) * 37, 0) % 360;
  setInterval(() => {
    g.fillStyle = `hsl(${hue} 55% 35%)`;
    g.fillRect(0, 0, 320, 240);
    g.fillStyle = '#fff';
    g.font = 'bold 36px sans-serif';
    g.fillText(me.name, 20, 110);
    g.font = '20px monospace';
    g.fillText(new Date().toISOString().slice(11, 22), 20, 160);
  }, 100);
  return canvas.captureStream(10);
}

function peerVideo(clientId, user) {
  let video = document.getElementById('video-' + clientId);
  if (!video) {
    const figure = document.createElement('figure');
    figure.id = 'figure-' + clientId;
    video = document.createElement('video');
    video.id = 'video-' + clientId;
    video.autoplay = true;
    video.muted = true;
    video.playsInline = true;
    const caption = document.createElement('figcaption');
    caption.id = 'caption-' + clientId;
    caption.textContent = user || clientId;
    figure.append(video, caption);
    document.getElementById('videos').append(figure);
  }
  return video;
}

function updateCaption(clientId) {
  const peer = demo.peers[clientId];
  const caption = document.getElementById('caption-' + clientId);
  if (caption && peer) caption.textContent = `${peer.user || clientId}: ${peer.state}`;
  const connected = Object.values(demo.peers).filter((p) => p.state === 'connected').length;
  setStatus(`joined, ${connected} connected peer(s)`, 'ok');
}

function addChat(from, text) {
  demo.chat.push({ from, text });
  const item = document.createElement('li');
  item.textContent = `${from}: ${text}`;
  document.getElementById('chat').append(item);
}

function wireChannel(clientId, channel) {
  connections[clientId].channel = channel;
  channel.onopen = () => {
    demo.peers[clientId].channelOpen = true;
    channel.send(JSON.stringify({ from: me.name, text: `hello from ${me.name}` }));
  };
  channel.onmessage = (event) => {
    const message = parseFrame(event.data);
    addChat(message.from || demo.peers[clientId].user, message.text);
  };
}

function createPeer(clientId, user, offerer) {
  const pc = new RTCPeerConnection({ iceServers });
  connections[clientId] = { pc, channel: null };
  demo.peers[clientId] = { user, state: 'new', offerer, channelOpen: false };
  peerVideo(clientId, user);
  for (const track of localStream.getTracks()) pc.addTrack(track, localStream);
  pc.onicecandidate = (event) => {
    if (event.candidate) send({ action: 'exchange_candidate', client_id: clientId, data: event.candidate.toJSON() });
  };
  pc.ontrack = (event) => {
    peerVideo(clientId, user).srcObject = event.streams[0] || new MediaStream([event.track]);
  };
  pc.onconnectionstatechange = () => {
    demo.peers[clientId].state = pc.connectionState;
    log(`link to ${user || clientId}: ${pc.connectionState}`);
    updateCaption(clientId);
    // The offering side tells the server that the link runs, so that the
    // peer hears of it when this page goes away.
    if (pc.connectionState === 'connected' && offerer) send({ action: 'webrtc_started', client_id: clientId });
  };
  pc.ondatachannel = (event) => wireChannel(clientId, event.channel);
  if (offerer) wireChannel(clientId, pc.createDataChannel('chat'));
  return pc;
}

async function offerTo(clientId, user) {
  const pc = createPeer(clientId, user, true);
  await pc.setLocalDescription(await pc.createOffer());
  send({ action: 'offer', client_id: clientId, data: pc.localDescription.toJSON() });
  log(`offer sent to ${user || clientId}`);
}

async function onOffer(frame) {
  if (frame.iceServers) iceServers = frame.iceServers;
  const pc = createPeer(frame.client_id, frame.user_id, false);
  await pc.setRemoteDescription(frame.data);
  await pc.setLocalDescription(await pc.createAnswer());
  send({ action: 'answer', client_id: frame.client_id, data: pc.localDescription.toJSON() });
  log(`answered the offer of ${frame.user_id || frame.client_id}`);
}

function onStop(frame) {
  demo.stopWebRTC.push(frame.client_id);
  log(`stop_webrtc from ${frame.client_id} (reconnect: ${frame.reconnect})`);
  const connection = connections[frame.client_id];
  if (connection) connection.pc.close();
  if (demo.peers[frame.client_id]) demo.peers[frame.client_id].state = 'stopped';
  updateCaption(frame.client_id);
}

async function onFrame(event) {
  const frame = parseFrame(event.data);
  demo.frames.push(frame);
  if (frame.text) {
    log(`server: ${frame.text}`);
    if (frame.text === 'AUTH_TIMEOUT') setStatus('authentication timed out', 'bad');
    return;
  }
  if (frame.result === 'ng') {
    log(`refused: ${JSON.stringify(frame)}`);
    if (frame.type === 'connect' || frame.type === 'connection') setStatus(`not admitted (${frame.reason || 'no reason'})`, 'bad');
    return;
  }
  switch (frame.type) {
    case 'connect':
      demo.joined = true;
      setStatus('joined', 'ok');
      log('joined the meeting');
      send({ action: 'get_offerable_clients', taskID: 'join-' + Date.now() });
      break;
    case 'get_offerable_clients':
      iceServers = frame.iceServers || [];
      log(`peers to offer to: ${frame.offerTo.length}`);
      for (const clientId of frame.offerTo) await offerTo(clientId, frame.userIDMap[clientId]);
      break;
    case 'offer':
      await onOffer(frame);
      break;
    case 'answer':
      await connections[frame.client_id]?.pc.setRemoteDescription(frame.data);
      break;
    case 'exchange_candidate':
      if (frame.data) await connections[frame.client_id]?.pc.addIceCandidate(frame.data).catch((e) => log(`candidate: ${e}`));
      break;
    case 'stop_webrtc':
      onStop(frame);
      break;
    case 'receive_push':
      if (frame.data?.cmd === 'update_member_connection') {
        if (frame.data.SID_USER === me.name && !demo.clientId) demo.clientId = frame.data.client_id;
        log(`${frame.data.SID_USER} joined as ${frame.data.client_id}`);
      }
      break;
    default:
      break;  // acknowledgements such as "sent_offer"
  }
}

document.getElementById('chatSend').onclick = () => {
  const input = document.getElementById('chatText');
  if (!input.value) return;
  for (const { channel } of Object.values(connections))
    if (channel?.readyState === 'open') channel.send(JSON.stringify({ from: me.name, text: input.value }));
  addChat(me.name, input.value);
  input.value = '';
};

async function start() {
  localStream = await openMedia();
  document.getElementById('local').srcObject = localStream;
  const base = await tidewireSocketBase();
  socket = new WebSocket(base + '/signaling', 'echo-protocol');
  socket.onopen = () => {
    log(`connected to ${base}/signaling`);
    setStatus('authenticating', 'wait');
    send({
      action: 'connect',
      connect_id: meetingId,
      user_id: me.name,
      role,
      metadata: JSON.stringify({ session: me.sessionId, token: me.token }),
    });
  };
  // Frames are handled one after another, in arrival order: a candidate
  // must not overtake the offer it belongs to.
  let handled = Promise.resolve();
  socket.onmessage = (event) => {
    handled = handled.then(() => onFrame(event)).catch((error) => log(`error: ${error}`));
  };
  socket.onclose = () => {
    log('signalling connection closed');
    setStatus('disconnected', 'bad');
  };
}

start().catch((error) => {
  log(`start failed: ${error}`);
  setStatus('failed', 'bad');
});
