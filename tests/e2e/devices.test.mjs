// The real program when its audio goes away under it: the cable unloaded and the sound server
// killed while a clip plays, and pads whose files are gone or are not sound. What the user sees,
// and what a game hears on the cable once the devices are back, without a select touched.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { unlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { launch, newHome, hear, peakLevel, togetherLevel, toneLevels, waitFor } from './harness.mjs';
import { CABLE_IN, OFF_AIR, benchStreams, killSoundServer, loadCable, pageState, restartSoundServer, unloadCable, withPads } from './devices.mjs';
import { toneFile } from './servers.mjs';

const CABLE = 'cable_out'; // the cable's recording side, what a game hears
const MIC_HZ = 440;
const LONG_HZ = 1000;
const SHORT_HZ = 1500;
const HEARD = 0.02;
const WHAT_TO_DO = 'Teammates hear nothing until it is back. Plug it in again or restart the sound system: ' +
  'Tamberlync reconnects by itself.';

const pad = (app, main, name) => app.inPage(main,
  `[...document.querySelectorAll('#pads .pad')].find((p) => p.querySelector('.name').textContent === args[0]).querySelector('.hit').click();`,
  name);

test('lost audio devices are shown and recovered; pads that cannot play say so', async (t) => {
  const home = newHome();
  const long = toneFile(path.join(home, 'long.wav'), LONG_HZ, 10);
  const short = toneFile(path.join(home, 'short.wav'), SHORT_HZ, 0.8);
  const deleted = toneFile(path.join(home, 'deleted.wav'), LONG_HZ, 0.5);
  const empty = path.join(home, 'empty.mp3');
  const text = path.join(home, 'notes.wav');
  writeFileSync(empty, '');
  writeFileSync(text, 'this is a shopping list, not a sound\n');
  unlinkSync(deleted);
  const sounds = [['long', long], ['short', short], ['deleted', deleted], ['empty', empty], ['text', text]]
    .map(([name, file]) => ({ name, path: file, hotkey: '', fav: false }));

  const app = await launch({ home });
  try {
    const { main } = await app.handles();
    await withPads(app, main, sounds);

    // The clip plays, then the device goes: within moments nothing claims to play or to be heard.
    async function loseWhilePlaying(t, lose, cause) {
      await pad(app, main, 'long');
      await waitFor(async () => (await pageState(app, main)).rows === 1, 'the now-playing row');
      await lose();
      const state = await waitFor(async () => {
        const s = await pageState(app, main);
        return s.rows === 0 && s.lit === 0 && s.air === OFF_AIR && s.status !== '' ? s : null;
      }, 'the page off air', 3000);
      t.diagnostic(`status: ${state.status}`);
      assert.ok(state.status.includes(`“${CABLE_IN}” stopped: ${cause}`), state.status);
      assert.ok(state.status.endsWith(WHAT_TO_DO), state.status);
      // Step 1 follows the device lists, which the page reads after the event.
      await waitFor(async () => !(await pageState(app, main)).cableDone, 'step 1 shown not done', 3000);
    }

    // Back without a select touched: the page finds the devices, applies them, and the microphone
    // and a pad reach the cable again.
    async function heardAgain(t) {
      await app.onAir(main, 10000);
      assert.equal((await pageState(app, main)).status, '');
      // A cable loaded a moment ago may hand over its first audio late: listen on until it comes.
      const [cable] = await hear([CABLE], () => pad(app, main, 'short'),
        { until: ([samples]) => togetherLevel(samples, SHORT_HZ, MIC_HZ) > HEARD });
      const level = togetherLevel(cable, SHORT_HZ, MIC_HZ);
      t.diagnostic(`the pad and the microphone together on the cable: ${level.toFixed(4)}`);
      if (!(level > HEARD)) {
        // What went missing, and what the sound server and the program had to say meanwhile.
        const shape = (hz) => toneLevels(cable, hz).map((l) => (l > HEARD ? '#' : '.')).join('');
        const lines = [`pad ${shape(SHORT_HZ)}`, `mic ${shape(MIC_HZ)}`, ...(await benchStreams()).split('\n'),
          ...app.output().split('\n').slice(-30)];
        for (const line of lines) t.diagnostic(line);
      }
      assert.ok(level > HEARD, `level ${level}`);
    }

    await t.test('the cable unloaded mid-play, then loaded again', async (t) => {
      await loseWhilePlaying(t, unloadCable, 'The requested audio device is not available.');
      await loadCable();
      await heardAgain(t);
    });

    await t.test('the sound server killed mid-play, then started again with the same devices', async (t) => {
      await loseWhilePlaying(t, killSoundServer, 'The requested audio host is not available.');
      // The server took every device with it: each is named, whichever of its streams noticed first.
      const named = await waitFor(async () => {
        const { status } = await pageState(app, main);
        return ['The microphone “Test Mic”', 'The headphones “Headphones”']
          .every((device) => status.includes(`${device} stopped: The requested audio host is not available.`)) ? status : null;
      }, 'the microphone and the headphones named', 5000).catch(async (error) => {
        t.diagnostic(`status: ${(await pageState(app, main)).status}`);
        throw error;
      });
      t.diagnostic(`named: ${named}`);
      await restartSoundServer();
      await heardAgain(t);
    });

    await t.test('a deleted, an empty and a text file as pads each say why; another pad still plays', async (t) => {
      // The decoder's own words for a file that is not sound are its business; that there are some is ours.
      const cases = [['deleted', 'No such file or directory (os error 2)'], ['empty', null], ['text', null]];
      for (const [name, error] of cases) {
        await app.inPage(main, 'document.querySelector("#status").textContent = "";');
        await pad(app, main, name);
        const status = await waitFor(async () => (await pageState(app, main)).status, `the status for ${name}`, 3000);
        t.diagnostic(status);
        const want = `Couldn't play ${name}: `;
        assert.ok(status.startsWith(want), status);
        if (error) assert.equal(status, want + error);
        else assert.ok(status.length > want.length, status);
        assert.equal((await pageState(app, main)).lit, 0);
      }
      // A cable loaded a moment ago may hand over its first audio late: listen on until it comes.
      const [cable] = await hear([CABLE], () => pad(app, main, 'short'),
        { until: ([samples]) => togetherLevel(samples, SHORT_HZ, MIC_HZ) > HEARD });
      assert.ok(peakLevel(cable, SHORT_HZ) > HEARD);
    });
  } finally {
    await app.stop();
  }
  assert.match(app.output(), /play .*deleted\.wav: No such file or directory/);
});
