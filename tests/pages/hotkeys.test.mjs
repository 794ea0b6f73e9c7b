// Global hotkeys of the main page: the recorder, the bindings registered with the overlay closed
// and open, pressing them, the overlay's automatic close and "overlay-hide", failures, and the one
// queue that registration runs go through.

import { test } from 'node:test';
import { assert, deferred, eventually, heldText, openMain, text } from './harness.mjs';

const pad = (name, more) => ({ name, hotkey: '', fav: false, ...more });
const REFUSED = 'Add a modifier (Ctrl/Alt/Shift), or use an F-key or numpad key.';
const OVERLAY = 'Ctrl+Shift+Space';

// Waits until the last registration run has ended with these accelerators held.
async function settledOn(h, accelerators) {
  await eventually(() => assert.deepEqual(h.held(), accelerators));
}

test('the recorder accepts and refuses keys', async (t) => {
  const cases = [
    { name: 'Ctrl+Shift+A is stored by its key code', keys: ['Control+Shift+KeyA'], stored: 'Ctrl+Shift+KeyA' },
    { name: 'a letter alone is refused and listening goes on', keys: ['KeyA', 'Alt+KeyA'], refused: 1, stored: 'Alt+KeyA' },
    { name: 'a digit alone is refused', keys: ['Digit1', 'Space', 'Control+Digit1'], refused: 2, stored: 'Ctrl+Digit1' },
    { name: 'Shift counts as a modifier', keys: ['Shift+KeyS'], stored: 'Shift+KeyS' },
    { name: 'a function key alone', keys: ['F9'], stored: 'F9' },
    { name: 'F1 alone', keys: ['F1'], stored: 'F1' },
    { name: 'a keypad key alone', keys: ['Numpad5'], stored: 'Numpad5' },
    { name: 'all four modifiers in their order', keys: ['Meta+Shift+Alt+Control+KeyZ'], stored: 'Ctrl+Alt+Shift+Super+KeyZ' },
    { name: 'a modifier alone waits for the key', keys: ['Control', 'Shift', 'Control+KeyK'], stored: 'Ctrl+KeyK' },
    { name: 'Escape clears the hotkey', keys: ['Escape'], stored: '' },
    { name: 'Escape with a modifier clears it too', keys: ['Control+Escape'], stored: '' },
    { name: 'after a refusal Escape still clears', keys: ['KeyQ', 'Escape'], refused: 1, stored: '' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const h = await openMain({ stored: JSON.stringify({ sounds: [pad('Bruh', { slug: 'bruh', hotkey: 'Ctrl+KeyB' }), pad('Other', { path: '/o.mp3' })] }) });
      try {
        const button = h.page.locator('#pads .pad').first().locator('.hotkey');
        await button.click();
        assert.equal(await button.textContent(), 'press keys…');
        for (const [i, key] of c.keys.entries()) {
          await h.page.keyboard.press(key);
          if (i < c.keys.length - 1) assert.equal(await button.textContent(), 'press keys…', `still listening after ${key}`);
        }
        if (c.refused) assert.equal(await text(h.page, '#status'), REFUSED);
        await eventually(async () => assert.deepEqual((await h.storedRecord()).sounds.map((s) => s.hotkey), [c.stored, '']));
        const redrawn = h.page.locator('#pads .pad').first().locator('.hotkey');
        assert.equal(await redrawn.textContent(), c.stored || 'Set key');
        // Registered again: the overlay hotkey and the new one, if any.
        await settledOn(h, c.stored ? [OVERLAY, c.stored] : [OVERLAY]);
        assert.deepEqual(h.argsOf('globalShortcut.unregisterAll').length, 1);
        // Listening has ended: further keys store nothing.
        await h.page.keyboard.press('Control+KeyM');
        assert.deepEqual((await h.storedRecord()).sounds.map((s) => s.hotkey), [c.stored, '']);
      } finally {
        await h.close();
      }
    });
  }
});

test('while recording no key reaches the page, clicks elsewhere do not end it, and the overlay key records by keyboard', async () => {
  const h = await openMain({ stored: JSON.stringify({ sounds: [pad('One', { path: '/1.mp3' })] }) });
  try {
    await h.page.evaluate(() => {
      window.__keys = [];
      document.addEventListener('keydown', (e) => window.__keys.push(e.code), true);
      window.addEventListener('keydown', (e) => window.__keys.push('window ' + e.code));
    });
    await h.page.click('#tab-setup');
    await h.page.focus('#overlay-hotkey');
    await h.page.keyboard.press('Enter'); // the button's own click, from the keyboard
    assert.equal(await text(h.page, '#overlay-hotkey'), 'press keys…');
    await h.page.evaluate(() => { window.__keys = []; });
    await h.page.keyboard.press('KeyX');
    await h.page.click('#tab-sounds');
    await h.page.click('#q');
    await h.page.keyboard.press('Control+Shift+Space');
    await eventually(async () => assert.equal((await h.storedRecord()).overlayHotkey, 'Ctrl+Shift+Space'));
    assert.equal(await h.page.inputValue('#q'), '', 'the search box got nothing');
    assert.deepEqual(await h.page.evaluate(() => window.__keys), []);
    await h.page.click('#tab-setup');
    assert.equal(await text(h.page, '#overlay-hotkey'), 'Ctrl+Shift+Space');
    assert.equal(await text(h.page, '.ov-key'), 'Ctrl+Shift+Space');

    // Recording from the focused button with Space does not start a new recording on the key's release.
    await h.page.focus('#overlay-hotkey');
    await h.page.keyboard.press('Enter');
    await h.page.evaluate(() => { window.__keys = []; });
    await h.page.keyboard.press('Alt+Space');
    await eventually(async () => assert.equal((await h.storedRecord()).overlayHotkey, 'Alt+Space'));
    assert.equal(await text(h.page, '#overlay-hotkey'), 'Alt+Space');
    await h.page.keyboard.press('KeyY');
    assert.deepEqual(await h.page.evaluate(() => window.__keys), ['KeyY', 'window KeyY']);

    // A second recorder takes over from the first, which shows its binding again.
    await h.page.click('#overlay-hotkey');
    await h.page.click('#tab-sounds');
    await h.page.click('#pads .hotkey');
    await h.page.keyboard.press('F7');
    await eventually(async () => assert.equal((await h.storedRecord()).sounds[0].hotkey, 'F7'));
    assert.equal((await h.storedRecord()).overlayHotkey, 'Alt+Space');
    assert.equal(await text(h.page, '#overlay-hotkey'), 'Alt+Space');
  } finally {
    await h.close();
  }
});

test('a key the system cannot name is refused like a bare key, and listening goes on', async (t) => {
  const cases = [
    { name: 'no code, with Ctrl', init: { key: 'ä', code: '', ctrlKey: true } },
    { name: '"Unidentified", with Ctrl', init: { key: 'Unidentified', code: 'Unidentified', ctrlKey: true } },
    { name: 'no code at all, with Alt and Shift', init: { key: 'Dead', altKey: true, shiftKey: true } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const h = await openMain({ stored: JSON.stringify({ sounds: [pad('One', { path: '/1.mp3' })] }) });
      try {
        await h.page.click('#pads .hotkey');
        await h.page.evaluate((init) => {
          document.body.dispatchEvent(new KeyboardEvent('keydown', { ...init, bubbles: true, cancelable: true }));
        }, c.init);
        assert.equal(await text(h.page, '#status'), REFUSED);
        assert.equal(await text(h.page, '#pads .hotkey'), 'press keys…');
        assert.deepEqual(h.argsOf('globalShortcut.register'), []);
        await h.page.keyboard.press('Control+KeyJ');
        await eventually(async () => assert.equal((await h.storedRecord()).sounds[0].hotkey, 'Ctrl+KeyJ'));
        await settledOn(h, [OVERLAY, 'Ctrl+KeyJ']);
      } finally {
        await h.close();
      }
    });
  }
});

test('a redraw ends a recording in progress: its button and the keys are free again', async (t) => {
  const cases = [
    { name: 'a pad\'s hotkey, then another pad starred', start: '#pads .pad:nth-child(1) .hotkey', shows: ['Set key', 'Ctrl+KeyT'] },
    { name: 'the overlay hotkey, then a pad starred', start: '#overlay-hotkey', shows: ['Set key', 'Ctrl+KeyT'] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const h = await openMain({ stored: JSON.stringify({ sounds: [pad('One', { path: '/1.mp3' }), pad('Two', { path: '/2.mp3', hotkey: 'Ctrl+KeyT' })] }) });
      try {
        if (c.start === '#overlay-hotkey') await h.page.click('#tab-setup');
        await h.page.click(c.start);
        assert.equal(await text(h.page, c.start), 'press keys…');
        await h.page.click('#tab-sounds');
        await h.page.click('#pads .pad:nth-child(2) .fav');
        await eventually(async () => assert.equal((await h.storedRecord()).sounds[1].fav, true));
        assert.deepEqual(await h.page.$$eval('#pads .pad:not(.add) .hotkey', (buttons) => buttons.map((b) => b.textContent)), c.shows);
        assert.equal(await text(h.page, '#overlay-hotkey'), OVERLAY);
        // Typing reaches the search box, and no key is taken as a hotkey.
        await h.page.click('#q');
        await h.page.keyboard.type('horn');
        assert.equal(await h.page.inputValue('#q'), 'horn');
        assert.equal(await text(h.page, '#status'), '');
        const record = await h.storedRecord();
        assert.deepEqual([record.overlayHotkey, ...record.sounds.map((s) => s.hotkey)], [OVERLAY, '', 'Ctrl+KeyT']);
      } finally {
        await h.close();
      }
    });
  }
});

test('the bindings, with the overlay closed and open', async (t) => {
  const favs = (n) => Array.from({ length: n }, (_, i) => pad(`Fav ${i + 1}`, { path: `/fav${i + 1}.mp3`, fav: true }));
  const digits = (n) => Array.from({ length: n }, (_, i) => `Digit${i + 1}`);
  const cases = [
    {
      name: 'three favourites register Escape and Digit1–Digit3 only',
      record: { sounds: [pad('Plain', { path: '/p.mp3', hotkey: 'F9' }), ...favs(3)] },
      closed: [OVERLAY, 'F9'],
      open: [OVERLAY, 'F9', 'Escape', ...digits(3)],
    },
    {
      name: 'twelve favourites give nine digits',
      record: { sounds: favs(12) },
      closed: [OVERLAY],
      open: [OVERLAY, 'Escape', ...digits(9)],
    },
    {
      name: 'pad hotkeys in pad order, favourites counted among all pads',
      record: { overlayHotkey: 'Alt+KeyO', sounds: [pad('A', { path: '/a.mp3', hotkey: 'Ctrl+KeyA', fav: true }), pad('B', { slug: 'b' }), pad('C', { slug: 'c', hotkey: 'Numpad1', fav: true })] },
      overlay: 'Alt+KeyO',
      closed: ['Alt+KeyO', 'Ctrl+KeyA', 'Numpad1'],
      open: ['Alt+KeyO', 'Ctrl+KeyA', 'Numpad1', 'Escape', ...digits(2)],
    },
    {
      name: 'no favourites: Escape alone',
      record: { sounds: [pad('A', { path: '/a.mp3' })] },
      closed: [OVERLAY],
      open: [OVERLAY, 'Escape'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const h = await openMain({ stored: JSON.stringify(c.record) });
      try {
        const overlay = c.overlay ?? OVERLAY;
        assert.deepEqual(h.startup.filter((call) => call.name.startsWith('globalShortcut')).map((call) => call.args?.accelerator ?? call.name),
          ['globalShortcut.unregisterAll', ...c.closed]);
        assert.equal(await h.press(overlay), true);
        await eventually(() => assert.deepEqual(h.argsOf('set_overlay'), [{ visible: true }]));
        await settledOn(h, c.open);
        assert.deepEqual(h.calls.map((call) => call.args?.accelerator ?? call.name),
          ['set_overlay', 'globalShortcut.unregisterAll', ...c.open]);
        assert.equal(await h.press(overlay), true);
        await eventually(() => assert.deepEqual(h.argsOf('set_overlay'), [{ visible: true }, { visible: false }]));
        await settledOn(h, c.closed);
        assert.equal(await h.press('Escape'), false);
        assert.equal(await text(h.page, '#status'), '');
      } finally {
        await h.close();
      }
    });
  }
});

test('pressing the keys: pads play, Escape and digits close the overlay, releases do nothing', async () => {
  const sounds = [
    pad('Horn', { slug: 'horn', hotkey: 'Ctrl+KeyH' }),
    pad('First', { path: '/first.mp3', fav: true }),
    pad('Second', { slug: 'second', fav: true, hotkey: 'F8' }),
    pad('Third', { path: '/third.mp3', fav: true }),
  ];
  const h = await openMain({
    stored: JSON.stringify({ volume: 0.5, sounds }),
    answer: (name, args) => (name === 'download' ? `/data/${args.slug}.mp3` : null),
  });
  try {
    const play = (path, key) => ({ path, key, volume: 0.25, preview: false });
    // A release is not a press.
    assert.equal(await h.press('Ctrl+KeyH', 'Released'), true);
    assert.equal(await h.press(OVERLAY, 'Released'), true);
    await h.page.waitForTimeout(50);
    assert.deepEqual(h.calls, []);

    // A pad's hotkey plays, every time, also while the clip plays.
    await h.press('Ctrl+KeyH');
    await eventually(() => assert.deepEqual(h.argsOf('play'), [play('/data/horn.mp3', 'gg:horn')]));
    await h.emit('sound-started', 'gg:horn');
    await h.press('Ctrl+KeyH');
    await eventually(() => assert.equal(h.argsOf('play').length, 2));
    assert.deepEqual(h.argsOf('stop'), []);

    // Digit 2 closes the overlay and plays the second favourite.
    await h.press(OVERLAY);
    await settledOn(h, [OVERLAY, 'Ctrl+KeyH', 'F8', 'Escape', 'Digit1', 'Digit2', 'Digit3']);
    assert.equal(await h.press('Digit2', 'Released'), true);
    await h.press('Digit2');
    await eventually(() => assert.deepEqual(h.argsOf('play').at(-1), play('/data/second.mp3', 'gg:second')));
    await settledOn(h, [OVERLAY, 'Ctrl+KeyH', 'F8']);
    assert.deepEqual(h.argsOf('set_overlay'), [{ visible: true }, { visible: false }]);

    // Escape closes without playing.
    const plays = h.argsOf('play').length;
    await h.press(OVERLAY);
    await settledOn(h, [OVERLAY, 'Ctrl+KeyH', 'F8', 'Escape', 'Digit1', 'Digit2', 'Digit3']);
    await h.press('Escape');
    await settledOn(h, [OVERLAY, 'Ctrl+KeyH', 'F8']);
    assert.deepEqual(h.argsOf('set_overlay').at(-1), { visible: false });
    assert.equal(h.argsOf('play').length, plays);
    assert.equal(await text(h.page, '#status'), '');
  } finally {
    await h.close();
  }
});

test('the overlay closes by itself 5000 ms after it opened; pressing its key again closes it earlier', async () => {
  const h = await openMain({ clock: true });
  try {
    await h.page.clock.pauseAt(60_000);
    await h.press(OVERLAY);
    await settledOn(h, [OVERLAY, 'Escape']);
    await h.page.clock.runFor(4999);
    assert.deepEqual(h.argsOf('set_overlay'), [{ visible: true }]);
    await h.page.clock.runFor(1);
    await eventually(() => assert.deepEqual(h.argsOf('set_overlay'), [{ visible: true }, { visible: false }]));
    await settledOn(h, [OVERLAY]);

    // Closed by its key: the pending close goes with it and does not fire later.
    await h.press(OVERLAY);
    await settledOn(h, [OVERLAY, 'Escape']);
    await h.page.clock.runFor(2000);
    await h.press(OVERLAY);
    await settledOn(h, [OVERLAY]);
    await h.page.clock.runFor(10_000);
    assert.deepEqual(h.argsOf('set_overlay'), [{ visible: true }, { visible: false }, { visible: true }, { visible: false }]);

    // Opened again, it gets its full 5000 ms anew.
    await h.press(OVERLAY);
    await settledOn(h, [OVERLAY, 'Escape']);
    await h.page.clock.runFor(4000);
    assert.equal(h.argsOf('set_overlay').length, 5);
    await h.page.clock.runFor(1000);
    await eventually(() => assert.equal(h.argsOf('set_overlay').length, 6));
  } finally {
    await h.close();
  }
});

test('"overlay-hide" closes the overlay, and does nothing while it is closed', async () => {
  const h = await openMain({ clock: true });
  try {
    await h.page.clock.pauseAt(60_000);
    await h.emit('overlay-hide', null);
    await h.page.waitForTimeout(50);
    assert.deepEqual(h.calls, []);
    await h.press(OVERLAY);
    await settledOn(h, [OVERLAY, 'Escape']);
    await h.emit('overlay-hide', null);
    await eventually(() => assert.deepEqual(h.argsOf('set_overlay'), [{ visible: true }, { visible: false }]));
    await settledOn(h, [OVERLAY]);
    // No automatic close is left pending.
    await h.page.clock.runFor(6000);
    assert.equal(h.argsOf('set_overlay').length, 2);
  } finally {
    await h.close();
  }
});

test('two pads with the same hotkey: the first plays, the second\'s registration failure is shown', async () => {
  const sounds = [pad('First', { path: '/first.mp3', hotkey: 'Ctrl+KeyQ' }), pad('Second', { path: '/second.mp3', hotkey: 'Ctrl+KeyQ' })];
  const h = await openMain({ stored: JSON.stringify({ sounds }) });
  try {
    assert.equal(await text(h.page, '#status'), 'Hotkey Ctrl+KeyQ: ' + heldText('Ctrl+KeyQ'));
    assert.deepEqual(h.held(), [OVERLAY, 'Ctrl+KeyQ']);
    await h.press('Ctrl+KeyQ');
    await eventually(() => assert.deepEqual(h.argsOf('play').map((a) => a.path), ['/first.mp3']));
  } finally {
    await h.close();
  }
});

test('failures: a refused registration, a failing action, a failing set_overlay, a failing unregisterAll', async (t) => {
  await t.test('a registration the service refuses is shown and the rest still register', async () => {
    const sounds = [pad('A', { path: '/a.mp3', hotkey: 'Ctrl+KeyBogus' }), pad('B', { path: '/b.mp3', hotkey: 'F2' })];
    const h = await openMain({
      stored: JSON.stringify({ sounds }),
      answer: (name, args) => { if (name === 'globalShortcut.register' && args.accelerator === 'Ctrl+KeyBogus') throw 'unknown key code KeyBogus'; return null; },
    });
    try {
      assert.equal(await text(h.page, '#status'), 'Hotkey Ctrl+KeyBogus: unknown key code KeyBogus');
      assert.deepEqual(h.held(), [OVERLAY, 'F2']);
    } finally {
      await h.close();
    }
  });

  await t.test('a hotkey whose play fails says so with its accelerator', async () => {
    const h = await openMain({
      stored: JSON.stringify({ sounds: [pad('Gone', { slug: 'gone', hotkey: 'Alt+KeyG' })] }),
      answer: (name) => { if (name === 'download') throw 'HTTP status client error (404 Not Found)'; return null; },
    });
    try {
      await h.press('Alt+KeyG');
      await eventually(async () => assert.equal(await text(h.page, '#status'), 'Alt+KeyG: HTTP status client error (404 Not Found)'));
    } finally {
      await h.close();
    }
  });

  await t.test('a failing set_overlay is shown; the overlay counts as open all the same', async () => {
    const h = await openMain({
      stored: JSON.stringify({ sounds: [pad('F', { path: '/f.mp3', fav: true })] }),
      answer: (name) => { if (name === 'set_overlay') throw 'overlay window missing'; return null; },
    });
    try {
      await h.press(OVERLAY);
      await eventually(async () => assert.equal(await text(h.page, '#status'), 'Overlay: overlay window missing'));
      await settledOn(h, [OVERLAY, 'Escape', 'Digit1']);
      await h.press('Digit1');
      await eventually(() => assert.deepEqual(h.argsOf('play').map((a) => a.path), ['/f.mp3']));
      await settledOn(h, [OVERLAY]);
      assert.deepEqual(h.argsOf('set_overlay'), [{ visible: true }, { visible: false }]);
    } finally {
      await h.close();
    }
  });

  await t.test('a failing unregisterAll ends its run; the next run still starts', async () => {
    let failUnregister = false;
    const h = await openMain({
      stored: JSON.stringify({ sounds: [pad('A', { path: '/a.mp3' })] }),
      answer: (name) => { if (name === 'globalShortcut.unregisterAll' && failUnregister) throw 'no display'; return null; },
    });
    try {
      failUnregister = true;
      await h.page.click('#pads .fav'); // a commit: one run
      await eventually(() => assert.equal(h.argsOf('globalShortcut.unregisterAll').length, 1));
      await h.page.waitForTimeout(100);
      assert.deepEqual(h.argsOf('globalShortcut.register'), []);
      failUnregister = false;
      await h.page.click('#pads .fav');
      await eventually(() => assert.deepEqual(h.argsOf('globalShortcut.register'), [{ accelerator: OVERLAY }]));
    } finally {
      await h.close();
    }
  });
});

test('registration runs go one after another and the last one reflects the latest state', async () => {
  const gates = [];
  const h = await openMain({
    stored: JSON.stringify({ sounds: [pad('A', { path: '/a.mp3' }), pad('B', { path: '/b.mp3' })] }),
    answer: (name) => {
      if (name !== 'globalShortcut.unregisterAll' || gates.length === 0) return null;
      return gates.shift().promise;
    },
  });
  try {
    const first = deferred();
    const second = deferred();
    gates.push(first, second);
    // Three changes, each asking for a run, while the first run's unregister is held.
    await h.page.locator('#pads .fav').nth(0).click();   // run 1: A starred
    await h.page.click('#tab-setup');
    await h.page.click('#overlay-hotkey');
    await h.page.keyboard.press('Alt+KeyO');              // run 2: overlay key changed
    await h.page.click('#tab-sounds');
    await h.page.locator('#pads .hotkey').nth(1).click();
    await h.page.keyboard.press('Alt+KeyB');              // run 3: B gets a key
    await eventually(() => assert.equal(h.argsOf('globalShortcut.unregisterAll').length, 1));
    await h.page.waitForTimeout(100);
    assert.equal(h.argsOf('globalShortcut.unregisterAll').length, 1, 'the second run waits for the first');
    first.resolve(null);
    await eventually(() => assert.equal(h.argsOf('globalShortcut.unregisterAll').length, 2));
    // Each run reads the record after its unregister step: run 1 already sees every change.
    const names = () => h.calls.map((c) => c.args?.accelerator ?? c.name);
    assert.deepEqual(names(), ['globalShortcut.unregisterAll', 'Alt+KeyO', 'Alt+KeyB', 'globalShortcut.unregisterAll']);
    second.resolve(null);
    await eventually(() => assert.equal(h.argsOf('globalShortcut.unregisterAll').length, 3));
    await settledOn(h, ['Alt+KeyO', 'Alt+KeyB']);
    assert.deepEqual(names(), [
      'globalShortcut.unregisterAll', 'Alt+KeyO', 'Alt+KeyB',
      'globalShortcut.unregisterAll', 'Alt+KeyO', 'Alt+KeyB',
      'globalShortcut.unregisterAll', 'Alt+KeyO', 'Alt+KeyB',
    ]);
    assert.equal(await text(h.page, '#status'), '');
  } finally {
    await h.close();
  }
});

test('with the overlay hotkey cleared nothing opens the overlay and nothing is shown', async () => {
  const h = await openMain({ stored: JSON.stringify({ overlayHotkey: '', sounds: [pad('F', { path: '/f.mp3', fav: true, hotkey: 'F4' })] }) });
  try {
    assert.deepEqual(h.held(), ['F4']);
    assert.equal(await h.press(OVERLAY), false);
    assert.equal(await text(h.page, '#status'), '');
    assert.equal(await text(h.page, '#overlay-hotkey'), 'Set key');
  } finally {
    await h.close();
  }
});
