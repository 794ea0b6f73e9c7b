// CPU use of the whole program (the program and every process under it: the web and network
// processes) while it idles with the main window hidden (closed to the tray of a test tray host)
// and the audio devices open. Prints figures; judges nothing. For comparison it then times the
// sound server's own tools doing the same continuous work: the microphone recorded into the
// cable, and silence played to the headphones, at the program's buffer sizes.
import { spawn } from 'node:child_process';
import { launch, helper, xWindow, waitFor, sleep, processes, startWatcher } from '../harness.mjs';

const seconds = Number(process.argv[2] ?? 60);
const TICKS = 100; // clock ticks per second of /proc/<pid>/stat (USER_HZ)

function family(root) {
  const all = processes();
  const members = new Map();
  const visit = (pid) => {
    members.set(pid, all.get(pid));
    for (const [child, info] of all) if (info.ppid === pid) visit(child);
  };
  if (all.has(root)) visit(root);
  return members;
}

const threads = (pid) => processes(`/proc/${pid}/task`);

const app = await launch();
// A tray host, as on a desktop whose panel shows the icon: closing the main window then hides it.
// Without one the window would only be minimised, and never be hidden.
const tray = startWatcher();
try {
  const { main } = await app.handles();
  await app.onAir(main);
  await tray.next('registered ');
  await helper('close', 'tamberlync');
  await waitFor(async () => !(await xWindow('tamberlync')).viewable, 'the main window hidden');
  await sleep(5000); // start-up work settles
  const before = family(app.program.pid);
  const threadsBefore = threads(app.program.pid);
  await sleep(seconds * 1000);
  const after = family(app.program.pid);
  const threadsAfter = threads(app.program.pid);
  let total = 0;
  for (const [pid, info] of after) {
    const used = (info.ticks - (before.get(pid)?.ticks ?? 0)) / TICKS;
    total += used;
    console.log(`${String(pid).padStart(7)} ${info.name.padEnd(22)} ${((100 * used) / seconds).toFixed(2)} % of one core`);
  }
  console.log('the program\'s busiest threads:');
  const busy = [...threadsAfter].map(([tid, info]) => [tid, info.name, info.ticks - (threadsBefore.get(tid)?.ticks ?? 0)])
    .filter(([, , ticks]) => ticks > 0).sort((a, b) => b[2] - a[2]).slice(0, 8);
  for (const [tid, name, ticks] of busy) {
    console.log(`  ${String(tid).padStart(7)} ${name.padEnd(22)} ${((100 * ticks) / TICKS / seconds).toFixed(2)} %`);
  }
  console.log(`whole program, idle with the main window hidden, over ${seconds} s: ` +
    `${((100 * total) / seconds).toFixed(2)} % of one core (${after.size} processes)`);
} finally {
  await app.stop();
  tray.stop();
}

// The reference: parec | pacat for the microphone into the cable, pacat of silence to the headphones.
const shell = spawn('bash', ['-c', `
  parec --device=test_mic --format=float32le --channels=2 --rate=48000 --latency-msec=10 --raw |
    pacat --device=cable_in --format=float32le --channels=2 --rate=48000 --latency-msec=20 --process-time-msec=10 --raw &
  pacat --device=headphones --format=float32le --channels=2 --rate=48000 --latency-msec=20 --process-time-msec=10 --raw </dev/zero &
  wait`], { stdio: 'ignore' });
try {
  await sleep(3000);
  const before = family(shell.pid);
  await sleep(seconds * 1000);
  const after = family(shell.pid);
  let total = 0;
  for (const [pid, info] of after) total += (info.ticks - (before.get(pid)?.ticks ?? 0)) / TICKS;
  console.log(`the sound server's tools doing the same streaming (${[...after.values()].map((i) => i.name).join(', ')}): ` +
    `${((100 * total) / seconds).toFixed(2)} % of one core`);
} finally {
  for (const pid of family(shell.pid).keys()) { try { process.kill(pid); } catch { /* ended */ } }
}
