// Memory while long clips play: ten different hour-long clips pressed together in the real program
// (pads clicked at once, every device "default" but the cable), the program's own resident memory
// (VmRSS, and its peak VmHWM) sampled every five seconds for a minute while they all play, with
// the rows the page shows. The clips are made once in a folder given as the first argument (by
// default /tmp/tamberlync-hour-clips), never in the repository. Prints figures; judges nothing.
//   tests/e2e/run.sh --measure long-clips [folder] [clips] [seconds]
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { launch, newHome, sleep } from '../harness.mjs';
import { startServers } from '../servers.mjs';
import { onAirWithPads } from './pads.mjs';

const folder = process.argv[2] ?? '/tmp/tamberlync-hour-clips';
const count = Number(process.argv[3] ?? 10);
const seconds = Number(process.argv[4] ?? 60);
const CABLE_IN = 'CABLE Input (VB-Audio Virtual Cable)';

// One hour of mono MP3 made once; the others are copies, each a file of its own to the program.
mkdirSync(folder, { recursive: true });
const first = path.join(folder, 'hour-0.mp3');
if (!existsSync(first)) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=330:duration=3600:sample_rate=44100',
    '-ac', '1', '-c:a', 'libmp3lame', '-b:a', '64k', first]);
}
const files = [first];
for (let i = 1; i < count; i++) {
  const file = path.join(folder, `hour-${i}.mp3`);
  if (!existsSync(file)) copyFileSync(first, file);
  files.push(file);
}

function status(pid) {
  const text = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (f) => Number(new RegExp(`^${f}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? 0);
  return { rss: kib('VmRSS') / 1024, peak: kib('VmHWM') / 1024 };
}
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

const home = newHome();
const pads = files.map((file, i) => ({ name: `hour ${i}`, path: file, hotkey: '', fav: false }));
const server = await startServers({ library: {}, clips: {} });
const app = await launch({ home });
const pid = app.program.pid;
try {
  const { main } = await app.handles();
  await onAirWithPads(app, main, CABLE_IN, pads);
  const before = status(pid);
  console.log(`before the presses: resident ${before.rss.toFixed(0)} MiB (peak so far ${before.peak.toFixed(0)} MiB); load ${load()}`);
  await app.inPage(main, `for (const hit of document.querySelectorAll('#pads .pad .hit')) hit.click(); return true;`);
  let most = 0;
  for (let t = 5; t <= seconds; t += 5) {
    await sleep(5000);
    const now = status(pid);
    most = Math.max(most, now.rss);
    const rows = await app.inPage(main, `return document.querySelectorAll('.np').length;`);
    console.log(`${t} s after ${count} hour-long clips were pressed: resident ${now.rss.toFixed(0)} MiB, ` +
      `peak ${now.peak.toFixed(0)} MiB, playing rows ${rows}; load ${load()}`);
  }
  const end = status(pid);
  console.log(`figure: ${count} hour-long clips playing for ${seconds} s: resident at most ${most.toFixed(0)} MiB ` +
    `(sampled), peak ${end.peak.toFixed(0)} MiB (VmHWM), ${(end.peak - before.rss).toFixed(0)} MiB above the program before the presses`);
  await app.inPage(main, `for (const hit of document.querySelectorAll('#pads .pad .hit')) hit.click(); return true;`);
  await sleep(2000);
  console.log(`after stopping them: resident ${status(pid).rss.toFixed(0)} MiB`);
} finally {
  await app.stop();
  await server.close();
}
