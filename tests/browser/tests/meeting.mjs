// Two participants of one web meeting: their RTCPeerConnections connect
// through tidewire's relay of offers, answers and candidates, a data-channel
// message crosses, and when one page closes the other hears "stop_webrtc"
// and the product's webhook receives "connection.destroyed".
import assert from 'node:assert/strict';

async function meeting(t, { tls }) {
  const meetingId = `meeting-${Date.now()}`;
  const alice = await t.open('alice', `/meeting.html?user=alice&meeting=${meetingId}`);
  await t.until(alice, 'alice joins', () => window.demo.joined && window.demo.clientId);
  const bob = await t.open('bob', `/meeting.html?user=bob&meeting=${meetingId}`);
  await t.until(bob, 'bob joins', () => window.demo.joined && window.demo.clientId);

  const connected = () => Object.values(window.demo.peers).some((p) => p.state === 'connected');
  await t.until(bob, 'bob\'s link to alice connects', connected, null, 20000);
  await t.until(alice, 'alice\'s link to bob connects', connected, null, 20000);

  // The data channel carries each side's greeting to the other.
  await t.until(alice, 'alice hears bob on the data channel',
    () => window.demo.chat.some((m) => m.text === 'hello from bob'));
  await t.until(bob, 'bob hears alice on the data channel',
    () => window.demo.chat.some((m) => m.text === 'hello from alice'));
  // And each shows the other's video.
  const playing = () => [...document.querySelectorAll('video')].filter((v) => v.id !== 'local')
    .some((v) => v.videoWidth > 0 && v.currentTime > 0);
  await t.until(alice, 'alice sees bob\'s video', playing);
  await t.until(bob, 'bob sees alice\'s video', playing);

  if (tls) {
    // The page came over HTTP/2 (ALPN), the signalling over wss.
    const protocol = await alice.evaluate(() => performance.getEntriesByType('navigation')[0].nextHopProtocol);
    assert.equal(protocol, 'h2', 'the page arrived over HTTP/2');
    assert.equal(new URL(alice.url()).protocol, 'https:');
    const socketLog = await alice.evaluate(() => document.getElementById('log').textContent);
    assert.match(socketLog, /connected to wss:\/\/127\.0\.0\.1:\d+\/signaling/);
  }

  const bobId = await bob.evaluate(() => window.demo.clientId);
  await t.screenshot(alice, '-connected');
  await t.close(bob);

  await t.until(alice, 'alice receives "stop_webrtc" for bob',
    (id) => window.demo.stopWebRTC.includes(id), bobId);
  const frame = await alice.evaluate((id) => window.demo.frames.find((f) => f.type === 'stop_webrtc' && f.client_id === id), bobId);
  assert.deepEqual(frame, { client_id: bobId, reconnect: false, type: 'stop_webrtc' });

  let destroyed;
  const deadline = Date.now() + 10000;
  while (!destroyed && Date.now() < deadline) {
    const events = await t.productEvents(alice);
    destroyed = events.find((e) => e.type === 'connection.destroyed' && e.client_id === bobId);
    if (!destroyed) await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.ok(destroyed, 'the webhook received "connection.destroyed" for bob');
  assert.equal(destroyed.connect_id, meetingId);
  assert.deepEqual(destroyed.event_metadata, { user_id: 'bob' });
}

export const meetingTests = [
  { name: 'meeting', servers: 'plain', run: (t) => meeting(t, { tls: false }) },
  { name: 'meeting-tls', servers: 'tls', run: (t) => meeting(t, { tls: true }) },
];
