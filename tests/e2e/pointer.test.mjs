// The real pointer on the real webview, where clicks are judged by the nodes under the press and the
// release: WebKitGTK drops a click when the node pressed was replaced before the button came up, which
// a repaint on every progress event does to any text it rewrites.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launch, newHome, xWindow, xdotool, waitFor, sleep } from './harness.mjs';
import { toneFile } from './servers.mjs';

const HOLD_MS = 150; // an ordinary click, not a tap
const ROUNDS = 5;

// Counts the engine's progress events as the page hears them, from now on.
const COUNT_PROGRESS = `
  window.progressSeen = 0;
  await window.__SHELL__.event.listen('sound-progress', () => { window.progressSeen += 1; });`;

test('a now-playing row\'s pause and resume buttons answer presses held while progress arrives', async (t) => {
  const home = newHome();
  const clip = toneFile(path.join(home, 'long tone.wav'), 700, 120);
  const key = 'file:' + clip;
  const app = await launch({ home });
  try {
    const { main } = await app.handles();
    // The devices are opened (which stops every clip) before anything is played.
    await app.onAir(main);
    await app.inPage(main, COUNT_PROGRESS);
    assert.deepEqual(await app.invoke(main, 'play', { path: clip, key, volume: 0.05, preview: true }), { ok: null });
    await waitFor(async () => (await app.inPage(main, 'return document.querySelectorAll("#now .np").length;')) === 1,
      'the now-playing row');

    const window = await xWindow('tamberlync');
    const box = await app.inPage(main, `
      const r = document.querySelector('#now .np .pp').getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2, scale: window.devicePixelRatio };`);
    await xdotool('mousemove', '--window', String(window.id),
      String(Math.round(box.x * box.scale)), String(Math.round(box.y * box.scale)));
    const paused = () => app.inPage(main, 'return document.querySelector("#now .np")?.dataset.paused ?? null;');
    const progressSeen = () => app.inPage(main, 'return window.progressSeen;');

    await waitFor(async () => (await paused()) === '0', 'the row playing');
    const answered = [];
    presses: for (let round = 1; round <= ROUNDS; round++) {
      for (const [action, from, to] of [['pause', '0', '1'], ['resume', '1', '0']]) {
        assert.equal(await paused(), from, `${action} ${round}: the row's state before the press`);
        const before = await progressSeen();
        await xdotool('mousedown', '1');
        await sleep(HOLD_MS);
        await xdotool('mouseup', '1');
        const during = (await progressSeen()) - before;
        let done = true;
        try {
          await waitFor(async () => (await paused()) === to, `${action} ${round}`, 3000);
        } catch {
          done = false;
        }
        t.diagnostic(`${action} ${round}: ${done ? 'answered' : 'ignored'}, ${during} progress events during the press`);
        assert.ok(during > 0, `${action} ${round}: progress arrived while the button was held`);
        answered.push(done);
        if (!done) break presses;
      }
      await sleep(300);
    }
    assert.deepEqual(answered, Array(2 * ROUNDS).fill(true), 'every press answered, in order (the first ignored one ends the run)');
  } finally {
    await app.stop();
  }
});
