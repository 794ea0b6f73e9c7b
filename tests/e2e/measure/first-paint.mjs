// Launch to the main page's first paint, over several launches of the real program (test build,
// private X server and bus from `tests/e2e/run.sh --measure first-paint`), side by side with a bare
// webview (one WebKitGTK window, software drawing, 720x640, a one-line local page): the two take
// turns, so a busy machine slows both alike. Prints both figures and their ratio; judges nothing.
// The page's own clock gives the moments: its time origin plus the load's end and, once the page
// has content, its first contentful paint; the launch is taken just before the process starts.
// Each side keeps one home over its launches: the first is a first start (no webview profile yet),
// the others are ordinary starts.
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { launch, newHome } from '../harness.mjs';

const runs = Number(process.argv[2] ?? 5);
const bare = process.env.TAMBERLYNC_BARE_WEBVIEW;

// The page's clock, read once the page has loaded and, within two seconds, painted content.
const readClock = `
  await new Promise((r) => (document.readyState === 'complete' ? r() : addEventListener('load', r)));
  const fcp = () => performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
  for (let i = 0; i < 200 && !fcp(); i++) await new Promise((r) => setTimeout(r, 10));
  const nav = performance.getEntriesByType('navigation')[0];
  return { origin: performance.timeOrigin, loaded: nav.loadEventEnd, paint: fcp()?.startTime ?? null };`;

function moments(t, started) {
  return { loaded: t.origin + t.loaded - started, painted: t.paint === null ? null : t.origin + t.paint - started };
}

// WebDriver's session is made once the page has long painted: made at once, its set-up (a driver
// process, messages to the program as the page loads) cost the program about 100 ms that the bare
// webview, read without it, never pays. The page keeps its clock's entries for the late reading.
const ATTACH_AFTER_MS = 3000;
const programHome = newHome();
async function startProgram() {
  const started = performance.timeOrigin + performance.now();
  const app = await launch({ home: programHome, attachAfterMs: ATTACH_AFTER_MS });
  try {
    const { main } = await app.handles();
    return moments(await app.inPage(main, readClock), started);
  } finally {
    await app.stop();
  }
}

// The bare webview prints its page's clock as one JSON line and exits.
const bareHome = newHome();
const barePage = `${bareHome}/page.html`;
writeFileSync(barePage, '<!doctype html><p>A bare webview.</p>\n');
async function startBare() {
  const started = performance.timeOrigin + performance.now();
  const child = spawn(bare, [pathToFileURL(barePage).href], {
    env: { ...process.env, HOME: bareHome, XDG_DATA_HOME: `${bareHome}/data`, XDG_CACHE_HOME: `${bareHome}/cache` },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '', err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
  const code = await new Promise((resolve) => child.on('exit', resolve));
  clearTimeout(timer);
  if (code !== 0) throw new Error(`the bare webview failed (${code}): ${err}`);
  return moments(JSON.parse(out), started);
}

const describe = (r) => `page loaded after ${r.loaded.toFixed(0)} ms` +
  (r.painted === null ? ' (no contentful paint)' : `, first contentful paint after ${r.painted.toFixed(0)} ms`);

const results = { program: [], bare: [] };
for (let i = 0; i < runs; i++) {
  const first = i === 0 ? ' (first start)' : '';
  // Alternate which one goes first, so neither always follows the other's exit.
  const order = i % 2 === 0 ? ['program', 'bare'] : ['bare', 'program'];
  for (const side of order) {
    const r = side === 'program' ? await startProgram() : await startBare();
    results[side].push(r);
    console.log(`launch ${i + 1}${first}, ${side === 'program' ? 'program' : 'bare webview'}: ${describe(r)}`);
  }
}

function summary(list) {
  const sorted = list.slice(runs > 1 ? 1 : 0).map((r) => r.painted ?? r.loaded).sort((a, b) => a - b);
  return { median: sorted[Math.floor(sorted.length / 2)], best: sorted[0], worst: sorted.at(-1) };
}
const program = summary(results.program), reference = summary(results.bare);
const line = (name, s) => `${name}: median ${s.median.toFixed(0)} ms, best ${s.best.toFixed(0)} ms, worst ${s.worst.toFixed(0)} ms`;
console.log(`ordinary starts, ${line('program', program)}`);
console.log(`ordinary starts, ${line('bare webview', reference)}`);
console.log(`program / bare webview: ${(program.median / reference.median).toFixed(2)}x by median, ` +
  `${(program.best / reference.best).toFixed(2)}x by best`);
