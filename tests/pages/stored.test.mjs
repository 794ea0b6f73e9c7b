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
