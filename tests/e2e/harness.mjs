// Starting the real program and driving it: WebKitWebDriver attaches to the program's inspector
// server, so the test owns the program's process and sees its exit code.
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import { once } from 'node:events';
import net from 'node:net';
import path from 'node:path';
import { promisify } from 'node:util';
import { Builder, By } from 'selenium-webdriver';

const run = promisify(execFile);
export const helperPath = process.env.TAMBERLYNC_E2E_HELPER;
const work = process.env.TAMBERLYNC_E2E_WORK ?? '/tmp';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

// Waits until `port` takes connections; `gaveUp()`, when given, ends the wait early (what would
// listen has ended).
async function waitForPort(port, what, timeoutMs = 15000, gaveUp = () => false) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline && !gaveUp()) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (open) return;
    await sleep(50);
  }
  throw new Error(`${what} did not listen on ${port}`);
}

// How long the program may take to start (a webview and its pages), first or relaunched, before a
// test calls it a failure: a busy machine can take a minute.
export const startPatienceMs = 60000;

export async function waitFor(check, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await check();
    if (last) return last;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Whether the X server in DISPLAY takes a new client now.
async function displayAnswers() {
  return run('xdpyinfo', [], { timeout: 30000 }).then(() => true, () => false);
}

export function newHome() {
  return mkdtempSync(path.join(work, 'home-'));
}

// A WebDriver session on the program listening for automation on `inspector`.
async function attach(inspector) {
  const port = await freePort();
  const webdriver = spawn('WebKitWebDriver', [`--port=${port}`, `--target=127.0.0.1:${inspector}`], { stdio: 'ignore' });
  await waitForPort(port, 'WebKitWebDriver');
  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: 'tamberlync', 'webkitgtk:browserOptions': {} })
    .build();
  return { webdriver, driver };
}

// The inode of the socket that listens on the loopback `port`, or null. A relaunch starts the new
// image in the same process and closes the old image's sockets, so the inspector's listener then
// has a new inode: that tells a relaunched image that listens from the old one not yet gone.
function listenerInode(port) {
  const local = `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  for (const line of readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const fields = line.trim().split(/\s+/);
    if (fields[1] === local && fields[3] === '0A') return fields[9];
  }
  return null;
}

const hasExited = (program) => program.exitCode !== null || program.signalCode !== null;

// The error for a program that did not listen: whether it ended or hangs, and what it said, is
// what tells the two apart; a hung one's threads are shown, and it is killed.
async function whyNoStart(program, exited, said, error) {
  const ended = program.exitCode ?? program.signalCode;
  let stacks = '';
  if (ended === null) {
    stacks = await promisify(execFile)('gdb', ['-batch', '-p', String(program.pid), '-ex', 'thread apply all bt 15'],
      { timeout: 60000, maxBuffer: 1 << 24 }).then(({ stdout }) => stdout, (e) => `no stacks: ${e.message}`);
    program.kill('SIGKILL');
  }
  const { code, signal } = await exited;
  return new Error(`${error.message} (${ended === null ? 'it hung' : 'it ended'}: code ${code}, signal ${signal})\n` +
    `${said.text.split('\n').slice(-40).join('\n')}\n${stacks}`);
}

// One run of the program with its own WebDriver session. `bin` runs another copy of the program.
// `attachAfterMs`: the WebDriver session is made no sooner than this long after the start, so that
// a measurement of the start-up does not time the session's own set-up along with it.
export async function launch({ home = newHome(), bin = process.env.TAMBERLYNC_BIN, attachAfterMs = 0 } = {}) {
  let started;
  let inspector;
  let program;
  let exited;
  let log;
  for (let attempt = 1; ; ++attempt) {
    started = Date.now();
    inspector = await freePort();
    const env = {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
    };
    program = spawn(bin, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    // Each start keeps its own output: a start given up on may still flush some after it ended.
    const said = { text: '' };
    log = said;
    program.stdout.on('data', (d) => { said.text += d; });
    program.stderr.on('data', (d) => { said.text += d; });
    exited = new Promise((resolve) => program.on('exit', (code, signal) => resolve({ code, signal })));
    const hasEnded = () => hasExited(program);
    // A busy machine may take many seconds to start the program and its web process; one that
    // has ended will not listen, and is not waited for.
    const error = await waitForPort(inspector, 'the program\'s inspector server', startPatienceMs, hasEnded)
      .then(() => null, (e) => e);
    if (error === null) break;
    // The test's own X server, on a busy machine, has now and then refused a connection while it
    // went on serving every other client. That is the stand-in for the user's desktop failing, not
    // the program: it is started once more, and said so.
    if (attempt === 1 && hasEnded() && /cannot open the display/.test(said.text) && await displayAnswers()) {
      console.log(`# the test's X server refused the program's connection (it said: ${said.text.trim().split('\n').pop()}); it is started once more`);
      continue;
    }
    throw await whyNoStart(program, exited, said, error);
  }
  let listener = listenerInode(inspector);
  await sleep(started + attachAfterMs - Date.now());
  let { webdriver, driver } = await attach(inspector);

  const run = {
    program, exited, home,
    get driver() { return driver; },
    output: () => log.text,
    // A new session, for when the program has started over in the same process (a relaunch).
    async reattach() {
      await driver.quit().catch(() => {});
      webdriver.kill();
      // Until the old image has gone, its own listener still takes connections, and a session made
      // there ends with it: only a listener of the new image's counts.
      const deadline = Date.now() + startPatienceMs;
      let now = listenerInode(inspector);
      while ((now === null || now === listener) && !hasExited(program) && Date.now() < deadline) {
        await sleep(50);
        now = listenerInode(inspector);
      }
      if (now === null || now === listener) {
        const error = new Error(`the relaunched program's inspector server did not listen on ${inspector}` +
          (now === listener ? ' (the old image\'s listener was still there)' : ''));
        throw await whyNoStart(program, exited, log, error);
      }
      listener = now;
      ({ webdriver, driver } = await attach(inspector));
    },
    // The windows' handles once a relaunched image shows its main page again: that may take as long
    // as a first start on a busy machine. When it does not come, the error says what the session
    // saw last and what the program said.
    async pagesAgain(what) {
      let last = 'nothing yet';
      try {
        return await waitFor(async () => {
          const found = await run.handles().catch((e) => ({ error: e.message }));
          last = JSON.stringify(found);
          return found.main ? found : null;
        }, what, startPatienceMs);
      } catch (e) {
        const state = hasExited(program) ? `it ended: ${program.exitCode ?? program.signalCode}` : 'it runs';
        throw new Error(`${e.message} (${state}; the session saw ${last})\n${log.text.split('\n').slice(-40).join('\n')}`);
      }
    },
    // The WebDriver handle of each window, by the page it shows. The overlay's page starts loading
    // once the main page has loaded, so this waits a while for both; what is missing after that
    // is left out.
    async handles(timeoutMs = 45000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const found = {};
        for (const handle of await driver.getAllWindowHandles()) {
          await driver.switchTo().window(handle);
          const url = await driver.getCurrentUrl();
          if (url.endsWith('/index.html')) found.main = handle;
          if (url.endsWith('/overlay.html')) found.overlay = handle;
        }
        if ((found.main && found.overlay) || Date.now() > deadline) return found;
        await sleep(100);
      }
    },
    // Runs `body` (an async function's source, given `shell` and `done`) in a window's page.
    async inPage(handle, body, ...args) {
      await driver.switchTo().window(handle);
      return driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         const args = Array.prototype.slice.call(arguments, 0, -1);
         (async (...args) => { ${body} })(...args).then(done, (e) => done({ thrown: String(e) }));`,
        ...args);
    },
    // A command through the page API: {ok: value} or {err: rejection}.
    async invoke(handle, cmd, args) {
      return run.inPage(handle, `
        try { return { ok: await window.__SHELL__.core.invoke(args[0], args[1]) }; }
        catch (e) { return { err: e }; }`, cmd, args);
    },
    // The text of the page's first element matching `css`, or null.
    text(handle, css) {
      return run.inPage(handle, 'return document.querySelector(args[0])?.textContent ?? null;', css);
    },
    // Waits until the main page says that sounds go out through the cable.
    onAir(main, timeoutMs = 15000) {
      return waitFor(async () => (await run.text(main, '#air-text')) === 'Teammates can hear your sounds',
        'the cable open', timeoutMs);
    },
    // The page's element matching `css` in a window, for WebDriver's clicks and typing.
    async element(handle, css) {
      await driver.switchTo().window(handle);
      return driver.findElement(By.css(css));
    },
    async click(handle, css) {
      await (await run.element(handle, css)).click();
    },
    async stop() {
      await driver.quit().catch(() => {});
      webdriver.kill();
      if (program.exitCode === null && program.signalCode === null) program.kill('SIGKILL');
      await exited;
    },
  };
  return run;
}

// { name, state, ppid, ticks } of every entry of a /proc folder (processes, or one process's
// threads), by its number; state is the kernel's letter ("Z" for a zombie), ticks are user + system time.
export function processes(folder = '/proc') {
  const all = new Map();
  for (const entry of readdirSync(folder)) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`${folder}/${entry}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      all.set(Number(entry), { name, state: fields[0], ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) });
    } catch { /* ended meanwhile */ }
  }
  return all;
}

export async function helper(...args) {
  const { stdout } = await run(helperPath, args);
  return stdout.trim();
}

// The X server's view of a top-level window, by its title.
export async function xWindow(title) {
  return JSON.parse(await helper('info', title));
}

// A StatusNotifierWatcher of the test's own on the session bus; with `host` false it reports no tray
// host, as on a desktop whose panel shows no icons.
export function startWatcher({ host = true } = {}) {
  return lineReader(spawn(helperPath, host ? ['watcher'] : ['watcher', 'no-host'], { stdio: ['ignore', 'pipe', 'inherit'] }));
}

// The windows' requests to be minimised, as "minimise TITLE" lines.
export function startMinimiseWatch() {
  return lineReader(spawn(helperPath, ['minimise-requests'], { stdio: ['ignore', 'pipe', 'inherit'] }));
}

// The lines a helper prints, awaited by their beginning.
function lineReader(proc) {
  const lines = [];
  let wake = () => {};
  proc.stdout.on('data', (d) => {
    lines.push(...String(d).split('\n').filter(Boolean));
    wake();
  });
  return {
    proc,
    lines,
    async next(prefix, timeoutMs = 10000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const index = lines.findIndex((l) => l.startsWith(prefix));
        if (index >= 0) return lines.splice(index, 1)[0];
        if (Date.now() > deadline) throw new Error(`helper: no "${prefix}" line (have ${JSON.stringify(lines)})`);
        await new Promise((r) => { wake = r; setTimeout(r, 100); });
      }
    },
    stop() { proc.kill(); },
  };
}

export async function gdbusCall(dest, objectPath, method, ...args) {
  const { stdout } = await run('gdbus', ['call', '--session', '--dest', dest, '--object-path', objectPath,
    '--method', method, '--', ...args]);
  return stdout.trim();
}

export async function xdotool(...args) {
  await run('xdotool', args);
}

// A window of another application that holds the keyboard focus until stopped.
export async function otherWindow(title) {
  const proc = spawn(helperPath, ['window', title], { stdio: ['ignore', 'pipe', 'inherit'] });
  await waitFor(async () => proc.stdout.read()?.toString().includes('ready'), `the window ${title}`);
  return { stop: () => proc.kill() };
}

// A recording of a sound server source (a device's name, "<sink>.monitor" for what a sink plays)
// as 48 kHz mono samples. `onBlock(peak, arrivedAt)` hears of every block as it arrives, with
// its loudest sample and the CLOCK_MONOTONIC nanoseconds of its arrival.
export function record(device, { latencyMs = 10, onBlock } = {}) {
  const proc = spawn('parec', [`--device=${device}`, '--format=float32le', '--channels=1', '--rate=48000',
    `--latency-msec=${latencyMs}`, '--raw'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const chunks = [];
  let carry = Buffer.alloc(0); // a sample split between two blocks
  let arrived;
  const started = new Promise((resolve) => { arrived = resolve; });
  const samples = () => {
    const bytes = Buffer.concat(chunks);
    const out = new Float32Array(Math.floor(bytes.length / 4));
    new Uint8Array(out.buffer).set(bytes.subarray(0, out.length * 4));
    return out;
  };
  proc.stdout.on('data', (d) => {
    const arrivedAt = process.hrtime.bigint();
    chunks.push(d);
    arrived();
    if (!onBlock) return;
    const bytes = Buffer.concat([carry, d]);
    const end = bytes.length - (bytes.length % 4);
    let peak = 0;
    for (let i = 0; i < end; i += 4) peak = Math.max(peak, Math.abs(bytes.readFloatLE(i)));
    carry = bytes.subarray(end);
    onBlock(peak, arrivedAt);
  });
  return {
    // Resolves once the first block has arrived: the recording runs.
    started,
    // What was recorded so far.
    samples,
    async stop() {
      const exit = once(proc, 'exit');
      proc.kill();
      await exit;
      return samples();
    },
  };
}

// Records `devices` while `action` runs and for `ms` after it; answers each device's samples.
// With `until` (given the samples so far, one array per device) the recording goes on, for up to
// `patienceMs` more, until it finds what should be heard: on a busy machine a click or a key press
// can take a while to be heard. Lateness never makes a sound louder nor puts one where none
// belongs, so what must stay silent is judged on the whole, longer recording.
export async function hear(devices, action, { until, ms = 1200, patienceMs = 8000 } = {}) {
  const recorders = devices.map((device) => record(device));
  let timer;
  await Promise.race([
    Promise.all(recorders.map((r) => r.started)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('the recorders heard nothing')), 10000); }),
  ]).finally(() => clearTimeout(timer));
  // Each recorder holds a stretch from before the action, however late a busy machine runs it.
  await waitFor(() => recorders.every((r) => r.samples().length >= 48000 * 0.2), 'the recorders\' first 200 ms', 30000);
  await action();
  await sleep(ms);
  if (until && !until(recorders.map((r) => r.samples()))) {
    const deadline = Date.now() + patienceMs;
    while (Date.now() < deadline && !until(recorders.map((r) => r.samples()))) await sleep(200);
    await sleep(300); // what sounds together with the late sound is heard out too
  }
  return Promise.all(recorders.map((r) => r.stop()));
}

// Amplitude of the `freq` Hz component of each 100 ms window of 48 kHz samples (Goertzel over a
// Hann window, so that a tone starting or stopping inside a window barely leaks into other bins).
export function toneLevels(samples, freq) {
  const size = 4800;
  const coeff = 2 * Math.cos((2 * Math.PI * freq) / 48000);
  const hann = Array.from({ length: size }, (_, i) => 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (size - 1)));
  const gain = hann.reduce((a, b) => a + b, 0);
  const levels = [];
  for (let start = 0; start + size <= samples.length; start += size) {
    let s1 = 0;
    let s2 = 0;
    for (let i = 0; i < size; i++) {
      const s0 = samples[start + i] * hann[i] + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    levels.push((2 * Math.sqrt(Math.max(0, s1 * s1 + s2 * s2 - coeff * s1 * s2))) / gain);
  }
  return levels;
}

// The loudest window of a tone, and the loudest window in which two tones sound together.
export const peakLevel = (samples, freq) => Math.max(0, ...toneLevels(samples, freq));
export function togetherLevel(samples, a, b) {
  const la = toneLevels(samples, a);
  const lb = toneLevels(samples, b);
  return Math.max(0, ...la.map((level, i) => Math.min(level, lb[i])));
}
