// The shared module: the settings record, sound keys, pad colours, the volume curve, play and stop,
// and key presses as accelerator text.

import { test } from 'node:test';
import { assert, open } from './harness.mjs';

const DEFAULT_RECORD = {
  devices: { mic: '', cable: '', monitor: '' },
  volume: 0.8,
  overlayHotkey: 'Ctrl+Shift+Space',
  sounds: [],
};

// A record as the main window saves it: every field set, both kinds of pad, an empty slug beside a
// path, and fields the program does not know.
const TODAY = {
  devices: { mic: 'Desk Mic', cable: 'CABLE Input (VB-Audio Virtual Cable)', monitor: '' },
  volume: 0.35,
  overlayHotkey: '',
  sounds: [
    { name: 'Bruh', slug: 'bruh', hotkey: 'Ctrl+Alt+KeyB', fav: true },
    { name: 'a', path: 'D:\\clips\\a.mp3', hotkey: '', fav: false, tint: 'red' },
    { name: 'b', path: '/b.mp3', slug: '', hotkey: 'F9', fav: false },
  ],
  theme: 'x',
};

const pad = (more) => ({ name: 'a', path: '/a.mp3', hotkey: '', fav: false, ...more });

// Runs fn(shared module, arg) inside a bare page of the same origin.
async function withShared(options, fn, arg) {
  const h = await open('blank.html', options);
  try {
    const value = await h.page.evaluate(
      async ([source, a]) => {
        const shared = await import('/shared.js');
        return new Function('shared', 'arg', `return (${source})(shared, arg);`)(shared, a);
      },
      [fn.toString(), arg]);
    return { value, h };
  } finally {
    await h.close();
  }
}

test('load merges what is stored over the defaults, one level deep', async (t) => {
  const cases = [
    { name: 'nothing stored', stored: undefined, want: DEFAULT_RECORD },
    { name: 'a stored JSON null', stored: 'null', want: DEFAULT_RECORD },
    { name: 'text that is not JSON', stored: '{', want: DEFAULT_RECORD },
    { name: 'JSON that is no record', stored: '[1,2]', want: DEFAULT_RECORD },
    { name: 'only a volume', stored: '{"volume":0.3}', want: { ...DEFAULT_RECORD, volume: 0.3 } },
    {
      name: 'devices with only a microphone replace the default devices whole',
      stored: '{"devices":{"mic":"USB Mic"}}',
      want: { ...DEFAULT_RECORD, devices: { mic: 'USB Mic' } },
    },
    {
      name: 'fields the defaults lack are carried along',
      stored: '{"theme":"x","sounds":[{"name":"a","path":"/a.mp3","hotkey":"","fav":true}]}',
      want: { ...DEFAULT_RECORD, theme: 'x', sounds: [{ name: 'a', path: '/a.mp3', hotkey: '', fav: true }] },
    },
    {
      name: 'a record as saved today comes back field for field, unknown pad fields included',
      stored: JSON.stringify(TODAY),
      want: TODAY,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { value } = await withShared({ stored: c.stored }, (shared) => shared.load());
      assert.deepEqual(value, c.want);
    });
  }
});

test('load keeps each stored field of the right shape and takes the default for each other one', async (t) => {
  const cases = [
    ['sounds that are text', { sounds: 'oops' }, { sounds: [] }],
    ['sounds that are null', { sounds: null }, { sounds: [] }],
    ['sounds that are an object', { sounds: {} }, { sounds: [] }],
    ['pad entries that are no pad object are dropped', { sounds: [null, 'a.mp3', 3, [pad()], pad()] }, { sounds: [pad()] }],
    ['a pad needs a path or a slug, as non-empty text',
      { sounds: [{ name: 'x', path: 4 }, { name: 'y', slug: '' }, { name: 'z', path: '' }, { name: 'w', path: null, slug: 'w' }] },
      { sounds: [{ name: 'w', slug: 'w', hotkey: '', fav: false }] }],
    ['a pad\'s other fields of the wrong type take their defaults',
      { sounds: [{ name: 7, path: '/c/horn.mp3', slug: 5, hotkey: 1, fav: 'yes' }, { name: null, slug: 'bruh', hotkey: null, fav: 1 }] },
      { sounds: [{ name: 'horn', path: '/c/horn.mp3', hotkey: '', fav: false }, { name: 'bruh', slug: 'bruh', hotkey: '', fav: false }] }],
    ['a very old shape: pads without hotkey and star, no devices, unknown fields',
      { vol: 80, sounds: [{ path: '/old/Air Horn.wav' }, { name: 'Old', slug: 'old' }] },
      { vol: 80, sounds: [{ name: 'Air Horn', path: '/old/Air Horn.wav', hotkey: '', fav: false }, { name: 'Old', slug: 'old', hotkey: '', fav: false }] }],
    ['a volume that is text', { volume: 'loud' }, { volume: 0.8 }],
    ['a volume that is null', { volume: null }, { volume: 0.8 }],
    ['a volume above 1 is clamped', { volume: 2 }, { volume: 1 }],
    ['a volume below 0 is clamped', { volume: -0.5 }, { volume: 0 }],
    ['a volume too large for a number', '{"volume":1e999}', { volume: 1 }],
    ['devices that are a list', { devices: ['Desk Mic'] }, { devices: DEFAULT_RECORD.devices }],
    ['devices that are null', { devices: null }, { devices: DEFAULT_RECORD.devices }],
    ['device names that are no text become empty; the rest stay',
      { devices: { mic: 'Desk Mic', cable: 3, monitor: null } }, { devices: { mic: 'Desk Mic', cable: '', monitor: '' } }],
    ['an overlay hotkey that is no text', { overlayHotkey: false }, { overlayHotkey: 'Ctrl+Shift+Space' }],
  ];
  for (const [name, stored, want] of cases) {
    await t.test(name, async () => {
      const text = typeof stored === 'string' ? stored : JSON.stringify(stored);
      const { value } = await withShared({ stored: text }, (shared) => {
        const record = shared.load();
        shared.save(record);
        return { record, again: shared.load(), stored: localStorage.getItem(shared.KEY), kept: localStorage.getItem(shared.DAMAGED_KEY) };
      });
      assert.deepEqual(value.record, { ...DEFAULT_RECORD, ...want });
      // What is saved afterwards reads back the same, and the damaged text is kept beside it.
      assert.deepEqual(value.again, value.record);
      assert.equal(value.stored, JSON.stringify(value.record));
      assert.equal(value.kept, text);
    });
  }
});

test('a record that needed no repair is saved as it was, with nothing kept beside it', async (t) => {
  for (const [name, text] of [['today\'s record', JSON.stringify(TODAY)], ['nothing stored', undefined], ['a stored null', 'null']]) {
    await t.test(name, async () => {
      const { value } = await withShared({ stored: text }, (shared) => {
        shared.save(shared.load());
        return { stored: localStorage.getItem(shared.KEY), kept: localStorage.getItem(shared.DAMAGED_KEY) };
      });
      assert.equal(value.stored, JSON.stringify(text === JSON.stringify(TODAY) ? TODAY : DEFAULT_RECORD));
      assert.equal(value.kept, null);
    });
  }
});

test('load answers a fresh record each time, and save writes compact JSON under the key', async () => {
  const { value } = await withShared({}, (shared) => {
    const first = shared.load();
    first.sounds.push({ name: 'x', path: '/x.wav', hotkey: '', fav: false });
    first.devices.mic = 'changed';
    const second = shared.load(); // nothing saved yet: untouched defaults
    shared.save(first);
    return { second, stored: localStorage.getItem(shared.KEY), key: shared.KEY, third: shared.load() };
  });
  assert.deepEqual(value.second, DEFAULT_RECORD);
  assert.equal(value.key, 'tamberlync');
  assert.equal(value.stored,
    '{"devices":{"mic":"changed","cable":"","monitor":""},"volume":0.8,"overlayHotkey":"Ctrl+Shift+Space",' +
    '"sounds":[{"name":"x","path":"/x.wav","hotkey":"","fav":false}]}');
  assert.equal(value.third.devices.mic, 'changed');
});

test('load keeps bad stored text until the next save replaces it', async () => {
  const { value } = await withShared({ stored: '{' }, (shared) => {
    shared.load();
    const before = localStorage.getItem(shared.KEY);
    shared.save(shared.load());
    return { before, after: JSON.parse(localStorage.getItem(shared.KEY)), kept: localStorage.getItem(shared.DAMAGED_KEY) };
  });
  assert.equal(value.before, '{');
  assert.deepEqual(value.after, DEFAULT_RECORD);
  assert.equal(value.kept, '{', 'the unreadable text is kept under its own key');
});

// The hash of the key, computed apart from the page's code: h = h*31 + first code unit of each
// code point, in 32-bit two's complement.
function referenceIndex(key) {
  let h = 0n;
  for (const ch of key) h = BigInt.asIntN(32, h * 31n + BigInt(ch.charCodeAt(0)));
  return { h: Number(h), index: Number((h < 0n ? -h : h) % 7n) };
}

test('soundKey, padColor and gain', async (t) => {
  const keyCases = [
    [{ slug: 'bruh', name: 'Bruh' }, 'gg:bruh'],
    [{ name: 'a', path: 'D:\\clips\\a.mp3', hotkey: '', fav: false }, 'file:D:\\clips\\a.mp3'],
    [{ name: 'both', slug: 'air-horn', path: '/x.mp3' }, 'gg:air-horn'],
    [{ name: 'empty slug', slug: '', path: '/y.mp3' }, 'file:/y.mp3'],
  ];
  // "gg:aa--9zns" hashes to exactly -2^31, whose absolute value needs more than 32 bits.
  const colorCases = [
    [{ slug: 'bruh' }, '#4a90d9'],
    [{ slug: 'air-horn' }, '#e0629a'],
    [{ slug: 'aa--9zns' }, '#b7c74a'],
  ];
  assert.equal(referenceIndex('gg:aa--9zns').h, -2147483648);
  // Characters above U+FFFF count once, by their high surrogate.
  const astral = [{ path: '/clips/😀 bruh.mp3' }, { path: '/clips/ü.ogg' }, { slug: 'x-1' }];

  const { value } = await withShared({}, (shared, cases) => ({
    keys: cases.keyCases.map(([s]) => shared.soundKey(s)),
    colors: cases.colorCases.map(([s]) => shared.padColor(s)),
    astral: cases.astral.map((s) => [shared.soundKey(s), shared.padColor(s)]),
    palette: shared.PAD_COLORS,
    gains: [1, 0.5, 0, 0.8].map(shared.gain),
  }), { keyCases, colorCases, astral });

  await t.test('soundKey', () => assert.deepEqual(value.keys, keyCases.map(([, k]) => k)));
  await t.test('padColor', () => assert.deepEqual(value.colors, colorCases.map(([, c]) => c)));
  await t.test('padColor counts code points, not code units', () => {
    for (const [key, color] of value.astral) assert.equal(color, value.palette[referenceIndex(key).index], key);
  });
  await t.test('gain is the square', () => assert.deepEqual(value.gains, [1, 0.25, 0, 0.8 * 0.8]));
});

test('play fetches online clips first and sends the squared volume', async (t) => {
  const cases = [
    {
      name: 'a local pad plays its path, preview false by default',
      sound: { name: 'a', path: '/clips/a.mp3', hotkey: '', fav: false },
      preview: undefined,
      want: [['play', { path: '/clips/a.mp3', key: 'file:/clips/a.mp3', volume: 0.25, preview: false }]],
    },
    {
      name: 'an online pad downloads, then plays the downloaded file',
      sound: { name: 'Bruh', slug: 'bruh', hotkey: '', fav: false },
      preview: true,
      want: [['download', { slug: 'bruh' }],
        ['play', { path: '/data/sounds/bruh.mp3', key: 'gg:bruh', volume: 0.25, preview: true }]],
    },
    {
      name: 'a failing download sends no play and passes the error on',
      sound: { slug: 'gone', name: 'Gone' },
      preview: false,
      error: 'HTTP status client error (404 Not Found) for url (https://files.example/gone.mp3)',
      want: [['download', { slug: 'gone' }]],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const answer = (name, args) => {
        if (name === 'download') {
          if (c.error) throw c.error;
          return `/data/sounds/${args.slug}.mp3`;
        }
        return null;
      };
      const { value, h } = await withShared({ answer }, async (shared, { sound, preview }) => {
        const cfg = { ...shared.load(), volume: 0.5 };
        try {
          return { ok: await (preview === undefined ? shared.play(cfg, sound) : shared.play(cfg, sound, preview)) };
        } catch (error) {
          return { err: error };
        }
      }, { sound: c.sound, preview: c.preview });
      assert.deepEqual(h.calls.map((x) => [x.name, x.args]), c.want);
      assert.deepEqual(value, c.error ? { err: c.error } : { ok: null });
    });
  }
});

test('stop sends the sound key', async () => {
  const { h } = await withShared({}, (shared) => shared.stop({ slug: 'bruh', name: 'Bruh' }));
  assert.deepEqual(h.calls, [{ name: 'stop', args: { key: 'gg:bruh' } }]);
});

test('accelerator names the modifiers in fixed order and the physical key', async () => {
  const h = await open('blank.html');
  try {
    await h.page.evaluate(async () => {
      const { accelerator } = await import('/shared.js');
      window.seen = [];
      addEventListener('keydown', (event) => { window.seen.push(accelerator(event)); event.preventDefault(); });
    });
    const kb = h.page.keyboard;
    // Each case: keys held down in this order, then the key pressed; what the last key-down gives.
    const cases = [
      { hold: [], press: 'Shift', want: null },
      { hold: [], press: 'Control', want: null },
      { hold: ['Shift', 'Control'], press: 'KeyA', want: 'Ctrl+Shift+KeyA' },
      { hold: ['Control', 'Shift'], press: 'KeyA', want: 'Ctrl+Shift+KeyA' },
      { hold: ['Alt'], press: 'F4', want: 'Alt+F4' },
      { hold: [], press: 'F5', want: 'F5' },
      { hold: [], press: 'Numpad1', want: 'Numpad1' },
      { hold: [], press: 'Digit1', want: 'Digit1' },
      { hold: ['Meta'], press: 'KeyA', want: 'Super+KeyA' },
      { hold: ['Shift', 'Alt', 'Meta', 'Control'], press: 'Space', want: 'Ctrl+Alt+Shift+Super+Space' },
      { hold: [], press: 'Escape', want: 'Escape' },
    ];
    for (const c of cases) {
      await h.page.evaluate(() => { window.seen = []; });
      for (const key of c.hold) await kb.down(key);
      await kb.press(c.press);
      for (const key of [...c.hold].reverse()) await kb.up(key);
      const seen = await h.page.evaluate(() => window.seen);
      assert.equal(seen[c.hold.length], c.want, `${c.hold.join('+')} ${c.press}`);
    }
  } finally {
    await h.close();
  }
});
