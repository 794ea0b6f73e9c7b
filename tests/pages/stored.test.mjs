// Damaged and old stored records: both pages start with what can be read, and the main window saves
// a record that reads back the same.

import { test } from 'node:test';
import { assert, CABLE_OUT, eventually, open, openMain, texts } from './harness.mjs';

const pad = (name, more) => ({ name, path: `/clips/${name}.wav`, hotkey: '', fav: false, ...more });
const LISTED = { mic: 'Desk Mic', cable: CABLE_OUT, monitor: 'Speakers' };

test('a damaged or old stored record: the page starts, draws its pads, applies its devices and saves it readable', async (t) => {
  const cases = [
    { name: 'sounds that are text', stored: { sounds: 'oops', devices: LISTED }, pads: [], volume: 0.8, devices: LISTED },
    { name: 'sounds that are null', stored: { sounds: null, devices: LISTED }, pads: [], volume: 0.8, devices: LISTED },
    { name: 'sounds that are an object', stored: { sounds: {}, devices: LISTED }, pads: [], volume: 0.8, devices: LISTED },
    {
      name: 'null and text among the pads',
      stored: { sounds: [null, pad('one', { fav: true, hotkey: 'Ctrl+KeyO' }), 'two.wav', { name: 'no clip' }], devices: LISTED },
      pads: ['one'], volume: 0.8, devices: LISTED, hotkeys: ['Ctrl+Shift+Space', 'Ctrl+KeyO'],
    },
    { name: 'a volume that is text', stored: { volume: 'loud', sounds: [pad('one')] }, pads: ['one'], volume: 0.8, devices: { mic: '', cable: CABLE_OUT, monitor: '' } },
    { name: 'a volume above 1', stored: { volume: 2, sounds: [pad('one')] }, pads: ['one'], volume: 1, devices: { mic: '', cable: CABLE_OUT, monitor: '' } },
    { name: 'a volume that is null', stored: { volume: null, sounds: [pad('one')] }, pads: ['one'], volume: 0.8, devices: { mic: '', cable: CABLE_OUT, monitor: '' } },
    {
      name: 'device names of the wrong type, beside a listed one',
      stored: { devices: { mic: 'Desk Mic', cable: 7, monitor: ['Speakers'] } },
      pads: [], volume: 0.8, devices: { mic: 'Desk Mic', cable: CABLE_OUT, monitor: '' },
    },
    {
      name: 'an overlay hotkey that is no text',
      stored: { overlayHotkey: { keys: 'F1' }, devices: LISTED }, pads: [], volume: 0.8, devices: LISTED,
    },
    {
      name: 'a very old shape: pads without hotkey or star, names from their files',
      stored: { vol: 80, sounds: [{ path: '/old/Air Horn.wav' }, { slug: 'bruh' }] },
      pads: ['Air Horn', 'bruh'], volume: 0.8, devices: { mic: '', cable: CABLE_OUT, monitor: '' },
    },
    { name: 'text that is not JSON', stored: '{"sounds":[', pads: [], volume: 0.8, devices: { mic: '', cable: CABLE_OUT, monitor: '' } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const text = typeof c.stored === 'string' ? c.stored : JSON.stringify(c.stored);
      const h = await openMain({ stored: text });
      try {
        assert.deepEqual(h.errors, []);
        assert.deepEqual(await texts(h.page, '#pads .pad:not(.add) .name'), c.pads);
        assert.equal(await h.page.locator('#pads .pad.add [data-add]').isVisible(), true);
        assert.equal(Number(await h.page.inputValue('#volume')), c.volume);
        assert.deepEqual(h.startup.filter((call) => call.name === 'set_devices').map((call) => call.args), [c.devices]);
        assert.deepEqual(h.startup.filter((call) => call.name === 'globalShortcut.register').map((call) => call.args.accelerator),
          c.hotkeys ?? ['Ctrl+Shift+Space']);

        // What start-up saved reads back as the page's record, and the text it replaced is kept.
        const saved = await h.storedRecord();
        assert.deepEqual(saved.devices, c.devices);
        assert.equal(saved.volume, c.volume);
        assert.deepEqual(saved.sounds.map((s) => s.name), c.pads);
        assert.equal(await h.page.evaluate(() => localStorage.getItem('tamberlync.damaged')), text);
        assert.deepEqual(await h.page.evaluate(async () => (await import('/shared.js')).load()), saved);

        // The pads play at the volume the slider shows.
        if (c.pads.length) {
          await h.page.click('#pads .hit');
          await eventually(() => assert.equal(h.argsOf('play')[0]?.volume, c.volume * c.volume));
        }
      } finally {
        await h.close();
      }
    });
  }
});

test('the overlay reads a damaged record by the same rules', async () => {
  const stored = JSON.stringify({
    volume: 'loud',
    sounds: [null, { name: 'x', fav: true }, pad('one', { fav: true }), { slug: 'bruh', fav: 'yes' }, pad('two', { fav: true })],
  });
  const h = await open('overlay.html', { stored });
  try {
    await h.page.waitForSelector('#grid .pad');
    assert.deepEqual(await texts(h.page, '#grid .pad .name'), ['one', 'two']);
    assert.deepEqual(await texts(h.page, '#grid .pad kbd'), ['1', '2']);
    await h.page.click('#grid .pad .hit');
    await eventually(() => assert.deepEqual(h.argsOf('play'), [{ path: '/clips/one.wav', key: 'file:/clips/one.wav', volume: 0.8 * 0.8, preview: false }]));
    assert.deepEqual(h.errors, []);
    // The overlay only reads: the damaged text stays for the main window.
    assert.equal(await h.stored(), stored);
  } finally {
    await h.close();
  }
});

// Fills the origin's web storage up to a few characters short of its quota (Chromium's: 5 MiB of
// key and value characters) with a key of its own, so that any save that needs more room than the
// stored record already holds is refused. One write: big writes are slow.
function fillStorage() {
  let used = 0;
  for (let i = 0; i < localStorage.length; i++) {
    const key = localStorage.key(i);
    if (key !== 'filler') used += key.length + localStorage.getItem(key).length;
  }
  if (localStorage.getItem('filler') !== null) return;
  localStorage.setItem('filler', 'x'.repeat(5 * 1024 * 1024 - used - 'filler'.length - 8));
}

test('settings that cannot be saved stop nothing: the page starts on what it loaded and says why', async (t) => {
  const cases = [
    { name: 'a record', stored: JSON.stringify({ volume: 0.5, sounds: [pad('one', { hotkey: 'Ctrl+KeyO' })] }) },
    // The repaired record is not written over the stored text while that cannot be kept aside.
    { name: 'a damaged record', stored: JSON.stringify({ volume: 'loud', sounds: [pad('one', { hotkey: 'Ctrl+KeyO' }), 'junk'] }) },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const h = await openMain({ stored: c.stored, init: fillStorage });
      try {
        assert.deepEqual(h.errors, []);
        assert.ok(await h.page.evaluate(() => localStorage.getItem('filler') !== null), 'the storage is full');
        assert.deepEqual(await texts(h.page, '#pads .pad:not(.add) .name'), ['one']);
        assert.equal(await h.page.locator('#pads .pad.add [data-add]').isVisible(), true);
        assert.deepEqual(h.startup.filter((call) => call.name === 'set_devices').map((call) => call.args),
          [{ mic: '', cable: CABLE_OUT, monitor: '' }]);
        assert.deepEqual(h.startup.filter((call) => call.name === 'globalShortcut.register').map((call) => call.args.accelerator),
          ['Ctrl+Shift+Space', 'Ctrl+KeyO']);
        const said = await h.page.textContent('#status');
        assert.match(said, /^Couldn't save your settings: .+\. Changes last until Tamberlync closes\.$/);
        assert.equal(await h.stored(), c.stored);
        assert.equal(await h.page.evaluate(() => localStorage.getItem('tamberlync.damaged')), null);

        // Later actions work on the record in memory; the line still says why nothing is kept.
        await h.page.click('#pads .fav');
        assert.equal(await h.page.locator('#pads .fav.on').count(), 1);
        await h.page.fill('#volume', '0.25');
        await eventually(() => assert.deepEqual(h.argsOf('set_volume').at(-1), { volume: 0.0625 }));
        assert.equal(await h.page.textContent('#status'), said);
        assert.equal(await h.stored(), c.stored);

        // Room again: the next change is saved whole and the message goes.
        await h.page.evaluate(() => localStorage.removeItem('filler'));
        await h.page.fill('#volume', '0.3');
        await eventually(async () => assert.equal(await h.page.textContent('#status'), ''));
        const saved = await h.storedRecord();
        assert.equal(saved.volume, 0.3);
        assert.deepEqual(saved.sounds.map((s) => [s.name, s.fav]), [['one', true]]);
        if (c.name === 'a damaged record') assert.equal(await h.page.evaluate(() => localStorage.getItem('tamberlync.damaged')), c.stored);
      } finally {
        await h.close();
      }
    });
  }
});

// Storage can answer "nothing" for a record it holds but cannot read (the web engine does on a full
// disk), so what the page only derived is never written over nothing stored: a new user's defaults
// wait for their first change. A full data folder, as the back end tells it, keeps every write out
// for the run and is said on the status line.
test('a record the page only derived is not written over nothing stored; a full data folder takes nothing', async (t) => {
  const FULL = 'the disk that holds /home/u/.local/share/com.tamberlync.app/webview is full (0 KiB free)';
  const full = (name) => { if (name === 'check_storage') throw FULL; return null; };
  const RECORD = JSON.stringify({ volume: 0.5, sounds: [pad('one')] });
  const cases = [
    { name: 'nothing stored', written: true },
    { name: 'nothing stored, on a full disk', answer: full, written: false },
    { name: 'a record, on a full disk', stored: RECORD, answer: full, written: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const h = await openMain({ stored: c.stored, answer: c.answer });
      // The page has taken every answer sent so far: their handling ends before the next task.
      const settled = () => h.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
      try {
        assert.deepEqual(h.errors, []);
        assert.equal(await h.page.locator('#pads .pad.add [data-add]').isVisible(), true);
        assert.ok(h.startup.some((call) => call.name === 'check_storage'), 'the data folder was asked about');
        assert.deepEqual(h.startup.filter((call) => call.name === 'set_devices').map((call) => call.args),
          [{ mic: '', cable: CABLE_OUT, monitor: '' }]);
        const before = c.stored ?? null;
        // Start-up, a focus that finds the devices again and a file dialog closed with nothing
        // chosen change nothing the user made.
        assert.equal(await h.stored(), before);
        await h.page.evaluate(() => window.dispatchEvent(new Event('focus')));
        await eventually(() => assert.equal(h.calls.filter((call) => call.name === 'list_devices').length, 1));
        await settled();
        assert.equal(await h.stored(), before);
        await h.page.click('#pads .pad.add [data-add]');
        await eventually(() => assert.equal(h.argsOf('dialog.open').length, 1));
        await settled();
        assert.equal(await h.stored(), before);

        // The user's own change is saved, unless the data folder is full.
        await h.page.fill('#volume', '0.3');
        await eventually(() => assert.deepEqual(h.argsOf('set_volume').at(-1), { volume: 0.09 }));
        if (c.written) {
          const saved = await h.storedRecord();
          assert.equal(saved.volume, 0.3);
          assert.deepEqual(saved.devices, { mic: '', cable: CABLE_OUT, monitor: '' });
          assert.equal(await h.page.textContent('#status'), '');
        } else {
          assert.equal(await h.stored(), before);
          assert.equal(await h.page.textContent('#status'), `Couldn't save your settings: ${FULL}. Changes last until Tamberlync closes.`);
        }
      } finally {
        await h.close();
      }
    });
  }
});

// On a full disk the program keeps the pages' storage in memory for the run (the web engine finds
// nothing there) and reads the record stored on the disk for the page, which starts on it: the pads,
// the volume and the devices as stored, the favourites in the overlay, and every change kept in
// memory, while the line says that nothing can be saved. The reason keeps its path and unit as the
// back end wrote them; the program's own words follow the lower-case look.
test('on a full disk the page starts on the record stored on the disk and says it cannot be saved', async (t) => {
  const FULL = 'the disk that holds /tmp/home-0vstQb/data/com.tamberlync.app/webview is full (0 KiB free)';
  const RECORD = { volume: 0.5, devices: { mic: 'Desk Mic', cable: CABLE_OUT, monitor: '' }, sounds: [pad('One'), pad('Two', { fav: true, hotkey: 'Ctrl+KeyT' })] };
  const cases = [
    { name: 'a record on the disk', answer: { reason: FULL, stored: JSON.stringify(RECORD) }, pads: ['One', 'Two'], favs: ['Two'], volume: '0.5', mic: 'Desk Mic' },
    { name: 'nothing on the disk', answer: { reason: FULL, stored: null }, pads: [], favs: [], volume: '0.8', mic: '' },
    {
      name: 'a storage file that cannot be read',
      answer: { reason: FULL, stored: null, unread: 'file is not a database' },
      reason: FULL + '; the stored settings could not be read (file is not a database)',
      pads: [], favs: [], volume: '0.8', mic: '',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const h = await openMain({ answer: (name) => (name === 'check_storage' ? c.answer : null) });
      try {
        assert.deepEqual(h.errors, []);
        const said = `Couldn't save your settings: ${c.reason ?? FULL}. Changes last until Tamberlync closes.`;
        assert.equal(await h.page.textContent('#status'), said);
        // As the user reads it: the lead-in in lower case, the reason as written.
        assert.equal(await h.page.innerText('#status'),
          `couldn't save your settings: ${c.reason ?? FULL}. changes last until tamberlync closes.`);
        assert.deepEqual(await texts(h.page, '#pads .pad:not(.add) .name'), c.pads);
        assert.equal(await h.page.inputValue('#volume'), c.volume);
        assert.deepEqual(h.startup.filter((call) => call.name === 'set_devices').map((call) => call.args),
          [{ mic: c.mic, cable: CABLE_OUT, monitor: '' }]);
        const overlay = await h.openBeside('overlay.html');
        if (c.favs.length) assert.deepEqual(await texts(overlay.page, '#grid .pad .name'), c.favs);
        else assert.equal(await overlay.page.textContent('#grid .hint'), 'No pads here yet. Star (☆) pads in the main window to add them.');

        // A change stays in memory, where the overlay follows it; the line still says why.
        if (c.pads.length) {
          await h.page.locator('#pads .fav').first().click();
          await eventually(async () => assert.deepEqual(await texts(overlay.page, '#grid .pad .name'), ['One', 'Two']));
        }
        await h.page.fill('#volume', '0.3');
        await eventually(async () => assert.equal((await h.storedRecord()).volume, 0.3));
        assert.equal(await h.page.textContent('#status'), said);
      } finally {
        await h.close();
      }
    });
  }
});
