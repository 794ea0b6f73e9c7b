// The real program answering its pages late: commands of both windows answered after 1 s, 15 s, 30 s
// and 60 s, with other commands answered in between and quiet spells around them (WebKit drops the
// script context it reads answers in after some seconds without use), searches that overtake each
// other, and answers whose page was reloaded or whose window was closed meanwhile.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { launch, newHome, helper, waitFor } from './harness.mjs';
import { startServers, toneFile } from './servers.mjs';

// Words, as the program joins them -> the one hit's name.
const NAMES = { horn: 'Air horn', 'late-1': 'Late one', 'late-3': 'Late three', 'late-15': 'Late fifteen', 'late-30': 'Late thirty' };
const slugOf = (name) => name.toLowerCase().replaceAll(' ', '-');
const LIBRARY = Object.fromEntries(Object.entries(NAMES).map(([words, name]) => [words, [[slugOf(name), name]]]));
const SLOW = { 'late-1': 1000, 'late-3': 3000, 'late-15': 15000, 'late-30': 30000, 'late-60': Infinity, 'late-clip': 15000 };
// Words -> the hits the program answers for them.
const answerFor = (words) => {
  const name = NAMES[words.replaceAll(' ', '-')];
  return { ok: [{ name, slug: slugOf(name) }] };
};

// Starts a command in a window's page and returns at once; the page keeps the answer under `key`.
function start(app, handle, key, cmd, args) {
  return app.inPage(handle, `window.__late ??= {};
    const began = performance.now();
    window.__SHELL__.core.invoke(args[1], args[2]).then((ok) => ({ ok }), (err) => ({ err }))
      .then((answer) => { window.__late[args[0]] = { answer, ms: performance.now() - began }; });
    return true;`, key, cmd, args);
}

// The answer kept under `key`, once it has come.
async function answered(app, handle, key, timeoutMs) {
  const kept = await waitFor(() => app.inPage(handle, 'return window.__late?.[args[0]] ?? null;', key),
    `the answer to ${key}`, timeoutMs);
  return kept;
}

// Starts a search and waits until the library server has it: searches started one after the
// other reach it in that order however late the machine runs them.
async function startSearch(app, server, handle, key, words) {
  const url = `/sounds/${words.replaceAll(' ', '-')}&page=0`;
  const before = server.requests(url);
  await start(app, handle, key, 'search', { query: words, page: 0 });
  await waitFor(async () => server.requests(url) > before, `the search for ${words} at the server`, 30000);
}

// Quick commands from each window, answered at once, between the late ones.
async function between(app, handles) {
  for (const handle of handles) {
    assert.deepEqual(await app.invoke(handle, 'plugin:app|name', {}), { ok: 'tamberlync' });
    assert.deepEqual(await app.invoke(handle, 'search', { query: 'horn', page: 0 }), answerFor('horn'));
  }
}

const alive = (app) => app.program.exitCode === null && app.program.signalCode === null;

test('late answers reach the page that asked, from either window, whatever the delay', async (t) => {
  const home = newHome();
  const clip = toneFile(path.join(home, 'late.mp3'), 700, 0.3);
  const server = await startServers({ library: LIBRARY, clips: { 'late-clip': clip }, slow: SLOW });
  const app = await launch({ home });
  try {
    const { main, overlay } = await app.handles();
    assert.ok(main && overlay, 'both windows have pages');
    await app.onAir(main, 60000);

    // Everything below runs within the 75 s the last answer takes. The slowest two are asked once
    // the first ones are answered, so that the first ones are the last to use their requests'
    // script context, which then goes while the program runs on.
    await start(app, main, 'one', 'search', { query: 'late 1', page: 0 });
    await start(app, main, 'clip', 'download', { slug: 'late-clip' });
    await start(app, overlay, 'fifteen', 'search', { query: 'late 15', page: 0 });
    await between(app, [main, overlay]);

    await t.test('an answer after 1 s', async () => {
      const { answer, ms } = await answered(app, main, 'one', 30000);
      assert.deepEqual(answer, answerFor('late 1'));
      assert.ok(ms >= 1000, `answered after ${ms} ms`);
      await between(app, [main, overlay]);
    });

    await t.test('answers after 15 s of quiet, to each window: a search and a download', async (t) => {
      const fifteen = await answered(app, overlay, 'fifteen', 60000);
      assert.deepEqual(fifteen.answer, answerFor('late 15'));
      assert.ok(fifteen.ms >= 15000, `answered after ${fifteen.ms} ms`);
      const { answer } = await answered(app, main, 'clip', 60000);
      assert.equal(typeof answer.ok, 'string', JSON.stringify(answer));
      assert.deepEqual(readFileSync(answer.ok), readFileSync(clip));
      t.diagnostic(`the search after ${Math.round(fifteen.ms)} ms`);
      // Commands of both windows answered after the late ones: it handled them and runs on.
      await between(app, [main, overlay]);
      assert.ok(alive(app), 'the program runs');
      await start(app, main, 'sixty', 'search', { query: 'late 60', page: 0 });
      await start(app, overlay, 'thirty', 'search', { query: 'late 30', page: 0 });
    });

    // Every answer the main page is given, in order.
    await app.inPage(main, `window.__heard = [];
      document.addEventListener('__shell_answer', (event) => window.__heard.push(event.detail)); return true;`);
    // Started one after the other, from both windows in turn, so that later ones are answered first.
    const overtaking = [['late 15', main], ['late 3', overlay], ['late 1', main], ['horn', overlay],
      ['late 15', overlay], ['late 1', main]];
    for (const [i, [words, handle]] of overtaking.entries()) {
      await startSearch(app, server, handle, `overtaking ${i}`, words);
    }
    // The same through the main page's search box: a slow search, then a quick one once the slow
    // one is at the server.
    const searchBox = (words) => app.inPage(main, `document.querySelector('#q').value = args[0];
      document.querySelector('#search button').click(); return true;`, words);
    const boxed = server.requests('/sounds/late-15&page=0');
    await searchBox('late 15');
    await waitFor(async () => server.requests('/sounds/late-15&page=0') > boxed, 'the search box\'s slow search at the server', 30000);
    await searchBox('horn');

    await t.test('an answer after 30 s of quiet', async () => {
      const { answer, ms } = await answered(app, overlay, 'thirty', 60000);
      assert.deepEqual(answer, answerFor('late 30'));
      assert.ok(ms >= 30000, `answered after ${ms} ms`);
      await between(app, [main, overlay]);
    });

    await t.test('overlapping searches that overtake each other each get their own answer', async () => {
      for (const [i, [words, handle]] of overtaking.entries()) {
        const { answer } = await answered(app, handle, `overtaking ${i}`, 60000);
        assert.deepEqual(answer, answerFor(words), `search ${i} (${words})`);
      }
      // The page's own slow search has been answered too (one of four); the page showed the later
      // one's hits and keeps them.
      await waitFor(async () => server.answered('/sounds/late-15&page=0') === 4, 'the page\'s slow search answered', 60000);
      // Both slow searches of the main page (one started by the test, one by the search box) have
      // come to it.
      await waitFor(() => app.inPage(main, 'return window.__heard.filter((d) => d.includes("Late fifteen")).length === 2;'),
        'the slow answers at the main page', 30000);
      const names = await app.inPage(main, 'return [...document.querySelectorAll("#results li .name")].map((n) => n.textContent);');
      assert.deepEqual(names, ['Air horn']);
      assert.equal(await app.text(main, '#status'), '');
    });

    await t.test('an answer to a page that was reloaded is dropped, and the new page is not given it', async () => {
      await start(app, overlay, 'reloaded', 'search', { query: 'late 3', page: 0 });
      await app.driver.switchTo().window(overlay);
      await app.driver.navigate().refresh();
      await waitFor(() => app.inPage(overlay, 'return document.readyState === "complete" && !window.__late && !!window.__SHELL__;'),
        'the new overlay page');
      await app.inPage(overlay, `window.__heard = [];
        document.addEventListener('__shell_answer', (event) => window.__heard.push(event.detail)); return true;`);
      await start(app, overlay, 'after', 'search', { query: 'late 1', page: 0 });
      assert.deepEqual((await answered(app, overlay, 'after', 30000)).answer, answerFor('late 1'));
      // The old page's answer has come meanwhile.
      await waitFor(async () => server.answered('/sounds/late-3&page=0') === 2, 'the reloaded page\'s search answered');
      // A search asked after that answer left the server is answered after it reached the program.
      await start(app, overlay, 'behind', 'search', { query: 'horn', page: 0 });
      assert.deepEqual((await answered(app, overlay, 'behind', 30000)).answer, answerFor('horn'));
      const heard = await app.inPage(overlay, 'return window.__heard;');
      assert.equal(heard.filter((detail) => detail.includes('Late three')).length, 0, heard.join('\n'));
      assert.ok(alive(app), 'the program runs');
    });

    await t.test('an answer to a window closed meanwhile is dropped', async () => {
      await start(app, overlay, 'closed', 'search', { query: 'late 15', page: 0 });
      await helper('close', 'tamberlync overlay');
      await waitFor(async () => (await app.invoke(main, 'set_overlay', { visible: false })).err === 'overlay window missing',
        'the overlay destroyed');
      await between(app, [main]);
    });

    await t.test('an answer after 60 s: the stalled search fails with its text', async () => {
      const { answer, ms } = await answered(app, main, 'sixty', 90000);
      assert.deepEqual(answer, { err: 'transfer stalled: nothing received for 60 s' });
      assert.ok(ms >= 60000, `answered after ${ms} ms`);
      // The closed window's answer came before this one.
      assert.equal(server.answered('/sounds/late-15&page=0'), 5);
      await between(app, [main]);
      assert.ok(alive(app), 'the program runs');
    });
  } finally {
    await app.stop();
    await server.close();
  }
});
