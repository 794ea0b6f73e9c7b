// The overlay page: its favourites, their numbers and the empty text, redrawing when the main
// window saves, lighting playing tiles, and firing a pad, which closes the overlay through the main
// window. Screenshot of the overlay with favourites.

import { test } from 'node:test';
import { assert, eventually, open, openMain, screenshotPath, texts } from './harness.mjs';

const pad = (name, more) => ({ name, hotkey: '', fav: false, ...more });
const EMPTY = 'No pads here yet. Star (☆) pads in the main window to add them.';

async function tiles(page) {
  return page.$$eval('#grid > *', (elements) => elements.map((el) => (el.matches('p') ? ['p', el.className, el.textContent] : {
    classes: el.className,
    color: el.style.getPropertyValue('--c'),
    key: el.querySelector('button.hit')?.dataset.key,
    name: el.querySelector('button.hit > span.name')?.textContent,
    number: el.querySelector(':scope > button.hit + kbd')?.textContent ?? null,
    lit: el.querySelector('button.hit').classList.contains('on'),
  })));
}

async function colour(page, sound) {
  return page.evaluate(async (s) => (await import('/shared.js')).padColor(s), sound);
}

test('the favourites, in order, numbered 1 to 9; none gives the empty text', async (t) => {
  const many = Array.from({ length: 11 }, (_, i) => pad(`Fav ${i + 1}`, { path: `/f${i + 1}.mp3`, fav: true }));
  const cases = [
    { name: 'nothing stored', stored: undefined, want: [] },
    { name: 'pads without stars', stored: { sounds: [pad('A', { path: '/a.mp3' })] }, want: [] },
    { name: 'a record that is not JSON', stored: '{', want: [] },
    {
      name: 'stars among other pads keep the record order',
      stored: { sounds: [pad('Plain', { slug: 'plain' }), pad('Horn <b>&', { slug: 'horn', fav: true }), pad('Local', { path: '/l.mp3', fav: true })] },
      want: [['Horn <b>&', 'gg:horn', '1'], ['Local', 'file:/l.mp3', '2']],
    },
    {
      name: 'the tenth and later have no number',
      stored: { sounds: many },
      want: many.map((s, i) => [s.name, 'file:' + s.path, i < 9 ? String(i + 1) : null]),
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const stored = typeof c.stored === 'string' ? c.stored : c.stored && JSON.stringify(c.stored);
      const h = await open('overlay.html', { stored, viewport: { width: 640, height: 420 } });
      try {
        const got = await tiles(h.page);
        if (c.want.length === 0) {
          assert.deepEqual(got, [['p', 'hint', EMPTY]]);
        } else {
          const want = [];
          for (const [name, key, number] of c.want) {
            const sound = key.startsWith('gg:') ? { slug: key.slice(3) } : { path: key.slice(5) };
            want.push({ classes: 'pad', color: await colour(h.page, sound), key, name, number, lit: false });
          }
          assert.deepEqual(got, want);
        }
        assert.equal(await h.page.locator('img, b').count(), 0);
        assert.deepEqual(h.calls.filter((call) => !call.name.startsWith('event')), []);
        assert.deepEqual(h.errors, []);
      } finally {
        await h.close();
      }
    });
  }
});

test('start and end events light and put out tiles, also across redraws', async () => {
  const sounds = [pad('One', { slug: 'one', fav: true }), pad('Two', { path: '/two.mp3', fav: true })];
  const h = await open('overlay.html', { stored: JSON.stringify({ sounds }) });
  try {
    const lit = async () => (await tiles(h.page)).map((tile) => tile.lit);
    await h.emit('sound-started', 'gg:one');
    await h.emit('sound-started', 'gg:elsewhere');
    assert.deepEqual(await lit(), [true, false]);
    await h.emit('sound-started', 'file:/two.mp3');
    await h.emit('sound-ended', 'gg:one');
    assert.deepEqual(await lit(), [false, true]);
    // Keys keep playing while the page redraws, and a tile that comes back is lit at once.
    await h.emit('sound-started', 'gg:one');
    await h.page.evaluate(() => {
      localStorage.setItem('tamberlync', JSON.stringify({ sounds: [{ name: 'Two', path: '/two.mp3', hotkey: '', fav: true }] }));
      window.dispatchEvent(new StorageEvent('storage', { key: 'tamberlync' }));
    });
    assert.deepEqual(await lit(), [true]);
  } finally {
    await h.close();
  }
});

test('stars set in the main window add and remove tiles at once', async () => {
  const sounds = [pad('One', { path: '/1.mp3' }), pad('Two', { slug: 'two' }), pad('Three', { path: '/3.mp3' })];
  const main = await openMain({ stored: JSON.stringify({ sounds }) });
  try {
    const overlay = await main.openBeside('overlay.html');
    assert.deepEqual(await texts(overlay.page, '#grid p.hint'), [EMPTY]);
    await main.page.locator('#pads .fav').nth(2).click();
    await eventually(async () => assert.deepEqual(await texts(overlay.page, '#grid .name'), ['Three']));
    await main.page.locator('#pads .fav').nth(0).click();
    await eventually(async () => assert.deepEqual(await texts(overlay.page, '#grid .name'), ['One', 'Three']));
    assert.deepEqual(await texts(overlay.page, '#grid kbd'), ['1', '2']);
    await main.page.locator('#pads .fav').nth(0).click();
    await main.page.locator('#pads .fav').nth(2).click();
    await eventually(async () => assert.deepEqual(await texts(overlay.page, '#grid > *'), [EMPTY]));
    assert.deepEqual(overlay.errors, []);
  } finally {
    await main.close();
  }
});

test('a tile fires its pad with the saved volume and the main window closes the overlay at once', async () => {
  const sounds = [pad('Local', { path: '/l.mp3', fav: true }), pad('Online', { slug: 'online', fav: true })];
  const download = { answer: null };
  const main = await openMain({
    stored: JSON.stringify({ sounds }),
    answer: (name, args) => (name === 'download' ? (download.answer ?? `/data/${args.slug}.mp3`) : null),
  });
  try {
    const overlay = await main.openBeside('overlay.html');
    await main.page.fill('#volume', '0.5');
    await main.press('Ctrl+Shift+Space');
    await eventually(() => assert.deepEqual(main.held(), ['Ctrl+Shift+Space', 'Escape', 'Digit1', 'Digit2']));

    // The download of an online pad is held: the overlay closes before the clip plays.
    let release;
    download.answer = new Promise((resolve) => { release = resolve; });
    await overlay.page.locator('#grid .hit').nth(1).click();
    await eventually(() => assert.deepEqual(overlay.argsOf('event.emit'), [{ event: 'overlay-hide', payload: null }]));
    await eventually(() => assert.deepEqual(main.argsOf('set_overlay'), [{ visible: true }, { visible: false }]));
    await eventually(() => assert.deepEqual(main.held(), ['Ctrl+Shift+Space']));
    assert.deepEqual(overlay.argsOf('play'), []);
    release('/data/online.mp3');
    await eventually(() => assert.deepEqual(overlay.argsOf('play'),
      [{ path: '/data/online.mp3', key: 'gg:online', volume: 0.25, preview: false }]));
    assert.deepEqual(overlay.argsOf('download'), [{ slug: 'online' }]);
    assert.deepEqual(main.argsOf('play'), []);

    // Closed already: a further fire plays and asks again, which changes nothing.
    await overlay.page.locator('#grid .hit').nth(0).click();
    await eventually(() => assert.deepEqual(overlay.argsOf('play').at(-1), { path: '/l.mp3', key: 'file:/l.mp3', volume: 0.25, preview: false }));
    await eventually(() => assert.equal(overlay.argsOf('event.emit').length, 2));
    await main.page.waitForTimeout(100);
    assert.equal(main.argsOf('set_overlay').length, 2);
    assert.deepEqual([main.errors, overlay.errors], [[], []]);
  } finally {
    await main.close();
  }
});

test('a pad that fails to play only writes to the console, and the overlay still closes', async () => {
  const h = await open('overlay.html', {
    stored: JSON.stringify({ sounds: [pad('Gone', { path: '/gone.mp3', fav: true })] }),
    answer: (name) => { if (name === 'play') throw 'No such file or directory (os error 2)'; return null; },
  });
  try {
    await h.page.click('#grid .hit');
    await eventually(() => assert.ok(h.errors.some((e) => e.includes('No such file or directory (os error 2)')), h.errors.join()));
    assert.deepEqual(h.argsOf('event.emit'), [{ event: 'overlay-hide', payload: null }]);
    assert.equal(await h.page.locator('body *:not(.panel, .hint, #grid, #grid *)').count(), 0, 'nothing is shown');
  } finally {
    await h.close();
  }
});

test('screenshot of the overlay with favourites, one playing', async () => {
  const sounds = Array.from({ length: 11 }, (_, i) =>
    pad(['Bruh', 'Air horn', 'Sad trombone', 'Vine boom', 'Wow', 'Oof'][i % 6] + (i >= 6 ? ` ${i}` : ''), { slug: `clip-${i}`, fav: i !== 3 }));
  const h = await open('overlay.html', { stored: JSON.stringify({ sounds }), viewport: { width: 640, height: 420 } });
  try {
    await h.emit('sound-started', 'gg:clip-1');
    await h.page.evaluate(() => document.fonts.ready);
    await h.page.waitForTimeout(150);
    await h.page.screenshot({ path: screenshotPath('overlay-favourites.png'), omitBackground: true });
    assert.deepEqual(h.errors, []);
  } finally {
    await h.close();
  }
});

test('screenshot of the overlay without favourites', async () => {
  const h = await open('overlay.html', { viewport: { width: 640, height: 420 } });
  try {
    await h.page.evaluate(() => document.fonts.ready);
    await h.page.screenshot({ path: screenshotPath('overlay-empty.png'), omitBackground: true });
    // The text spans the grid rather than squeezing into one tile's column.
    const [grid, hint] = await h.page.$$eval('#grid, #grid > p.hint', (els) => els.map((el) => el.getBoundingClientRect().width));
    assert.ok(hint >= grid - 1, `${hint} of ${grid}`);
  } finally {
    await h.close();
  }
});
