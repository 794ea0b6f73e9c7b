// Launch to the main page's first paint, over several launches of the real program (test build,
// private X server and bus from `tests/e2e/run.sh --measure first-paint`). Prints figures; judges nothing.
// The page's own clock gives the moments: its time origin plus the load's end and, when the page
// has content, its first contentful paint; the launch is taken just before the process starts.
// All launches share one home: the first is a first start (no webview profile yet), the others
// are ordinary starts.
import { launch, newHome } from '../harness.mjs';

const runs = Number(process.argv[2] ?? 5);
const home = newHome();
const results = [];
for (let i = 0; i < runs; i++) {
  const started = performance.timeOrigin + performance.now();
  const app = await launch({ home });
  try {
    const { main } = await app.handles();
    const t = await app.inPage(main, `
      await new Promise((r) => (document.readyState === 'complete' ? r() : addEventListener('load', r)));
      const nav = performance.getEntriesByType('navigation')[0];
      const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
      return { origin: performance.timeOrigin, loaded: nav.loadEventEnd, paint: paint ? paint.startTime : null };`);
    const loaded = t.origin + t.loaded - started;
    const painted = t.paint === null ? null : t.origin + t.paint - started;
    results.push({ loaded, painted });
    console.log(`launch ${i + 1}${i === 0 ? ' (first start)' : ''}: page loaded after ${loaded.toFixed(0)} ms` +
      (painted === null ? ' (no contentful paint: the page has no content)' : `, first contentful paint after ${painted.toFixed(0)} ms`));
  } finally {
    await app.stop();
  }
}
const sorted = results.slice(runs > 1 ? 1 : 0).map((r) => r.painted ?? r.loaded).sort((a, b) => a - b);
console.log(`ordinary starts: median ${sorted[Math.floor(sorted.length / 2)].toFixed(0)} ms, best ${sorted[0].toFixed(0)} ms, worst ${sorted.at(-1).toFixed(0)} ms`);
