// Online search on the main window: results, "Load more", failures, previews, adding hits and stars.

import { test } from 'node:test';
import { assert, deferred, eventually, openMain, text, texts } from './harness.mjs';

const hit = (slug, name = slug) => ({ slug, name });

// Holds each search answer until the test releases it, so the status line can be seen in between.
function searchServer() {
  const pending = [];
  return {
    pending,
    answer: (name, args) => {
      if (name !== 'search') return name === 'download' ? `/data/${args.slug}.mp3` : null;
      const d = deferred();
      pending.push({ args, ...d });
      return d.promise;
    },
    async next() {
      await eventually(() => assert.ok(pending.length > 0, 'a search is pending'));
      return pending.shift();
    },
  };
}

async function rows(page) {
  return page.$$eval('#results li', (items) => items.map((li) => li.querySelector('.name').textContent));
}

test('searching, loading more and the status line along the way', async (t) => {
  const server = searchServer();
  const h = await openMain({ answer: server.answer });
  try {
    const more = h.page.locator('#more');
    let third;
    await t.test('"Load more" is hidden at first', async () => assert.equal(await more.isVisible(), false));

    await t.test('the first page replaces the list and shows "Load more"', async () => {
      await h.page.fill('#q', '  air horn  ');
      await h.page.press('#q', 'Enter');
      const first = await server.next();
      assert.deepEqual(first.args, { query: 'air horn', page: 0 });
      assert.equal(await text(h.page, '#status'), 'Searching…');
      first.resolve([hit('air-horn', 'Air Horn'), hit('mlg-horn', 'MLG Horn')]);
      await eventually(async () => assert.deepEqual(await rows(h.page), ['Air Horn', 'MLG Horn']));
      assert.equal(await text(h.page, '#status'), '');
      assert.equal(await more.isVisible(), true);
      assert.equal(h.page.url().endsWith('/index.html'), true, 'the form does not navigate');
    });

    await t.test('"Load more" asks for the next page and appends it', async () => {
      await more.click();
      const second = await server.next();
      assert.deepEqual(second.args, { query: 'air horn', page: 1 });
      assert.equal(await text(h.page, '#status'), 'Loading more…');
      second.resolve([hit('air-horn', 'Air Horn'), hit('horn-3', 'Horn 3')]);
      await eventually(async () => assert.deepEqual(await rows(h.page), ['Air Horn', 'MLG Horn', 'Air Horn', 'Horn 3']));
      assert.equal(await text(h.page, '#status'), '');
    });

    await t.test('a failing search keeps the list, the query and the page', async () => {
      await h.page.fill('#q', 'bruh');
      await h.page.click('#search button.primary');
      (await server.next()).reject('error sending request for url (https://library.example/sounds/bruh&page=0)');
      await eventually(async () => assert.equal(await text(h.page, '#status'),
        'Search failed: error sending request for url (https://library.example/sounds/bruh&page=0)'));
      assert.deepEqual(await rows(h.page), ['Air Horn', 'MLG Horn', 'Air Horn', 'Horn 3']);
      await more.click();
      third = await server.next();
      assert.deepEqual(third.args, { query: 'air horn', page: 2 });
    });

    await t.test('"Load more" after the failure continues the last search that succeeded', async () => {
      assert.equal(await text(h.page, '#status'), 'Loading more…');
      third.resolve([hit('horn-4', 'Horn 4')]);
      await eventually(async () => assert.deepEqual(await rows(h.page), ['Air Horn', 'MLG Horn', 'Air Horn', 'Horn 3', 'Horn 4']));
      await h.page.click('#more');
      assert.deepEqual((await server.next()).args, { query: 'air horn', page: 3 });
    });
  } finally {
    await h.close();
  }
});

test('"Load more" that brings nothing keeps the list and hides the button', async () => {
  const server = searchServer();
  const h = await openMain({ answer: server.answer });
  try {
    await h.page.fill('#q', 'wow');
    await h.page.press('#q', 'Enter');
    (await server.next()).resolve([hit('wow')]);
    await h.page.waitForSelector('#more:visible');
    await h.page.click('#more');
    (await server.next()).resolve([]);
    await eventually(async () => assert.equal(await h.page.locator('#more').isVisible(), false));
    assert.deepEqual(await rows(h.page), ['wow']);
    assert.equal(await text(h.page, '#status'), '');
  } finally {
    await h.close();
  }
});

test('an empty answer to a new search says "No results." and hides "Load more"', async (t) => {
  for (const q of ['   ', '!!!', 'zzzz']) {
    await t.test(JSON.stringify(q), async () => {
      const server = searchServer();
      const h = await openMain({ answer: server.answer });
      try {
        await h.page.fill('#q', 'first');
        await h.page.press('#q', 'Enter');
        (await server.next()).resolve([hit('first')]);
        await h.page.waitForSelector('#more:visible');
        await h.page.fill('#q', q);
        await h.page.press('#q', 'Enter');
        const asked = await server.next();
        assert.deepEqual(asked.args, { query: q.trim(), page: 0 });
        asked.resolve([]);
        await eventually(async () => assert.equal(await text(h.page, '#status'), 'No results.'));
        assert.deepEqual(await rows(h.page), []);
        assert.equal(await h.page.locator('#more').isVisible(), false);
      } finally {
        await h.close();
      }
    });
  }
});

test('of two searches in flight only the latest one shows, whichever answers first', async (t) => {
  // How the two answers come back, in order.
  const cases = [
    ['the older answers last', [['two', 'resolve'], ['one', 'resolve']]],
    ['the older answers first', [['one', 'resolve'], ['two', 'resolve']]],
    ['the older fails last, and says nothing', [['two', 'resolve'], ['one', 'reject']]],
  ];
  for (const [name, order] of cases) {
    await t.test(name, async () => {
      const server = searchServer();
      const h = await openMain({ answer: server.answer });
      try {
        await h.page.fill('#q', 'one');
        await h.page.press('#q', 'Enter');
        await h.page.fill('#q', 'two');
        await h.page.press('#q', 'Enter');
        const asked = { one: await server.next(), two: await server.next() };
        for (const [q, how] of order) {
          if (how === 'resolve') asked[q].resolve([hit(q)]);
          else asked[q].reject('timed out');
          await h.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
        }
        await eventually(async () => assert.deepEqual(await rows(h.page), ['two']));
        assert.equal(await text(h.page, '#status'), '');
        // "Load more" continues the search on show.
        await h.page.click('#more');
        assert.deepEqual((await server.next()).args, { query: 'two', page: 1 });
      } finally {
        await h.close();
      }
    });
  }
});

test('one "Load more" at a time, and none carried over to a newer search', async () => {
  const server = searchServer();
  const h = await openMain({ answer: server.answer });
  try {
    await h.page.fill('#q', 'old');
    await h.page.press('#q', 'Enter');
    (await server.next()).resolve([hit('old-1')]);
    await h.page.waitForSelector('#more:visible');

    // Two clicks in one go ask for one page.
    await h.page.evaluate(() => { document.querySelector('#more').click(); document.querySelector('#more').click(); });
    const oldMore = await server.next();
    assert.deepEqual(oldMore.args, { query: 'old', page: 1 });
    assert.equal(await h.page.locator('#more').isDisabled(), true);
    assert.equal(server.pending.length, 0);

    // A new search while that page is on its way: the page is not appended to the new list.
    await h.page.fill('#q', 'new');
    await h.page.press('#q', 'Enter');
    const fresh = await server.next();
    fresh.resolve([hit('new-1')]);
    await eventually(async () => assert.deepEqual(await rows(h.page), ['new-1']));
    oldMore.resolve([hit('old-2')]);
    await h.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
    assert.deepEqual(await rows(h.page), ['new-1']);
    assert.equal(await h.page.locator('#more').isDisabled(), false);

    // The next "Load more" asks for the new query.
    await h.page.click('#more');
    const newMore = await server.next();
    assert.deepEqual(newMore.args, { query: 'new', page: 1 });
    newMore.resolve([hit('new-2')]);
    await eventually(async () => assert.deepEqual(await rows(h.page), ['new-1', 'new-2']));
  } finally {
    await h.close();
  }
});

test('a result row: preview, star, name and add', async () => {
  const stored = { sounds: [{ name: 'My bruh', slug: 'bruh', hotkey: '', fav: true }] };
  const h = await openMain({
    stored: JSON.stringify(stored),
    answer: (name) => (name === 'search' ? [hit('bruh', 'Bruh'), hit('wow', 'Wow')] : '/data/x.mp3'),
  });
  try {
    await h.page.fill('#q', 'b');
    await h.page.press('#q', 'Enter');
    await h.page.waitForSelector('#results li');
    const shape = await h.page.$$eval('#results li', (items) => items.map((li) => {
      const [play, fav, name, add] = li.children;
      return {
        play: [play.hasAttribute('data-play'), play.dataset.key, play.dataset.idle, play.title, play.textContent, play.className],
        fav: [fav.hasAttribute('data-fav'), fav.className, fav.getAttribute('aria-pressed'), fav.title, fav.textContent],
        name: [name.className, name.textContent],
        add: [add.hasAttribute('data-add'), add.textContent, add.disabled],
      };
    }));
    assert.deepEqual(shape, [
      {
        play: [true, 'gg:bruh', 'preview (only you hear it)', 'preview (only you hear it)', '▶', ''],
        fav: [true, 'fav on', 'true', 'remove from overlay', '★'],
        name: ['name', 'Bruh'],
        add: [true, 'Added', true],
      },
      {
        play: [true, 'gg:wow', 'preview (only you hear it)', 'preview (only you hear it)', '▶', ''],
        fav: [true, 'fav', 'false', 'add to overlay', '☆'],
        name: ['name', 'Wow'],
        add: [true, 'Add', false],
      },
    ]);
  } finally {
    await h.close();
  }
});

test('previewing lights the result and every pad of the clip; the pad then stops the preview', async () => {
  const stored = { volume: 1, sounds: [{ name: 'My bruh', slug: 'bruh', hotkey: '', fav: false }] };
  const h = await openMain({
    stored: JSON.stringify(stored),
    answer: (name) => (name === 'search' ? [hit('bruh', 'Bruh')] : name === 'download' ? '/data/bruh.mp3' : null),
  });
  try {
    await h.page.fill('#q', 'bruh');
    await h.page.press('#q', 'Enter');
    await h.page.click('#results [data-play]');
    await eventually(() => assert.deepEqual(h.argsOf('play'), [{ path: '/data/bruh.mp3', key: 'gg:bruh', volume: 1, preview: true }]));
    await h.emit('sound-started', 'gg:bruh');
    const look = () => h.page.$$eval('[data-play]', (els) => els.map((b) => [b.className, b.title, b.textContent]));
    assert.deepEqual(await look(), [['hit on', 'stop', 'My bruh'], ['on', 'stop', '■']]);
    await h.page.click('#pads .hit');
    await eventually(() => assert.deepEqual(h.argsOf('stop'), [{ key: 'gg:bruh' }]));
    await h.emit('sound-ended', 'gg:bruh');
    assert.deepEqual(await look(), [['hit', 'play My bruh', 'My bruh'], ['', 'preview (only you hear it)', '▶']]);
  } finally {
    await h.close();
  }
});

test('adding and starring hits makes pads and fetches their clips', async (t) => {
  // Each case: the record before, the clicks on the one result row, then the pads and downloads after.
  const base = { name: 'Bruh', slug: 'bruh', hotkey: '', fav: false };
  const cases = [
    { name: 'Add makes an unstarred pad', before: [], click: ['add'], after: [base], downloads: 1 },
    { name: 'the star makes a starred pad', before: [], click: ['fav'], after: [{ ...base, fav: true }], downloads: 1 },
    {
      name: 'the star of a hit that is a pad flips that pad',
      before: [{ ...base, name: 'Mine', fav: true }],
      click: ['fav'],
      after: [{ ...base, name: 'Mine', fav: false }],
      downloads: 1,
    },
    {
      name: 'star, then star again: one pad, unstarred',
      before: [],
      click: ['fav', 'fav'],
      after: [base],
      downloads: 2,
    },
    {
      name: 'a local pad of another clip is not the hit\'s pad',
      before: [{ name: 'Bruh', path: '/bruh.mp3', hotkey: '', fav: false }],
      click: ['add'],
      after: [{ name: 'Bruh', path: '/bruh.mp3', hotkey: '', fav: false }, base],
      downloads: 1,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const h = await openMain({
        stored: JSON.stringify({ sounds: c.before }),
        answer: (name) => (name === 'search' ? [hit('bruh', 'Bruh')] : '/data/bruh.mp3'),
      });
      try {
        await h.page.fill('#q', 'bruh');
        await h.page.press('#q', 'Enter');
        await h.page.waitForSelector('#results li');
        for (const which of c.click) await h.page.click(`#results [data-${which}]`);
        await eventually(() => assert.equal(h.argsOf('download').length, c.downloads));
        assert.deepEqual(h.argsOf('download')[0], { slug: 'bruh' });
        assert.deepEqual((await h.storedRecord()).sounds, c.after);
        const mine = c.after.find((s) => s.slug === 'bruh');
        assert.deepEqual(await h.page.$$eval('#results li', ([li]) => [
          li.querySelector('[data-add]').textContent, li.querySelector('[data-add]').disabled,
          li.querySelector('.fav').textContent]), ['Added', true, mine.fav ? '★' : '☆']);
        assert.deepEqual(await texts(h.page, '#pads .pad:not(.add) .name'), c.after.map((s) => s.name));
        // The disabled "Added" button adds nothing more.
        await h.page.click('#results [data-add]', { force: true });
        assert.equal((await h.storedRecord()).sounds.length, c.after.length);
      } finally {
        await h.close();
      }
    });
  }
});

test('a failing fetch of an added hit keeps the pad and says so; a later fetch that succeeds takes back only that', async (t) => {
  const ERROR = 'HTTP status client error (404 Not Found) for url (https://files.example/sounds/bruh.mp3)';
  const cases = [
    { name: 'no retry: the pad stays and the line says so', retry: null },
    { name: 'starring the hit fetches it again', retry: (page) => page.click('#results .fav'), cleared: true },
    { name: 'playing its pad fetches it again', retry: (page) => page.click('#pads .hit'), cleared: true },
    {
      name: 'another text written since stays',
      retry: async (page) => {
        await page.evaluate(() => { document.querySelector('#status').textContent = 'VB-Cable found.'; });
        await page.click('#results .fav');
      },
      cleared: false, shows: 'VB-Cable found.',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      let downloads = 0;
      const h = await openMain({
        answer: (name) => {
          if (name === 'search') return [hit('bruh', 'Bruh')];
          if (name === 'download' && ++downloads === 1) throw ERROR;
          if (name === 'download') return '/data/bruh.mp3';
          return null;
        },
      });
      try {
        await h.page.fill('#q', 'bruh');
        await h.page.press('#q', 'Enter');
        await h.page.click('#results [data-add]');
        await eventually(async () => assert.equal(await text(h.page, '#status'), 'Download failed: ' + ERROR));
        assert.deepEqual((await h.storedRecord()).sounds, [{ name: 'Bruh', slug: 'bruh', hotkey: '', fav: false }]);
        if (!c.retry) return;
        await c.retry(h.page);
        await eventually(() => assert.equal(downloads, 2));
        await eventually(async () => assert.equal(await text(h.page, '#status'), c.cleared ? '' : c.shows));
      } finally {
        await h.close();
      }
    });
  }
});

test('a preview that fails to play says so', async () => {
  const h = await openMain({
    answer: (name) => {
      if (name === 'search') return [hit('bruh', 'Bruh')];
      if (name === 'play') throw 'no output device is open';
      return '/data/bruh.mp3';
    },
  });
  try {
    await h.page.fill('#q', 'bruh');
    await h.page.press('#q', 'Enter');
    await h.page.click('#results [data-play]');
    await eventually(async () => assert.equal(await text(h.page, '#status'), "Couldn't play Bruh: no output device is open"));
  } finally {
    await h.close();
  }
});
