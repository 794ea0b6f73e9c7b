// Starting the real program and driving it: WebKitWebDriver attaches to the program's inspector
// server, so the test owns the program's process and sees its exit code.
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { promisify } from 'node:util';
import { Builder } from 'selenium-webdriver';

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

async function waitForPort(port, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (open) return;
    await sleep(50);
  }
  throw new Error(`${what} did not listen on ${port}`);
}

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

export function newHome() {
  return mkdtempSync(path.join(work, 'home-'));
}

// One run of the program with its own WebDriver session.
export async function launch({ home = newHome() } = {}) {
  const inspector = await freePort();
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
  };
  const program = spawn(process.env.TAMBERLYNC_BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  program.stdout.on('data', (d) => { output += d; });
  program.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => program.on('exit', (code, signal) => resolve({ code, signal })));
  await waitForPort(inspector, 'the program\'s inspector server');

  const port = await freePort();
  const webdriver = spawn('WebKitWebDriver', [`--port=${port}`, `--target=127.0.0.1:${inspector}`], { stdio: 'ignore' });
  await waitForPort(port, 'WebKitWebDriver');
  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: 'tamberlync', 'webkitgtk:browserOptions': {} })
    .build();

  const run = {
    program, exited, home, driver,
    output: () => output,
    // The WebDriver handle of each window, by the page it shows.
    async handles() {
      const found = {};
      for (const handle of await driver.getAllWindowHandles()) {
        await driver.switchTo().window(handle);
        const url = await driver.getCurrentUrl();
        if (url.endsWith('/index.html')) found.main = handle;
        if (url.endsWith('/overlay.html')) found.overlay = handle;
      }
      return found;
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
    async stop() {
      await driver.quit().catch(() => {});
      webdriver.kill();
      if (program.exitCode === null && program.signalCode === null) program.kill('SIGKILL');
      await exited;
    },
  };
  return run;
}

export async function helper(...args) {
  const { stdout } = await run(helperPath, args);
  return stdout.trim();
}

// The X server's view of a top-level window, by its title.
export async function xWindow(title) {
  return JSON.parse(await helper('info', title));
}

// A StatusNotifierWatcher of the test's own on the session bus.
export function startWatcher() {
  const proc = spawn(helperPath, ['watcher'], { stdio: ['ignore', 'pipe', 'inherit'] });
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
        if (Date.now() > deadline) throw new Error(`watcher: no "${prefix}" line (have ${JSON.stringify(lines)})`);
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
