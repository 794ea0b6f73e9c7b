// "Rename it" in the real program, pressed with the real pointer: the renaming reloads the cable's
// modules, so the engine's streams on the old endpoints end under it. That is the renaming at work:
// the page never tells it as a lost cable nor goes off air for it, its confirmation stays like any
// other message, and the renamed cable carries the microphone and the pads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launch, newHome, hear, togetherLevel, waitFor, xWindow, xdotool, sleep } from './harness.mjs';
import { loadCable, pageState, unloadCable, withPads } from './devices.mjs';
import { toneFile } from './servers.mjs';

const RENAMED = 'Renamed. In your game, the mic is now “tamberlync mic”. Already selected? It keeps working.';
const ON_AIR = 'Teammates can hear your sounds';
const PAD_HZ = 1500;
const MIC_HZ = 440;
const HEARD = 0.02;

// Every text the status line and the header show from now on, with the time it came.
const WATCH = `
  window.shown = [];
  const note = () => window.shown.push({ at: performance.now(), status: document.querySelector('#status').textContent,
    air: document.querySelector('#air-text').textContent });
  note();
  new MutationObserver(note).observe(document.querySelector('#status'), { childList: true, characterData: true, subtree: true });
  new MutationObserver(note).observe(document.querySelector('#air-text'), { childList: true, characterData: true, subtree: true });`;

test('renaming the cable never reads as a lost cable, and its confirmation stays', async (t) => {
  const home = newHome();
  const tone = toneFile(path.join(home, 'tone.wav'), PAD_HZ, 0.8);
  const app = await launch({ home });
  try {
    const { main } = await app.handles();
    await withPads(app, main, [{ name: 'tone', path: tone, hotkey: '', fav: false }]);
    await app.inPage(main, 'document.querySelector("#tab-setup").click();');
    await waitFor(async () => app.inPage(main, 'return !document.querySelector("#rename-wrap").hidden;'), 'the rename offer');
    await app.inPage(main, WATCH);

    const window = await xWindow('tamberlync');
    const box = await app.inPage(main, `
      const b = document.querySelector('#rename'); b.scrollIntoView({ block: 'center' });
      const r = b.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2, scale: window.devicePixelRatio };`);
    await xdotool('mousemove', '--window', String(window.id),
      String(Math.round(box.x * box.scale)), String(Math.round(box.y * box.scale)));
    await xdotool('click', '1');

    const renamedAt = await waitFor(async () => (await app.inPage(main,
      'return window.shown.find((s) => s.status === args[0])?.at ?? null;', RENAMED)), 'the renaming confirmed', 20000);
    // It stays: nothing of the renaming's own doing comes after it (the engine's late word of the
    // old cable, a look for it, an application that clears the line).
    await sleep(3000);
    const shown = await app.inPage(main, 'return window.shown;');
    for (const s of shown) t.diagnostic(`${(s.at - shown[0].at).toFixed(0)} ms: [${s.air}] ${s.status}`);
    assert.ok(shown.every((s) => !s.status.includes('stopped')), 'no lost cable told');
    assert.ok(shown.every((s) => s.air === ON_AIR), 'never off air');
    assert.equal(shown.at(-1).status, RENAMED);
    assert.ok(shown.at(-1).at <= renamedAt, 'the confirmation is the last word');
    const state = await pageState(app, main);
    assert.equal(state.status, RENAMED);
    assert.equal(state.air, ON_AIR);
    assert.equal(await app.inPage(main, 'return JSON.parse(localStorage.getItem("tamberlync")).devices.cable;'),
      'tamberlync (VB-Audio Virtual Cable)');

    // The renamed cable carries the pad and the microphone.
    await app.inPage(main, 'document.querySelector("#tab-sounds").click();');
    const [cable] = await hear(['cable_out'], () => app.inPage(main, 'document.querySelector("#pads .pad .hit").click();'),
      { until: ([samples]) => togetherLevel(samples, PAD_HZ, MIC_HZ) > HEARD });
    assert.ok(togetherLevel(cable, PAD_HZ, MIC_HZ) > HEARD);
  } finally {
    await app.stop();
    // The bench's cable as it was, under its old names.
    await unloadCable().catch(() => {});
    await loadCable().catch(() => {});
  }
});
