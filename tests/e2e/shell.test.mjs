// The real program: windows, the command bridge, engine events, the overlay, the close rule, the
// tray and the exit, on a private X server and session bus with the audio bench.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { launch, helper, xWindow, startWatcher, startMinimiseWatch, gdbusCall, waitFor, sleep } from './harness.mjs';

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
      const expected = { inputs: serverNames('sources'), outputs: serverNames('sinks') };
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

test('local storage is shared by both windows and survives a restart; foreign pages reach nothing', async (t) => {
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

    await t.test('pages of another origin are refused before anything runs', async () => {
      const server = http.createServer((req, res) => { res.setHeader('content-type', 'text/html'); res.end('<p>elsewhere</p>'); });
      await new Promise((r) => server.listen(0, '127.0.0.1', r));
      try {
        await first.driver.switchTo().window(main);
        await first.driver.get(`http://127.0.0.1:${server.address().port}/`);
        const answer = await first.inPage(main, `
          if (window.__SHELL__) return 'the page API leaked';
          const text = await window.webkit.messageHandlers.__shell_ipc.postMessage(
            JSON.stringify({ cmd: 'set_overlay', args: { visible: true } }));
          return JSON.parse(text);`);
        assert.match(answer.err, /^Origin http:\/\/127\.0\.0\.1:\d+\/ may not call commands$/);
        await sleep(300);
        assert.equal((await xWindow('tamberlync overlay')).viewable, false);
      } finally {
        server.close();
      }
    });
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
