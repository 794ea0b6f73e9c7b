// The main window's pad grid: adding local files, playing and stopping by the set of playing keys,
// stars, removal, and names shown exactly as typed.

import { test } from 'node:test';
import { assert, deferred, eventually, openMain, text, texts } from './harness.mjs';

const pad = (name, more) => ({ name, hotkey: '', fav: false, ...more });

test('adding files names each pad after its file and saves the record', async (t) => {
  const cases = [
    { name: 'the last extension goes', paths: ['C:\\clips\\a.b.mp3'], names: ['a.b'] },
    { name: 'a name without extension stays', paths: ['/home/me/noext'], names: ['noext'] },
    { name: 'a final dot stays', paths: ['/home/me/song.'], names: ['song.'] },
    { name: '"/" separators split the same way', paths: ['D:/sounds/x/Bruh Sound.wav'], names: ['Bruh Sound'] },
    { name: 'only letters, digits and "_" make an extension', paths: ['/s/take.2-final', '/s/clip.ogg_1'], names: ['take.2-final', 'clip'] },
    { name: 'several files keep the dialog order', paths: ['/a/one.flac', '/a/two.m4a', '/a/one.flac'], names: ['one', 'two', 'one'] },
    { name: 'a cancelled dialog adds nothing', paths: null, names: [] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const h = await openMain({ answer: (name) => (name === 'dialog.open' ? c.paths : null) });
      try {
        await h.page.click('[data-add]');
        if (c.paths === null) {
          // Nothing chosen is no change of the user's: a new user's defaults are not written.
          await eventually(() => assert.equal(h.argsOf('dialog.open').length, 1));
          await h.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
          assert.equal(await h.stored(), null);
        } else {
          const record = await eventually(async () => {
            const r = await h.storedRecord();
            assert.ok(r);
            return r;
          });
          assert.deepEqual(record.sounds, c.paths.map((p, i) => ({ name: c.names[i], path: p, hotkey: '', fav: false })));
        }
        assert.deepEqual(await texts(h.page, '#pads .pad:not(.add) .name'), c.names);
        assert.deepEqual(h.argsOf('dialog.open'), [{
          multiple: true,
          filters: [{ name: 'Audio', extensions: ['mp3', 'wav', 'ogg', 'flac', 'm4a'] }],
        }]);
        assert.deepEqual(h.errors, []);
      } finally {
        await h.close();
      }
    });
  }
});

test('a pad tile carries its key, colour, star, hotkey and remove button', async () => {
  const sounds = [
    pad('Bruh', { slug: 'bruh', fav: true, hotkey: 'Ctrl+Shift+KeyB' }),
    pad('Local', { path: '/clips/local.mp3' }),
  ];
  const h = await openMain({ stored: JSON.stringify({ sounds }) });
  try {
    const tiles = await h.page.$$eval('#pads > .pad', (els) => els.map((el) => ({
      classes: el.className,
      color: el.style.getPropertyValue('--c'),
      hit: el.querySelector('.hit') && {
        key: el.querySelector('.hit').dataset.key,
        idle: el.querySelector('.hit').dataset.idle,
        title: el.querySelector('.hit').title,
        play: el.querySelector('.hit').hasAttribute('data-play'),
      },
      fav: el.querySelector('.fav') && {
        classes: el.querySelector('.fav').className,
        pressed: el.querySelector('.fav').getAttribute('aria-pressed'),
        title: el.querySelector('.fav').title,
        text: el.querySelector('.fav').textContent,
      },
      hotkey: el.querySelector('.hotkey')?.textContent,
      remove: el.querySelector('[data-remove]') && [el.querySelector('[data-remove]').className, el.querySelector('[data-remove]').title, el.querySelector('[data-remove]').textContent],
      add: el.querySelector('[data-add]')?.textContent,
    })));
    assert.deepEqual(tiles, [
      {
        classes: 'pad', color: '#4a90d9',
        hit: { key: 'gg:bruh', idle: 'play Bruh', title: 'play Bruh', play: true },
        fav: { classes: 'fav on', pressed: 'true', title: 'remove from overlay', text: '★' },
        hotkey: 'Ctrl+Shift+KeyB',
        remove: ['remove', 'remove pad', '✕'],
        add: undefined,
      },
      {
        classes: 'pad', color: (await h.page.evaluate(async () => (await import('/shared.js')).padColor({ path: '/clips/local.mp3' }))),
        hit: { key: 'file:/clips/local.mp3', idle: 'play Local', title: 'play Local', play: true },
        fav: { classes: 'fav', pressed: 'false', title: 'add to overlay', text: '☆' },
        hotkey: 'Set key',
        remove: ['remove', 'remove pad', '✕'],
        add: undefined,
      },
      { classes: 'pad add', color: '', hit: null, fav: null, hotkey: undefined, remove: null, add: '+ Add from computer' },
    ]);
  } finally {
    await h.close();
  }
});

test('clicking a pad plays it, or stops it while its key plays, whoever started it', async () => {
  const sounds = [pad('Bruh', { slug: 'bruh' }), pad('Local', { path: '/clips/local.mp3' }), pad('Bruh again', { slug: 'bruh' })];
  const h = await openMain({
    stored: JSON.stringify({ volume: 0.5, sounds }),
    answer: (name, args) => (name === 'download' ? `/data/${args.slug}.mp3` : null),
  });
  try {
    const hit = (i) => h.page.locator('#pads .pad .hit').nth(i);
    await hit(1).click();
    await eventually(() => assert.deepEqual(h.argsOf('play'),
      [{ path: '/clips/local.mp3', key: 'file:/clips/local.mp3', volume: 0.25, preview: false }]));

    // Started elsewhere (a hotkey, the overlay, a preview): both pads of the key light and stop it.
    await h.emit('sound-started', 'gg:bruh');
    assert.deepEqual(await h.page.$$eval('#pads .hit', (els) => els.map((b) => [b.classList.contains('on'), b.title])),
      [[true, 'stop'], [false, 'play Local'], [true, 'stop']]);
    await hit(2).click();
    await eventually(() => assert.deepEqual(h.argsOf('stop'), [{ key: 'gg:bruh' }]));
    assert.equal(h.argsOf('play').length, 1);

    // The end event, not the click, puts the pads out; then a click plays again (download first).
    await h.emit('sound-ended', 'gg:bruh');
    assert.deepEqual(await h.page.$$eval('#pads .hit', (els) => els.map((b) => [b.classList.contains('on'), b.title])),
      [[false, 'play Bruh'], [false, 'play Local'], [false, 'play Bruh again']]);
    await hit(0).click();
    await eventually(() => assert.deepEqual(h.argsOf('play').at(-1),
      { path: '/data/bruh.mp3', key: 'gg:bruh', volume: 0.25, preview: false }));
    assert.deepEqual(h.calls.map((c) => c.name).filter((n) => n !== 'set_volume'), ['play', 'stop', 'download', 'play']);
  } finally {
    await h.close();
  }
});

// A failure stays on the line until something else is said, or until the same clip plays after all
// (a later press whose download or play works, or the engine starting it): then the line clears.
test('a pad that fails to play says so in the status line, until a later press of it plays', async (t) => {
  const NOT_A_CLIP = 'the library sent something that is not a clip: unrecognised format';
  const local = pad('Local', { path: '/gone.mp3' });
  const online = pad('Bruh', { slug: 'bruh' });
  const other = pad('Other', { path: '/other.mp3' });
  const press = (h, i) => h.page.locator('#pads .hit').nth(i).click();
  const cases = [
    { name: 'the play command fails, then works', fail: 'play', error: 'No such file or directory (os error 2)', then: (h) => press(h, 0), cleared: true },
    { name: 'the download fails, then works', sound: online, fail: 'download', error: NOT_A_CLIP, then: (h) => press(h, 0), cleared: true },
    {
      name: 'the engine fails the clip, then starts it',
      engine: true, error: 'unrecognised format',
      then: (h) => h.emit('sound-started', 'file:/gone.mp3'),
      morePlays: 0, cleared: true,
    },
    { name: 'another pad plays', fail: 'play', error: 'No such file or directory (os error 2)', then: (h) => press(h, 1), cleared: false },
    {
      name: 'another text written since stays',
      fail: 'download', sound: online, error: NOT_A_CLIP,
      then: async (h) => {
        await h.page.evaluate(() => { document.querySelector('#status').textContent = 'VB-Cable found.'; });
        await press(h, 0);
      },
      cleared: false, shows: 'VB-Cable found.',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const sound = c.sound ?? local;
      let failures = 0;
      const h = await openMain({
        stored: JSON.stringify({ sounds: [sound, other] }),
        answer: (name, args) => {
          // The first call of the failing command fails; the ones after it work.
          if (name === c.fail && args?.key !== 'file:/other.mp3' && ++failures === 1) throw c.error;
          return name === 'download' ? '/data/bruh.mp3' : null;
        },
      });
      try {
        const said = `Couldn't play ${sound.name}: ${c.error}`;
        await press(h, 0);
        if (c.engine) await h.emit('sound-failed', { error: c.error, key: 'file:/gone.mp3' });
        await eventually(async () => assert.equal(await text(h.page, '#status'), said));
        assert.equal(h.argsOf('play').length, c.fail === 'download' ? 0 : 1);
        const plays = h.argsOf('play').length;
        await c.then(h);
        await eventually(() => assert.equal(h.argsOf('play').length, plays + (c.morePlays ?? 1)));
        if (c.cleared) {
          await eventually(async () => assert.equal(await text(h.page, '#status'), ''));
        } else {
          await h.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
          assert.equal(await text(h.page, '#status'), c.shows ?? said);
        }
      } finally {
        await h.close();
      }
    });
  }
});

// The play command answers once the clip is handed to the engine; the engine may fail it before
// that answer reaches the page. Its failure is what the line must keep.
test('an engine failure that comes before the play command\'s answer stays on the line', async () => {
  const held = deferred();
  const h = await openMain({
    stored: JSON.stringify({ sounds: [pad('Gone', { path: '/gone.mp3' })] }),
    answer: (name) => (name === 'play' ? held.promise : null),
  });
  try {
    const said = "Couldn't play Gone: No such file or directory (os error 2)";
    await h.page.locator('#pads .hit').nth(0).click();
    await eventually(() => assert.equal(h.argsOf('play').length, 1));
    await h.emit('sound-failed', { error: 'No such file or directory (os error 2)', key: 'file:/gone.mp3' });
    await eventually(async () => assert.equal(await text(h.page, '#status'), said));
    held.resolve(null);
    // The answer is in once the page has taken it: a second press asks again.
    await h.page.locator('#pads .hit').nth(0).click();
    await eventually(() => assert.equal(h.argsOf('play').length, 2));
    assert.equal(await text(h.page, '#status'), said);
  } finally {
    await h.close();
  }
});

test('stars flip and removal drops the pad, each saved and redrawn', async () => {
  const sounds = [pad('One', { path: '/1.mp3' }), pad('Two', { slug: 'two', fav: true }), pad('Three', { path: '/3.mp3' })];
  const h = await openMain({ stored: JSON.stringify({ sounds }) });
  try {
    await h.page.locator('#pads .pad').nth(0).locator('.fav').click();
    await h.page.locator('#pads .pad').nth(1).locator('.fav').click();
    assert.deepEqual((await h.storedRecord()).sounds.map((s) => s.fav), [true, false, false]);
    assert.deepEqual(await h.page.$$eval('#pads .fav', (els) => els.map((b) => [b.textContent, b.getAttribute('aria-pressed')])),
      [['★', 'true'], ['☆', 'false'], ['☆', 'false']]);

    // Playing, then removing: the clip is not stopped, its now-playing row stays.
    await h.emit('sound-started', 'gg:two');
    await h.emit('sound-progress', [{ key: 'gg:two', pos: 1, duration: 3, paused: false }]);
    await h.page.locator('#pads .pad').nth(1).hover();
    await h.page.locator('#pads .pad').nth(1).locator('.remove').click();
    assert.deepEqual((await h.storedRecord()).sounds.map((s) => s.name), ['One', 'Three']);
    assert.deepEqual(await texts(h.page, '#pads .pad:not(.add) .name'), ['One', 'Three']);
    assert.deepEqual(h.argsOf('stop'), []);
    assert.deepEqual(await texts(h.page, '#now .np .name'), ['Two']);

    // The handlers of the redrawn grid act on the right pads.
    await h.page.locator('#pads .pad').nth(1).locator('.remove').click();
    assert.deepEqual((await h.storedRecord()).sounds.map((s) => s.name), ['One']);
  } finally {
    await h.close();
  }
});

test('names with <, & and " show as typed everywhere', async () => {
  const name = 'a <b>"&amp;" & <img src=x onerror=alert(1)>';
  const sounds = [pad(name, { path: '/x".mp3' })];
  const h = await openMain({
    stored: JSON.stringify({ sounds }),
    answer: (cmd) => (cmd === 'search' ? [{ slug: 'odd', name }] : null),
  });
  try {
    await h.page.fill('#q', 'odd');
    await h.page.press('#q', 'Enter');
    await h.page.waitForSelector('#results li');
    await h.emit('sound-progress', [
      { key: 'file:/x".mp3', pos: 0, duration: 1, paused: false },
      { key: 'gg:odd', pos: 0, duration: 1, paused: false },
    ]);
    assert.equal(await text(h.page, '#pads .pad .name'), name);
    assert.equal(await h.page.getAttribute('#pads .hit', 'title'), 'play ' + name);
    assert.equal(await h.page.getAttribute('#pads .hit', 'data-key'), 'file:/x".mp3');
    assert.equal(await text(h.page, '#results .name'), name);
    assert.deepEqual(await texts(h.page, '#now .name'), [name, name]);
    assert.equal(await h.page.locator('img:not(.logo), b').count(), 0);
    assert.deepEqual(h.errors, []);
  } finally {
    await h.close();
  }
});

test('the overlay hotkey shows in the help line, or how to set one', async (t) => {
  for (const [stored, want] of [
    [undefined, 'Ctrl+Shift+Space'],
    ['{"overlayHotkey":"Alt+F2"}', 'Alt+F2'],
    ['{"overlayHotkey":""}', 'its hotkey (set one in Setup)'],
  ]) {
    await t.test(want, async () => {
      const h = await openMain({ stored });
      try {
        assert.equal(await text(h.page, '.ov-key'), want);
        assert.equal(await text(h.page, '#overlay-hotkey'), stored?.includes('""') ? 'Set key' : want);
      } finally {
        await h.close();
      }
    });
  }
});

test('a click arriving while a play is still being answered acts on the current set', async () => {
  const held = deferred();
  const h = await openMain({
    stored: JSON.stringify({ sounds: [pad('Slow', { slug: 'slow' })] }),
    answer: (name) => (name === 'download' ? held.promise : null),
  });
  try {
    await h.page.click('#pads .hit');
    await h.page.click('#pads .hit');
    // Nothing plays yet, so both clicks ask to play; the answers come later.
    await eventually(() => assert.equal(h.argsOf('download').length, 2));
    held.resolve('/data/slow.mp3');
    await eventually(() => assert.equal(h.argsOf('play').length, 2));
  } finally {
    await h.close();
  }
});
