// The whole program as a user meets it: the first start on the audio bench, pads from files and
// from the online library, global hotkeys and the overlay, a restart, and an update.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appendFileSync, chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, readlinkSync } from 'node:fs';
import path from 'node:path';
import {
  launch, newHome, helper, xWindow, xdotool, otherWindow, hear, peakLevel, togetherLevel, waitFor, sleep, startPatienceMs,
} from './harness.mjs';
import { startServers, toneFile } from './servers.mjs';

const CABLE_IN = 'CABLE Input (VB-Audio Virtual Cable)';
const CABLE = 'cable_out';               // the cable's recording side, what a game hears
const HEADPHONES = 'headphones.monitor'; // what the user hears
const MIC_HZ = 440;                      // the bench microphone's tone
const PAD_HZ = 1000;                     // the local file
const LIBRARY_HZ = 2500;                 // the library's clip

// Played tones arrive at 0.1 to 0.5 here; a tone that is not sent measures under 0.003.
const HEARD = 0.02;
const SILENT = 0.01;

// The measured level goes into the test's report, beside the verdict.
function assertHeard(t, what, level) {
  t.diagnostic(`${what}: ${level.toFixed(4)}`);
  assert.ok(level > HEARD, `${what}: level ${level}`);
}
function assertSilent(t, what, level) {
  t.diagnostic(`${what}: ${level.toFixed(4)}`);
  assert.ok(level < SILENT, `${what}: level ${level}`);
}

// For hear(): goes on listening until each device's tone (or pair of tones sounding together) is
// heard, one entry per device, null where nothing need be heard.
const heardAll = (...wanted) => (recordings) => wanted.every((w, i) => !w ||
  (Array.isArray(w) ? togetherLevel(recordings[i], w[0], w[1]) : peakLevel(recordings[i], w)) > HEARD);

const settingsOf = (app, handle) => app.inPage(handle, 'return JSON.parse(localStorage.getItem("tamberlync"));');

test('the program end to end: setup, pads, hotkeys, overlay, library, restart', async (t) => {
  const home = newHome();
  const clips = path.join(home, 'my clips');
  mkdirSync(clips);
  const padFile = toneFile(path.join(clips, 'beep one.wav'), PAD_HZ, 0.6);
  const hornFile = toneFile(path.join(home, 'air-horn.mp3'), LIBRARY_HZ, 0.6);
  const server = await startServers({
    library: { horn: [['air-horn', 'Air horn & <more>'], ['sad-horn', 'Sad "horn"']] },
    clips: { 'air-horn': hornFile },
  });
  let app;
  let other;
  try {
    app = await launch({ home });
    let { main, overlay } = await app.handles();

    await t.test('the first start finds the cable, chooses it and sends sounds to it', async (t) => {
      await app.onAir(main);
      assert.equal(await app.inPage(main, 'return document.querySelector("#cable").value;'), CABLE_IN);
      // A new user's record is written at their first change, not by the start-up alone.
      assert.equal(await settingsOf(app, main), null);
      // With the cable chosen, the program opens on the pads, not on the setup steps.
      assert.equal(await app.inPage(main, 'return document.querySelector("#view-sounds").hidden;'), false);
    });

    await t.test('a file added through the file dialog and clicked is heard on the cable with the mic, and on the headphones', async (t) => {
      await app.click(main, '#pads [data-add]');
      await xdotool('search', '--sync', '--onlyvisible', '--name', '^Open File$', 'windowfocus', 'sleep', '1');
      await xdotool('key', 'ctrl+l');
      await sleep(500);
      await xdotool('type', '--delay', '20', padFile);
      await sleep(500);
      await xdotool('key', 'Return');
      await waitFor(async () => (await app.text(main, '#pads .pad .name')) === 'beep one', 'the new pad');
      assert.deepEqual((await settingsOf(app, main)).sounds, [{ name: 'beep one', path: padFile, hotkey: '', fav: false }]);
      // The first change stores the cable the start-up chose with it.
      assert.equal((await settingsOf(app, main)).devices.cable, CABLE_IN);

      const [cable, headphones] = await hear([CABLE, HEADPHONES], () => app.click(main, '#pads .pad .hit'),
        { until: heardAll([PAD_HZ, MIC_HZ], PAD_HZ) });
      assertHeard(t, 'the clip and the microphone together on the cable', togetherLevel(cable, PAD_HZ, MIC_HZ));
      assertHeard(t, 'the clip on the headphones', peakLevel(headphones, PAD_HZ));
      assertSilent(t, 'the user does not hear their own microphone', peakLevel(headphones, MIC_HZ));
    });

    await t.test('a hotkey recorded on the pad plays it while another application has the focus', async (t) => {
      await app.click(main, '#pads .pad .hotkey');
      assert.equal(await app.text(main, '#pads .pad .hotkey'), 'press keys…');
      await xdotool('key', 'ctrl+alt+1');
      await waitFor(async () => (await app.text(main, '#pads .pad .hotkey')) === 'Ctrl+Alt+Digit1', 'the recorded hotkey');
      assert.equal((await settingsOf(app, main)).sounds[0].hotkey, 'Ctrl+Alt+Digit1');
      // Starred, so that the overlay shows it as its first favourite.
      await app.click(main, '#pads .pad .fav');

      other = await otherWindow('another app');
      await waitFor(async () => (await helper('focus')) === 'another app', 'the focus on the other window');
      const [cable] = await hear([CABLE], () => xdotool('key', 'ctrl+alt+1'), { until: heardAll(PAD_HZ) });
      assertHeard(t, 'the hotkey played the pad', peakLevel(cable, PAD_HZ));
      assert.equal(await helper('focus'), 'another app');
    });

    await t.test('the overlay hotkey shows the overlay without the focus; digit 1 plays the first favourite and closes it', async (t) => {
      await xdotool('key', 'ctrl+shift+space');
      await waitFor(async () => (await xWindow('tamberlync overlay')).viewable, 'the overlay on screen');
      assert.equal(await helper('focus'), 'another app');
      assert.deepEqual(await app.inPage(overlay, `return [...document.querySelectorAll('#grid .pad')]
        .map((p) => [p.querySelector('.name').textContent, p.querySelector('kbd')?.textContent]);`), [['beep one', '1']]);

      const [cable] = await hear([CABLE], () => xdotool('key', '1'), { until: heardAll(PAD_HZ) });
      assertHeard(t, 'digit 1 played the favourite', peakLevel(cable, PAD_HZ));
      await waitFor(async () => !(await xWindow('tamberlync overlay')).viewable, 'the overlay closed');
      assert.equal(await helper('focus'), 'another app');
    });

    await t.test('a search is asked for in the library\'s words; no hits says so', async (t) => {
      await (await app.element(main, '#q')).sendKeys('Air HORN!');
      await app.click(main, '#search button');
      await waitFor(async () => (await app.text(main, '#status')) === 'No results.', 'the empty answer');
      assert.equal(server.requests('/sounds/air-horn&page=0'), 1);
    });

    await t.test('a search lists hits; a preview plays on the headphones only; Add makes a pad downloaded once', async (t) => {
      await (await app.element(main, '#q')).clear();
      await (await app.element(main, '#q')).sendKeys('horn');
      await app.click(main, '#search button');
      await waitFor(async () => (await app.inPage(main, 'return document.querySelectorAll("#results li").length;')) === 2,
        'two hits');
      assert.deepEqual(await app.inPage(main, 'return [...document.querySelectorAll("#results li .name")].map((n) => n.textContent);'),
        ['Air horn & <more>', 'Sad "horn"']);

      const [cable, headphones] = await hear([CABLE, HEADPHONES], () => app.click(main, '#results li [data-play]'),
        { until: heardAll(null, LIBRARY_HZ) });
      assertHeard(t, 'the preview on the headphones', peakLevel(headphones, LIBRARY_HZ));
      assertSilent(t, 'the preview not on the cable', peakLevel(cable, LIBRARY_HZ));
      assert.equal(server.requests('/files/sounds/air-horn.mp3'), 1, 'the preview fetched the clip');

      await app.click(main, '#results li [data-add]');
      await waitFor(async () => (await app.inPage(main, 'return document.querySelectorAll("#pads .pad:not(.add)").length;')) === 2,
        'the second pad');
      const stored = path.join(home, 'data', 'com.tamberlync.app', 'sounds', 'air-horn.mp3');
      await waitFor(async () => existsSync(stored), 'the downloaded clip');
      assert.deepEqual(readFileSync(stored), readFileSync(hornFile));
      assert.equal(await app.text(main, '#results li [data-add]'), 'Added');

      // Playing the new pad and starring it use the clip already there.
      const [padOnCable] = await hear([CABLE], () => app.click(main, '#pads .pad:nth-child(2) .hit'),
        { until: heardAll(LIBRARY_HZ) });
      assertHeard(t, 'the new pad plays on the cable', peakLevel(padOnCable, LIBRARY_HZ));
      await app.click(main, '#pads .pad:nth-child(2) .fav');
      await sleep(500);
      assert.equal(server.requests('/files/sounds/air-horn.mp3'), 1, 'the clip was downloaded once');
      assert.deepEqual((await settingsOf(app, main)).sounds[1], { name: 'Air horn & <more>', slug: 'air-horn', hotkey: '', fav: true });
    });

    await t.test('the settings survive a restart, and the hotkeys work again', async (t) => {
      const before = await settingsOf(app, main);
      other.stop();
      other = null;
      await sleep(500);
      await app.stop();
      app = await launch({ home });
      ({ main, overlay } = await app.handles());
      await app.onAir(main);
      assert.deepEqual(await settingsOf(app, main), before);
      assert.deepEqual(await app.inPage(main, 'return [...document.querySelectorAll("#pads .pad:not(.add) .name")].map((n) => n.textContent);'),
        ['beep one', 'Air horn & <more>']);
      assert.equal(await app.text(main, '#pads .pad .hotkey'), 'Ctrl+Alt+Digit1');

      other = await otherWindow('another app');
      await waitFor(async () => (await helper('focus')) === 'another app', 'the focus on the other window');
      const [cable] = await hear([CABLE], () => xdotool('key', 'ctrl+alt+1'), { until: heardAll(PAD_HZ) });
      assertHeard(t, 'the stored hotkey plays the pad', peakLevel(cable, PAD_HZ));
    });
  } finally {
    other?.stop();
    await app?.stop();
    await server.close();
  }
});

test('an update published on the update server is offered, installed and started', async () => {
  const home = newHome();
  // A copy of the program of its own, since the update replaces the file it runs from.
  const installed = path.join(home, 'bin', 'tamberlync');
  mkdirSync(path.dirname(installed));
  copyFileSync(process.env.TAMBERLYNC_BIN, installed);
  chmodSync(installed, 0o755);
  // The new version: the same program with a mark at its end, where the loader never looks.
  const newVersion = path.join(home, 'tamberlync-0.2.0');
  copyFileSync(process.env.TAMBERLYNC_BIN, newVersion);
  const mark = Buffer.from('\ntamberlync test release 0.2.0\n');
  appendFileSync(newVersion, mark);

  const server = await startServers();
  server.publish('0.2.0', newVersion);
  let app;
  try {
    app = await launch({ home, bin: installed });
    const { main } = await app.handles();
    await waitFor(async () => (await app.text(main, '#status')) === 'version 0.2.0 is out. update now', 'the offer');
    assert.equal(await app.text(main, '#status button'), 'update now');
    const pid = app.program.pid;

    await app.click(main, '#status button');
    // The program replaces its file, then starts the new one in its own process.
    await waitFor(async () => {
      const bytes = readFileSync(installed);
      return bytes.length === readFileSync(newVersion).length && bytes.subarray(-mark.length).equals(mark);
    }, 'the new version installed', startPatienceMs);
    await app.reattach();
    const handles = await app.pagesAgain('the new version\'s main page');
    assert.equal(app.program.exitCode, null, 'the same process runs on');
    assert.equal(app.program.pid, pid);
    assert.equal(readlinkSync(`/proc/${pid}/exe`), installed, 'the process runs the installed file');
    // The same release is offered again: the test's new version is this program, marked.
    await waitFor(async () => (await app.text(handles.main, '#status button')) === 'update now', 'the offer again');
    assert.equal(server.requests('/update/tamberlync'), 1);
  } finally {
    await app?.stop();
    await server.close();
  }
});
