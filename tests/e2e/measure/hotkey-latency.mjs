// From a global hotkey press to the clip's first sample on the cable's recording side, over
// repeated presses while another window has the focus. Prints figures; judges nothing.
// The press is sent as xdotool sends it (an XTEST request) by the test helper, which reports the
// moment the X server had it; the recording stamps each block as it arrives. Both are
// CLOCK_MONOTONIC, so the figure includes the recording's own block (a few milliseconds).
// Before each press the cable must have been silent for a while, so that no block of the previous
// press (late on a busy machine) is taken for the start of the next one.
import { spawn, execFileSync } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { launch, newHome, helperPath, otherWindow, record, waitFor } from '../harness.mjs';

const presses = Number(process.argv[2] ?? 30);
const CABLE_IN = 'CABLE Input (VB-Audio Virtual Cable)';
// A block is the clip when its peak is above HEARD, and silence when below SILENT (the clip plays
// at half scale, the muted microphone gives zeros).
const HEARD = 0.2;
const SILENT = 0.01;
// How long the cable must have been silent, in recorded blocks that arrived, before a press.
const QUIET_NS = 300_000_000n;

const home = newHome();
const clip = path.join(home, 'click.wav');
execFileSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', clip, 'synth', '0.15', 'square', '1000', 'vol', '0.5']);

const app = await launch({ home });
let other;
let recorder;
let keys;
// The bench microphone is silent only when muted: the recording must hear the clip alone.
execFileSync('pactl', ['set-source-mute', 'test_mic', '1']);
try {
  const { main } = await app.handles();
  await app.inPage(main, `localStorage.setItem('tamberlync', JSON.stringify({
      devices: { mic: '', cable: arguments[0], monitor: '' }, volume: 1, overlayHotkey: '',
      sounds: [{ name: 'click', path: arguments[1], hotkey: 'Ctrl+Alt+Digit9', fav: false }] }));
    location.reload(); return true;`, CABLE_IN, clip);
  await app.onAir(main);
  other = await otherWindow('another app');

  // Each block of the recording with the moment it arrived and its peak, and when the last block
  // that was not silent arrived.
  const blocks = [];
  let lastSound = 0n;
  recorder = record('cable_out', {
    latencyMs: 5,
    onBlock: (peak, at) => {
      blocks.push([at, peak]);
      if (peak >= SILENT) lastSound = at;
    },
  });
  await recorder.started;
  // Silent since QUIET_NS before the newest block, which arrived after the wait began.
  const quiet = async () => {
    const since = process.hrtime.bigint();
    await waitFor(async () => {
      const newest = blocks.at(-1)?.[0] ?? 0n;
      return newest > since && newest - lastSound >= QUIET_NS && newest - since >= QUIET_NS;
    }, 'the cable to fall silent', 30000);
  };

  keys = spawn(helperPath, ['keys'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const stamps = readline.createInterface({ input: keys.stdout })[Symbol.asyncIterator]();
  const latencies = [];
  for (let i = 0; i < presses; i++) {
    await quiet();
    blocks.length = 0;
    keys.stdin.write('Control_L Alt_L 9\n');
    const pressed = BigInt((await stamps.next()).value);
    const heard = await waitFor(async () => blocks.find(([at, peak]) => at > pressed && peak > HEARD), 'the clip', 2000)
      .catch(() => null);
    if (heard) {
      latencies.push(Number(heard[0] - pressed) / 1e6);
      console.log(`press ${i + 1}: ${latencies.at(-1).toFixed(1)} ms`);
    } else {
      console.log(`press ${i + 1}: not heard`);
    }
  }
  const sorted = [...latencies].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))];
  console.log(`hotkey to first sample on CABLE Output: median ${at(0.5).toFixed(1)} ms, ` +
    `p95 ${at(0.95).toFixed(1)} ms, best ${sorted[0].toFixed(1)} ms, worst ${sorted.at(-1).toFixed(1)} ms ` +
    `(${sorted.length} of ${presses} presses heard)`);
} finally {
  execFileSync('pactl', ['set-source-mute', 'test_mic', '0']);
  keys?.stdin.end();
  await recorder?.stop();
  other?.stop();
  await app.stop();
}
