// How fast the real program notices a lost cable and gets it back: from unloading the cable to the
// main page showing the off-air state, and from loading it again to the page on air and to the
// microphone heard on the cable's recording side, with no select touched. Prints figures; judges
// nothing. The page stamps the moment its indicator changed with the wall clock, as the script
// stamps the unloading and loading; the recording stamps each block as it arrives.
// A null sink just loaded renders its first block of about two seconds before a low-latency
// recorder has found it, so the microphone is heard later on the bench than it reaches the cable.
import { launch, newHome, record, waitFor, sleep } from '../harness.mjs';
import { OFF_AIR, loadCable, unloadCable } from '../devices.mjs';

const rounds = Number(process.argv[2] ?? 5);
const MIC_PEAK = 0.3; // the bench microphone is a half-scale tone

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

const app = await launch({ home: newHome() });
try {
  const { main } = await app.handles();
  await app.onAir(main);
  const offAir = [];
  const heardAgain = [];
  const onAir = [];
  // The wall-clock moment the header next reads `text`.
  const airShows = (text) => app.inPage(main, `
    const air = document.querySelector('#air-text');
    while (air.textContent !== args[0]) await new Promise((r) => setTimeout(r, 2));
    return Date.now();`, text);
  for (let i = 0; i < rounds; i++) {
    await sleep(1000);
    const shown = airShows(OFF_AIR);
    await sleep(300); // the page's wait is running
    let unloaded;
    await unloadCable(() => { unloaded = Date.now(); });
    offAir.push((await shown) - unloaded);

    await sleep(1000);
    const blocks = [];
    const live = airShows('Teammates can hear your sounds');
    await sleep(300);
    const loadedAt = Date.now();
    const loaded = process.hrtime.bigint();
    await loadCable();
    const recorder = record('cable_out', { onBlock: (peak, at) => blocks.push([at, peak]) });
    const heard = await waitFor(async () => blocks.find(([, peak]) => peak > MIC_PEAK), 'the microphone on the cable', 15000);
    await recorder.stop();
    heardAgain.push(Number(heard[0] - loaded) / 1e6);
    onAir.push((await live) - loadedAt);
    console.log(`round ${i + 1}: off air after ${offAir.at(-1)} ms, on air again after ${onAir.at(-1)} ms, ` +
      `microphone heard again after ${heardAgain.at(-1).toFixed(0)} ms`);
  }
  console.log(`cable unloaded -> page off air: median ${median(offAir)} ms (${offAir.join(', ')})`);
  console.log(`cable loaded -> page on air: median ${median(onAir)} ms (${onAir.join(', ')})`);
  console.log(`cable loaded -> microphone on CABLE Output: median ${median(heardAgain).toFixed(0)} ms ` +
    `(${heardAgain.map((v) => v.toFixed(0)).join(', ')})`);
} finally {
  await app.stop();
}
