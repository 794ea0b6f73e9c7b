// The Setup view: reading the devices, finding and choosing the cable, keeping stored names valid,
// applying the devices and the on-air indicator, "Check again", "Make VB-Cable", "Rename it", "Copy",
// the start-up order, and screenshots of the view's states.

import { test } from 'node:test';
import {
  assert, CABLE_MIC, CABLE_OUT, deferred, eventually, openMain, screenshotPath, text,
} from './harness.mjs';

const RENAMED_OUT = 'tamberlync (VB-Audio Virtual Cable)';
const RENAMED_MIC = 'tamberlync mic (VB-Audio Virtual Cable)';
const MARKUP_CABLE_NAME = 'CABLE Output (VB-Audio Virtual Cable)';

const NOT_LIVE = { live: false, text: 'Only you can hear sounds', title: 'finish setup so teammates hear your sounds' };
const live = (cable) => ({ live: true, text: 'Teammates can hear your sounds', title: 'sending to ' + cable });

// Everything of the view that the devices decide.
async function setupState(page) {
  return page.evaluate(() => {
    const $ = (s) => document.querySelector(s);
    const select = (id) => ({
      options: [...$('#' + id).options].slice(1).map((o) => [o.textContent, o.value]),
      value: $('#' + id).value,
    });
    return {
      view: $('#view-setup').hidden ? 'pads' : 'setup',
      done: $('#step-cable').classList.contains('done'),
      mic: select('mic'),
      monitor: select('monitor'),
      cable: select('cable'),
      inGame: $('#cable-in-game').textContent,
      renameOffered: !$('#rename-wrap').hidden,
      air: { live: $('#air').classList.contains('live'), text: $('#air-text').textContent, title: $('#air').title },
      status: $('#status').textContent,
    };
  });
}

test('at start the devices are read, checked, chosen, shown, saved and applied', async (t) => {
  const cases = [
    {
      name: 'no cable installed: Setup view, nothing chosen, not live',
      devices: { inputs: ['Desk Mic'], outputs: ['Speakers'] },
      stored: undefined,
      devicesWant: { mic: '', cable: '', monitor: '' },
      view: 'setup', done: false, inGame: MARKUP_CABLE_NAME, renameOffered: false, air: NOT_LIVE,
    },
    {
      name: 'cable found and nothing stored: the cable is chosen and the Pads view stays',
      devices: { inputs: ['Desk Mic', CABLE_MIC], outputs: ['Speakers', CABLE_OUT] },
      stored: undefined,
      devicesWant: { mic: '', cable: CABLE_OUT, monitor: '' },
      view: 'pads', done: true, inGame: CABLE_MIC, renameOffered: true, air: live(CABLE_OUT),
    },
    {
      name: 'names no longer listed become empty; the cable is chosen in their place',
      devices: { inputs: ['Desk Mic', CABLE_MIC], outputs: ['Speakers', CABLE_OUT] },
      stored: { devices: { mic: 'Old Mic', cable: 'Old Cable', monitor: 'Old Phones' } },
      devicesWant: { mic: '', cable: CABLE_OUT, monitor: '' },
      view: 'pads', done: true, inGame: CABLE_MIC, renameOffered: true, air: live(CABLE_OUT),
    },
    {
      name: 'listed names stay, another playback device under "Advanced" included',
      devices: { inputs: ['Desk Mic', CABLE_MIC], outputs: ['Speakers', CABLE_OUT, 'Voicemeeter Input'] },
      stored: { devices: { mic: 'Desk Mic', cable: 'Voicemeeter Input', monitor: 'Speakers' } },
      devicesWant: { mic: 'Desk Mic', cable: 'Voicemeeter Input', monitor: 'Speakers' },
      view: 'pads', done: true, inGame: CABLE_MIC, renameOffered: true, air: live('Voicemeeter Input'),
    },
    {
      name: 'names missing from the record become empty; names differing only in case are not listed',
      devices: { inputs: ['Desk Mic'], outputs: ['Speakers', CABLE_OUT] },
      stored: { devices: { mic: 'desk mic' } },
      devicesWant: { mic: '', cable: CABLE_OUT, monitor: '' },
      view: 'pads', done: true, inGame: MARKUP_CABLE_NAME, renameOffered: false, air: live(CABLE_OUT),
    },
    {
      name: 'a record whose devices are no object starts over',
      devices: { inputs: ['Desk Mic'], outputs: ['Speakers', CABLE_OUT] },
      stored: { devices: 'Speakers' },
      devicesWant: { mic: '', cable: CABLE_OUT, monitor: '' },
      view: 'pads', done: true, inGame: MARKUP_CABLE_NAME, renameOffered: false, air: live(CABLE_OUT),
    },
    {
      name: 'renamed endpoints are still the cable, and no rename is offered',
      devices: { inputs: [RENAMED_MIC, 'Desk Mic'], outputs: [RENAMED_OUT, 'Speakers'] },
      stored: undefined,
      devicesWant: { mic: '', cable: RENAMED_OUT, monitor: '' },
      view: 'pads', done: true, inGame: RENAMED_MIC, renameOffered: false, air: live(RENAMED_OUT),
    },
    {
      name: 'of two cables the first listed is taken',
      devices: { inputs: ['CABLE-A Output (VB-Audio Virtual Cable A)', CABLE_MIC], outputs: ['CABLE-B Input (VB-Audio Virtual Cable B)', CABLE_OUT] },
      stored: undefined,
      devicesWant: { mic: '', cable: 'CABLE-B Input (VB-Audio Virtual Cable B)', monitor: '' },
      view: 'pads', done: true, inGame: 'CABLE-A Output (VB-Audio Virtual Cable A)', renameOffered: true,
      air: live('CABLE-B Input (VB-Audio Virtual Cable B)'),
    },
    {
      name: 'only the recording side listed: not installed, but the game name and the rename show',
      devices: { inputs: [CABLE_MIC], outputs: ['Speakers'] },
      stored: { devices: { mic: CABLE_MIC, cable: '', monitor: 'Speakers' } },
      devicesWant: { mic: CABLE_MIC, cable: '', monitor: 'Speakers' },
      view: 'setup', done: false, inGame: CABLE_MIC, renameOffered: true, air: NOT_LIVE,
    },
    {
      name: 'a system that cannot list its devices: only the first options, every name empty',
      devices: { inputs: [], outputs: [] },
      stored: { devices: { mic: 'Desk Mic', cable: CABLE_OUT, monitor: 'Speakers' } },
      devicesWant: { mic: '', cable: '', monitor: '' },
      view: 'setup', done: false, inGame: MARKUP_CABLE_NAME, renameOffered: false, air: NOT_LIVE,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const h = await openMain({ devices: c.devices, stored: JSON.stringify({ ...c.stored, volume: 0.5 }) });
      try {
        const names = (list) => list.map((n) => [n, n]);
        assert.deepEqual(await setupState(h.page), {
          view: c.view,
          done: c.done,
          mic: { options: names(c.devices.inputs), value: c.devicesWant.mic },
          monitor: { options: names(c.devices.outputs), value: c.devicesWant.monitor },
          cable: { options: names(c.devices.outputs), value: c.devicesWant.cable },
          inGame: c.inGame,
          renameOffered: c.renameOffered,
          air: c.air,
          status: '',
        });
        const record = await h.storedRecord();
        assert.deepEqual(record.devices, c.devicesWant);
        assert.equal(record.volume, 0.5);
        assert.deepEqual(h.startup.filter((call) => call.name === 'set_devices').map((call) => call.args), [c.devicesWant]);
        assert.deepEqual(h.errors, []);
      } finally {
        await h.close();
      }
    });
  }
});

test('start-up: the data folder checked, the devices listed, then applied while the hotkeys register, the update check last', async () => {
  const h = await openMain({ stored: JSON.stringify({ overlayHotkey: 'Alt+F2' }) });
  try {
    const names = h.startup.map((c) => c.name);
    // Whether settings can be written is known before anything is saved.
    assert.deepEqual(names.slice(0, 2), ['check_storage', 'list_devices']);
    assert.equal(names.at(-1), 'updater.check');
    assert.deepEqual(names.slice(2, -1).sort(), ['globalShortcut.register', 'globalShortcut.unregisterAll', 'set_devices']);
    assert.equal(names.filter((n) => n === 'list_devices').length, 1);
  } finally {
    await h.close();
  }
});

test('the update check waits for the devices and the hotkeys, and is not asked when start-up fails', async (t) => {
  await t.test('held devices hold the check back', async () => {
    const held = deferred();
    const h = await openMain({ ready: false, answer: (name) => (name === 'set_devices' ? held.promise : null) });
    try {
      await eventually(() => assert.deepEqual(h.argsOf('globalShortcut.register'), [{ accelerator: 'Ctrl+Shift+Space' }]));
      await h.page.waitForTimeout(100);
      assert.deepEqual(h.argsOf('updater.check'), []);
      held.resolve(null);
      await eventually(() => assert.equal(h.argsOf('updater.check').length, 1));
    } finally {
      await h.close();
    }
  });
  await t.test('a failing device list ends the start-up', async () => {
    const h = await openMain({ ready: false, devices: () => { throw 'the bridge is gone'; } });
    try {
      await eventually(() => assert.ok(h.errors.some((e) => e.includes('start-up') && e.includes('the bridge is gone')), h.errors.join()));
      assert.deepEqual(h.calls.map((c) => c.name), ['check_storage', 'list_devices']);
    } finally {
      await h.close();
    }
  });
});

test('applying the devices: failure, then success, paint the indicator and the status line', async () => {
  let fail = 'device not found: Old Phones';
  const h = await openMain({
    devices: { inputs: ['Desk Mic'], outputs: ['Speakers', 'Old Phones', CABLE_OUT] },
    answer: (name) => { if (name === 'set_devices' && fail) throw fail; return null; },
  });
  try {
    assert.deepEqual((await setupState(h.page)).air, NOT_LIVE);
    assert.equal(await text(h.page, '#status'), "Couldn't open your audio devices: device not found: Old Phones. Check them in Setup.");

    fail = null;
    await h.page.click('#tab-setup');
    await h.page.selectOption('#monitor', 'Speakers');
    await eventually(() => assert.deepEqual(h.argsOf('set_devices'), [{ mic: '', cable: CABLE_OUT, monitor: 'Speakers' }]));
    await eventually(async () => assert.deepEqual((await setupState(h.page)).air, live(CABLE_OUT)));
    assert.equal(await text(h.page, '#status'), '');
    assert.deepEqual((await h.storedRecord()).devices, { mic: '', cable: CABLE_OUT, monitor: 'Speakers' });

    fail = 'no default output device';
    await h.page.selectOption('#mic', 'Desk Mic');
    await eventually(async () => assert.equal(await text(h.page, '#status'),
      "Couldn't open your audio devices: no default output device. Check them in Setup."));
    assert.deepEqual((await setupState(h.page)).air, NOT_LIVE);
    assert.deepEqual(h.argsOf('set_devices').at(-1), { mic: 'Desk Mic', cable: CABLE_OUT, monitor: 'Speakers' });
  } finally {
    await h.close();
  }
});

test('"nowhere" stores an empty cable and applies it at once; the next refresh chooses the cable again', async () => {
  const h = await openMain({ devices: { inputs: [], outputs: ['Speakers', CABLE_OUT] } });
  try {
    await h.page.click('#tab-setup');
    await h.page.click('details.advanced summary');
    await h.page.selectOption('#cable', '');
    await eventually(() => assert.deepEqual(h.argsOf('set_devices'), [{ mic: '', cable: '', monitor: '' }]));
    await eventually(async () => assert.deepEqual((await setupState(h.page)).air, NOT_LIVE));
    assert.equal((await h.storedRecord()).devices.cable, '');

    // The record cannot tell "nowhere" from "not chosen yet"; a refresh does not apply, though.
    await h.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await eventually(async () => assert.equal((await h.storedRecord()).devices.cable, CABLE_OUT));
    assert.equal(await h.page.inputValue('#cable'), CABLE_OUT);
    assert.equal(h.argsOf('set_devices').length, 1);
  } finally {
    await h.close();
  }
});

test('a window focus refreshes lists, names and the record without applying them', async () => {
  let devices = { inputs: ['Desk Mic'], outputs: ['Speakers'] };
  const h = await openMain({ devices: () => devices, stored: JSON.stringify({ devices: { mic: 'Desk Mic', cable: '', monitor: 'Speakers' } }) });
  try {
    devices = { inputs: ['USB Mic', CABLE_MIC], outputs: ['Speakers', CABLE_OUT] };
    await h.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await eventually(async () => assert.equal((await setupState(h.page)).done, true));
    const state = await setupState(h.page);
    assert.deepEqual([state.mic.value, state.monitor.value, state.cable.value], ['', 'Speakers', CABLE_OUT]);
    assert.deepEqual([state.inGame, state.renameOffered, state.view], [CABLE_MIC, true, 'setup']);
    // The engine keeps what it has until the next application.
    assert.deepEqual(state.air, NOT_LIVE);
    assert.deepEqual((await h.storedRecord()).devices, { mic: '', cable: CABLE_OUT, monitor: 'Speakers' });
    assert.deepEqual(h.calls.map((c) => c.name), ['list_devices']);

    // The new selects' handlers act; one change applies once.
    await h.page.selectOption('#mic', 'USB Mic');
    await eventually(() => assert.deepEqual(h.argsOf('set_devices'), [{ mic: 'USB Mic', cable: CABLE_OUT, monitor: 'Speakers' }]));
    await h.page.waitForTimeout(100);
    assert.equal(h.argsOf('set_devices').length, 1);
  } finally {
    await h.close();
  }
});

test('"Check again": found or not found until the devices are applied, then their outcome', async (t) => {
  for (const [found, want] of [[true, 'VB-Cable found.'], [false, 'VB-Cable not found yet. “Make VB-Cable” makes it on your sound server.']]) {
    await t.test(want, async () => {
      let devices = { inputs: ['Desk Mic'], outputs: ['Speakers'] };
      let held = null;
      const h = await openMain({
        devices: () => devices,
        answer: (name) => (name === 'set_devices' && held ? held.promise : null),
      });
      try {
        if (found) devices = { inputs: ['Desk Mic', CABLE_MIC], outputs: ['Speakers', CABLE_OUT] };
        held = deferred();
        await h.page.click('#recheck');
        await eventually(async () => assert.equal(await text(h.page, '#status'), want));
        assert.deepEqual(h.calls.map((c) => c.name), ['list_devices', 'set_devices']);
        assert.deepEqual(h.argsOf('set_devices'), [{ mic: '', cable: found ? CABLE_OUT : '', monitor: '' }]);
        assert.equal((await setupState(h.page)).done, found);
        held.resolve(null);
        await eventually(async () => assert.equal(await text(h.page, '#status'), ''));
        assert.deepEqual((await setupState(h.page)).air, found ? live(CABLE_OUT) : NOT_LIVE);
      } finally {
        await h.close();
      }
    });
  }
});

test('"Rename it": the renamed cable is chosen and applied, and the offer goes', async () => {
  let devices = { inputs: ['Desk Mic', CABLE_MIC], outputs: ['Speakers', CABLE_OUT] };
  const h = await openMain({
    devices: () => devices,
    answer: (name) => {
      if (name === 'rename_cable') devices = { inputs: ['Desk Mic', RENAMED_MIC], outputs: ['Speakers', RENAMED_OUT] };
      return null;
    },
  });
  try {
    await h.page.click('#tab-setup');
    await h.page.click('#rename');
    await eventually(async () => assert.equal(await text(h.page, '#status'),
      'Renamed. In your game, the mic is now “tamberlync mic”. Already selected? It keeps working.'));
    assert.deepEqual(h.calls.map((c) => [c.name, c.args]), [
      ['rename_cable', null], ['list_devices', null], ['set_devices', { mic: '', cable: RENAMED_OUT, monitor: '' }],
    ]);
    const state = await setupState(h.page);
    assert.deepEqual([state.inGame, state.renameOffered, state.cable.value, state.air], [RENAMED_MIC, false, RENAMED_OUT, live(RENAMED_OUT)]);
    assert.equal((await h.storedRecord()).devices.cable, RENAMED_OUT);
  } finally {
    await h.close();
  }
});

// The renaming reloads the cable's modules: the engine's streams on the old endpoints end, and it
// says so while the renaming still runs. That is the renaming at work: never told as a lost cable,
// never off air; the confirmation is the last word. When the renaming fails, the loss is told.
test('"Rename it": the cable the renaming itself ends is not told as lost', async (t) => {
  const LOST = 'The cable “CABLE Output (VB-Audio Virtual Cable)” stopped: The requested audio device is not available.';
  for (const fails of [false, true]) {
    await t.test(fails ? 'the renaming fails' : 'the renaming succeeds', async () => {
      let devices = { inputs: ['Desk Mic', CABLE_MIC], outputs: ['Speakers', CABLE_OUT] };
      const held = deferred();
      const h = await openMain({
        devices: () => devices,
        answer: (name) => (name === 'rename_cable' ? held.promise : null),
      });
      try {
        await eventually(async () => assert.deepEqual((await setupState(h.page)).air, live(CABLE_OUT)));
        await h.page.evaluate(() => {
          window.shown = [];
          const note = () => window.shown.push([document.querySelector('#status').textContent, document.querySelector('#air-text').textContent]);
          new MutationObserver(note).observe(document.querySelector('#status'), { childList: true, characterData: true, subtree: true });
          new MutationObserver(note).observe(document.querySelector('#air'), { childList: true, characterData: true, subtree: true });
        });
        await h.page.click('#tab-setup');
        await h.page.click('#rename');
        await eventually(() => assert.equal(h.argsOf('rename_cable').length, 1));
        await h.emit('devices-lost', LOST);
        devices = { inputs: ['Desk Mic', RENAMED_MIC], outputs: ['Speakers', RENAMED_OUT] };
        await h.emit('devices-changed', devices);
        await h.page.waitForTimeout(100);
        if (fails) {
          held.reject('the sound server refused');
          await eventually(async () => assert.ok((await text(h.page, '#status')).startsWith("Couldn't rename automatically (the sound server refused)")));
          // The cable the engine lost stays lost: off air, and looked for until it is back.
          await eventually(async () => assert.deepEqual((await setupState(h.page)).air, NOT_LIVE));
          return;
        }
        held.resolve(null);
        const RENAMED = 'Renamed. In your game, the mic is now “tamberlync mic”. Already selected? It keeps working.';
        await eventually(async () => assert.equal(await text(h.page, '#status'), RENAMED));
        await h.page.waitForTimeout(300);
        const seen = await h.page.evaluate(() => window.shown);
        assert.ok(seen.every(([status, air]) => !status.includes('stopped') && air === 'Teammates can hear your sounds'), JSON.stringify(seen));
        assert.equal(await text(h.page, '#status'), RENAMED);
        assert.deepEqual(h.argsOf('set_devices').at(-1), { mic: '', cable: RENAMED_OUT, monitor: '' });
      } finally {
        await h.close();
      }
    });
  }
});

test('"Rename it" failures', async (t) => {
  // What a Linux user can do: the names to write where the cable is made, as the README shows.
  const manual = (error) => `Couldn't rename automatically (${error}). To rename it by hand, make the cable again with the ` +
    `descriptions “${RENAMED_OUT}” and “${RENAMED_MIC}”, as “A virtual cable” in Tamberlync's README shows.`;
  const notOpened = 'VB-Cable not found. The sound settings could not be opened: pavucontrol: No such file or directory (os error 2)';
  const cases = [
    { name: 'the rename is refused', fail: 'rename_cable', error: 'VB-Cable not found', want: manual('VB-Cable not found'), calls: ['rename_cable'] },
    {
      name: 'the rename is refused and the sound settings did not start',
      fail: 'rename_cable',
      error: notOpened,
      want: manual(notOpened),
      calls: ['rename_cable'],
    },
    { name: 'the refresh after it fails', fail: 'list_devices', error: 'the bridge is gone', want: manual('the bridge is gone'), calls: ['rename_cable', 'list_devices'] },
    {
      // The rename worked but the devices did not open: that, not "it keeps working", is what is left.
      name: 'the devices do not open afterwards',
      fail: 'set_devices',
      error: 'device not found: Speakers',
      want: "Couldn't open your audio devices: device not found: Speakers. Check them in Setup.",
      calls: ['rename_cable', 'list_devices', 'set_devices'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      let armed = false;
      const failing = (name) => { if (armed && name === c.fail) throw c.error; };
      const h = await openMain({
        devices: () => { failing('list_devices'); return { inputs: [CABLE_MIC], outputs: ['Speakers', CABLE_OUT] }; },
        answer: (name) => { failing(name); return null; },
      });
      try {
        armed = true;
        await h.page.click('#tab-setup');
        await h.page.click('#rename');
        await eventually(async () => assert.equal(await text(h.page, '#status'), c.want));
        await h.page.waitForTimeout(100);
        assert.equal(await text(h.page, '#status'), c.want);
        assert.deepEqual(h.calls.map((call) => call.name), c.calls);
      } finally {
        await h.close();
      }
    });
  }
});

test('"Copy" puts the name for the game on the clipboard and reads "Copied" for 1500 ms', async (t) => {
  for (const refused of [false, true]) {
    await t.test(refused ? 'the clipboard refuses' : 'the clipboard takes it', async () => {
      const h = await openMain({
        devices: { inputs: [RENAMED_MIC], outputs: [RENAMED_OUT] },
        clock: true,
        permissions: ['clipboard-read', 'clipboard-write'],
      });
      try {
        await h.page.clock.pauseAt(60_000);
        if (refused) {
          await h.page.evaluate(() => {
            navigator.clipboard.writeText = () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'));
          });
        }
        await h.page.click('#tab-setup');
        await h.page.click('#copy');
        assert.equal(await text(h.page, '#copy'), 'Copied');
        if (!refused) assert.equal(await h.page.evaluate(() => navigator.clipboard.readText()), RENAMED_MIC);
        await h.page.clock.runFor(1499);
        assert.equal(await text(h.page, '#copy'), 'Copied');
        // A second click starts the 1500 ms anew.
        await h.page.click('#copy');
        await h.page.clock.runFor(1000);
        assert.equal(await text(h.page, '#copy'), 'Copied');
        await h.page.clock.runFor(500);
        assert.equal(await text(h.page, '#copy'), 'Copy');
        assert.equal(await text(h.page, '#status'), '');
        assert.deepEqual(h.errors, []);
      } finally {
        await h.close();
      }
    });
  }
});

const MADE = 'Made VB-Cable: “CABLE Input” and “CABLE Output” are on your sound server until it restarts. To keep them, ' +
  "load its two modules at every start, as “A virtual cable” in Tamberlync's README shows.";

test('"Make VB-Cable" makes the cable on the sound server, then finds, chooses and applies it', async (t) => {
  const NO_CABLE = { inputs: ['Desk Mic'], outputs: ['Speakers'] };
  const CABLE = { inputs: ['Desk Mic', CABLE_MIC], outputs: ['Speakers', CABLE_OUT] };
  const cases = [
    { name: 'made', answer: { made: true }, after: CABLE, want: MADE, cable: CABLE_OUT, calls: ['make_cable', 'list_devices', 'set_devices'] },
    { name: 'there already', answer: { made: false }, after: CABLE, want: 'VB-Cable found.', cable: CABLE_OUT, calls: ['make_cable', 'list_devices', 'set_devices'] },
    {
      name: 'refused by the sound server',
      error: 'the sound server refused to load module-null-sink sink_name=cable_in: Module initialization failed',
      after: NO_CABLE, cable: '', calls: ['make_cable'],
      want: "Couldn't make VB-Cable: the sound server refused to load module-null-sink sink_name=cable_in: Module initialization failed. " +
        "Make it by hand with the two pactl lines in Tamberlync's README.",
    },
    {
      name: 'made but not listed', answer: { made: true }, after: NO_CABLE, cable: '', calls: ['make_cable', 'list_devices'],
      want: 'VB-Cable not found yet. “Make VB-Cable” makes it on your sound server.',
    },
    {
      name: 'made, and the devices fail', answer: { made: true }, after: CABLE, cable: CABLE_OUT, failDevices: 'device not found: Speakers',
      calls: ['make_cable', 'list_devices', 'set_devices'],
      want: "Couldn't open your audio devices: device not found: Speakers. Check them in Setup.",
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      let devices = NO_CABLE;
      const made = deferred();
      let devicesFail = null;
      const h = await openMain({
        devices: () => devices,
        answer: (name) => {
          if (name === 'make_cable') return made.promise;
          if (name === 'set_devices' && devicesFail) throw devicesFail;
          return null;
        },
      });
      try {
        assert.equal(await h.page.locator('#view-setup').isVisible(), true);
        assert.equal(await h.page.locator('#get-cable').isVisible(), true);
        await h.page.click('#get-cable');
        await eventually(async () => assert.equal(await text(h.page, '#status'), 'Making VB-Cable…'));
        assert.equal(await h.page.locator('#get-cable').isDisabled(), true);
        devices = c.after;
        devicesFail = c.failDevices ?? null;
        if (c.error) made.reject(new Error(c.error)); else made.resolve(c.answer);
        await eventually(async () => assert.equal(await text(h.page, '#status'), c.want));
        assert.deepEqual(h.calls.map((call) => call.name), c.calls);
        assert.deepEqual(h.argsOf('make_cable'), [null]);
        assert.equal(await h.page.locator('#get-cable').isDisabled(), false);
        const state = await setupState(h.page);
        assert.equal(state.done, c.after === CABLE);
        // A cable not made changes nothing of a new user's: nothing is written.
        if (c.error) assert.equal(await h.stored(), null);
        else assert.equal((await h.storedRecord()).devices.cable, c.cable);
        if (c.calls.includes('set_devices')) {
          assert.deepEqual(h.argsOf('set_devices'), [{ mic: '', cable: c.cable, monitor: '' }]);
          assert.deepEqual(state.air, c.failDevices ? NOT_LIVE : live(CABLE_OUT));
        }
        assert.deepEqual(h.errors, []);
      } finally {
        await h.close();
      }
    });
  }
});

test('screenshots of the Setup view: no cable, cable found with the rename offer, devices failing', async () => {
  const shots = [
    ['setup-no-cable.png', { inputs: ['Desk Mic'], outputs: ['Speakers'] }, null],
    ['setup-cable.png', { inputs: ['Desk Mic', CABLE_MIC], outputs: ['Speakers', CABLE_OUT] }, null],
    ['setup-failing.png', { inputs: ['Desk Mic', RENAMED_MIC], outputs: ['Speakers', RENAMED_OUT] }, 'device not found: Speakers'],
  ];
  for (const [file, devices, error] of shots) {
    const h = await openMain({
      devices,
      stored: error ? JSON.stringify({ devices: { mic: '', cable: RENAMED_OUT, monitor: 'Speakers' } }) : undefined,
      answer: (name) => { if (name === 'set_devices' && error) throw error; return null; },
      viewport: { width: 720, height: 640 },
    });
    try {
      await h.page.click('#tab-setup');
      await h.page.evaluate(() => document.fonts.ready);
      await h.page.screenshot({ path: screenshotPath(file), fullPage: true });
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  }
});
