// Taking the audio bench's devices away from the running program and giving them back, and what
// the main page shows meanwhile: shared by the end-to-end test and the recovery measurement.
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { promisify } from 'node:util';
import { waitFor } from './harness.mjs';

export const CABLE_IN = 'CABLE Input (VB-Audio Virtual Cable)';
export const OFF_AIR = 'Only you can hear sounds';

const run = promisify(execFile);

// The cable's two modules, made again as the bench makes them.
const CABLE_MODULES = [
  ['module-null-sink', 'sink_name=cable_in', 'rate=48000', 'channels=2', `sink_properties='device.description="${CABLE_IN}"'`],
  ['module-remap-source', 'source_name=cable_out', 'master=cable_in.monitor',
    'source_properties=\'device.description="CABLE Output (VB-Audio Virtual Cable)"\''],
];

// `beforeSink` runs just before the sink goes (the source on its monitor goes first, as the
// sink's own unloading would take it anyway): the moment the program's stream on it fails.
export async function unloadCable(beforeSink = () => {}) {
  const { stdout } = await run('pactl', ['list', 'short', 'modules']);
  const id = (pattern) => stdout.split('\n').find((l) => pattern.test(l))?.split('\t')[0];
  const source = id(/source_name=cable_out/);
  const sink = id(/sink_name=cable_in/);
  if (source) await run('pactl', ['unload-module', source]);
  beforeSink();
  if (sink) await run('pactl', ['unload-module', sink]);
}

export async function loadCable() {
  for (const args of CABLE_MODULES) await run('pactl', ['load-module', ...args]);
}

// The sound server's devices and streams, for a failure's report.
export async function benchStreams() {
  const lists = await Promise.all(['modules', 'sinks', 'sources', 'sink-inputs', 'source-outputs']
    .map((what) => run('pactl', ['list', 'short', what]).then(({ stdout }) => `${what}:\n${stdout}`, (e) => `${what}: ${e.message}`)));
  return lists.join('');
}

let serverPid = process.env.TAMBERLYNC_BENCH_PID;
export async function restartSoundServer() {
  const { stdout } = await run('tests/e2e/restart-sound-server.sh', [serverPid]);
  serverPid = stdout.trim();
}
export async function killSoundServer() {
  await run('kill', ['-KILL', serverPid]);
}

// What the main page shows of the devices and the playing clips.
export function pageState(app, main) {
  return app.inPage(main, `const $ = (s) => document.querySelector(s);
    return { air: $('#air-text').textContent, rows: document.querySelectorAll('#now .np').length,
      lit: document.querySelectorAll('#pads .on').length, status: $('#status').textContent,
      cableDone: $('#step-cable').classList.contains('done') };`);
}

// A settings record with the test's pads, put in place before the page starts over.
export async function withPads(app, main, sounds) {
  await app.inPage(main, `localStorage.setItem('tamberlync', JSON.stringify({ sounds: args[0] }));
    setTimeout(() => location.reload(), 0);`, sounds);
  await waitFor(async () => (await app.inPage(main, 'return document.querySelectorAll("#pads .pad .hit").length;')) === sounds.length,
    'the pads drawn');
  await app.onAir(main);
}


// One device of the bench taken away and made again as the bench made it: its line of the bench's
// devices file (the module with its arguments as one), found by the module argument that names it.
export async function unloadModule(naming) {
  const { stdout } = await run('pactl', ['list', 'short', 'modules']);
  for (const line of stdout.split('\n').filter((l) => l.includes(naming))) await run('pactl', ['unload-module', line.split('\t')[0]]);
}
export async function loadBenchModule(naming) {
  const line = readFileSync(process.env.TAMBERLYNC_BENCH_DEVICES, 'utf8').split('\n')
    .find((l) => l.startsWith('load-module ') && l.includes(naming));
  const [, module, ...rest] = line.split(' ');
  await run('pactl', ['load-module', module, rest.join(' ')]);
}

export const loadModule = (module, args) => run('pactl', ['load-module', module, args]);
export const setDefault = (kind, name) => run('pactl', [`set-default-${kind}`, name]);
export async function getDefault(kind) {
  const { stdout } = await run('pactl', ['info']);
  return stdout.match(new RegExp(`^Default ${kind === 'sink' ? 'Sink' : 'Source'}: (.*)$`, 'm'))?.[1] ?? null;
}

// The endpoints the program records from or plays to, by their server names, as the server sees
// its streams: kind 'source' or 'sink'. With `named`, each is followed by the stream's own name
// ("cable_in: Microphone").
export async function programStreams(kind, { named = false } = {}) {
  const [{ stdout: streams }, { stdout: endpoints }] = await Promise.all([
    run('pactl', ['list', kind === 'source' ? 'source-outputs' : 'sink-inputs']), run('pactl', ['list', 'short', `${kind}s`])]);
  const nameOf = new Map(endpoints.split('\n').filter(Boolean).map((l) => l.split('\t')).map(([i, n]) => [i, n]));
  const at = kind === 'source' ? /^\s*Source: (\d+)/m : /^\s*Sink: (\d+)/m;
  return streams.split(kind === 'source' ? /^Source Output #/m : /^Sink Input #/m).slice(1)
    .filter((block) => /application\.name = "Tamberlync"/.test(block))
    .map((block) => {
      const endpoint = nameOf.get(block.match(at)?.[1]) ?? '?';
      return named ? `${endpoint}: ${block.match(/^\s*media\.name = "(.*)"$/m)?.[1] ?? '?'}` : endpoint;
    });
}
