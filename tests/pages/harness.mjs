// Page tests drive the real pages from src/ in headless Chromium. The pages reach the back end only
// through window.__SHELL__, so a recording stand-in takes its place: every command (and plugin call)
// goes to a handler of the test, in Node, which answers or rejects it; the test emits engine events.

import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const resultsDir = path.join(root, 'test-results', 'pages');

// The build settings the test build of the pages carries; the real build generates this module
// from its CMake settings.
export const LIBRARY_HOST = 'sounds.example.test';

// The cable's two sides as the system lists them.
export const CABLE_OUT = 'CABLE Input (VB-Audio Virtual Cable)';
export const CABLE_MIC = 'CABLE Output (VB-Audio Virtual Cable)';

// What list_devices answers unless a test says otherwise: a machine with the cable installed, so
// the page starts on the Pads view with the cable chosen, and no cable recording side to rename.
export const DEFAULT_DEVICES = Object.freeze({ inputs: ['Desk Mic'], outputs: ['Speakers', CABLE_OUT] });

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

// The extra files the build puts into the asset table beside src/.
const EXTRA = {
  '/fonts/archivo.woff2': () =>
    fs.readFileSync(path.join(root, 'node_modules/@fontsource-variable/archivo/files/archivo-latin-wdth-normal.woff2')),
  '/build-config.js': () =>
    `export const LIBRARY_HOST = ${JSON.stringify(LIBRARY_HOST)};\n`,
  // A bare page for testing the shared module on its own.
  '/blank.html': () => '<!doctype html><meta charset="utf-8"><title>blank</title><body></body>',
};

function serve() {
  const src = path.join(root, 'src');
  const server = http.createServer((request, response) => {
    const urlPath = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    let body;
    if (EXTRA[urlPath]) {
      body = EXTRA[urlPath]();
    } else {
      const file = path.join(src, urlPath);
      if (!file.startsWith(src + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
        response.writeHead(404).end();
        return;
      }
      body = fs.readFileSync(file);
    }
    response.writeHead(200, { 'content-type': TYPES[path.extname(urlPath)] ?? 'application/octet-stream' });
    response.end(body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The plugins' own page scripts, in the order the program injects them after its core script.
export const PLUGIN_SCRIPTS = ['global-shortcut', 'dialog', 'opener', 'updater', 'process', 'drag-region'];
const pluginScript = (name) => fs.readFileSync(path.join(root, 'src', 'plugins', `${name}.js`), 'utf8');

// The stand-in, run in the page before its scripts. Calls go out through the exposed binding
// `__shellCall` and come back as {ok} or {err}; events come in through `__shellEmit`, and a global
// shortcut's key goes down or up through `__shellPress`. With `coreOnly` it is only the shell's core
// (commands and events, a listener recorded as the core records it), and the plugins' own scripts
// add their members over it.
function standIn(coreOnly) {
  const call = (name, args) =>
    window.__shellCall(name, args === undefined ? null : args).then((answer) => {
      if ('err' in answer) throw answer.err;
      return answer.ok;
    });
  const listeners = [];
  let nextId = 1;
  window.__shellEmit = (event, payload) => {
    for (const entry of listeners.slice()) if (entry.event === event) entry.handler({ event, id: entry.id, payload });
  };
  // The handlers of the shortcuts the service holds, by accelerator.
  const shortcuts = new Map();
  window.__shellPress = (accelerator, state) => {
    const handler = shortcuts.get(accelerator);
    if (!handler) return false;
    handler({ shortcut: accelerator, id: 1, state });
    return true;
  };
  window.__SHELL__ = {
    core: { invoke: (cmd, args) => call(cmd, args) },
    event: {
      listen: async (event, handler) => {
        if (coreOnly) await call('plugin:event|listen', { event });
        const entry = { event, handler, id: nextId++ };
        listeners.push(entry);
        return () => listeners.splice(listeners.indexOf(entry), 1);
      },
      emit: (event, payload) => call('event.emit', { event, payload: payload === undefined ? null : payload }),
    },
  };
  if (coreOnly) return;
  Object.assign(window.__SHELL__, {
    dialog: { open: (options) => call('dialog.open', options) },
    globalShortcut: {
      register: async (accelerator, handler) => {
        await call('globalShortcut.register', { accelerator });
        shortcuts.set(accelerator, handler);
      },
      unregisterAll: async () => {
        await call('globalShortcut.unregisterAll');
        shortcuts.clear();
      },
    },
    opener: { openUrl: (url) => call('opener.openUrl', { url }) },
    updater: {
      // An update is its version and the operation that installs it.
      check: async () => {
        const update = await call('updater.check');
        if (update == null) return null;
        return { ...update, downloadAndInstall: () => call('updater.downloadAndInstall', { version: update.version }) };
      },
    },
    process: { relaunch: () => call('process.relaunch') },
  });
}

let browser;
let server;
let base;

before(async () => {
  server = await serve();
  base = `http://127.0.0.1:${server.address().port}`;
  // launch() gives every run a fresh, temporary profile.
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => server?.close(resolve));
});

// Opens one page in a fresh browser context (its own local storage); `h.openBeside` opens another
// page of the same program in the same context: shared storage, and an event one page emits reaches
// every page, as the shell delivers it.
//   stored:   text to put under the settings key before the page runs (undefined: nothing)
//   answer:   (name, args) => value | Promise; throwing rejects the call with the thrown value;
//             by default every call answers null, as the engine's controls do
//   devices:  what list_devices answers (an object, or a function called each time);
//             DEFAULT_DEVICES unless given
//   viewport: { width, height }
//   reducedMotion: 'reduce' to have the system ask for less motion
//   clock:    true to install a controllable clock before the page runs (h.page.clock)
//   permissions: browser permissions to grant, such as the clipboard's
//   init:     a function run in the page after the stored text is in place and before its scripts
//   plugins:  true to run the plugins' own scripts from src/plugins over a stand-in of the shell's
//             core only, as the program injects them; their calls are recorded by command name
export async function open(file, options = {}) {
  const { viewport = { width: 720, height: 640 }, reducedMotion, permissions = [] } = options;
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1, reducedMotion: reducedMotion ?? 'no-preference' });
  if (permissions.length) await context.grantPermissions(permissions);
  const app = { pages: [] };
  const h = await openPage(context, app, file, options);
  h.openBeside = (other, more = {}) => openPage(context, app, other, { ...options, stored: undefined, ...more });
  return h;
}

// The service's answer when an accelerator is held already, in the words of the shortcut plugin.
export const heldText = (accelerator) => `the shortcut ${accelerator} is already registered by this program`;

async function openPage(context, app, file, { stored, answer = () => null, devices = DEFAULT_DEVICES, clock, init, plugins = false } = {}) {
  const page = await context.newPage();
  const calls = [];
  const errors = [];
  // The accelerators the shortcut service holds for this page: a second registration of one fails.
  const held = new Set();
  page.on('pageerror', (error) => errors.push(String(error)));
  // Missing files count by their address; the browser's own favicon request is not the page's.
  page.on('console', (message) => {
    if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) errors.push(message.text());
  });
  page.on('response', (response) => {
    if (response.status() >= 400 && !response.url().endsWith('/favicon.ico')) errors.push(`${response.status()} ${response.url()}`);
  });
  await page.exposeFunction('__shellCall', async (name, args) => {
    calls.push({ name, args });
    try {
      const value = name === 'list_devices' ? await (typeof devices === 'function' ? devices() : devices) : await answer(name, args);
      if (name === 'globalShortcut.register') {
        if (held.has(args.accelerator)) return { err: heldText(args.accelerator) };
        held.add(args.accelerator);
      }
      if (name === 'globalShortcut.unregisterAll') held.clear();
      if (name === 'event.emit') {
        // After the answer, as the shell delivers events on its own.
        setImmediate(() => { for (const other of app.pages) other.emit(args.event, args.payload).catch(() => {}); });
      }
      return { ok: value === undefined ? null : value };
    } catch (error) {
      return { err: error instanceof Error ? error.message : error };
    }
  });
  await page.addInitScript(standIn, plugins);
  if (plugins) for (const name of PLUGIN_SCRIPTS) await page.addInitScript({ content: pluginScript(name) });
  if (stored !== undefined) {
    await page.addInitScript((text) => localStorage.setItem('tamberlync', text), stored);
  }
  if (init) await page.addInitScript(init);
  if (clock) await page.clock.install({ time: 0 });

  const harness = {
    page,
    calls,
    errors,
    // The accelerators the shortcut service holds now, in the order they were registered.
    held: () => [...held],
    // The calls of one name, in order, as their arguments.
    argsOf: (name) => calls.filter((c) => c.name === name).map((c) => c.args),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__shellEmit(e, p), [event, payload]),
    // A global shortcut's key going down ('Pressed') or up ('Released'); answers whether the
    // service holds a handler for it.
    press: (accelerator, state = 'Pressed') => page.evaluate(([a, s]) => window.__shellPress(a, s), [accelerator, state]),
    stored: () => page.evaluate(() => localStorage.getItem('tamberlync')),
    storedRecord: async () => JSON.parse(await harness.stored()),
    close: () => context.close(),
  };
  app.pages.push(harness);
  await page.goto(`${base}/${file}`);
  await page.waitForLoadState('load');
  return harness;
}

// Opens the main page and waits until its start-up has finished: the grid is drawn and the update
// check, which comes last, has been asked. The calls made until then move to `h.startup`, so that
// `h.calls` holds what the test itself causes. With `ready: false` it waits only for the script.
export async function openMain(options = {}) {
  const h = await open('index.html', options);
  if (options.ready === false) {
    await h.page.waitForFunction(() => window.__SHELL__ !== undefined);
    return h;
  }
  await h.page.waitForSelector('#pads .pad.add', { state: 'attached' });
  await eventually(() => assert.ok(h.calls.some((c) => c.name === 'updater.check'), 'the update check was asked'));
  h.startup = h.calls.splice(0);
  return h;
}

// Retries an assertion until it holds, for effects that arrive with a later answer or event. The
// deadline only bounds how long a failing check is retried: on a busy machine a chain of calls
// between the page and the stand-in shell (eleven hotkey registrations in a row, say) can take
// several seconds, so it is generous.
export async function eventually(check, timeout = 15000) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > end) throw error;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }
}

// A promise the test settles by hand, to hold a command's answer back.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

// Text as the markup holds it (before the lower-case look is applied).
export const text = (page, selector) => page.locator(selector).textContent();
export const texts = (page, selector) => page.locator(selector).allTextContents();

export function screenshotPath(name) {
  fs.mkdirSync(resultsDir, { recursive: true });
  return path.join(resultsDir, name);
}

export { assert };
