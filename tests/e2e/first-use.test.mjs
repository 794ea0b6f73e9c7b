// The real program where a new user's machine differs from the bench: no virtual cable yet (the
// Setup view makes one), settings that cannot be saved (a record over the web storage's quota, a
// full disk), and a library that answers with something that is not a clip.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { launch, newHome, hear, peakLevel, processes, togetherLevel, waitFor, xWindow, xdotool } from './harness.mjs';
import { benchStreams, loadCable, unloadCable } from './devices.mjs';
import { startServers, toneFile } from './servers.mjs';

const CABLE = 'cable_out'; // the cable's recording side, what a game hears
const MIC_HZ = 440;
const PAD_HZ = 1000;
const HEARD = 0.02;
const MADE = 'Made VB-Cable: “CABLE Input” and “CABLE Output” are on your sound server until it restarts. To keep them, ' +
  "load its two modules at every start, as “A virtual cable” in Tamberlync's README shows.";
const NOT_SAVED = /^Couldn't save your settings: .+\. Changes last until Tamberlync closes\.$/;

const assertHeard = (t, what, level) => {
  t.diagnostic(`${what}: ${level.toFixed(4)}`);
  assert.ok(level > HEARD, `${what}: level ${level}`);
};

const stateOf = (app, main) => app.inPage(main, `const $ = (s) => document.querySelector(s);
  return { status: $('#status').textContent, air: $('#air-text').textContent, setup: !$('#view-setup').hidden,
    pads: [...document.querySelectorAll('#pads .pad:not(.add) .name')].map((n) => n.textContent),
    add: $('#pads .pad.add [data-add]') !== null, done: $('#step-cable').classList.contains('done') };`);

// The settings record in WebKit's storage file for the pages' origin (SQLite, values in UTF-16):
// 'grow' adds a field of `n` characters to it, 'read' answers its length and a digest.
function storageFile(file, action, n = 0) {
  const script = `
import hashlib, json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
(value,) = db.execute("SELECT value FROM ItemTable WHERE key = 'tamberlync'").fetchone()
text = bytes(value).decode('utf-16-le')
if sys.argv[2] == 'grow':
    record = json.loads(text)
    record['notes'] = 'x' * int(sys.argv[3])
    db.execute("UPDATE ItemTable SET value = ? WHERE key = 'tamberlync'", (json.dumps(record, separators=(',', ':')).encode('utf-16-le'),))
    db.commit()
else:
    print(json.dumps({'length': len(text), 'sha': hashlib.sha256(value).hexdigest()}))
`;
  const out = execFileSync('python3', ['-c', script, file, action, String(n)], { encoding: 'utf8', maxBuffer: 1 << 20 });
  return action === 'read' ? JSON.parse(out) : null;
}

const modules = () => execFileSync('pactl', ['list', 'short', 'modules'], { encoding: 'utf8' });

test('"Make VB-Cable" on a sound server without a cable: one click, and the cable is found, used and heard', async (t) => {
  const home = newHome();
  const pad = toneFile(path.join(home, 'pad.wav'), PAD_HZ, 0.8);
  await unloadCable();
  let app;
  try {
    assert.doesNotMatch(modules(), /cable_in/);
    app = await launch({ home });
    const { main } = await app.handles();
    await waitFor(async () => (await stateOf(app, main)).setup, 'the Setup view');
    let state = await stateOf(app, main);
    assert.equal(state.done, false);
    assert.equal(state.air, 'Only you can hear sounds');

    await app.click(main, '#get-cable');
    await app.onAir(main, 30000);
    state = await waitFor(async () => {
      const s = await stateOf(app, main);
      return s.status === MADE ? s : null;
    }, 'the text of what was made', 15000);
    assert.equal(state.done, true);
    const settings = await app.inPage(main, 'return JSON.parse(localStorage.getItem("tamberlync"));');
    assert.equal(settings.devices.cable, 'CABLE Input (VB-Audio Virtual Cable)');
    assert.match(modules(), /module-null-sink\s+sink_name=cable_in/);
    assert.match(modules(), /module-remap-source\s+source_name=cable_out master=cable_in\.monitor/);

    // What a game hears on "CABLE Output": the microphone, and a pad played with it.
    await app.inPage(main, `localStorage.setItem('tamberlync', JSON.stringify({ ...JSON.parse(localStorage.getItem('tamberlync')),
      sounds: [{ name: 'pad', path: args[0], hotkey: '', fav: false }] })); setTimeout(() => location.reload(), 0);`, pad);
    // A busy machine can take many seconds to load the page again.
    await waitFor(async () => (await stateOf(app, main)).pads.length === 1, 'the pad drawn', 60000);
    await app.onAir(main);
    const [cable] = await hear([CABLE], () => app.click(main, '#pads .pad .hit'), {
      until: ([heard]) => togetherLevel(heard, PAD_HZ, MIC_HZ) > HEARD,
    });
    assertHeard(t, 'the pad and the microphone together on CABLE Output', togetherLevel(cable, PAD_HZ, MIC_HZ));
  } catch (error) {
    t.diagnostic(await benchStreams());
    if (app) t.diagnostic(app.output());
    throw error;
  } finally {
    await app?.stop();
    // The bench's own cable again, as later tests expect it.
    await unloadCable();
    await loadCable();
  }
});

// Stops the program and waits for the web engine's own processes, which write the pages' storage:
// they end with the program, a little after it.
async function stopWithEngine(app) {
  const engine = [...processes()].filter(([, p]) => p.ppid === app.program.pid).map(([pid]) => pid);
  await app.stop();
  await waitFor(async () => engine.every((pid) => !processes().has(pid)), 'the web engine\'s processes gone', 30000);
}

// Where the pages' storage keeps its record under a home.
const storagePath = (home) =>
  path.join(home, 'data', 'com.tamberlync.app', 'webview', 'localstorage', 'tamberlync_localhost_0.localstorage');

// A record the storage will not take again, stored by a first run of the program; the second run is
// the one tested. `prepare` runs in the page of the first run; `between` runs with the program
// stopped.
async function secondRun(t, { prepare, between = () => {}, home = newHome() }) {
  const pad = toneFile(path.join(home, 'pad.wav'), PAD_HZ, 0.5);
  let app = await launch({ home });
  let stored;
  try {
    const { main } = await app.handles();
    await app.onAir(main);
    stored = await app.inPage(main, prepare, [{ name: 'pad', path: pad, hotkey: 'Ctrl+KeyP', fav: false }]);
    // The web engine writes the storage file a little after the page's write; the first run is
    // stopped (killed) only once the record is there, as a user's record of an earlier day is.
    await waitFor(async () => {
      try {
        return storageFile(storagePath(home), 'read');
      } catch {
        return null;
      }
    }, 'the record written to the storage file', 60000);
  } finally {
    await stopWithEngine(app);
  }
  await between();
  app = await launch({ home });
  try {
    const { main, overlay } = await app.handles();
    // The page starts on what it loaded: the pad and the add tile, the devices applied (the
    // microphone on the cable), and the reason on the status line.
    let shown;
    const state = await waitFor(async () => {
      shown = await stateOf(app, main);
      return shown.add && shown.pads.length && NOT_SAVED.test(shown.status) ? shown : null;
    }, 'the page started, saying why it cannot save', 120000) // reading 50 MB takes a while on a busy machine
      .catch((error) => { throw new Error(`${error.message}; the page showed ${JSON.stringify(shown)}`); });
    t.diagnostic(`status: ${state.status}`);
    assert.deepEqual(state.pads, ['pad']);
    await app.onAir(main);
    const [cable] = await hear([CABLE], () => {}, { until: ([heard]) => peakLevel(heard, MIC_HZ) > HEARD });
    assertHeard(t, 'the microphone on the cable', peakLevel(cable, MIC_HZ));
    // A later action still works, and the line still says why nothing is kept.
    await app.click(main, '#pads .pad .fav');
    await waitFor(async () => (await app.inPage(main, 'return document.querySelectorAll("#pads .fav.on").length;')) === 1, 'the star');
    assert.match((await stateOf(app, main)).status, NOT_SAVED);
    return { app, main, overlay, stored };
  } catch (error) {
    t.diagnostic(app.output());
    await app.stop();
    throw error;
  }
}

test('settings that cannot be saved: the page starts on what it loaded and says why, and nothing stored is lost', async (t) => {
  await t.test('a record over the web storage\'s quota (50 MB)', async (t) => {
    // Written into the page's storage file while the program is stopped, as a record that grew
    // there under another quota would be; the program reads it whole but can no longer write it.
    const home = newHome();
    const file = storagePath(home);
    const { app, main } = await secondRun(t, {
      home,
      prepare: `localStorage.setItem('tamberlync', JSON.stringify({ sounds: args[0] })); return true;`,
      between: () => storageFile(file, 'grow', 25 << 20),
    });
    try {
      const before = storageFile(file, 'read');
      assert.ok(before.length > 25 << 20, `the stored record holds ${before.length} characters`);
      const seen = await app.inPage(main, 'return localStorage.getItem("tamberlync").length;');
      assert.equal(seen, before.length, 'the page read the whole record');
      await app.stop();
      // Nothing the page did replaced it.
      assert.deepEqual(storageFile(file, 'read'), before);
    } finally {
      await app.stop();
    }
  });

  // WebKitGTK cannot read the storage file on a full disk: the page would find nothing stored, and
  // its saves are taken without an error, so it could not tell. The program looks at the disk for
  // it, keeps the pages' storage in memory for the run and reads the stored record off the disk
  // itself: the page starts on the user's pads and devices, says why nothing can be saved, and
  // nothing reaches the disk, so the record there is as it was for the next run.
  await t.test('a full disk', async (t) => {
    const home = newHome();
    const data = path.join(home, 'data');
    mkdirSync(data);
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=8m', 'tamberlync-full', data]);
    const filler = path.join(data, 'filler');
    try {
      const file = storagePath(home);
      let before;
      const { app, main, overlay, stored } = await secondRun(t, {
        home,
        prepare: `localStorage.setItem('tamberlync', JSON.stringify({ sounds: args[0] }));
          return localStorage.getItem('tamberlync');`,
        // Every block of the data folder taken.
        between: () => {
          before = readFileSync(file);
          execFileSync('sh', ['-c', `dd if=/dev/zero of='${filler}' bs=64k 2>/dev/null; sync; true`]);
        },
      });
      const said = (await stateOf(app, main)).status;
      const profile = path.join(data, 'com.tamberlync.app', 'webview');
      assert.ok(said.includes(`the disk that holds ${profile} is full`), said);
      // As the user reads it: the folder's name and the unit as they are, in the lower-case look.
      const read = await app.inPage(main, 'return document.querySelector("#status").innerText;');
      assert.match(read, /^couldn't save your settings: /);
      assert.ok(read.includes(`the disk that holds ${profile} is full (`) && / KiB free\)\. changes last/.test(read), read);
      // The star given in this run reaches the overlay, through the storage kept in memory.
      await waitFor(async () => (await app.inPage(overlay, 'return [...document.querySelectorAll("#grid .pad .name")].map((n) => n.textContent);')).join() === 'pad',
        'the starred pad in the overlay');
      // A change of the user's own is not written either.
      await app.inPage(main, `const volume = document.querySelector('#volume'); volume.value = '0.3';
        volume.dispatchEvent(new Event('input')); return true;`);
      assert.equal((await stateOf(app, main)).status, said);
      // Space is freed after the program and its web engine have ended.
      await stopWithEngine(app);
      // Room again: the storage file is as the first run left it, and a third run reads the
      // record as the first run stored it.
      rmSync(filler);
      assert.ok(readFileSync(file).equals(before), 'the storage file is as the first run left it');
      const third = await launch({ home });
      try {
        const handles = await third.handles();
        await third.onAir(handles.main);
        // Read as stored (the start-up then writes it again with the defaults filled in).
        const record = await third.inPage(handles.main, 'return JSON.parse(localStorage.getItem("tamberlync"));');
        assert.deepEqual(record.sounds, JSON.parse(stored).sounds);
      } finally {
        await third.stop();
      }
    } finally {
      execFileSync('umount', ['-l', data]);
    }
  });
});

test('a library that answers with something that is not a clip: nothing is kept, and the next press fetches again', async (t) => {
  const home = newHome();
  const portal = path.join(home, 'portal.html');
  writeFileSync(portal, '<!doctype html><html><body><form action="/login">Log in to the hotel\'s Wi-Fi</form></body></html>');
  const empty = path.join(home, 'empty.mp3');
  writeFileSync(empty, '');
  const good = toneFile(path.join(home, 'good.mp3'), PAD_HZ, 0.8);
  const clips = { portal, empty };
  const server = await startServers({ clips });
  const sounds = path.join(home, 'data', 'com.tamberlync.app', 'sounds');
  // A clip an earlier version saved from such an answer.
  mkdirSync(sounds, { recursive: true });
  writeFileSync(path.join(sounds, 'stale.mp3'), readFileSync(portal));
  clips.stale = good;
  const app = await launch({ home });
  try {
    const { main } = await app.handles();
    await app.onAir(main);
    await app.inPage(main, `localStorage.setItem('tamberlync', JSON.stringify({ ...JSON.parse(localStorage.getItem('tamberlync')),
      sounds: args[0] })); setTimeout(() => location.reload(), 0);`,
    ['portal', 'empty', 'stale'].map((slug) => ({ name: `${slug} pad`, slug, hotkey: '', fav: false })));
    await waitFor(async () => (await stateOf(app, main)).pads.length === 3, 'the pads drawn', 60000);
    await app.onAir(main);
    // Pressed with the real pointer, as a user presses a pad.
    const window = await xWindow('tamberlync');
    const press = async (n) => {
      const box = await app.inPage(main, `const r = document.querySelector(args[0]).getBoundingClientRect();
        return { x: r.x + r.width / 2, y: r.y + r.height / 2, scale: window.devicePixelRatio };`, `#pads .pad:nth-child(${n}) .hit`);
      await xdotool('mousemove', '--window', String(window.id), String(Math.round(box.x * box.scale)), String(Math.round(box.y * box.scale)));
      await xdotool('click', '1');
    };

    // The portal's failure last, so that the line shows it when its clip is mended.
    for (const [n, slug, reason] of [[2, 'empty', 'unrecognised format'], [1, 'portal', 'unrecognised format']]) {
      await press(n);
      const said = await waitFor(async () => {
        const s = (await stateOf(app, main)).status;
        return s.startsWith(`Couldn't play ${slug} pad: `) ? s : null;
      }, `the failure of ${slug}`, 20000);
      assert.equal(said, `Couldn't play ${slug} pad: the library sent something that is not a clip: ${reason}`);
      assert.deepEqual(readdirSync(sounds).filter((f) => f.startsWith(slug)), [], 'nothing of it is kept');
      assert.equal(server.requests(`/files/sounds/${slug}.mp3`), 1);
    }

    // The library mends its answer: the next press fetches again and plays.
    clips.portal = good;
    const [mended] = await hear([CABLE], () => press(1), { until: ([heard]) => peakLevel(heard, PAD_HZ) > HEARD });
    assertHeard(t, 'the mended clip on the cable', peakLevel(mended, PAD_HZ));
    // That pad's failure is cured: the line no longer says it.
    await waitFor(async () => (await stateOf(app, main)).status === '', 'the old failure taken back', 20000);
    assert.equal(server.requests('/files/sounds/portal.mp3'), 2);
    assert.deepEqual(readFileSync(path.join(sounds, 'portal.mp3')), readFileSync(good));

    // The bad file left by an earlier version is fetched anew on its first press.
    const [stale] = await hear([CABLE], () => press(3), { until: ([heard]) => peakLevel(heard, PAD_HZ) > HEARD });
    assertHeard(t, 'the stale pad, fetched anew, on the cable', peakLevel(stale, PAD_HZ));
    assert.equal(server.requests('/files/sounds/stale.mp3'), 1);
    assert.deepEqual(readFileSync(path.join(sounds, 'stale.mp3')), readFileSync(good));
    assert.deepEqual(readdirSync(sounds).filter((f) => f.endsWith('.part')), [], 'no partial file stays');
  } catch (error) {
    t.diagnostic(app.output());
    throw error;
  } finally {
    await app.stop();
    await server.close();
  }
});
