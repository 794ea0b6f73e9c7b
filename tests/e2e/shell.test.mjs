// The real program: windows, the command bridge, engine events, the overlay, the close rule, the
// tray and the exit, on a private X server and session bus with the audio bench.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { launch, helper, xWindow, xdotool, startWatcher, startMinimiseWatch, gdbusCall, waitFor, sleep, processes, helperPath } from './harness.mjs';

const CABLE_IN = 'CABLE Input (VB-Audio Virtual Cable)';

// The sound server's own order: sink descriptions, or descriptions of sources that are no monitors.
function serverNames(kind) {
  const listing = execFileSync('pactl', ['list', kind], { encoding: 'utf8' });
  return listing.split(/\n(?=Sink #|Source #)/)
    .filter((block) => kind === 'sinks' || block.includes('\tMonitor of Sink: n/a'))
    .map((block) => /\n\tDescription: (.*)/.exec(block)[1]);
}

test('the program: windows, commands, events, overlay, close rule, tray and exit', async (t) => {
  const app = await launch();
  let watcher;
  try {
    const { main, overlay } = await app.handles();
    assert.ok(main && overlay, 'both windows have pages');

    await t.test('main is shown at 720x640 with the focus, the overlay is hidden', async () => {
      const m = await xWindow('tamberlync');
      assert.equal(m.viewable, true);
      assert.deepEqual([m.width, m.height], [720, 640]);
      assert.equal(m.acceptsFocus, true);
      assert.equal((await xWindow('tamberlync overlay')).viewable, false);
      assert.equal(await app.inPage(overlay, 'return document.visibilityState;'), 'hidden');
      assert.equal(await helper('focus'), 'tamberlync');
    });

    await t.test('list_devices answers the sound server\'s devices in order', async () => {
      const text = await app.inPage(main, 'return JSON.stringify(await window.__SHELL__.core.invoke("list_devices"));');
      // With what "default" opens: the bench's default source and sink.
      const expected = { defaultInput: 'Test Mic', defaultOutput: 'Headphones', inputs: serverNames('sources'), outputs: serverNames('sinks') };
      assert.deepEqual([...expected.inputs].sort(), ['CABLE Output (VB-Audio Virtual Cable)', 'Test Mic']);
      assert.deepEqual([...expected.outputs].sort(), [CABLE_IN, 'Headphones', 'Mic Feed']);
      assert.equal(text, JSON.stringify(expected));
    });

    await t.test('unknown commands and bad arguments are rejected with their texts', async () => {
      assert.deepEqual(await app.invoke(main, 'Play', {}), { err: 'Command Play not found' });
      assert.deepEqual(await app.invoke(main, 'play', { path: '/x.wav', volume: 1, preview: false }),
        { err: 'invalid args `key` for command `play`: command play missing required key key' });
      assert.deepEqual(await app.invoke(overlay, 'plugin:dialog|save', {}),
        { err: 'Command plugin:dialog|save not allowed by ACL' });
      assert.deepEqual(await app.invoke(main, 'search', { query: '   ', page: 1 }), { ok: [] });
      assert.deepEqual(await app.invoke(main, 'download', { slug: '../x' }), { err: 'bad slug: ../x' });
    });

    await t.test('the plugins add their members, and the opener keeps to its scope', async () => {
      const members = await app.inPage(main, `const s = window.__SHELL__;
        return [typeof s.globalShortcut.register, typeof s.globalShortcut.unregisterAll, typeof s.dialog.open,
                typeof s.opener.openUrl, typeof s.updater.check, typeof s.process.relaunch];`);
      assert.deepEqual(members, Array(6).fill('function'));
      const refused = await app.inPage(main, `try { await window.__SHELL__.opener.openUrl('file:///etc/passwd'); return 'opened'; }
        catch (e) { return e; }`);
      assert.equal(refused, 'Not allowed to open url file:///etc/passwd');
      const grabbed = await app.inPage(main, `await window.__SHELL__.globalShortcut.register('Ctrl+Alt+KeyQ', () => {});
        try { await window.__SHELL__.globalShortcut.register('Ctrl+Alt+KeyQ', () => {}); return 'twice'; }
        catch (e) { return 'refused'; } finally { await window.__SHELL__.globalShortcut.unregisterAll(); }`);
      assert.equal(grabbed, 'refused');
    });

    await t.test('set_devices opens the cable, and a bad name rejects with the engine\'s text', async () => {
      assert.deepEqual(await app.invoke(main, 'set_devices', { mic: '', cable: CABLE_IN, monitor: '' }), { ok: null });
      assert.deepEqual(await app.invoke(main, 'set_devices', { mic: '', cable: 'No Such Cable', monitor: '' }),
        { err: 'device not found: No Such Cable' });
      assert.deepEqual(await app.invoke(main, 'set_devices', { mic: '', cable: CABLE_IN, monitor: '' }), { ok: null });
    });

    await t.test('an engine event reaches both pages, and a page event reaches the other window', async () => {
      const listen = `window.__seen = []; for (const name of ['sound-started', 'sound-ended', 'page-hello'])
        await window.__SHELL__.event.listen(name, (e) => window.__seen.push([e.event, e.payload])); return true;`;
      await app.inPage(main, listen);
      await app.inPage(overlay, listen);
      const clip = path.join(app.home, 'beep.wav');
      execFileSync('sox', ['-n', '-r', '48000', '-c', '2', clip, 'synth', '0.3', 'sine', '440']);
      assert.deepEqual(await app.invoke(main, 'play', { path: clip, key: 'beep', volume: 1, preview: false }), { ok: null });
      assert.deepEqual(await app.invoke(overlay, 'plugin:event|emit', { event: 'page-hello', payload: { from: 'overlay' } }),
        { ok: null });
      for (const handle of [main, overlay]) {
        const seen = await waitFor(async () => {
          const s = await app.inPage(handle, 'return window.__seen;');
          return s.some(([e]) => e === 'sound-ended') ? s : null;
        }, 'sound-ended');
        assert.deepEqual(seen.filter(([e]) => e !== 'sound-progress').map(([e, p]) => [e, p]),
          [['sound-started', 'beep'], ['page-hello', { from: 'overlay' }], ['sound-ended', 'beep']]
            .sort((a, b) => seen.findIndex(([e]) => e === a[0]) - seen.findIndex(([e]) => e === b[0])));
      }
    });

    await t.test('set_overlay shows the overlay without the focus, above and off the taskbar, and hides it', async () => {
      assert.deepEqual(await app.invoke(main, 'set_overlay', { visible: true }), { ok: null });
      await waitFor(async () => (await xWindow('tamberlync overlay')).viewable, 'the overlay on screen');
      const o = await xWindow('tamberlync overlay');
      assert.equal(o.acceptsFocus, false);
      assert.equal(o.skipTaskbar, true);
      assert.equal(o.above, true);
      assert.deepEqual([o.width, o.height], [640, 420]);
      await sleep(300);
      assert.equal(await helper('focus'), 'tamberlync');
      assert.deepEqual(await app.invoke(main, 'set_overlay', { visible: true }), { ok: null });
      assert.equal(await helper('focus'), 'tamberlync');
      assert.deepEqual(await app.invoke(main, 'set_overlay', { visible: false }), { ok: null });
      await waitFor(async () => !(await xWindow('tamberlync overlay')).viewable, 'the overlay gone from screen');
    });

    await t.test('a close request destroys the overlay; set_overlay then answers that it is missing', async () => {
      await helper('close', 'tamberlync overlay');
      await waitFor(async () => {
        const answer = await app.invoke(main, 'set_overlay', { visible: true });
        return answer.err === 'overlay window missing';
      }, 'the overlay destroyed');
      assert.deepEqual(await app.invoke(main, 'set_overlay', { visible: false }), { err: 'overlay window missing' });
    });

    await t.test('with no tray host, closing the main window minimises it: no watcher, then a watcher without a host', async () => {
      const minimised = startMinimiseWatch();
      try {
        await minimised.next('ready');
        for (const step of ['no watcher', 'a watcher without a host']) {
          if (step === 'a watcher without a host') {
            watcher = startWatcher({ host: false });
            await watcher.next('registered ');
          }
          await helper('close', 'tamberlync');
          assert.equal(await minimised.next('minimise '), 'minimise tamberlync', step);
          await sleep(300);
          assert.equal((await xWindow('tamberlync')).viewable, true, `${step}: the main window is not hidden`);
          assert.equal(app.program.exitCode, null, 'the program keeps running');
        }
      } finally {
        minimised.stop();
        watcher?.stop();
        watcher = undefined;
      }
    });

    await t.test('closing the main window hides it; the tray registers and Activate shows it again', async () => {
      watcher = startWatcher();
      const registered = await watcher.next('registered ');
      const service = registered.split(' ')[1];
      assert.match(service, /^org\.kde\.StatusNotifierItem-\d+-\d+$/);
      assert.match(await gdbusCall(service, '/StatusNotifierItem', 'org.freedesktop.DBus.Properties.Get',
        'org.kde.StatusNotifierItem', 'ToolTip'), /'tamberlync'/);

      await helper('close', 'tamberlync');
      await waitFor(async () => !(await xWindow('tamberlync')).viewable, 'the main window hidden');
      assert.equal(app.program.exitCode, null, 'the program keeps running');

      await gdbusCall(service, '/StatusNotifierItem', 'org.kde.StatusNotifierItem.Activate', '0', '0');
      await waitFor(async () => (await xWindow('tamberlync')).viewable, 'the main window back');
      await waitFor(async () => (await helper('focus')) === 'tamberlync', 'the main window focused');

      // A watcher that starts later gets the item again.
      watcher.stop();
      watcher = startWatcher();
      assert.equal((await watcher.next('registered ')).split(' ')[1], service);

      // The menu: "open" above "exit"; "exit" ends the program with code 0.
      const layout = await gdbusCall(service, '/MenuBar', 'com.canonical.dbusmenu.GetLayout', '0', '-1', '[]');
      const items = [...layout.matchAll(/\(\d+, \{[^}]*'label': <'([^']*)'>/g)].map((m) => m[1]);
      assert.deepEqual(items, ['open', 'exit']);
      const exitId = /\((\d+), \{[^}]*'label': <'exit'>/.exec(layout)[1];
      await gdbusCall(service, '/MenuBar', 'com.canonical.dbusmenu.Event', exitId, 'clicked', '<0>', '0');
      const { code, signal } = await Promise.race([app.exited, sleep(10000).then(() => ({ code: 'timeout' }))]);
      assert.deepEqual({ code, signal }, { code: 0, signal: null });
    });
  } finally {
    watcher?.stop();
    await app.stop();
  }
});

test('local storage is shared by both windows and survives a restart', async (t) => {
  const first = await launch();
  const home = first.home;
  try {
    const { main, overlay } = await first.handles();
    await first.inPage(overlay, `window.__storage = [];
      window.addEventListener('storage', (e) => window.__storage.push([e.key, e.newValue])); return true;`);
    await first.inPage(main, 'localStorage.setItem("settings", "{\\"volume\\":0.5}"); return true;');
    // The main page may save its own record too; the overlay hears every write of the other window.
    const seen = await waitFor(async () => {
      const s = await first.inPage(overlay, 'return window.__storage.filter(([key]) => key === "settings");');
      return s.length ? s : null;
    }, 'the storage event in the overlay');
    assert.deepEqual(seen, [['settings', '{"volume":0.5}']]);
    assert.equal(await first.inPage(overlay, 'return localStorage.getItem("settings");'), '{"volume":0.5}');

  } finally {
    await first.stop();
  }

  const second = await launch({ home });
  try {
    const { main } = await second.handles();
    assert.equal(await second.inPage(main, 'return localStorage.getItem("settings");'), '{"volume":0.5}');
  } finally {
    await second.stop();
  }
});

// A page of another origin: the loopback server on a port of its own.
async function foreignServer() {
  const asked = [];
  const server = http.createServer((req, res) => {
    asked.push(req.url);
    res.setHeader('content-type', 'text/html');
    // /jump?to=ADDRESS: a page whose script sends the top document there.
    const to = new URL(req.url, 'http://here').searchParams.get('to');
    const script = to === null ? '' : `<script>top.location = ${JSON.stringify(to)};</script>`;
    res.end(`<!doctype html><title>elsewhere</title><p>elsewhere ${req.url}</p>${script}`);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { asked, url: (p) => `http://127.0.0.1:${server.address().port}${p}`, close: () => server.close() };
}

// Where the main window's page is, and whether the document there is still the one marked with `mark`.
async function mainPlace(app, main) {
  await app.driver.switchTo().window(main);
  return app.driver.executeScript('return [location.href, window.__stay ?? null];').catch((e) => [`unreachable: ${e}`, null]);
}

test('foreign frames reach no command, and nothing takes the windows off the program\'s pages', async (t) => {
  const app = await launch();
  const foreign = await foreignServer();
  let link;
  try {
    const { main } = await app.handles();
    const home = await app.inPage(main, 'return location.href;');
    assert.match(home, /^tamberlync:\/\/localhost\/index\.html$/);

    await t.test('an iframe of another origin inside the main page gets no answer by any way', async () => {
      await app.inPage(main, `const frame = document.createElement('iframe');
        frame.id = 'foreign'; frame.src = args[0];
        await new Promise((r) => { frame.onload = r; document.body.append(frame); }); return true;`, foreign.url('/frame'));
      try {
        const frame = await app.element(main, '#foreign');
        await app.driver.switchTo().frame(frame);
        // Every way a script of the frame could try: the message handler, the page API's own events,
        // and the parent's page API.
        const outcomes = await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
          const body = (cmd, args) => JSON.stringify({ cmd, args });
          const routes = {
            handler: (cmd, args) => window.webkit.messageHandlers.__shell_ipc.postMessage(body(cmd, args)),
            events: (cmd, args) => new Promise((resolve) => {
              document.addEventListener('__shell_answer', (e) => resolve(e.detail));
              document.dispatchEvent(new CustomEvent('__shell_request', { detail: JSON.stringify({ id: 1, body: body(cmd, args) }) }));
            }),
            parent: (cmd, args) => window.parent.__SHELL__.core.invoke(cmd, args),
          };
          const commands = [['list_devices', {}], ['set_overlay', { visible: true }], ['plugin:app|version', {}]];
          const silent = () => new Promise((r) => setTimeout(() => r('no answer'), 1500));
          Promise.all(Object.entries(routes).flatMap(([route, call]) => commands.map(([cmd, args]) =>
            Promise.race([Promise.resolve().then(() => call(cmd, args)).then((a) => 'answered ' + JSON.stringify(a), (e) => 'failed ' + e), silent()])
              .then((outcome) => [route, cmd, outcome])))).then(done);`);
        await app.driver.switchTo().defaultContent();
        assert.equal(outcomes.length, 9);
        assert.deepEqual(outcomes.filter(([, , outcome]) => outcome.startsWith('answered')), []);
        assert.equal((await xWindow('tamberlync overlay')).viewable, false);
        // The program's own page, beside the frame, still has every command.
        assert.deepEqual(await app.invoke(main, 'plugin:app|name', {}), { ok: 'tamberlync' });
      } finally {
        // A frame left behind would take the drops of the next case.
        await app.driver.switchTo().defaultContent();
        await app.inPage(main, 'document.getElementById("foreign").remove(); return true;');
      }
    });

    await t.test('a foreign frame cannot send the main window to another of the program\'s pages, nor reload it', async () => {
      for (const target of ['tamberlync://localhost/overlay.html', home, `${home}?again`]) {
        const jump = foreign.url(`/jump?to=${encodeURIComponent(target)}`);
        await app.inPage(main, `window.__stay = args[1]; const frame = document.createElement('iframe');
          frame.id = 'jumper'; frame.src = args[0]; document.body.append(frame); return true;`, jump, target);
        await waitFor(async () => app.output().includes(`refused to show ${target} in place of ${home}`), `the jump to ${target} refused`);
        await sleep(500);
        assert.deepEqual(await mainPlace(app, main), [home, target], target);
        await app.inPage(main, 'document.getElementById("jumper").remove(); return true;');
      }
      // The page's own script is refused another of the program's pages as well, and may reload
      // its own document, as the program does after its web process ended.
      await app.inPage(main, 'window.__stay = "own"; location.href = "tamberlync://localhost/overlay.html"; return true;');
      await waitFor(async () => app.output().includes(`refused to show tamberlync://localhost/overlay.html in place of ${home}`),
        'the own page\'s move refused');
      assert.deepEqual(await mainPlace(app, main), [home, 'own']);
      await app.driver.switchTo().window(main);
      await app.driver.navigate().refresh();
      await waitFor(async () => (await mainPlace(app, main))[1] === null, 'the page reloaded');
      assert.deepEqual(await mainPlace(app, main), [home, null]);
      assert.deepEqual(await app.invoke(main, 'plugin:app|name', {}), { ok: 'tamberlync' });
    });

    await t.test('attempts to load another page leave the main page in place', async () => {
      const attempts = [
        ['a script sets the address', (url) => app.inPage(main, 'location.href = args[0]; return true;', url)],
        ['a script opens a blank page', () => app.inPage(main, 'location.href = "about:blank"; return true;')],
        ['a script opens a data: page', () => app.inPage(main, 'location.href = "data:text/html,<p>data</p>"; return true;')],
        ['a script opens a new window', (url) => app.inPage(main, 'window.open(args[0]); return true;', url)],
        ['a link with a target', (url) => app.inPage(main, `const a = document.createElement('a');
          a.href = args[0]; a.target = '_blank'; document.body.append(a); a.click(); a.remove(); return true;`, url)],
        ['the automation loads the address', async (url) => { await app.driver.switchTo().window(main); await app.driver.get(url).catch(() => {}); }],
      ];
      const windows = (await app.driver.getAllWindowHandles()).length;
      for (const [name, attempt] of attempts) {
        await app.inPage(main, 'window.__stay = args[0]; return true;', name);
        await attempt(foreign.url(`/${name.replaceAll(' ', '-')}`)).catch(() => {});
        await sleep(1000);
        assert.deepEqual(await mainPlace(app, main), [home, name], name);
        assert.equal((await app.driver.getAllWindowHandles()).length, windows, name);
      }
    });

    await t.test('a link dragged from another application and dropped on the main window leaves the page in place', async () => {
      const url = foreign.url('/dropped');
      link = spawn(helperPath, ['link', url], { stdio: ['ignore', 'pipe', 'inherit'] });
      await waitFor(async () => link.stdout.read()?.toString().includes('ready'), 'the link window');
      await app.inPage(main, `window.__stay = 'drop'; window.__dragged = false;
        document.addEventListener('dragenter', () => { window.__dragged = true; }); return true;`);
      const { id } = await xWindow('tamberlync');
      const geometry = execFileSync('xdotool', ['getwindowgeometry', '--shell', String(id)], { encoding: 'utf8' });
      const g = Object.fromEntries(geometry.trim().split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
      const from = [1140, 100];
      const to = [g.X + g.WIDTH / 2, g.Y + g.HEIGHT / 2];
      await xdotool('mousemove', String(from[0]), String(from[1]));
      await xdotool('mousedown', '1');
      for (let step = 1; step <= 20; step++) {
        const at = from.map((f, i) => Math.round(f + ((to[i] - f) * step) / 20));
        await xdotool('mousemove', String(at[0]), String(at[1]));
        await sleep(40);
      }
      await sleep(300);
      await xdotool('mouseup', '1');
      // The drop asks to go there: either refused before anything is fetched, or fetched and refused.
      await waitFor(async () => foreign.asked.includes('/dropped') ||
        app.output().includes(`refused to leave the program's pages for ${url}`), 'the drop handled');
      await sleep(500);
      assert.deepEqual(await mainPlace(app, main), [home, 'drop']);
      assert.equal(await app.inPage(main, 'return window.__dragged;'), true, 'the drag reached the page');
      assert.deepEqual(await app.invoke(main, 'plugin:app|name', {}), { ok: 'tamberlync' });
    });
  } finally {
    link?.kill();
    foreign.close();
    await app.stop();
  }
});

// On X11 the windows draw in software and their pages share one web process: a second one would
// cost tens of MB and a good part of a second of the start-up.
test('both windows\' pages run in one web process', async () => {
  const app = await launch();
  try {
    const { main, overlay } = await app.handles();
    assert.ok(main && overlay, 'both pages loaded');
    for (const handle of [main, overlay]) assert.equal(await app.inPage(handle, 'return 2 + 2;'), 4);
    const pid = app.program.pid;
    const web = [...processes()].filter(([, p]) => p.ppid === pid && p.name === 'WebKitWebProces');
    assert.equal(web.length, 1, `web processes: ${web.map(([child]) => child).join(', ')}`);
  } finally {
    await app.stop();
  }
});

test('each relaunch leaves no zombie child behind', async () => {
  const app = await launch();
  try {
    let { main } = await app.handles();
    const pid = app.program.pid;
    const children = () => [...processes()].filter(([, p]) => p.ppid === pid).map(([child, p]) => `${child} ${p.name} ${p.state}`);
    // The pages' web process (the windows share one) and the network process.
    const fresh = await waitFor(async () => {
      const found = children();
      return found.some((c) => c.includes(' WebKitWebProces')) && found.some((c) => c.includes(' WebKitNetworkPr'))
        ? found : null;
    }, 'the web and network processes');
    for (let run = 1; run <= 3; run++) {
      // The answer may not come back: the session ends with the image that served it.
      await app.inPage(main, 'window.__SHELL__.process.relaunch(); return true;').catch(() => {});
      await waitFor(async () => app.inPage(main, 'return 1;').then(() => false, () => true), 'the old image gone', 15000);
      await app.reattach();
      // A relaunched image loads its pages as slowly as the first start may on a busy machine.
      ({ main } = await app.pagesAgain('the main page again'));
    }
    assert.equal(app.program.exitCode, null, 'the same process runs on');
    // The earlier images' web processes end as soon as their connections close; each is reaped.
    const settled = await waitFor(async () => {
      const found = children();
      return found.length === fresh.length && !found.some((c) => c.endsWith(' Z')) ? found : null;
    }, 'the earlier images\' children reaped', 15000).catch(() => children());
    assert.deepEqual(settled.filter((c) => c.endsWith(' Z')), []);
    assert.equal(settled.length, fresh.length, `children now: ${settled.join(', ')}; after the start: ${fresh.join(', ')}`);
  } finally {
    await app.stop();
  }
});
