// Memory in ordinary use: the proportional set size (PSS) of the program and every process below it
// (its web processes and network process), summed, idle after a minute, right after a use phase,
// and a minute after that, and beside it a bare webview (one window showing a one-line local page)
// idle a minute, measured the same way in the same run: what a library's pages weigh depends on
// the machine and on what else maps them. The use phase drives the program as the end-to-end tests do: searches
// against the test's library server, presses of a pad's global hotkey sent with xdotool, and all
// the pads played at once by clicking them. Prints figures; judges nothing.
//   tests/e2e/run.sh --measure memory [presses] [pads] [searches]
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import path from 'node:path';
import { launch, newHome, sleep, xdotool } from '../harness.mjs';
import { startServers, toneFile } from '../servers.mjs';
import { onAirWithPads } from './pads.mjs';

const presses = Number(process.argv[2] ?? 200);
const padCount = Number(process.argv[3] ?? 30);
const searches = Number(process.argv[4] ?? 5);
const CABLE_IN = 'CABLE Input (VB-Audio Virtual Cable)';

function tree(pid) {
  let children = '';
  try {
    children = execFileSync('ps', ['-o', 'pid=', '--ppid', String(pid)], { encoding: 'utf8' }).trim();
  } catch { /* no children: ps says so with its exit status */ }
  return [pid, ...children.split(/\s+/).filter(Boolean).flatMap((c) => tree(Number(c)))];
}

// Whether the process has Mesa's GL stack (its rasteriser and LLVM) mapped: only the web processes
// need it, for their EGL display.
function mapsMesa(pid) {
  try {
    return /libLLVM|swrast_dri|libgallium/.test(readFileSync(`/proc/${pid}/maps`, 'utf8'));
  } catch { return false; }
}

// KiB of each smaps_rollup field, summed over the program's processes.
function pss(pid) {
  const sum = { Pss: 0, Pss_Anon: 0, Pss_File: 0, Pss_Shmem: 0 };
  const processes = tree(pid), each = [];
  const mib = (k) => (k / 1024).toFixed(0);
  for (const p of processes) {
    let text, name;
    try {
      text = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      name = readFileSync(`/proc/${p}/comm`, 'utf8').trim();
    } catch { continue; }
    const field = (f) => Number(new RegExp(`^${f}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? 0);
    for (const f of Object.keys(sum)) sum[f] += field(f);
    each.push(`${name} ${mib(field('Pss_Anon'))}${mapsMesa(p) ? ' (Mesa loaded)' : ''}`);
  }
  // Libraries are shared with every other process that maps them, so the file-backed share moves
  // with what else runs; the anonymous share is the processes' own.
  // Shared memory holds the frames the web process hands to the windows.
  return `PSS ${mib(sum.Pss)} MiB (anonymous ${mib(sum.Pss_Anon)} MiB, file-backed ${mib(sum.Pss_File)} MiB, ` +
    `shared memory ${mib(sum.Pss_Shmem)} MiB) ` +
    `over ${processes.length} processes; anonymous MiB each: ${each.join(', ')}`;
}

const home = newHome();
const words = ['horn', 'bruh', 'drum', 'bell', 'laugh', 'wow', 'boom', 'clap'].slice(0, searches);
const library = {}, clips = {};
for (const word of words) {
  library[word] = Array.from({ length: 20 }, (_, i) => [`${word}-${i}`, `${word} ${i}`]);
  clips[`${word}-0`] = path.join(home, `${word}.mp3`);
  toneFile(clips[`${word}-0`], 600, 1);
}
const pads = Array.from({ length: padCount }, (_, i) => {
  const file = path.join(home, `pad-${i}.wav`);
  toneFile(file, 300 + 20 * i, 3);
  return { name: `pad ${i}`, path: file, hotkey: i === 0 ? 'Ctrl+Alt+Digit9' : '', fav: i < 9 };
});

const server = await startServers({ library, clips });
const app = await launch({ home });
const pid = app.program.pid;
try {
  const { main } = await app.handles();
  await onAirWithPads(app, main, CABLE_IN, pads);
  const started = Date.now();
  await sleep(60000);
  console.log(`idle a minute after start: ${pss(pid)}`);

  for (const word of words) {
    await (await app.element(main, '#q')).clear();
    await (await app.element(main, '#q')).sendKeys(word);
    await app.inPage(main, `document.querySelector('#search button').click(); return true;`);
    await app.inPage(main, `while (document.querySelectorAll('#results li').length === 0) await new Promise((r) => setTimeout(r, 50));
      return true;`);
    await app.inPage(main, `document.querySelector('#results li button').click(); return true;`);  // a preview
    await sleep(300);
  }
  for (let i = 0; i < presses; i++) {
    await xdotool('key', 'ctrl+alt+9');
    await sleep(50);
  }
  await app.inPage(main, `for (const hit of document.querySelectorAll('#pads .pad .hit')) hit.click(); return true;`);
  await sleep(3500);  // the pads play out
  console.log(`after use (${words.length} searches, ${presses} hotkey presses, ${padCount} pads at once): ${pss(pid)}`);
  await sleep(60000);
  console.log(`a minute later: ${pss(pid)}`);
  console.log(`(measured ${((Date.now() - started) / 60000).toFixed(1)} minutes after the program was on air)`);
} finally {
  await app.stop();
  await server.close();
}

const bareHome = newHome();
writeFileSync(`${bareHome}/page.html`, '<!doctype html><p>A bare webview.</p>\n');
const bare = spawn(process.env.TAMBERLYNC_BARE_WEBVIEW, ['--stay', pathToFileURL(`${bareHome}/page.html`).href], {
  env: { ...process.env, HOME: bareHome, XDG_DATA_HOME: `${bareHome}/data`, XDG_CACHE_HOME: `${bareHome}/cache` },
  stdio: 'ignore',
});
try {
  await sleep(60000);
  console.log(`a bare webview idle a minute: ${pss(bare.pid)}`);
} finally {
  bare.kill();
}
