// Searches overtaken by later ones, answered long after they were asked: each run starts the program,
// searches "slow" (the library server answers it after 20 s) and waits for its hits, searches "slow"
// again and a second later "horn" (answered at once), then waits until the second "slow" answer has
// come and gone. Prints how many runs the program did not survive, and how each ended; judges nothing.
//   tests/e2e/run.sh --measure late-answer [runs] [at once] [program]
// `program`: another build of the program to run, e.g. one from before a change, for comparison.
import { launch, sleep, waitFor } from '../harness.mjs';
import { startServers } from '../servers.mjs';

const runs = Number(process.argv[2] ?? 20);
const atOnce = Number(process.argv[3] ?? 4);
const bin = process.argv[4] ?? process.env.TAMBERLYNC_BIN;
const SLOW_MS = 20000;

const server = await startServers({
  library: { slow: [['slow-1', 'Slow one']], horn: [['air-horn', 'Air horn']] },
  slow: { slow: SLOW_MS },
});

const search = (app, main, words) => app.inPage(main, `document.querySelector('#q').value = args[0];
  document.querySelector('#search button').click(); return true;`, words);
const names = (app, main) => app.inPage(main,
  'return [...document.querySelectorAll("#results li .name")].map((n) => n.textContent).join(",");');

// One run; what became of the program.
async function once(index) {
  let app;
  try {
    app = await launch({ bin });
  } catch (error) {
    // A start that failed on a busy machine says nothing of the answers.
    return `run ${index}: no verdict: ${error.message.split('\n')[0]}`;
  }
  let main;
  try {
    ({ main } = await app.handles());
    // The page takes searches once it has asked for the sound devices (the cable, when several
    // runs share the bench, may be taken).
    await waitFor(async () => (await app.inPage(main, 'return document.querySelector("#air").title;')) !== 'open setup',
      'the page set up', 60000);
    await search(app, main, 'slow');
    await waitFor(async () => (await names(app, main)) === 'Slow one', 'the first slow hits', SLOW_MS + 60000);
    await search(app, main, 'slow');
    await sleep(1000);
    await search(app, main, 'horn');
    await waitFor(async () => (await names(app, main)) === 'Air horn', 'the horn hits', 60000);
    // The overtaken answer arrives about 19 s later; the page drops it.
    await sleep(SLOW_MS + 5000);
    const alive = app.program.exitCode === null && app.program.signalCode === null;
    const shown = alive ? await names(app, main) : null;
    return alive ? `run ${index}: alive, showing ${shown}` : `run ${index}: ended (${app.program.exitCode ?? app.program.signalCode})`;
  } catch (error) {
    const ended = app.program.exitCode ?? app.program.signalCode;
    if (ended !== null) return `run ${index}: ended (${ended})`;
    const status = await app.text(main, '#status').catch(() => '(unreadable)');
    return `run ${index}: no verdict: ${error.message}; the page says "${status}"`;
  } finally {
    await app.stop();
  }
}

const outcomes = [];
let next = 1;
await Promise.all(Array.from({ length: atOnce }, async () => {
  while (next <= runs) {
    const outcome = await once(next++);
    console.log(outcome);
    outcomes.push(outcome);
  }
}));
await server.close();
const ended = outcomes.filter((o) => o.includes('ended')).length;
const unclear = outcomes.filter((o) => o.includes('no verdict')).length;
console.log(`late answers: ${ended} of ${runs} runs ended the program; ${unclear} without a verdict`);
