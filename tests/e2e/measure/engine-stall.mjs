// How long the main thread is held while the longest clip a pad may hold starts: plays an hour-long
// MP3 and, while it decodes, asks the engine for the devices again and again (the answer comes
// once the audio thread has reopened them) and meanwhile pings the main thread with a command
// answered at once. The pings' longest round trip is the longest stall of the windows.
// Prints the longest and median of each; judges nothing.
//   tests/e2e/run.sh --measure engine-stall [seconds of audio] [rounds]
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import path from 'node:path';
import { launch, sleep, waitFor } from '../harness.mjs';

const seconds = Number(process.argv[2] ?? 3600);
const rounds = Number(process.argv[3] ?? 3);
const clip = path.join(process.env.TAMBERLYNC_E2E_WORK, `long-${seconds}.mp3`);
await promisify(execFile)('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=44100:duration=${seconds}`,
  '-ac', '2', '-b:a', '128k', clip], { timeout: 600000 });

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const app = await launch();
try {
  const { main } = await app.handles(60000);
  await app.onAir(main, 60000);
  for (let round = 1; round <= rounds; round++) {
    // In the page, so that each figure is the round trip through the main thread alone.
    const figures = await app.inPage(main, `
      const shell = window.__SHELL__;
      const devices = JSON.parse(localStorage.getItem('tamberlync') ?? '{}').devices ?? { mic: '', cable: '', monitor: '' };
      const timed = async (cmd, a) => { const t = performance.now(); await shell.core.invoke(cmd, a).catch(() => {}); return performance.now() - t; };
      const pings = [], applies = [];
      const started = performance.now();
      await shell.core.invoke('play', { path: args[0], key: 'file:' + args[0], volume: 0.1, preview: false });
      while (performance.now() - started < 8000) {
        let done = false;
        const applied = timed('set_devices', devices).then((ms) => { done = true; return ms; });
        do pings.push(await timed('set_volume', { volume: 1 })); while (!done);
        applies.push(await applied);
      }
      await shell.core.invoke('stop_all', {});
      return { pings, applies };`, clip);
    console.log(`round ${round}: set_devices answered in longest ${Math.max(...figures.applies).toFixed(1)} ms, median ${median(figures.applies).toFixed(1)} ms (${figures.applies.length}); ` +
      `main-thread ping longest ${Math.max(...figures.pings).toFixed(1)} ms, median ${median(figures.pings).toFixed(1)} ms (${figures.pings.length})`);
    await sleep(1000);
  }
} finally {
  await app.stop();
}
