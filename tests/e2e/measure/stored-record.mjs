// A large stored settings record (near the web storage's 50 MB quota) against a fresh home: launch
// to on air, and what the page's storage operations on that record cost in the real webview. The
// two homes take turns, so a busy machine slows both alike. Prints figures; judges nothing.
//   tests/e2e/run.sh --measure stored-record [RUNS] [MEGACHARS]
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { launch, newHome, waitFor } from '../harness.mjs';

const runs = Number(process.argv[2] ?? 2);
const chars = Number(process.argv[3] ?? 25) << 20;

// Grows the stored record in the storage file (program stopped) by a field of `n` characters.
function grow(file, n) {
  execFileSync('python3', ['-c', `
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
(value,) = db.execute("SELECT value FROM ItemTable WHERE key = 'tamberlync'").fetchone()
record = json.loads(bytes(value).decode('utf-16-le'))
record['notes'] = 'x' * int(sys.argv[2])
db.execute("UPDATE ItemTable SET value = ? WHERE key = 'tamberlync'", (json.dumps(record, separators=(',', ':')).encode('utf-16-le'),))
db.commit()`, file, String(n)]);
}

async function firstRun(home, big) {
  const app = await launch({ home });
  try {
    const { main } = await app.handles();
    await app.onAir(main, 120000);
    await app.inPage(main, `localStorage.setItem('tamberlync', JSON.stringify({ ...JSON.parse(localStorage.getItem('tamberlync') ?? '{}'),
      sounds: [{ name: 'pad', path: '/nowhere.wav', hotkey: '', fav: false }] })); return true;`);
  } finally {
    await app.stop();
  }
  // The web engine's processes write the storage a little after the program ends.
  await new Promise((r) => setTimeout(r, 3000));
  if (big) grow(path.join(home, 'data', 'com.tamberlync.app', 'webview', 'localstorage', 'tamberlync_localhost_0.localstorage'), chars);
}

// What one start-up does with the record, each timed once in the page as it runs now.
const OPERATIONS = `
  const t = () => performance.now();
  const out = {};
  let s = t(); const text = localStorage.getItem('tamberlync'); out.getItem = t() - s;
  s = t(); const record = JSON.parse(text); out.parse = t() - s;
  s = t(); const again = JSON.stringify(record); out.stringify = t() - s;
  s = t(); try { localStorage.setItem('tamberlync', again); out.setItem = 'taken'; } catch (e) { out.setItem = e.name; } out.setItemMs = t() - s;
  out.chars = text.length;
  // The main script's modules run between the document's parsing and DOMContentLoaded; the
  // settings are read there (synchronously, from the web engine's storage) as the script starts.
  const nav = performance.getEntriesByType('navigation')[0];
  out.scripts = nav.domContentLoadedEventStart - nav.domInteractive;
  out.navigation = performance.timeOrigin;
  return out;`;

async function start(home) {
  const started = Date.now();
  const app = await launch({ home });
  try {
    const { main } = await app.handles();
    const handles = Date.now() - started;
    await app.onAir(main, 300000);
    const onAir = Date.now() - started;
    const ops = await app.inPage(main, OPERATIONS);
    return { handles, onAir, ops, launched: started };
  } finally {
    await app.stop();
  }
}

const fresh = newHome();
const big = newHome();
await firstRun(fresh, false);
await firstRun(big, true);
console.log(`machine: ${os.cpus().length} cores, load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
for (let i = 1; i <= runs; i++) {
  for (const [name, home] of [['fresh', fresh], ['50 MB record', big]]) {
    const r = await start(home);
    console.log(`${name} run ${i}: window ${(r.handles / 1000).toFixed(1)} s, on air ${(r.onAir / 1000).toFixed(1)} s; ` +
      `record ${r.ops.chars} chars: getItem ${r.ops.getItem.toFixed(0)} ms, parse ${r.ops.parse.toFixed(0)} ms, ` +
      `stringify ${r.ops.stringify.toFixed(0)} ms, setItem ${r.ops.setItem} in ${r.ops.setItemMs.toFixed(0)} ms; ` +
      `launch to the page's start ${((r.ops.navigation - r.launched) / 1000).toFixed(1)} s, its scripts ${(r.ops.scripts / 1000).toFixed(1)} s ` +
      `(load ${os.loadavg()[0].toFixed(1)})`);
  }
}
