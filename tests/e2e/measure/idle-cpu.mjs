// CPU use of the whole program (the program and every process under it: the web and network
// processes) while it idles with the main window hidden (closed to the tray of a test tray host)
// and the audio devices open, against the sound server's own tools doing the same continuous
// work: the microphone recorded into the cable, and silence played to the headphones, at the
// program's buffer sizes. Prints figures; judges nothing.
// The two take turns (program, tools, neither, program, ...), never run together, so a machine
// whose load changes over the run weighs on both alike; the turns of neither give what the sound
// server spends on the bench alone. Each figure also counts the sound server's own CPU
// over the same span (PulseAudio; or pipewire, wireplumber and pipewire-pulse): streams cost the
// server too, and a client can save itself work by handing it to the server.
//   idle-cpu [SECONDS] [ROUNDS]   SECONDS measured for each of the two, split over ROUNDS turns each
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { launch, helper, xWindow, waitFor, sleep, processes, startWatcher } from '../harness.mjs';

const seconds = Number(process.argv[2] ?? 60);
const rounds = Number(process.argv[3] ?? 3);
const turn = seconds / rounds;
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

// The processes of the audio bench's sound server: the one clients talk to, and on PipeWire the
// daemon and the session manager that serve the same runtime folder.
function soundServer() {
  const all = processes();
  const members = new Map();
  const ours = Number(process.env.TAMBERLYNC_BENCH_PID);
  if (all.has(ours)) members.set(ours, all.get(ours));
  const runtime = process.env.PIPEWIRE_RUNTIME_DIR;
  if (runtime) {
    for (const [pid, info] of all) {
      if (!['pipewire', 'wireplumber', 'pipewire-pulse'].includes(info.name)) continue;
      try {
        const env = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
        if (env.includes(`PIPEWIRE_RUNTIME_DIR=${runtime}`)) members.set(pid, info);
      } catch { /* ended meanwhile */ }
    }
  }
  return members;
}

// Ticks used by each process of `take()` over `ms`, by pid.
async function used(take, ms) {
  const before = take();
  await sleep(ms);
  const after = take();
  const out = new Map();
  for (const [pid, info] of after) out.set(pid, { name: info.name, seconds: (info.ticks - (before.get(pid)?.ticks ?? 0)) / TICKS });
  return out;
}

const sum = (map) => [...map.values()].reduce((s, v) => s + v.seconds, 0);
const percent = (s) => `${((100 * s) / turn).toFixed(2)} %`;

// One turn of the program: started, on air, hidden, left to settle, then measured with the sound server.
async function programTurn(round) {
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
    const threadsBefore = processes(`/proc/${app.program.pid}/task`);
    const [program, server] = await Promise.all([used(() => family(app.program.pid), turn * 1000),
      used(soundServer, turn * 1000)]);
    const threadsAfter = processes(`/proc/${app.program.pid}/task`);
    console.log(`turn ${round + 1}, the program: ${percent(sum(program))} of one core (${program.size} processes), ` +
      `the sound server ${percent(sum(server))}`);
    for (const [pid, info] of program) console.log(`  ${String(pid).padStart(7)} ${info.name.padEnd(22)} ${percent(info.seconds)}`);
    const busy = [...threadsAfter].map(([tid, info]) => [tid, info.name, info.ticks - (threadsBefore.get(tid)?.ticks ?? 0)])
      .filter(([, , ticks]) => ticks > 0).sort((a, b) => b[2] - a[2]).slice(0, 5);
    console.log(`  busiest threads: ${busy.map(([, name, ticks]) => `${name} ${percent(ticks / TICKS)}`).join(', ')}`);
    return { own: sum(program), server: sum(server) };
  } finally {
    await app.stop();
    tray.stop();
  }
}

// One turn of the tools: parec | pacat for the microphone into the cable, pacat of silence to the
// headphones.
async function toolsTurn(round) {
  const shell = spawn('bash', ['-c', `
    parec --device=test_mic --format=float32le --channels=2 --rate=48000 --latency-msec=10 --raw |
      pacat --device=cable_in --format=float32le --channels=2 --rate=48000 --latency-msec=20 --process-time-msec=10 --raw &
    pacat --device=headphones --format=float32le --channels=2 --rate=48000 --latency-msec=20 --process-time-msec=10 --raw </dev/zero &
    wait`], { stdio: 'ignore' });
  try {
    await sleep(3000);
    const [tools, server] = await Promise.all([used(() => family(shell.pid), turn * 1000), used(soundServer, turn * 1000)]);
    console.log(`turn ${round + 1}, the sound server's tools (${[...tools.values()].map((i) => i.name).join(', ')}): ` +
      `${percent(sum(tools))} of one core, the sound server ${percent(sum(server))}`);
    return { own: sum(tools), server: sum(server) };
  } finally {
    for (const pid of family(shell.pid).keys()) { try { process.kill(pid); } catch { /* ended */ } }
    await new Promise((resolve) => (shell.exitCode !== null ? resolve() : shell.on('exit', resolve)));
  }
}

// One turn of neither: what the sound server spends on the bench itself (its test microphone and,
// on PulseAudio, the recordings that keep its null sinks at a low latency).
async function benchTurn(round) {
  const server = sum(await used(soundServer, turn * 1000));
  console.log(`turn ${round + 1}, neither: the sound server ${percent(server)}`);
  return server;
}

const ours = [];
const theirs = [];
const neither = [];
for (let round = 0; round < rounds; round++) {
  ours.push(await programTurn(round));
  theirs.push(await toolsTurn(round));
  neither.push(await benchTurn(round));
}
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor((s.length - 1) / 2)]; };
const line = (what, turns) => {
  const own = median(turns.map((t) => t.own));
  const server = median(turns.map((t) => t.server));
  const both = median(turns.map((t) => t.own + t.server));
  return `${what}: ${percent(own)} of one core, the sound server ${percent(server)}, together ${percent(both)}`;
};
console.log(`idle, medians of ${rounds} turns of ${turn.toFixed(0)} s each (${process.env.TAMBERLYNC_BENCH_SERVER ?? 'the bench'}):`);
console.log(`  ${line('whole program, main window hidden', ours)}`);
console.log(`  ${line('the sound server\'s tools doing the same streaming', theirs)}`);
console.log(`  neither (the bench alone): the sound server ${percent(median(neither))}`);
