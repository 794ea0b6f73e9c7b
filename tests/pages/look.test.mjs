// The static structure and the look of both pages: element tree and texts, the lower-case rule,
// the font and logo, the states that scripts switch, narrow windows, and a screenshot of each page
// at its window size (kept under test-results/pages/).

import { test } from 'node:test';
import { assert, DEFAULT_DEVICES, eventually, LIBRARY_HOST, open, openMain, screenshotPath, text } from './harness.mjs';

test('the main page holds its element tree, roles and texts', async () => {
  // The devices are never answered, so the on-air indicator keeps the state of the markup.
  const h = await openMain({ ready: false, answer: (name) => (name === 'set_devices' ? new Promise(() => {}) : null) });
  try {
    await h.page.waitForSelector('#pads .pad.add');
    const head = await h.page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name=viewport]')?.content,
      title: document.title,
      css: [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => l.getAttribute('href')),
      scripts: [...document.querySelectorAll('script')].map((s) => [s.type, s.getAttribute('src'), s.defer]),
    }));
    assert.deepEqual(head, {
      lang: 'en', charset: 'UTF-8', viewport: 'width=device-width, initial-scale=1', title: 'tamberlync',
      css: ['styles.css'], scripts: [['module', '/main.js', true]],
    });

    const ids = await h.page.$$eval('body [id]', (els) => els.map((e) => e.id));
    assert.deepEqual(ids, [
      'air', 'air-text', 'tab-sounds', 'tab-setup', 'view-sounds', 'volume', 'stop', 'pads', 'search', 'q', 'results',
      'more', 'view-setup', 'step-cable', 'get-cable', 'recheck', 'mic', 'monitor', 'cable-in-game', 'copy',
      'rename-wrap', 'rename', 'overlay-hotkey', 'cable', 'now', 'status',
    ]);

    // selector -> [text content with white space collapsed, attributes to check]
    const expected = [
      ['body > header.deck > .brand > img.logo', '', { src: 'logo.png', alt: '' }],
      ['body > header.deck > .brand > .wordmark', 'Tamberlync', {}],
      ['header.deck > button#air.air', 'Only you can hear sounds', { title: 'open setup' }],
      ['#air > .led:first-child', '', { 'aria-hidden': 'true' }],
      ['body > .tabs', 'Pads Setup', { role: 'tablist' }],
      ['#tab-sounds', 'Pads', { role: 'tab', 'aria-controls': 'view-sounds', 'aria-selected': 'true' }],
      ['#tab-setup', 'Setup', { role: 'tab', 'aria-controls': 'view-setup', 'aria-selected': 'false' }],
      ['main > #view-sounds', null, { role: 'tabpanel', 'aria-labelledby': 'tab-sounds', hidden: null }],
      ['#view-sounds > .bar > label.volume', 'Volume', {}],
      ['label.volume > #volume', '', { type: 'range', min: '0', max: '1', step: '0.05' }],
      ['.bar > #stop', 'Stop all', {}],
      ['#view-sounds > #pads.pads', null, {}],
      ['#pads + p.help', 'Click a pad to play it, again to stop. ★ puts it in the in-game overlay, opened with Ctrl+Shift+Space.', {}],
      ['#pads + p.help > kbd.ov-key', 'Ctrl+Shift+Space', {}],
      ['#view-sounds > h2', 'Find sounds', {}],
      ['h2 + form#search.searchbar > #q', '', { placeholder: 'Try “bruh” or “air horn”', 'aria-label': 'search ' + LIBRARY_HOST }],
      ['#search > button.primary', 'Search', {}],
      ['#search + p.help', `From ${LIBRARY_HOST}. ▶ previews in your headphones only. Add turns it into a pad.`, {}],
      ['#search + p.help + ul#results.rows', '', {}],
      ['#results + button#more', 'Load more', { hidden: '' }],
      ['main > #view-setup', null, { role: 'tabpanel', 'aria-labelledby': 'tab-setup', hidden: '' }],
      ['#view-setup > ol.steps > li#step-cable > h3', 'Make VB-Cable', {}],
      ['#step-cable > h3 + p', 'A virtual microphone on your sound server. Tamberlync mixes your voice and your sounds into it.', {}],
      ['#step-cable > p.found', 'VB-Cable is ready.', {}],
      ['#step-cable > .actions.missing > #get-cable.primary', 'Make VB-Cable', {}],
      ['#step-cable > .actions.missing > #recheck', 'Check again', {}],
      ['#step-cable > p.help.missing', 'Adds “CABLE Input” and “CABLE Output” to your sound server (PulseAudio or PipeWire) until it ' +
        "restarts. To keep them, see “A virtual cable” in Tamberlync's README.", {}],
      ['.steps > li:nth-child(2) > h3', 'Pick your mic and headphones', {}],
      // The device lists follow each select's first option.
      ['.steps > li:nth-child(2) > label:nth-of-type(1)', 'Microphonedefault' + DEFAULT_DEVICES.inputs.join(''), {}],
      ['.steps > li:nth-child(2) > label:nth-of-type(1) > select#mic > option:first-child', 'default', { value: '' }],
      ['.steps > li:nth-child(2) > label:nth-of-type(2)', 'Headphonesdefault' + DEFAULT_DEVICES.outputs.join(''), {}],
      ['select#monitor > option:first-child', 'default', { value: '' }],
      ['.steps > li:nth-child(3) > h3', 'Select VB-Cable in your game', {}],
      ['.steps > li:nth-child(3) > h3 + p', "In your game's or voice chat's settings, set the input device (microphone) to:", {}],
      ['.steps > li:nth-child(3) > .copy > code#cable-in-game', 'CABLE Output (VB-Audio Virtual Cable)', {}],
      ['.copy > #copy', 'Copy', {}],
      ['p#rename-wrap.help', 'Want it to show up as “tamberlync mic” instead? Rename it', { hidden: '' }],
      ['#rename-wrap > button#rename', 'Rename it', {}],
      ['#rename-wrap + p.help', 'Your team still hears your voice. Tamberlync passes your microphone into VB-Cable along with your sounds, as long as Tamberlync is running.', {}],
      ['#rename-wrap + p.help + p.help', 'Turn off noise suppression there too. It can filter out your sounds.', {}],
      ['.steps + h2', 'In-game overlay', {}],
      ['.steps + h2 + p.help', 'Shows your ★ pads over the game. Works in borderless or windowed mode; a game in fullscreen mode may cover it.', {}],
      ['.steps + h2 + p.help + label', 'Open overlay with Ctrl+Shift+Space', {}],
      ['label > button#overlay-hotkey.hotkey', 'Ctrl+Shift+Space', {}],
      ['#view-setup > details:not([open]) > summary', 'Advanced', {}],
      ['details > label', 'Send sounds tonowhere (only you hear sounds)' + DEFAULT_DEVICES.outputs.join(''), {}],
      ['details > label > select#cable > option:first-child', 'nowhere (only you hear sounds)', { value: '' }],
      ['details > label + p.help', 'Choose another device here if you route sounds yourself, such as a null sink of your own.', {}],
      ['body > footer.dock > #now:first-child', '', { 'aria-label': 'now playing' }],
      ['footer.dock > #now + p#status', '', { role: 'status' }],
    ];
    for (const [selector, want, attributes] of expected) {
      const got = await h.page.evaluate(([sel, names]) => {
        const all = document.querySelectorAll(sel);
        if (all.length !== 1) return { count: all.length };
        const el = all[0];
        return {
          count: 1,
          text: el.textContent.replace(/\s+/g, ' ').trim(),
          attributes: Object.fromEntries(names.map((n) => [n, el.getAttribute(n)])),
        };
      }, [selector, Object.keys(attributes)]);
      assert.equal(got.count, 1, selector);
      if (want !== null) assert.equal(got.text, want, selector);
      assert.deepEqual(got.attributes, attributes, selector);
    }
    assert.deepEqual(h.errors, []);
  } finally {
    await h.close();
  }
});

test('the tabs and the on-air button switch the views', async () => {
  const h = await openMain();
  try {
    const state = () => h.page.evaluate(() => [
      document.querySelector('#tab-sounds').getAttribute('aria-selected'),
      document.querySelector('#tab-setup').getAttribute('aria-selected'),
      document.querySelector('#view-sounds').hidden,
      document.querySelector('#view-setup').hidden,
    ]);
    assert.deepEqual(await state(), ['true', 'false', false, true]);
    for (const [click, want] of [
      ['#tab-setup', ['false', 'true', true, false]],
      ['#tab-sounds', ['true', 'false', false, true]],
      ['#air', ['false', 'true', true, false]],
      ['#tab-setup', ['false', 'true', true, false]],
    ]) {
      await h.page.click(click);
      assert.deepEqual(await state(), want, click);
    }
    assert.equal(await h.page.locator('#view-sounds').isVisible(), false);
    // The selected tab carries the amber line.
    assert.equal(await h.page.$eval('#tab-setup', (el) => getComputedStyle(el).borderBottomColor), 'rgb(242, 169, 59)');
  } finally {
    await h.close();
  }
});

test('all text shows in lower case except device names and the cable name', async () => {
  // No cable, so that step 1 shows its download button.
  const h = await openMain({
    stored: JSON.stringify({ sounds: [{ name: 'Big PAD', path: '/P.mp3', hotkey: '', fav: false }] }),
    devices: { inputs: [], outputs: [] },
  });
  try {
    await h.page.$eval('#mic', (select) => select.add(new Option('USB Mic (Rode NT)', 'USB Mic (Rode NT)')));
    const looks = await h.page.evaluate(() => {
      const tt = (el, pseudo) => getComputedStyle(el, pseudo).textTransform;
      return {
        body: tt(document.body),
        button: tt(document.querySelector('#stop')),
        tab: tt(document.querySelector('#tab-sounds')),
        pad: tt(document.querySelector('#pads .name')),
        input: tt(document.querySelector('#q')),
        placeholder: tt(document.querySelector('#q'), '::placeholder'),
        status: tt(document.querySelector('#status')),
        select: tt(document.querySelector('#mic')),
        option: tt(document.querySelector('#mic option:last-child')),
        code: tt(document.querySelector('#cable-in-game')),
      };
    });
    assert.deepEqual(looks, {
      body: 'lowercase', button: 'lowercase', tab: 'lowercase', pad: 'lowercase', input: 'lowercase',
      placeholder: 'lowercase', status: 'lowercase', select: 'none', option: 'none', code: 'none',
    });
    // What is rendered, as the user reads it.
    await h.page.click('#tab-setup');
    assert.equal(await h.page.innerText('.wordmark'), 'tamberlync');
    assert.equal(await h.page.innerText('#get-cable'), 'make vb-cable');
    assert.equal(await h.page.innerText('#cable-in-game'), 'CABLE Output (VB-Audio Virtual Cable)');
    await h.page.click('#tab-sounds');
    assert.equal(await h.page.innerText('#pads .name'), 'big pad');
  } finally {
    await h.close();
  }
});

test('the font and the logo load', async () => {
  const h = await openMain();
  try {
    const loaded = await h.page.evaluate(async () => {
      await document.fonts.ready;
      await document.fonts.load('750 15px Archivo');
      const faces = [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Archivo');
      const logo = document.querySelector('.logo');
      return {
        faces: faces.map((f) => [f.status, f.weight, f.stretch]),
        family: getComputedStyle(document.body).fontFamily,
        logo: [logo.complete, logo.naturalWidth, logo.getBoundingClientRect().width, logo.getBoundingClientRect().height],
      };
    });
    assert.deepEqual(loaded.faces, [['loaded', '100 900', '62% 125%']]);
    assert.match(loaded.family, /^"?Archivo"?, sans-serif$/);
    assert.deepEqual(loaded.logo, [true, 256, 34, 34]);
  } finally {
    await h.close();
  }
});

test('switched states change the look', async () => {
  const sounds = [{ name: 'Lit', slug: 'bruh', hotkey: '', fav: true }, { name: 'Dark', slug: 'air-horn', hotkey: '', fav: false }];
  const h = await openMain({ stored: JSON.stringify({ sounds }) });
  try {
    await h.emit('sound-started', 'gg:bruh');
    await h.page.evaluate(() => {
      document.querySelector('#air').classList.add('live');
      document.querySelector('#step-cable').classList.add('done');
      document.querySelector('#more').hidden = false;
      document.querySelector('#stop').disabled = true;
    });
    await h.page.click('#tab-setup');
    // Let the tiles' short fade finish.
    await h.page.waitForTimeout(150);
    const style = (selector, property, pseudo) =>
      h.page.$eval(selector, (el, [p, ps]) => getComputedStyle(el, ps)[p], [property, pseudo ?? null]);
    const cases = [
      ['#air', 'color', 'rgb(239, 236, 228)'],
      ['#air .led', 'backgroundColor', 'rgb(255, 77, 61)'],
      // A lit tile fills with its own colour; a dark one mixes 20 % of it into the plate.
      ['#pads .pad:nth-child(1)', 'backgroundColor', 'rgb(74, 144, 217)'],
      ['#pads .pad:nth-child(1)', 'color', 'rgb(29, 28, 26)'],
      ['#pads .pad:nth-child(1) .fav', 'color', 'rgb(29, 28, 26)'],
      ['#step-cable', 'content', '"✓"', '::before'],
      ['#step-cable .found', 'display', 'block'],
      ['#step-cable .actions', 'display', 'none'],
      ['#step-cable .help.missing', 'display', 'none'],
      ['#stop', 'opacity', '0.45'],
      ['#more', 'display', 'block'],
    ];
    for (const [selector, property, want, pseudo] of cases) {
      assert.equal(await style(selector, property, pseudo), want, `${selector} ${property}`);
    }
    await h.page.click('#tab-sounds');
    // #e0629a mixed 20 % into the plate #272623, and 35 % into the line #3b3934 for the border.
    const channels = (css) => css.match(/[\d.]+/g).slice(0, 3).map(Number).map((v) => (css.startsWith('color(') ? v * 255 : v));
    const mix = (a, b, share) => a.map((v, i) => v * share + b[i] * (1 - share));
    for (const [property, want] of [
      ['backgroundColor', mix([0xe0, 0x62, 0x9a], [0x27, 0x26, 0x23], 0.2)],
      ['borderTopColor', mix([0xe0, 0x62, 0x9a], [0x3b, 0x39, 0x34], 0.35)],
    ]) {
      const got = channels(await style('#pads .pad:nth-child(2)', property));
      assert.ok(got.every((v, i) => Math.abs(v - want[i]) < 1), `${property}: ${got} against ${want}`);
    }
    assert.equal(await h.page.locator('#pads .pad:nth-child(2) .remove').evaluate((el) => getComputedStyle(el).opacity), '0');
    await h.page.hover('#pads .pad:nth-child(2)');
    await eventually(async () => assert.equal(
      await h.page.locator('#pads .pad:nth-child(2) .remove').evaluate((el) => getComputedStyle(el).opacity), '0.7'));
  } finally {
    await h.close();
  }
});

test('tiles fade and move when pressed, unless the system asks for less motion', async (t) => {
  const sounds = [{ name: 'A', path: '/a.mp3', hotkey: '', fav: false }];
  for (const [reducedMotion, fade, pressed] of [['no-preference', '0.08s', -2], ['reduce', '0s', 0]]) {
    await t.test(reducedMotion, async () => {
      const h = await openMain({ stored: JSON.stringify({ sounds }), reducedMotion });
      try {
        assert.equal(await h.page.$eval('#pads .pad', (el) => getComputedStyle(el).transitionDuration.split(', ')[0]), fade);
        const box = await h.page.locator('#pads .hit').boundingBox();
        const top = () => h.page.$eval('#pads .hit', (el) => el.getBoundingClientRect().top);
        const before = await top();
        await h.page.mouse.move(box.x + 20, box.y + 60);
        await h.page.mouse.down();
        await h.page.waitForTimeout(150);
        const moved = before - (await top());
        await h.page.mouse.up();
        assert.equal(Math.round(moved), pressed);
      } finally {
        await h.close();
      }
    });
  }
});

test('long names are cut: pads after three lines, results and now-playing rows with an ellipsis', async () => {
  const long = 'an extremely long sound name that goes on and on without any sign of ever stopping at all, really';
  const h = await openMain({
    stored: JSON.stringify({ sounds: [{ name: long, path: '/long.mp3', hotkey: '', fav: false }] }),
    answer: (name) => (name === 'search' ? [{ slug: 'long', name: long }] : null),
  });
  try {
    await h.page.fill('#q', 'long');
    await h.page.press('#q', 'Enter');
    await h.page.waitForSelector('#results li');
    await h.emit('sound-progress', [{ duration: 1, key: 'file:/long.mp3', paused: false, pos: 0 }]);
    const pad = await h.page.$eval('#pads .name', (el) => [el.getBoundingClientRect().height, el.scrollHeight > el.clientHeight]);
    assert.ok(Math.abs(pad[0] - 3 * 15 * 1.2) < 1, `three lines of the pad name (${pad[0]} px)`);
    assert.equal(pad[1], true);
    for (const selector of ['#results .name', '#now .name']) {
      const cut = await h.page.$eval(selector, (el) => [
        el.scrollWidth > el.clientWidth, getComputedStyle(el).textOverflow, el.getBoundingClientRect().height < 30]);
      assert.deepEqual(cut, [true, 'ellipsis', true], selector);
    }
    assert.ok((await h.page.$eval('#now .name', (el) => el.getBoundingClientRect().width)) <= 180);
  } finally {
    await h.close();
  }
});

test('the pad grid fits columns of 136 px or more, and exactly two in a narrow window', async (t) => {
  const sounds = Array.from({ length: 9 }, (_, i) => ({ name: `Pad ${i}`, path: `/${i}.mp3`, hotkey: '', fav: false }));
  for (const [width, columns, airText] of [[360, 2, false], [520, 2, false], [521, 3, true], [600, 3, true], [720, 4, true], [1200, 4, true]]) {
    await t.test(`${width} px`, async () => {
      const h = await openMain({ stored: JSON.stringify({ sounds }), viewport: { width, height: 640 } });
      try {
        const tracks = await h.page.$eval('#pads', (el) => getComputedStyle(el).gridTemplateColumns.split(' ').map(parseFloat));
        assert.equal(tracks.length, columns);
        assert.ok(tracks.every((w) => Math.abs(w - tracks[0]) < 0.5), 'equal columns');
        if (width > 520) assert.ok(tracks[0] >= 136);
        assert.equal(await h.page.locator('#air-text').isVisible(), airText);
        assert.equal(await h.page.locator('#air .led').isVisible(), true);
        assert.equal(await h.page.$eval('#pads .pad', (el) => el.getBoundingClientRect().height), 108);
      } finally {
        await h.close();
      }
    });
  }
});

test('screenshot of the main window at 720 × 640', async () => {
  const sounds = [
    { name: 'Bruh', slug: 'bruh', hotkey: 'Ctrl+Shift+KeyB', fav: true },
    { name: 'Air horn', slug: 'air-horn', hotkey: '', fav: false },
    { name: 'A pad name long enough to need cutting after the third line of text', path: '/x/long.mp3', hotkey: 'F9', fav: false },
    { name: 'Sad trombone', path: '/x/sad.mp3', hotkey: '', fav: true },
    { name: 'Vine boom', slug: 'vine-boom', hotkey: '', fav: false },
  ];
  const h = await openMain({
    stored: JSON.stringify({ sounds }),
    answer: (name) => (name === 'search' ? [{ slug: 'bruh', name: 'Bruh' }, { slug: 'wow', name: 'Wow' }] : null),
  });
  try {
    await h.page.fill('#q', 'bruh');
    await h.page.press('#q', 'Enter');
    await h.page.waitForSelector('#results li');
    await h.emit('sound-started', 'gg:bruh');
    await h.emit('sound-progress', [
      { duration: 10, key: 'gg:bruh', paused: false, pos: 3.2 },
      { duration: null, key: 'gg:wow', paused: true, pos: 7 },
    ]);
    await h.page.evaluate(() => document.fonts.ready);
    await h.page.screenshot({ path: screenshotPath('main.png') });
    await h.page.screenshot({ path: screenshotPath('main-full.png'), fullPage: true });
    await h.page.click('#tab-setup');
    await h.page.screenshot({ path: screenshotPath('main-setup.png'), fullPage: true });
    assert.deepEqual(h.errors, []);
  } finally {
    await h.close();
  }
});

test('the overlay page: transparent around its panel, which scrolls instead of the window', async () => {
  const h = await open('overlay.html', { viewport: { width: 640, height: 420 } });
  try {
    const page = await h.page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      title: document.title,
      css: [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => l.getAttribute('href')),
      scripts: [...document.querySelectorAll('script')].map((s) => [s.type, s.getAttribute('src'), s.defer]),
      body: document.body.className,
      panel: [...document.body.children].map((el) => [el.className, el.hasAttribute('data-shell-drag-region')]),
      hint: [document.querySelector('.panel > p.hint').textContent, document.querySelector('.hint').hasAttribute('data-shell-drag-region')],
      grid: document.querySelector('.panel > .hint + #grid.pads') !== null,
      background: [getComputedStyle(document.documentElement).backgroundColor, getComputedStyle(document.body).backgroundColor],
      panelBackground: getComputedStyle(document.querySelector('.panel')).backgroundColor,
    }));
    assert.deepEqual(page, {
      lang: 'en', charset: 'UTF-8', title: 'tamberlync overlay', css: ['styles.css'],
      scripts: [['module', '/overlay.js', true]],
      body: 'overlay',
      panel: [['panel', true]],
      hint: ['Press 1–9 or click a pad. Esc closes.', true],
      grid: true,
      background: ['rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)'],
      panelBackground: 'rgba(29, 28, 26, 0.92)',
    });

    // Tiles as the overlay script draws them; more than fit.
    await h.page.evaluate(() => {
      const colours = ['#e8603c', '#4a90d9', '#3fbf9b', '#9a6ee0'];
      for (let i = 1; i <= 20; i++) {
        const tile = document.createElement('div');
        tile.className = 'pad';
        tile.style.setProperty('--c', colours[i % colours.length]);
        tile.innerHTML = `<button class="hit${i === 2 ? ' on' : ''}"><span class="name"></span></button>` + (i <= 9 ? `<kbd>${i}</kbd>` : '');
        tile.querySelector('.name').textContent = `Pad ${i}`;
        document.querySelector('#grid').append(tile);
      }
    });
    const scroll = await h.page.evaluate(() => {
      const panel = document.querySelector('.panel');
      const kbd = document.querySelector('#grid kbd');
      return {
        panelScrolls: panel.scrollHeight > panel.clientHeight && getComputedStyle(panel).overflowY === 'auto',
        windowScrolls: document.scrollingElement.scrollHeight > innerHeight,
        panelHeight: panel.getBoundingClientRect().height,
        tile: document.querySelector('#grid .pad').getBoundingClientRect().height,
        kbdPassesClicks: getComputedStyle(kbd).pointerEvents,
      };
    });
    assert.deepEqual(scroll, { panelScrolls: true, windowScrolls: false, panelHeight: 420, tile: 84, kbdPassesClicks: 'none' });
    await h.page.evaluate(() => document.fonts.ready);
    await h.page.screenshot({ path: screenshotPath('overlay.png'), omitBackground: true });
    assert.deepEqual(h.errors, []);
  } finally {
    await h.close();
  }
});

test('the dock stays within the space kept under the content: its rows scroll, and the page stays reachable', async (t) => {
  const sounds = Array.from({ length: 12 }, (_, i) => ({ name: `Pad ${i + 1}`, path: `/p${i + 1}.wav`, hotkey: '', fav: false }));
  const cases = [
    { name: '8 rows', rows: 8, status: '' },
    { name: '30 rows', rows: 30, status: '' },
    { name: '30 rows and a long status text', rows: 30, status: 'Download failed: ' + 'the server answered with an error page. '.repeat(12) },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const h = await openMain({ stored: JSON.stringify({ sounds }) });
      try {
        const entries = Array.from({ length: c.rows }, (_, i) => ({ key: `gg:clip-${i}`, pos: i, duration: 100, paused: false }));
        await h.emit('sound-progress', entries);
        await h.page.evaluate((line) => { document.querySelector('#status').textContent = line; }, c.status);
        // Whether a press at the middle of the element would reach it, once it is scrolled into view.
        const reachable = (selector) => h.page.$eval(selector, (el) => {
          el.scrollIntoView({ block: 'center' });
          const r = el.getBoundingClientRect();
          const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
          return el === hit || el.contains(hit);
        });
        const dock = await h.page.$eval('footer.dock', (el) => el.getBoundingClientRect().height);
        assert.ok(dock <= 140, `the dock is ${dock} px tall`);
        for (const selector of ['#tab-setup', '#stop', '#pads .pad:nth-child(1) .hit', '#pads .pad:nth-child(12) .hit', '#pads .pad.add button', '#q']) {
          assert.equal(await reachable(selector), true, selector);
        }
        // Scrolled to its end, the page's last text stands clear of the dock.
        const [textBottom, dockTop] = await h.page.evaluate(() => {
          scrollTo(0, document.documentElement.scrollHeight);
          return [document.querySelector('#view-sounds > p.help:last-of-type').getBoundingClientRect().bottom,
            document.querySelector('footer.dock').getBoundingClientRect().top];
        });
        assert.ok(textBottom <= dockTop, `the last text ends at ${textBottom}, the dock starts at ${dockTop}`);
        // Every row can be scrolled to inside the dock, the first and the last included.
        for (const selector of ['#now .np:first-child .pp', '#now .np:last-child .x']) {
          assert.equal(await reachable(selector), true, selector);
        }
        if (c.status) {
          assert.equal(await h.page.locator('#status').isVisible(), true);
          assert.equal(await reachable('#status'), true, 'the status line');
        }
      } finally {
        await h.close();
      }
    });
  }
});

test('a long unbroken word in the status line wraps inside the window', async () => {
  const h = await openMain();
  try {
    const word = 'https://files.example.test/sounds/' + 'a'.repeat(300) + '.mp3';
    await h.page.evaluate((w) => { document.querySelector('#status').textContent = 'Download failed: ' + w; }, word);
    const widths = await h.page.evaluate(() => ({
      line: [document.querySelector('#status').scrollWidth, document.querySelector('#status').clientWidth],
      page: document.documentElement.scrollWidth,
    }));
    assert.ok(widths.line[0] <= widths.line[1], `the line is ${widths.line[0]} px wide in ${widths.line[1]} px`);
    assert.ok(widths.page <= 720, `the page is ${widths.page} px wide`);
  } finally {
    await h.close();
  }
});

test('hovering a tab changes only its text colour; the selected tab keeps its amber line', async () => {
  const h = await openMain();
  try {
    const look = (selector) => h.page.$eval(selector, (el) => [getComputedStyle(el).color, getComputedStyle(el).borderBottomColor]);
    await h.page.hover('#tab-setup');
    await eventually(async () => assert.deepEqual(await look('#tab-setup'), ['rgb(239, 236, 228)', 'rgba(0, 0, 0, 0)']));
    await h.page.hover('#tab-sounds');
    assert.deepEqual(await look('#tab-sounds'), ['rgb(239, 236, 228)', 'rgb(242, 169, 59)']);
    assert.deepEqual(await look('#tab-setup'), ['rgb(155, 151, 140)', 'rgba(0, 0, 0, 0)']);
  } finally {
    await h.close();
  }
});
