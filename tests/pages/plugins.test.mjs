// The plugins' own page scripts (src/plugins), run as the program injects them: over the shell's
// core, before the page. Each adds one member to window.__SHELL__ that turns a call into the
// plugin's command; the drag region turns a press on a marked element into a window command.

import { test } from 'node:test';
import { assert, eventually, open, PLUGIN_SCRIPTS } from './harness.mjs';

const KEY_EVENT = 'shell://global-shortcut';

// A bare page with the plugins' scripts over the core stand-in.
const openBare = (options = {}) => open('blank.html', { ...options, plugins: true });

// Runs fn(shell, arg) in the page; answers its value, or {rejected} with what it threw.
function inPage(h, fn, arg) {
  return h.page.evaluate(async ([source, a]) => {
    try {
      return { value: await new Function('shell', 'arg', `return (${source})(shell, arg);`)(window.__SHELL__, a) };
    } catch (error) {
      return { rejected: error };
    }
  }, [fn.toString(), arg]);
}

test('each member sends its command with its arguments and hands back the answer or the refusal', async (t) => {
  const cases = [
    {
      name: 'a file chooser with options',
      call: (shell) => shell.dialog.open({ multiple: true, filters: [{ name: 'Audio', extensions: ['mp3', 'wav'] }] }),
      command: ['plugin:dialog|open', { options: { multiple: true, filters: [{ name: 'Audio', extensions: ['mp3', 'wav'] }] } }],
      answer: ['/clips/a.mp3', '/clips/b.wav'],
    },
    { name: 'a file chooser without options', call: (shell) => shell.dialog.open(), command: ['plugin:dialog|open', { options: {} }], answer: null },
    {
      name: 'an address for the browser',
      call: (shell) => shell.opener.openUrl('https://cable-vendor.example.test/download/'),
      command: ['plugin:opener|open_url', { url: 'https://cable-vendor.example.test/download/' }],
      answer: null,
    },
    { name: 'a restart', call: (shell) => shell.process.relaunch(), command: ['plugin:process|restart', {}], answer: null },
    { name: 'an update check that finds nothing', call: (shell) => shell.updater.check(), command: ['plugin:updater|check', {}], answer: null },
    {
      name: 'letting go of every shortcut',
      call: (shell) => shell.globalShortcut.unregisterAll(),
      command: ['plugin:global-shortcut|unregister_all', {}],
      answer: null,
      // The member answers nothing of its own.
      value: undefined,
    },
  ];
  let current;
  let refused;
  const h = await openBare({ answer: (name) => { if (name === current?.command[0] && refused) throw 'no display'; return current?.answer ?? null; } });
  try {
    await eventually(() => assert.deepEqual(h.argsOf('plugin:event|listen'), [{ event: KEY_EVENT }]));
    for (const c of cases) {
      await t.test(c.name, async () => {
        current = c;
        for (refused of [false, true]) {
          h.calls.splice(0);
          const got = await inPage(h, c.call);
          assert.deepEqual(h.calls.map((call) => [call.name, call.args]), [c.command]);
          assert.deepEqual(got, refused ? { rejected: 'no display' } : { value: 'value' in c ? c.value : c.answer });
        }
      });
    }
    assert.deepEqual(h.errors, []);
  } finally {
    await h.close();
  }
});

test('the members are fixed, and a script run a second time keeps the first run\'s member', async () => {
  const h = await openBare();
  try {
    const members = ['globalShortcut', 'dialog', 'opener', 'updater', 'process'];
    const seen = await inPage(h, async (shell, members) => {
      const before = members.map((m) => shell[m]);
      const fixed = members.map((m) => [Object.isFrozen(shell[m]), Object.getOwnPropertyDescriptor(shell, m).writable]);
      for (const m of members) shell[m] = null;  // ignored outside strict mode
      const sources = await Promise.all(
        ['global-shortcut', 'dialog', 'opener', 'updater', 'process', 'drag-region'].map((n) => fetch(`/plugins/${n}.js`).then((r) => r.text())));
      for (const source of sources) new Function(source)();
      // With no shell at all, each script leaves the page alone.
      const alone = sources.map((source) => { try { new Function('window', source)({}); return 'ok'; } catch (e) { return String(e); } });
      return { fixed, same: members.map((m, i) => shell[m] === before[i]), alone, dragRegion: shell.__dragRegion };
    }, members);
    assert.deepEqual(seen.value, {
      fixed: members.map(() => [true, false]),
      same: members.map(() => true),
      alone: PLUGIN_SCRIPTS.map(() => 'ok'),
      dragRegion: true,
    });
    // One listener for the shortcut key however often the script ran.
    assert.deepEqual(h.argsOf('plugin:event|listen'), [{ event: KEY_EVENT }]);
    await h.page.evaluate(() => { document.body.innerHTML = '<div data-shell-drag-region style="width:200px;height:100px"></div>'; });
    await h.page.mouse.click(50, 50);
    await eventually(() => assert.ok(h.argsOf('plugin:window|start_dragging').length > 0));
    await h.page.evaluate(() => 0);  // a second listener's call would have come in by now
    assert.equal(h.argsOf('plugin:window|start_dragging').length, 1);
    assert.deepEqual(h.errors, []);
  } finally {
    await h.close();
  }
});

test('a global shortcut reaches the handler under the accelerator the program answers with', async () => {
  const CANONICAL = 'Control+Alt+KeyQ';
  let refuse = null;
  const h = await openBare({
    answer: (name, args) => {
      if (refuse === name) throw 'refused';
      if (name === 'plugin:global-shortcut|register') return args.shortcut === 'ctrl+alt+q' ? CANONICAL : args.shortcut;
      return null;
    },
  });
  try {
    await h.page.evaluate(() => { window.heard = []; });
    const register = (shortcut, tag) => inPage(h, (shell, [s, t]) => shell.globalShortcut.register(s, (e) => window.heard.push([t, e])), [shortcut, tag]);
    const heard = () => h.page.evaluate(() => window.heard.splice(0));
    const key = async (shortcut, state = 'Pressed') => { await h.emit(KEY_EVENT, { shortcut, state }); return heard(); };

    assert.deepEqual(await register('ctrl+alt+q', 'q'), { value: undefined });
    assert.deepEqual(h.argsOf('plugin:global-shortcut|register'), [{ shortcut: 'ctrl+alt+q' }]);
    assert.deepEqual(await key(CANONICAL), [['q', { shortcut: CANONICAL, state: 'Pressed' }]]);
    assert.deepEqual(await key(CANONICAL, 'Released'), [['q', { shortcut: CANONICAL, state: 'Released' }]]);
    // The text the page gave is not what the program names the key by.
    assert.deepEqual(await key('ctrl+alt+q'), []);
    assert.deepEqual(await key('F9'), []);

    // A handler that is no function is refused before anything is asked.
    const before = h.calls.length;
    assert.deepEqual(await inPage(h, (shell) => shell.globalShortcut.register('F9', 'not a function')), { rejected: 'handler must be a function' });
    assert.equal(h.calls.length, before);

    // A refused registration keeps no handler.
    refuse = 'plugin:global-shortcut|register';
    assert.deepEqual(await register('F9', 'f9'), { rejected: 'refused' });
    assert.deepEqual(await key('F9'), []);

    // Letting go that fails keeps the handlers; letting go that works drops them.
    refuse = 'plugin:global-shortcut|unregister_all';
    assert.deepEqual(await inPage(h, (shell) => shell.globalShortcut.unregisterAll()), { rejected: 'refused' });
    assert.deepEqual(await key(CANONICAL), [['q', { shortcut: CANONICAL, state: 'Pressed' }]]);
    refuse = null;
    assert.deepEqual(await inPage(h, (shell) => shell.globalShortcut.unregisterAll()), { value: undefined });
    assert.deepEqual(await key(CANONICAL), []);
    assert.deepEqual(h.errors, []);
  } finally {
    await h.close();
  }
});

test('an update offer is installed by the number the program gave it', async () => {
  const h = await openBare({
    answer: (name) => (name === 'plugin:updater|check' ? { version: '0.2.0', notes: 'Faster pads.', date: '2026-12-01T00:00:00Z', rid: 7 } : null),
  });
  try {
    const seen = await inPage(h, async (shell) => {
      const offer = await shell.updater.check();
      const fields = { version: offer.version, body: offer.body, date: offer.date, rid: offer.rid, frozen: Object.isFrozen(offer) };
      await offer.downloadAndInstall();
      return fields;
    });
    assert.deepEqual(seen.value, { version: '0.2.0', body: 'Faster pads.', date: '2026-12-01T00:00:00Z', rid: 7, frozen: true });
    assert.deepEqual(h.calls.filter((call) => call.name.startsWith('plugin:updater')).map((call) => [call.name, call.args]),
      [['plugin:updater|check', {}], ['plugin:updater|download_and_install', { rid: 7 }]]);
  } finally {
    await h.close();
  }
});

test('a press on a marked element moves the window and a double click maximizes it; nothing else does', async (t) => {
  const WINDOW = ['plugin:window|start_dragging', 'plugin:window|internal_toggle_maximize'];
  const cases = [
    { name: 'a press on the marked element', target: '#marked', act: 'click', want: ['plugin:window|start_dragging'], prevented: true },
    {
      name: 'a double click on the marked element',
      target: '#marked',
      act: 'dblclick',
      want: ['plugin:window|start_dragging', 'plugin:window|internal_toggle_maximize'],
      prevented: true,
    },
    { name: 'the secondary button on the marked element', target: '#marked', act: 'right', want: [], prevented: false },
    { name: 'a press on an unmarked child of the marked element', target: '#child', act: 'click', want: [], prevented: false },
    { name: 'a press on an unmarked element', target: '#plain', act: 'click', want: [], prevented: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      // The window commands are refused here, as they are where the window manager will not move
      // the window: the page sees no error.
      const h = await openBare({ answer: (name) => { if (WINDOW.includes(name)) throw 'not supported'; return null; } });
      try {
        await h.page.evaluate(() => {
          document.body.innerHTML =
            '<div id="marked" data-shell-drag-region style="width:300px;height:120px">' +
            '<p id="child" style="margin:0;width:100px;height:40px">hint</p></div>' +
            '<div id="plain" style="width:300px;height:60px"></div>';
          // Listening after the plugin's own listener, on the same document.
          window.prevented = [];
          document.addEventListener('mousedown', (e) => window.prevented.push(e.defaultPrevented));
        });
        const box = await h.page.locator(c.target).boundingBox();
        const x = box.x + (c.target === '#marked' ? box.width - 20 : 10);
        const y = box.y + (c.target === '#marked' ? box.height - 20 : 10);
        if (c.act === 'dblclick') await h.page.mouse.dblclick(x, y);
        else await h.page.mouse.click(x, y, { button: c.act === 'right' ? 'right' : 'left' });
        const presses = c.act === 'dblclick' ? 2 : 1;
        await eventually(async () => assert.equal((await h.page.evaluate(() => window.prevented)).length, presses));
        assert.deepEqual(await h.page.evaluate(() => window.prevented), Array(presses).fill(c.prevented));
        await eventually(() => assert.deepEqual(h.calls.filter((call) => WINDOW.includes(call.name)).map((call) => call.name), c.want));
        assert.deepEqual(h.argsOf(WINDOW[0]).concat(h.argsOf(WINDOW[1])), c.want.map(() => ({})));
        assert.deepEqual(h.errors, []);
      } finally {
        await h.close();
      }
    });
  }
});
