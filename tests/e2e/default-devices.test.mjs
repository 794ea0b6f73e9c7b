// The real program with a new user's settings (every device on "default") when the default
// microphone or the default headphones go away under it, and on a desktop whose only recording
// devices besides the cable are monitors: what the page says, that the cable is never recorded back
// into itself, and that the microphone reaches the cable again once a real one is the default.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launch, newHome, hear, peakLevel, record, togetherLevel, toneLevels, waitFor, sleep } from './harness.mjs';
import {
  CABLE_IN, benchStreams, getDefault, loadBenchModule, loadModule, pageState, programStreams, setDefault, unloadModule, withPads,
} from './devices.mjs';
import { toneFile } from './servers.mjs';

const CABLE = 'cable_out'; // the cable's recording side, what a game hears
const CABLE_OUT = 'CABLE Output (VB-Audio Virtual Cable)';
const ON_AIR = 'Teammates can hear your sounds';
const MIC_HZ = 440;
const PAD_HZ = 1500;
const HEARD = 0.02;
const SILENT = 0.01;
const MIC_PEAK = 0.3; // the bench microphone is a half-scale tone
const RECONNECTS = ' Plug it in again or restart the sound system: Tamberlync reconnects by itself.';

const pad = (app, main) => app.inPage(main, 'document.querySelector("#pads .pad .hit").click();');

// Neither the cable's recording side nor any monitor is ever the program's microphone.
async function assertNoLoop(t) {
  const captures = await programStreams('source');
  t.diagnostic(`the program records from: ${JSON.stringify(captures)}`);
  assert.ok(captures.every((source) => source !== CABLE && !source.endsWith('.monitor')), JSON.stringify(captures));
}

test('default devices lost and found; the cable and monitors are never the microphone', async (t) => {
  const home = newHome();
  const tone = toneFile(path.join(home, 'tone.wav'), PAD_HZ, 0.6);
  const app = await launch({ home });
  try {
    const { main } = await app.handles();
    await withPads(app, main, [{ name: 'tone', path: tone, hotkey: '', fav: false }]);
    const stored = await app.inPage(main, 'return JSON.parse(localStorage.getItem("tamberlync")).devices;');
    assert.equal(stored.mic, '');
    assert.equal(stored.monitor, '');
    // The page's state once the header tells of `device` lost, with `want` at the end.
    const lostTold = (device, want, what) => waitFor(async () => {
      const s = await pageState(app, main);
      return s.status.includes(`“${device}” stopped: `) && s.status.endsWith(want) ? s : null;
    }, what, 15000);

    await t.test('the default microphone removed mid-use and restored', async (t) => {
      await unloadModule('source_name=test_mic');
      const want = 'Teammates still hear your sounds, but not your voice, until it is back.' + RECONNECTS;
      const state = await lostTold('Test Mic', want, 'the lost microphone told');
      t.diagnostic(`status: ${state.status}; the server's default source now: ${await getDefault('source')}`);
      assert.equal(state.air, ON_AIR);
      // The server has made the cable's recording side (or a monitor) its default: the program
      // does not take it, so a pad is heard once and then nothing, no echo of it.
      await sleep(1000);
      await assertNoLoop(t);
      // Listened to until two seconds after the pad began (100 ms windows): its 0.6 s, then what a
      // loop would bring back of it.
      const padWindows = (samples) => toneLevels(samples, PAD_HZ);
      const [cable] = await hear([CABLE], () => pad(app, main), { ms: 2000, patienceMs: 15000, until: ([samples]) => {
        const levels = padWindows(samples);
        const first = levels.findIndex((level) => level > HEARD);
        return first >= 0 && levels.length - first >= 20;
      } });
      const levels = padWindows(cable);
      const after = Math.max(...levels.slice(-5));
      t.diagnostic(`pad ${peakLevel(cable, PAD_HZ).toFixed(4)}, its last half second ${after.toFixed(4)}, ` +
        `microphone ${peakLevel(cable, MIC_HZ).toFixed(4)}`);
      assert.ok(peakLevel(cable, PAD_HZ) > HEARD);
      assert.ok(after < SILENT);
      assert.ok(peakLevel(cable, MIC_HZ) < SILENT);
      assert.equal((await pageState(app, main)).status, state.status);

      // Back: the server makes it the default again, and the microphone is on the cable without a
      // select touched.
      const blocks = [];
      const recorder = record(CABLE, { onBlock: (peak, at) => blocks.push([at, peak]) });
      await recorder.started;
      const loaded = process.hrtime.bigint();
      await loadBenchModule('source_name=test_mic');
      const heard = await waitFor(async () => blocks.find(([at, peak]) => at > loaded && peak > MIC_PEAK), 'the microphone on the cable', 15000);
      await recorder.stop();
      t.diagnostic(`default microphone back -> heard on ${CABLE_OUT}: ${(Number(heard[0] - loaded) / 1e6).toFixed(0)} ms`);
      await app.onAir(main);
      await waitFor(async () => (await pageState(app, main)).status === '', 'the status cleared');
      await assertNoLoop(t);
    });

    await t.test('a desktop whose only recording devices besides the cable are monitors', async (t) => {
      await unloadModule('source_name=test_mic');
      await lostTold('Test Mic', '', 'the lost microphone told');
      for (const source of [CABLE, 'headphones.monitor']) {
        await setDefault('source', source);
        await sleep(500);
        await app.inPage(main, 'document.querySelector("#recheck").click();');
        await sleep(500);
        await assertNoLoop(t);
        assert.ok((await pageState(app, main)).status.includes('“Test Mic” stopped: '));
      }
      // A fresh start on that desktop: refused with a clear text, and nothing is recorded. (Its
      // status line may go to the hotkeys this program holds: the answer itself is asked for.)
      const fresh = await launch({ home: newHome() });
      try {
        const { main: freshMain } = await fresh.handles();
        await waitFor(async () => (await pageState(fresh, freshMain)).status !== '', 'the start-up status', 15000);
        const answer = await fresh.invoke(freshMain, 'set_devices', { mic: '', cable: CABLE_IN, monitor: '' });
        t.diagnostic(`a fresh start: ${JSON.stringify(answer)}`);
        assert.match(String(answer.err), /^the default recording device “[^”]+” only records what this computer plays, so it is not taken as your microphone: plug in a microphone or choose one$/);
        assert.equal((await pageState(fresh, freshMain)).air, 'Only you can hear sounds');
        await assertNoLoop(t);
      } finally {
        await fresh.stop();
      }
      await loadBenchModule('source_name=test_mic');
      await setDefault('source', 'test_mic');
      await app.onAir(main);
      await waitFor(async () => (await pageState(app, main)).status === '', 'the status cleared');
      const [cable] = await hear([CABLE], () => pad(app, main), { until: ([s]) => togetherLevel(s, PAD_HZ, MIC_HZ) > HEARD });
      assert.ok(togetherLevel(cable, PAD_HZ, MIC_HZ) > HEARD);
    });

    await t.test('the default headphones removed: never the cable, and a new default is told', async (t) => {
      // The server's fallback would be the cable: the program waits, and the cable still carries
      // the microphone and the pads.
      await setDefault('sink', 'cable_in');
      await unloadModule('sink_name=headphones');
      const want = 'Teammates still hear your voice and your sounds; only you do not hear your sounds until it is back.' + RECONNECTS;
      const state = await lostTold('Headphones', want, 'the lost headphones told');
      t.diagnostic(`status: ${state.status}`);
      assert.equal(state.air, ON_AIR);
      await sleep(500);
      const [cable] = await hear([CABLE], () => pad(app, main), { until: ([s]) => togetherLevel(s, PAD_HZ, MIC_HZ) > HEARD });
      assert.ok(togetherLevel(cable, PAD_HZ, MIC_HZ) > HEARD);
      // Heard once: no second stream of the program plays into the cable as "headphones"; the
      // cable has the clips' stream and the microphone's, nothing else.
      const playing = await programStreams('sink', { named: true });
      t.diagnostic(`the program plays to: ${JSON.stringify(playing)}`);
      assert.deepEqual(playing.sort(), ['cable_in: Microphone', 'cable_in: Tamberlync']);
      assert.equal((await pageState(app, main)).status, state.status);

      // Other headphones become the default: followed, and said once.
      await loadModule('module-null-sink', 'sink_name=speakers rate=48000 channels=2 sink_properties=\'device.description="Speakers"\'');
      await setDefault('sink', 'speakers');
      const told = 'Your headphones are now “Speakers”, the system\'s default playback device.';
      await waitFor(async () => (await pageState(app, main)).status === told, 'the new headphones told', 15000);
      await app.onAir(main);

      // The user's own headphones back as the default while "Speakers" is still there: followed
      // (nothing is lost, the default changed), said once, and the pad is heard there, not in
      // "Speakers".
      await loadBenchModule('sink_name=headphones');
      await setDefault('sink', 'headphones');
      await waitFor(async () => (await pageState(app, main)).status ===
        'Your headphones are now “Headphones”, the system\'s default playback device.', 'the headphones back', 15000);
      await app.onAir(main);
      const [heard, elsewhere] = await hear(['headphones.monitor', 'speakers.monitor'], () => pad(app, main),
        { until: ([s]) => peakLevel(s, PAD_HZ) > HEARD });
      t.diagnostic(`pad in Headphones ${peakLevel(heard, PAD_HZ).toFixed(4)}, in Speakers ${peakLevel(elsewhere, PAD_HZ).toFixed(4)}`);
      assert.ok(peakLevel(heard, PAD_HZ) > HEARD);
      assert.ok(peakLevel(elsewhere, PAD_HZ) < SILENT);
      assert.deepEqual((await programStreams('sink')).filter((sink) => sink !== 'cable_in'), ['headphones']);
      await unloadModule('sink_name=speakers');
    });

    await t.test('a new default chosen while nothing is lost is followed; the cable and monitors are not', async (t) => {
      const status = async () => (await pageState(app, main)).status;
      const told = (role, name) => (role === 'microphone'
        ? `Your microphone is now “${name}”, the system's default recording device.`
        : `Your headphones are now “${name}”, the system's default playback device.`);
      // Someone else's message on the line: a default that is not followed leaves it as it is.
      const NOTE = 'a note of the test';
      const note = () => app.inPage(main, 'document.querySelector("#status").textContent = args[0];', NOTE);
      await loadModule('module-null-sink', 'sink_name=speakers rate=48000 channels=2 sink_properties=\'device.description="Speakers"\'');
      await loadModule('module-remap-source', 'source_name=second_mic master=mic_feed.monitor channels=1 source_properties=\'device.description="Second Mic"\'');
      // Monitors and the cable as the default: not followed, nothing said.
      await note();
      await setDefault('sink', 'cable_in');
      await setDefault('source', 'headphones.monitor');
      await sleep(1500);
      assert.equal(await status(), NOTE);
      assert.deepEqual((await programStreams('source')), ['test_mic']);
      assert.deepEqual((await programStreams('sink')).filter((sink) => sink !== 'cable_in'), ['headphones']);
      // The microphone's default back on the one in use: nothing to follow.
      await setDefault('source', 'test_mic');
      const cases = [
        ['sink', 'speakers', told('headphones', 'Speakers'), 'sink', 'speakers'],
        ['source', 'second_mic', told('microphone', 'Second Mic'), 'source', 'second_mic'],
        ['sink', 'headphones', told('headphones', 'Headphones'), 'sink', 'headphones'],
        ['source', 'test_mic', told('microphone', 'Test Mic'), 'source', 'test_mic'],
      ];
      for (const [kind, name, want, streams, endpoint] of cases) {
        await setDefault(kind, name);
        await waitFor(async () => (await status()) === want, want, 15000);
        await app.onAir(main);
        const used = (await programStreams(streams)).filter((e) => e !== 'cable_in');
        t.diagnostic(`default ${kind} ${name}: ${await status()} (${JSON.stringify(used)})`);
        assert.deepEqual(used, [endpoint]);
      }
      const [cable] = await hear([CABLE], () => pad(app, main), { until: ([s]) => togetherLevel(s, PAD_HZ, MIC_HZ) > HEARD });
      assert.ok(togetherLevel(cable, PAD_HZ, MIC_HZ) > HEARD);
      await unloadModule('source_name=second_mic');
      await unloadModule('sink_name=speakers');
    });
  } finally {
    await app.stop();
    // The bench as it was, whatever a failed step left.
    await unloadModule('sink_name=speakers').catch(() => {});
    await unloadModule('source_name=second_mic').catch(() => {});
    if (!(await benchStreams()).includes('\theadphones\t')) await loadBenchModule('sink_name=headphones').catch(() => {});
    if (!(await benchStreams()).includes('\ttest_mic\t')) await loadBenchModule('source_name=test_mic').catch(() => {});
    await setDefault('source', 'test_mic').catch(() => {});
    await setDefault('sink', 'headphones').catch(() => {});
  }
});
