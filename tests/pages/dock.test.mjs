// The now-playing dock, the status line, the volume slider and "Stop all".

import { test } from 'node:test';
import { assert, deferred, eventually, openMain, text, texts } from './harness.mjs';

const entry = (key, pos, duration, paused = false) => ({ duration, key, paused, pos });

async function nowRows(page) {
  return page.$$eval('#now > .np', (rows) => rows.map((row) => {
    const seek = row.querySelector('.seek');
    return {
      name: row.querySelector('.name').textContent,
      paused: row.dataset.paused,
      pp: [row.querySelector('.pp').textContent, row.querySelector('.pp').title],
      seek: seek.hidden ? null : [Number(seek.max), Number(seek.value)],
      time: row.querySelector('.time').textContent,
    };
  }));
}

test('rows follow the progress events, in the order they first appear', async () => {
  const sounds = [
    { name: 'Bruh', slug: 'bruh', hotkey: '', fav: false },
    { name: 'Bruh twin', slug: 'bruh', hotkey: '', fav: false },
    { name: 'Local', path: '/l.mp3', hotkey: '', fav: false },
  ];
  const h = await openMain({
    stored: JSON.stringify({ sounds }),
    answer: (name) => (name === 'search' ? [{ slug: 'found', name: 'Found it' }] : null),
  });
  try {
    await h.page.fill('#q', 'f');
    await h.page.press('#q', 'Enter');
    await h.page.waitForSelector('#results li');
    await h.emit('sound-progress', [entry('file:/l.mp3', 1.5, 10), entry('gg:bruh', 0, 2.5), entry('gg:found', 0.2, null)]);
    await h.emit('sound-progress', [entry('file:/l.mp3', 1.6, 10), entry('gg:bruh', 0.1, 2.5, true), entry('gg:found', 7.9, null), entry('gg:other', 61, 125.5)]);
    assert.deepEqual(await nowRows(h.page), [
      { name: 'Local', paused: '0', pp: ['❚❚', 'pause'], seek: [10, 1.6], time: '0:01 / 0:10' },
      // Two pads of one clip share one row, named after the first.
      { name: 'Bruh', paused: '1', pp: ['▶', 'resume'], seek: [2.5, 0.1], time: '0:00 / 0:02' },
      // A hit that is no pad names its row; no recorded length: no slider, only the position.
      { name: 'Found it', paused: '0', pp: ['❚❚', 'pause'], seek: null, time: '0:07' },
      { name: 'Sound', paused: '0', pp: ['❚❚', 'pause'], seek: [125.5, 61], time: '1:01 / 2:05' },
    ]);

    // An end event removes only that key's row; the same clip played again comes back at the end.
    await h.emit('sound-ended', 'file:/l.mp3');
    await h.emit('sound-progress', [entry('gg:bruh', 0.2, 2.5), entry('file:/l.mp3', 0, 10)]);
    assert.deepEqual((await nowRows(h.page)).map((r) => r.name), ['Bruh', 'Found it', 'Sound', 'Local']);
    // A name is written once, when the row is made.
    await h.page.evaluate(() => { document.querySelector('#results .name').textContent = 'changed'; });
    await h.emit('sound-progress', [entry('gg:found', 8, null)]);
    assert.equal((await nowRows(h.page))[1].name, 'Found it');
  } finally {
    await h.close();
  }
});

test('clock shows whole minutes and two-digit seconds', async (t) => {
  const h = await openMain();
  try {
    for (const [pos, want] of [[0, '0:00'], [0.999, '0:00'], [7, '0:07'], [59.99, '0:59'], [60, '1:00'], [600.5, '10:00'], [3725, '62:05']]) {
      await t.test(`${pos} s`, async () => {
        await h.emit('sound-progress', [entry('gg:clock', pos, null)]);
        assert.equal(await text(h.page, '#now .time'), want);
      });
    }
  } finally {
    await h.close();
  }
});

test('the row buttons send pause, resume and stop by the last progress shown', async () => {
  const h = await openMain();
  try {
    await h.emit('sound-progress', [entry('gg:a', 1, 5)]);
    await h.page.click('#now .pp');
    await h.page.click('#now .pp'); // still playing as far as the row knows
    await h.emit('sound-progress', [entry('gg:a', 1, 5, true)]);
    await h.page.click('#now .pp');
    await h.page.click('#now .x');
    await eventually(() => assert.deepEqual(h.calls.map((c) => [c.name, c.args]), [
      ['pause', { key: 'gg:a' }], ['pause', { key: 'gg:a' }], ['resume', { key: 'gg:a' }], ['stop', { key: 'gg:a' }],
    ]));
    // The buttons leave the row to the engine's events.
    assert.deepEqual((await nowRows(h.page)).map((r) => r.pp[0]), ['▶']);
  } finally {
    await h.close();
  }
});

test('progress does not move a slider the user holds; letting go seeks', async () => {
  const h = await openMain();
  try {
    await h.emit('sound-progress', [entry('gg:long', 10, 100)]);
    const box = await h.page.locator('#now .seek').boundingBox();
    const y = box.y + box.height / 2;
    await h.page.mouse.move(box.x + box.width * 0.1, y);
    await h.page.mouse.down();
    await h.page.mouse.move(box.x + box.width * 0.75, y, { steps: 5 });
    const held = Number(await h.page.inputValue('#now .seek'));
    assert.ok(held > 60, `the thumb follows the mouse (${held})`);
    assert.equal(await h.page.getAttribute('#now .seek', 'data-dragging'), '1');

    await h.emit('sound-progress', [entry('gg:long', 11, 100)]);
    assert.equal(Number(await h.page.inputValue('#now .seek')), held);
    assert.equal(await text(h.page, '#now .time'), '0:11 / 1:40');
    assert.deepEqual(h.argsOf('seek'), []);

    await h.page.mouse.up();
    await eventually(() => assert.deepEqual(h.argsOf('seek'), [{ key: 'gg:long', secs: held }]));
    assert.equal(await h.page.getAttribute('#now .seek', 'data-dragging'), null);
    await h.emit('sound-progress', [entry('gg:long', held, 100)]);
    await h.emit('sound-progress', [entry('gg:long', 12.5, 100)]);
    assert.equal(Number(await h.page.inputValue('#now .seek')), 12.5);

    // The keyboard moves and lets go in one step.
    await h.page.focus('#now .seek');
    await h.page.keyboard.press('ArrowRight');
    await eventually(() => assert.deepEqual(h.argsOf('seek').at(-1), { key: 'gg:long', secs: 12.51 }));
  } finally {
    await h.close();
  }
});

test('the volume slider starts at the stored volume and sends its square', async (t) => {
  const cases = [
    { stored: undefined, start: '0.8', to: '0.5', sent: 0.25 },
    { stored: '{"volume":0.3}', start: '0.3', to: '1', sent: 1 },
    { stored: '{"volume":1}', start: '1', to: '0', sent: 0 },
  ];
  for (const c of cases) {
    await t.test(`${c.start} to ${c.to}`, async () => {
      const h = await openMain({ stored: c.stored });
      try {
        assert.equal(await h.page.inputValue('#volume'), c.start);
        await h.page.fill('#volume', c.to);
        await eventually(() => assert.deepEqual(h.argsOf('set_volume'), [{ volume: c.sent }]));
        assert.equal((await h.storedRecord()).volume, Number(c.to));
      } finally {
        await h.close();
      }
    });
  }
});

test('the volume of later plays follows the slider', async () => {
  const h = await openMain({ stored: JSON.stringify({ sounds: [{ name: 'A', path: '/a.wav', hotkey: '', fav: false }] }) });
  try {
    await h.page.fill('#volume', '0.5');
    await h.page.click('#pads .hit');
    await eventually(() => assert.deepEqual(h.argsOf('play'), [{ path: '/a.wav', key: 'file:/a.wav', volume: 0.25, preview: false }]));
  } finally {
    await h.close();
  }
});

test('"Stop all" sends stop_all', async () => {
  const h = await openMain();
  try {
    await h.page.click('#stop');
    await eventually(() => assert.deepEqual(h.calls.map((c) => c.name), ['stop_all']));
  } finally {
    await h.close();
  }
});

test('the dock shows only while it has rows or a status text', async () => {
  const held = deferred();
  const h = await openMain({ answer: (name) => (name === 'search' ? held.promise : null) });
  try {
    const dock = h.page.locator('footer.dock');
    const visible = async () => [await dock.isVisible(), await h.page.locator('#now').isVisible(), await h.page.locator('#status').isVisible()];
    assert.deepEqual(await visible(), [false, false, false]);

    await h.page.fill('#q', 'x');
    await h.page.press('#q', 'Enter');
    await eventually(async () => assert.deepEqual(await visible(), [true, false, true]));

    held.resolve([{ slug: 'x', name: 'X' }]); // hits: the line clears
    await eventually(async () => assert.deepEqual(await visible(), [false, false, false]));

    await h.emit('sound-progress', [entry('gg:x', 0, 1)]);
    assert.deepEqual(await visible(), [true, true, false]);
    await h.emit('sound-ended', 'gg:x');
    assert.deepEqual(await visible(), [false, false, false]);
  } finally {
    await h.close();
  }
});

test('a status text replaces the whole line, buttons included', async () => {
  const h = await openMain({ answer: (name) => (name === 'search' ? new Promise(() => {}) : null) });
  try {
    await h.page.evaluate(() => {
      const line = document.querySelector('#status');
      line.textContent = 'version 0.1.4 is out. ';
      line.append(Object.assign(document.createElement('button'), { textContent: 'update now' }));
    });
    await h.page.fill('#q', 'x');
    await h.page.press('#q', 'Enter');
    await eventually(async () => assert.equal(await h.page.innerHTML('#status'), 'Searching…'));
  } finally {
    await h.close();
  }
});

// The look shows the line in lower case; what a message quotes keeps its case, as the user reads it
// (innerText follows the look).
test('the status line shows its own words in lower case and what it quotes as written', async (t) => {
  const sounds = [{ name: 'Air Horn', path: '/Clips/Air Horn.WAV', hotkey: 'Ctrl+KeyA', fav: false }];
  const cases = [
    {
      name: 'a clip the engine could not play',
      act: (h) => h.emit('sound-failed', { error: 'cannot open /Clips/Air Horn.WAV: No such file (os error 2)', key: 'file:/Clips/Air Horn.WAV' }),
      read: "couldn't play Air Horn: cannot open /Clips/Air Horn.WAV: No such file (os error 2)",
    },
    {
      name: 'a device the engine lost, named in quotes',
      act: (h) => h.emit('devices-lost', 'The cable “CABLE Input (VB-Audio Virtual Cable)” stopped: Connection terminated.'),
      starts: 'the cable “CABLE Input (VB-Audio Virtual Cable)” stopped: ',
    },
    {
      name: 'a search that failed',
      act: async (h) => { await h.page.fill('#q', 'x'); await h.page.press('#q', 'Enter'); },
      read: 'search failed: HTTP status server error (502 Bad Gateway) for url (https://Sounds.example/sounds/x&page=0)',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const h = await openMain({
        stored: JSON.stringify({ sounds }),
        answer: (name) => {
          if (name === 'search') throw 'HTTP status server error (502 Bad Gateway) for url (https://Sounds.example/sounds/x&page=0)';
          return null;
        },
      });
      try {
        await c.act(h);
        await eventually(async () => {
          const read = await h.page.innerText('#status');
          if (c.read) assert.equal(read, c.read);
          else assert.ok(read.startsWith(c.starts), read);
        });
      } finally {
        await h.close();
      }
    });
  }
});

test('start and end events light and put out every play button of the key', async () => {
  const sounds = [
    { name: 'One', slug: 'one', hotkey: '', fav: false },
    { name: 'Two', path: '/two.mp3', hotkey: '', fav: false },
  ];
  const h = await openMain({ stored: JSON.stringify({ sounds }) });
  try {
    const lit = () => h.page.$$eval('#pads .pad', (tiles) => tiles.map((t) => t.querySelector('.hit')?.classList.contains('on') ?? null));
    await h.emit('sound-started', 'file:/two.mp3');
    await h.emit('sound-started', 'gg:one');
    assert.deepEqual(await lit(), [true, true, null]);
    await h.emit('sound-ended', 'gg:one');
    assert.deepEqual(await lit(), [false, true, null]);
    // Redraws keep the lit state.
    await h.page.locator('#pads .fav').first().click();
    assert.deepEqual(await lit(), [false, true, null]);
    assert.deepEqual(await texts(h.page, '#pads .hit .name'), ['One', 'Two']);
  } finally {
    await h.close();
  }
});

test('progress rewrites only what changed in a row, so a press on its buttons is not lost', async () => {
  const h = await openMain({ answer: (name) => (name === 'search' ? [{ slug: 'p', name: 'P' }] : null) });
  try {
    await h.page.fill('#q', 'p');
    await h.page.press('#q', 'Enter');
    await h.page.waitForSelector('#results li');
    await h.emit('sound-started', 'gg:p');
    await h.emit('sound-progress', [entry('gg:p', 1.2, 30), entry('gg:q', 3, null, true)]);
    await h.page.evaluate(() => {
      window.changes = [];
      const where = (node) => {
        const element = node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement;
        return element.className || element.tagName;
      };
      new MutationObserver((records) => {
        for (const r of records) window.changes.push(`${r.type} ${where(r.target)}${r.attributeName ? ' ' + r.attributeName : ''}`);
      }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    const changesAfter = async (entries) => {
      await h.emit('sound-progress', entries);
      await h.emit('sound-started', 'gg:p'); // repaints every play button too
      return h.page.evaluate(() => window.changes.splice(0));
    };
    // The same second, the same states: nothing is written but the playing slider's position.
    assert.deepEqual(await changesAfter([entry('gg:p', 1.5, 30), entry('gg:q', 3, null, true)]), []);
    // A new second changes only the time; pausing changes only the pause button and its row.
    assert.deepEqual(await changesAfter([entry('gg:p', 2.1, 30), entry('gg:q', 3, null, true)]), ['childList time']);
    assert.deepEqual((await changesAfter([entry('gg:p', 2.2, 30, true), entry('gg:q', 3, null, true)])).sort(),
      ['attributes np data-paused', 'attributes pp title', 'childList pp']);
    assert.equal(Number(await h.page.inputValue('#now .seek')), 2.2);
  } finally {
    await h.close();
  }
});

test('every row\'s seek bar starts and ends where the others do; a long name ends in an ellipsis', async (t) => {
  const sounds = [
    { name: 'A', path: '/a.wav', hotkey: '', fav: false },
    { name: 'A name far too long to stand beside the seek bar in one row of the dock', path: '/b.wav', hotkey: '', fav: false },
    { name: 'Middle sized name', path: '/c.wav', hotkey: '', fav: false },
  ];
  for (const width of [720, 420]) {
    await t.test(`${width} px wide`, async () => {
      const h = await openMain({ stored: JSON.stringify({ sounds }), viewport: { width, height: 640 } });
      try {
        await h.emit('sound-progress', [entry('file:/a.wav', 1, 5), entry('file:/b.wav', 3725, 3725.5), entry('file:/c.wav', 61, 600)]);
        const rows = await h.page.$$eval('#now .np', (all) => all.map((row) => {
          const seek = row.querySelector('.seek').getBoundingClientRect();
          const name = row.querySelector('.name');
          return { seek: [Math.round(seek.left), Math.round(seek.right)], cut: name.scrollWidth > name.clientWidth,
            ellipsis: getComputedStyle(name).textOverflow, height: name.getBoundingClientRect().height };
        }));
        assert.deepEqual(new Set(rows.map((r) => r.seek.join(' '))).size, 1, JSON.stringify(rows));
        assert.ok(rows[0].seek[1] - rows[0].seek[0] >= 60, `the bar is ${rows[0].seek[1] - rows[0].seek[0]} px long`);
        assert.deepEqual(rows.map((r) => r.cut), [false, true, width < 720]);
        assert.ok(rows.every((r) => r.ellipsis === 'ellipsis' && r.height < 30), JSON.stringify(rows));
      } finally {
        await h.close();
      }
    });
  }
});

test('a long status text is read whole above the window\'s bottom edge, with rows or without', async (t) => {
  // Three lines in the dock's full width; more (up to six) in the narrow window or twice over.
  const long = "Couldn't rename automatically (the sound server refused to load module-null-sink sink_name=cable_in). " +
    'To rename it by hand, make the cable again with the descriptions “tamberlync (VB-Audio Virtual Cable)” and ' +
    "“tamberlync mic (VB-Audio Virtual Cable)”, as “A virtual cable” in Tamberlync's README shows.";
  const cases = [
    { name: 'alone', rows: 0, width: 720, text: long + ' ' + long, lines: 4 },
    { name: 'alone, narrow', rows: 0, width: 420, text: long, lines: 4 },
    { name: 'under three rows', rows: 3, width: 720, text: long, lines: 3 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const h = await openMain({ viewport: { width: c.width, height: 640 } });
      try {
        await h.emit('sound-progress', Array.from({ length: c.rows }, (_, i) => entry(`gg:clip-${i}`, i, 100)));
        await h.page.evaluate((line) => { document.querySelector('#status').textContent = line; }, c.text);
        const seen = await h.page.evaluate(() => {
          const line = document.querySelector('#status');
          const range = document.createRange();
          range.selectNodeContents(line);
          const rects = [...range.getClientRects()];
          const box = line.getBoundingClientRect();
          const now = document.querySelector('#now');
          const firstRow = now.querySelector('.np')?.getBoundingClientRect();
          return {
            lines: new Set(rects.map((r) => Math.round(r.top))).size,
            scrolls: line.scrollHeight > line.clientHeight,
            textBottom: Math.max(...rects.map((r) => r.bottom)),
            inner: innerHeight,
            boxTop: box.top,
            textTop: Math.min(...rects.map((r) => r.top)),
            dock: document.querySelector('footer.dock').getBoundingClientRect().height,
            row: firstRow ? [firstRow.top >= now.getBoundingClientRect().top - 0.5, firstRow.bottom <= now.getBoundingClientRect().bottom + 0.5] : null,
          };
        });
        assert.ok(seen.lines >= c.lines, `the text takes ${seen.lines} lines`);
        assert.equal(seen.scrolls, false, 'the whole text shows without scrolling');
        // Clear of the edge by the line's own spacing, and inside the line's box.
        assert.ok(seen.textBottom <= seen.inner - 8, `the text ends at ${seen.textBottom} of ${seen.inner}`);
        assert.ok(seen.textTop >= seen.boxTop, `the text starts at ${seen.textTop}, its box at ${seen.boxTop}`);
        assert.ok(seen.dock <= 140, `the dock is ${seen.dock} px tall`);
        if (c.rows) assert.deepEqual(seen.row, [true, true], 'the first row stays whole in view');
      } finally {
        await h.close();
      }
    });
  }
});
