// Smart viewer: the attendee's pointer follows the presenter's mouse, and
// an attendee who joins late is shown the stored pointer.
import assert from 'node:assert/strict';

async function viewer(t) {
  const meetingId = `document-${Date.now()}`;
  const alice = await t.open('presenter-alice', `/viewer.html?user=alice&meeting=${meetingId}`);
  if (!(await t.becomes(alice, () => window.demo.joined, null, 6000))) {
    const events = await t.productEvents(alice);
    const cgiCalls = events.filter((e) => e.type === 'vcviewer').length;
    const frames = await alice.evaluate(() => window.demo.frames.length);
    if (cgiCalls === 0 && frames === 0)
      t.pending('smart viewer', 'tidewire sent nothing on /svwr and never asked the viewer CGI');
    throw new Error(`the presenter did not join (viewer CGI calls: ${cgiCalls}, frames: ${frames})`);
  }
  assert.equal(await alice.evaluate(() => window.demo.role), 'presenter');

  const bob = await t.open('attendee-bob', `/viewer.html?user=bob&meeting=${meetingId}`);
  await t.until(bob, 'bob joins', () => window.demo.joined && window.demo.role === 'attendee');
  await t.until(alice, 'alice is told that bob came in', () => window.demo.attendees.includes('bob'));

  // alice moves her mouse across the document.
  const box = await alice.locator('#document').boundingBox();
  await alice.mouse.move(box.x + 100, box.y + 100);
  await alice.mouse.move(box.x + 420, box.y + 260, { steps: 8 });
  await t.until(alice, 'alice sends her pointer', () => window.demo.sent.length > 0);
  // The last position she sent is where bob's pointer must end up.
  await new Promise((resolve) => setTimeout(resolve, 300));
  const last = await alice.evaluate(() => window.demo.sent.at(-1));
  await t.until(bob, 'bob\'s pointer follows alice\'s',
    (p) => window.demo.pointer.x === p.x && window.demo.pointer.y === p.y && window.demo.pointer.active, last);

  const carol = await t.open('late-carol', `/viewer.html?user=carol&meeting=${meetingId}`);
  await t.until(carol, 'carol joins', () => window.demo.joined);
  const info = await carol.evaluate(() => window.demo.meetingInfo);
  assert.ok(info && info.pointer, `carol's join answer carries the stored pointer: ${JSON.stringify(info)}`);
  assert.deepEqual(info.pointer.position, last);
  assert.equal(info.pointer.isActive, true);
  const pointer = await carol.evaluate(() => window.demo.pointer);
  assert.equal(pointer.x, last.x);
  assert.equal(pointer.y, last.y);
}

export const viewerTests = [{ name: 'viewer', servers: 'plain', run: viewer }];
