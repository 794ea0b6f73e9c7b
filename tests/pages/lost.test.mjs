// Devices the engine lost while they were in use, and pads that cannot play: what the main page
// shows, and how it brings the devices back by itself once the sound server tells that they are
// there again.

import { test } from 'node:test';
import { assert, CABLE_MIC, CABLE_OUT, eventually, openMain, screenshotPath, text } from './harness.mjs';

const CABLE_LOST = 'The cable “CABLE Input (VB-Audio Virtual Cable)” stopped: The requested audio device is not ' +
  'available. It may have been disconnected.';
// A server going down fails every stream, each in its own time: two reports, one after the other.
const SERVER_LOST = [
  'The cable “CABLE Input (VB-Audio Virtual Cable)” stopped: The requested audio host is not available. The ' +
  'subsystem or daemon may not be installed or running. The microphone “Desk Mic” stopped: The requested audio host ' +
  'is not available. The subsystem or daemon may not be installed or running.',
  'The headphones “Speakers” stopped: The requested audio host is not available. The subsystem or daemon may not be ' +
  'installed or running.',
];
const RECONNECTS = ' Plug it in again or restart the sound system: Tamberlync reconnects by itself.';
const WHAT_TO_DO = ' Teammates hear nothing until it is back.' + RECONNECTS;
// What is true while only the microphone, only the headphones, or both are lost: the cable still
// carries the rest.
const HEARD = {
  mic: ' Teammates still hear your sounds, but not your voice, until it is back.' + RECONNECTS,
  monitor: ' Teammates still hear your voice and your sounds; only you do not hear your sounds until it is back.' +
    RECONNECTS,
  both: ' Teammates still hear your sounds, but not your voice, and you do not hear your sounds until they are back.' +
    RECONNECTS,
};
const CHOSEN = { mic: 'Desk Mic', cable: CABLE_OUT, monitor: 'Speakers' };
const ALL_THERE = { inputs: ['Desk Mic'], outputs: ['Speakers', CABLE_OUT] };

async function shown(page) {
  return page.evaluate(() => ({
    live: document.querySelector('#air').classList.contains('live'),
    air: document.querySelector('#air-text').textContent,
    cableDone: document.querySelector('#step-cable').classList.contains('done'),
    devicesLost: document.querySelector('#step-cable + li').classList.contains('lost'),
    status: document.querySelector('#status').textContent,
  }));
}

const ON_AIR = { live: true, air: 'Teammates can hear your sounds', cableDone: true, devicesLost: false, status: '' };
const offAir = (status, cableDone, devicesLost) => ({ live: false, air: 'Only you can hear sounds', cableDone, devicesLost, status });

// The page as the engine left it after losing a device, with the device list the test controls.
async function lostPage(lost, listed, more = {}) {
  const lists = { now: ALL_THERE };
  const h = await openMain({ clock: true, devices: () => lists.now, stored: JSON.stringify({ devices: CHOSEN }), ...more });
  await h.page.clock.pauseAt(60_000);
  assert.deepEqual(await shown(h.page), ON_AIR);
  lists.now = listed;
  for (const text of [lost].flat()) await h.emit('devices-lost', text);
  return { h, lists };
}

test('a lost device: what was lost and what teammates still hear, its step not done; back by itself once there', async (t) => {
  const MIC_LOST = 'The microphone “Desk Mic” stopped: gone.';
  const HEADPHONES_LOST = 'The headphones “Speakers” stopped: gone.';
  const cases = [
    { name: 'the cable unloaded', lost: CABLE_LOST, listed: { inputs: ['Desk Mic'], outputs: ['Speakers'] }, cableDone: false, devicesLost: false },
    { name: 'the sound server gone', lost: SERVER_LOST, listed: { inputs: [], outputs: [] }, cableDone: false, devicesLost: true },
    // The cable still carries the sounds: still on air.
    { name: 'the microphone unplugged', lost: MIC_LOST, listed: { inputs: [], outputs: ALL_THERE.outputs }, cableDone: true, devicesLost: true, heard: HEARD.mic },
    { name: 'the headphones unplugged', lost: HEADPHONES_LOST, listed: { inputs: ['Desk Mic'], outputs: [CABLE_OUT] }, cableDone: true, devicesLost: true, heard: HEARD.monitor },
    { name: 'the microphone, then the headphones', lost: [MIC_LOST, HEADPHONES_LOST], listed: { inputs: [], outputs: [CABLE_OUT] }, cableDone: true, devicesLost: true, heard: HEARD.both },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { h, lists } = await lostPage(c.lost, c.listed);
      try {
        const said = [c.lost].flat().join(' ') + (c.heard ?? WHAT_TO_DO);
        const expected = c.heard ? { ...ON_AIR, cableDone: c.cableDone, devicesLost: c.devicesLost, status: said }
          : offAir(said, c.cableDone, c.devicesLost);
        await eventually(async () => assert.deepEqual(await shown(h.page), expected));
        // Looking again while they are missing changes nothing and forgets no choice.
        await h.emit('devices-changed', c.listed);
        await h.page.evaluate(() => window.dispatchEvent(new Event('focus')));
        await h.page.waitForTimeout(100);
        assert.deepEqual(h.argsOf('set_devices'), []);
        assert.deepEqual((await h.storedRecord()).devices, CHOSEN);
        assert.deepEqual(await shown(h.page), expected);

        // Back: the server's next word applies the same choice, as choosing it would, without a
        // select touched, and without asking for the lists again.
        lists.now = ALL_THERE;
        const asked = h.argsOf('list_devices').length;
        await h.emit('devices-changed', ALL_THERE);
        await eventually(() => assert.deepEqual(h.argsOf('set_devices'), [CHOSEN]));
        await eventually(async () => assert.deepEqual(await shown(h.page), ON_AIR));
        assert.equal(h.argsOf('list_devices').length, asked);
        // Found once: the page stops looking, and does not look by itself.
        await h.emit('devices-changed', ALL_THERE);
        await h.page.clock.runFor(10_000);
        await h.page.waitForTimeout(100);
        assert.equal(h.argsOf('set_devices').length, 1);
        assert.equal(h.argsOf('list_devices').length, asked);

        // A later loss is told on its own, not after what was lost before.
        await h.emit('devices-lost', CABLE_LOST);
        await eventually(async () => assert.equal((await shown(h.page)).status, CABLE_LOST + WHAT_TO_DO));
      } finally {
        await h.close();
      }
    });
  }
});

test('the window focus and "Check again" look at once; the page never looks by itself on a timer', async (t) => {
  await t.test('focus', async () => {
    const { h, lists } = await lostPage(CABLE_LOST, { inputs: ['Desk Mic'], outputs: ['Speakers'] });
    try {
      await eventually(async () => assert.equal((await shown(h.page)).live, false));
      lists.now = ALL_THERE;
      await h.page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await eventually(async () => assert.deepEqual(await shown(h.page), ON_AIR));
      assert.deepEqual(h.argsOf('set_devices'), [CHOSEN]);
    } finally {
      await h.close();
    }
  });
  await t.test('"Check again"', async () => {
    const { h, lists } = await lostPage(CABLE_LOST, { inputs: ['Desk Mic'], outputs: ['Speakers'] });
    try {
      await eventually(async () => assert.equal((await shown(h.page)).cableDone, false));
      await h.page.click('#tab-setup');
      lists.now = ALL_THERE;
      await h.page.click('#recheck');
      await eventually(async () => assert.deepEqual(await shown(h.page), ON_AIR));
      assert.deepEqual(h.argsOf('set_devices'), [CHOSEN]);
    } finally {
      await h.close();
    }
  });
  await t.test('no timer: only the sound server\'s word, even for a hidden window', async () => {
    const { h, lists } = await lostPage(CABLE_LOST, { inputs: ['Desk Mic'], outputs: ['Speakers'] });
    try {
      await eventually(async () => assert.equal((await shown(h.page)).live, false));
      const looks = h.argsOf('list_devices').length;
      await h.page.evaluate(() => Object.defineProperty(document, 'visibilityState', { get: () => 'hidden', configurable: true }));
      lists.now = ALL_THERE;
      await h.page.clock.runFor(10_000);
      await h.page.waitForTimeout(100);
      assert.equal(h.argsOf('list_devices').length, looks);
      assert.deepEqual(h.argsOf('set_devices'), []);
      await h.emit('devices-changed', ALL_THERE);
      await eventually(async () => assert.deepEqual(await shown(h.page), ON_AIR));
      assert.equal(h.argsOf('list_devices').length, looks);
    } finally {
      await h.close();
    }
  });
});

test('devices listed again but refused: the failure shows and the page keeps trying; a choice in Setup ends the looking', async () => {
  let refuse = null; // start-up applies them
  const { h, lists } = await lostPage(CABLE_LOST, { inputs: ['Desk Mic'], outputs: ['Speakers'] }, {
    answer: (name) => { if (name === 'set_devices' && refuse) throw refuse; return null; },
  });
  try {
    refuse = 'Error opening the stream with the OS';
    lists.now = ALL_THERE;
    await h.emit('devices-changed', ALL_THERE);
    await eventually(async () => assert.deepEqual(await shown(h.page),
      offAir("Couldn't open your audio devices: Error opening the stream with the OS. Check them in Setup.", true, false)));
    await h.emit('devices-changed', ALL_THERE);
    await eventually(() => assert.equal(h.argsOf('set_devices').length, 2));

    // The user picks other headphones: that application succeeds and the looking stops.
    refuse = null;
    await h.page.click('#tab-setup');
    await h.page.selectOption('#monitor', '');
    await eventually(async () => assert.deepEqual(await shown(h.page), ON_AIR));
    const applied = h.argsOf('set_devices').length;
    await h.emit('devices-changed', ALL_THERE);
    await h.page.clock.runFor(10_000);
    await h.page.waitForTimeout(100);
    assert.equal(h.argsOf('set_devices').length, applied);
  } finally {
    await h.close();
  }
});

// Devices left at "default" follow the server's default, but never onto the cable or a monitor:
// the lists carry what "default" opens now (null when the engine would refuse it).
test('a lost default device: back only on a default the engine takes, and a new default is told once', async (t) => {
  const DEFAULTS = { mic: '', cable: CABLE_OUT, monitor: '' };
  const there = { inputs: ['Desk Mic', CABLE_MIC], outputs: ['Speakers', CABLE_OUT], defaultInput: 'Desk Mic', defaultOutput: 'Speakers' };
  const cases = [
    {
      name: 'the default microphone, while the server offers only the cable',
      lost: 'The microphone “Desk Mic” stopped: gone.',
      missing: { inputs: [CABLE_MIC], outputs: there.outputs, defaultInput: null, defaultOutput: 'Speakers' },
      heard: HEARD.mic,
      back: there,
      told: '',
    },
    {
      name: 'the default microphone, back as another device',
      lost: 'The microphone “Desk Mic” stopped: gone.',
      missing: { inputs: [CABLE_MIC], outputs: there.outputs, defaultInput: null, defaultOutput: 'Speakers' },
      heard: HEARD.mic,
      back: { ...there, inputs: ['Webcam Mic', CABLE_MIC], defaultInput: 'Webcam Mic' },
      told: 'Your microphone is now “Webcam Mic”, the system\'s default recording device.',
    },
    {
      name: 'the default headphones, while the server offers only the cable',
      lost: 'The headphones “Speakers” stopped: gone.',
      missing: { inputs: there.inputs, outputs: [CABLE_OUT], defaultInput: 'Desk Mic', defaultOutput: null },
      heard: HEARD.monitor,
      back: { ...there, outputs: ['Laptop Speakers', CABLE_OUT], defaultOutput: 'Laptop Speakers' },
      told: 'Your headphones are now “Laptop Speakers”, the system\'s default playback device.',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const lists = { now: there };
      const h = await openMain({ clock: true, devices: () => lists.now, stored: JSON.stringify({ devices: DEFAULTS }) });
      try {
        await h.page.clock.pauseAt(60_000);
        await eventually(async () => assert.deepEqual(await shown(h.page), ON_AIR));
        assert.deepEqual(h.startup.filter((call) => call.name === 'set_devices').map((call) => call.args), [DEFAULTS]);
        lists.now = c.missing;
        await h.emit('devices-lost', c.lost);
        const lostState = { ...ON_AIR, devicesLost: true, status: c.lost + c.heard };
        await eventually(async () => assert.deepEqual(await shown(h.page), lostState));
        // The cable (or a monitor) as the default is no device back: nothing is applied.
        await h.emit('devices-changed', c.missing);
        await h.page.evaluate(() => document.querySelector('#recheck').click());
        await h.page.waitForTimeout(100);
        assert.deepEqual(h.argsOf('set_devices'), []);
        assert.deepEqual(await shown(h.page), lostState);

        lists.now = c.back;
        await h.emit('devices-changed', c.back);
        await eventually(() => assert.deepEqual(h.argsOf('set_devices'), [DEFAULTS]));
        await eventually(async () => assert.deepEqual(await shown(h.page), { ...ON_AIR, status: c.told }));
        assert.deepEqual((await h.storedRecord()).devices, DEFAULTS);
      } finally {
        await h.close();
      }
    });
  }
});

// Nothing lost: the user (or the desktop) makes another device the default. A role on "default"
// follows, and the user is told once; a default the engine would not take (the cable, a monitor,
// none) leaves the role and the status line as they are.
test('a role on "default" follows a new default while nothing is lost, told once; never onto the cable', async (t) => {
  const DEFAULTS = { mic: '', cable: CABLE_OUT, monitor: '' };
  const there = { inputs: ['Desk Mic', 'Webcam Mic', CABLE_MIC], outputs: ['Speakers', 'Laptop Speakers', CABLE_OUT],
    defaultInput: 'Desk Mic', defaultOutput: 'Speakers' };
  const cases = [
    { name: 'new headphones', now: { ...there, defaultOutput: 'Laptop Speakers' },
      told: 'Your headphones are now “Laptop Speakers”, the system\'s default playback device.' },
    { name: 'a new microphone', now: { ...there, defaultInput: 'Webcam Mic' },
      told: 'Your microphone is now “Webcam Mic”, the system\'s default recording device.' },
    { name: 'both at once', now: { ...there, defaultInput: 'Webcam Mic', defaultOutput: 'Laptop Speakers' },
      told: 'Your microphone is now “Webcam Mic”, the system\'s default recording device. Your headphones are now ' +
        '“Laptop Speakers”, the system\'s default playback device.' },
    // list_devices answers null for a default the engine would refuse.
    { name: 'the cable or a monitor as the default', now: { ...there, defaultInput: null, defaultOutput: null }, told: null },
    // Applying new headphones would fail on the refused microphone and take the cable off air.
    { name: 'new headphones while the default microphone is refused', now: { ...there, defaultInput: null, defaultOutput: 'Laptop Speakers' }, told: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const lists = { now: there };
      const h = await openMain({ clock: true, devices: () => lists.now, stored: JSON.stringify({ devices: DEFAULTS }) });
      try {
        await h.page.clock.pauseAt(60_000);
        await eventually(async () => assert.deepEqual(await shown(h.page), ON_AIR));
        await h.page.evaluate(() => { document.querySelector('#status').textContent = 'a message of its own'; });
        lists.now = c.now;
        await h.emit('devices-changed', c.now);
        if (c.told === null) {
          await h.page.waitForTimeout(200);
          assert.deepEqual(h.argsOf('set_devices'), []);
          assert.equal(await text(h.page, '#status'), 'a message of its own');
          return;
        }
        await eventually(() => assert.deepEqual(h.argsOf('set_devices'), [DEFAULTS]));
        await eventually(async () => assert.deepEqual(await shown(h.page), { ...ON_AIR, status: c.told }));
        // The same word again (a burst of the server's events) changes nothing: told once.
        await h.emit('devices-changed', c.now);
        await h.page.waitForTimeout(200);
        assert.deepEqual(h.argsOf('set_devices'), [DEFAULTS]);
        assert.equal(await text(h.page, '#status'), c.told);
        // And back: followed again, and the line tells what is true now.
        lists.now = there;
        await h.emit('devices-changed', there);
        await eventually(() => assert.equal(h.argsOf('set_devices').length, 2));
        await eventually(async () => assert.ok(!(await text(h.page, '#status')).includes('Webcam') &&
          !(await text(h.page, '#status')).includes('Laptop')));
        assert.deepEqual((await h.storedRecord()).devices, DEFAULTS);
      } finally {
        await h.close();
      }
    });
  }
});

test('a pad that cannot play says which pad and why', async () => {
  const sounds = [{ name: 'Air horn', path: '/gone/horn.mp3', hotkey: '', fav: false }];
  const h = await openMain({ stored: JSON.stringify({ sounds }) });
  try {
    await h.emit('sound-failed', { error: 'No such file or directory (os error 2)', key: 'file:/gone/horn.mp3' });
    assert.equal(await text(h.page, '#status'), "Couldn't play Air horn: No such file or directory (os error 2)");
    await h.emit('sound-failed', { error: 'Invalid data found when processing input', key: 'file:/elsewhere.wav' });
    assert.equal(await text(h.page, '#status'), "Couldn't play Sound: Invalid data found when processing input");
    // Nothing lights or plays for it.
    assert.equal(await h.page.locator('.on').count(), 0);
  } finally {
    await h.close();
  }
});

test('screenshot of the main window after the cable was lost', async () => {
  const { h } = await lostPage(CABLE_LOST, { inputs: ['Desk Mic'], outputs: ['Speakers'] });
  try {
    await eventually(async () => assert.equal((await shown(h.page)).cableDone, false));
    await h.page.screenshot({ path: screenshotPath('devices-lost.png') });
    await h.page.click('#tab-setup');
    await h.page.screenshot({ path: screenshotPath('devices-lost-setup.png') });
  } finally {
    await h.close();
  }
});
