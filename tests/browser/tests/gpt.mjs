// GPT collaboration: a page that registered under its product session gets
// "completed_answer_from_gpt" once the answer to its question is stored;
// another user's page gets nothing.
import assert from 'node:assert/strict';

async function gpt(t) {
  const alice = await t.open('alice', '/gpt.html?user=alice');
  const bob = await t.open('bob', '/gpt.html?user=bob');
  if (!(await t.becomes(alice, () => window.demo.registered, null, 4000))) {
    const frames = await alice.evaluate(() => window.demo.frames);
    if (frames.length === 0)
      t.pending('GPT collaboration', 'tidewire did not answer "connect" on /gpt-collaboration');
    throw new Error(`alice is not registered: ${JSON.stringify(frames)}`);
  }
  await t.until(bob, 'bob registers', () => window.demo.registered);

  const question = 'What is on the agenda today?';
  await alice.fill('#question', question);
  await alice.click('#ask');
  await t.until(alice, 'the question is handed over', () => window.demo.asked.length === 1);
  const handed = await alice.evaluate(() => window.demo.asked[0]);
  if (handed.status === 404) t.pending('GPT collaboration', 'tidewire has no "/gpt-content-send"');
  assert.equal(handed.status, 200, `tidewire accepted the chat request: ${JSON.stringify(handed)}`);
  assert.deepEqual(JSON.parse(handed.body), { status: 'ok' });

  await t.until(alice, 'alice receives "completed_answer_from_gpt"', () => window.demo.notices.length === 1, null, 20000);
  const notice = await alice.evaluate(() => window.demo.notices[0]);
  assert.equal(notice.action, 'completed_answer_from_gpt');
  assert.equal(notice.status, 'ok');
  assert.match(notice.id, /^\d+$/);
  await t.until(alice, 'alice shows the stored answer', () => window.demo.answers.length === 1);
  const answer = await alice.evaluate(() => window.demo.answers[0]);
  assert.equal(answer.failure, 'off');
  assert.equal(answer.content, `The demo assistant heard: "${question}"`);

  // The notice went to alice's session only.
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.deepEqual(await bob.evaluate(() => window.demo.notices), []);
}

export const gptTests = [{ name: 'gpt', servers: 'plain', run: gpt }];
