// Devices the engine lost while they were in use, and pads that cannot play: what the main page
// shows, and how it brings the devices back by itself once they are listed again.

import { test } from 'node:test';
import { assert, CABLE_OUT, eventually, openMain, screenshotPath, text } from './harness.mjs';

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
const WHAT_TO_DO = ' Teammates hear nothing until it is back. Plug it in again or restart the sound system: ' +
  'Tamberlync reconnects by itself.';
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

test('a lost device: off air, what was lost and what to do, its step not done; back by itself once listed', async (t) => {
  const cases = [
    { name: 'the cable unloaded', lost: CABLE_LOST, listed: { inputs: ['Desk Mic'], outputs: ['Speakers'] }, cableDone: false, devicesLost: false },
    { name: 'the sound server gone', lost: SERVER_LOST, listed: { inputs: [], outputs: [] }, cableDone: false, devicesLost: true },
    { name: 'the microphone unplugged', lost: 'The microphone “Desk Mic” stopped: gone.', listed: { inputs: [], outputs: ALL_THERE.outputs }, cableDone: true, devicesLost: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { h, lists } = await lostPage(c.lost, c.listed);
      try {
        const said = [c.lost].flat().join(' ') + WHAT_TO_DO;
        await eventually(async () => assert.deepEqual(await shown(h.page), offAir(said, c.cableDone, c.devicesLost)));
        // Looking again while they are missing changes nothing and forgets no choice.
        await h.page.clock.runFor(6000);
        await h.page.evaluate(() => window.dispatchEvent(new Event('focus')));
        await h.page.waitForTimeout(100);
        assert.deepEqual(h.argsOf('set_devices'), []);
        assert.deepEqual((await h.storedRecord()).devices, CHOSEN);
        assert.deepEqual(await shown(h.page), offAir(said, c.cableDone, c.devicesLost));

        // Back: the next look applies the same choice, as choosing it would, without a select touched.
        lists.now = ALL_THERE;
        await h.page.clock.runFor(2000);
        await eventually(() => assert.deepEqual(h.argsOf('set_devices'), [CHOSEN]));
        await eventually(async () => assert.deepEqual(await shown(h.page), ON_AIR));
        // Found once: the page stops looking.
        const looks = h.argsOf('list_devices').length;
        await h.page.clock.runFor(10_000);
        await h.page.waitForTimeout(100);
        assert.equal(h.argsOf('set_devices').length, 1);
        assert.equal(h.argsOf('list_devices').length, looks);

        // A later loss is told on its own, not after what was lost before.
        await h.emit('devices-lost', CABLE_LOST);
        await eventually(async () => assert.equal((await shown(h.page)).status, CABLE_LOST + WHAT_TO_DO));
      } finally {
        await h.close();
      }
    });
  }
});

test('the window focus and "Check again" look at once; a hidden window does not look by itself', async (t) => {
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
  await t.test('hidden', async () => {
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
      await h.page.evaluate(() => Object.defineProperty(document, 'visibilityState', { get: () => 'visible', configurable: true }));
      await h.page.clock.runFor(2000);
      await eventually(async () => assert.deepEqual(await shown(h.page), ON_AIR));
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
    await h.page.clock.runFor(2000);
    await eventually(async () => assert.deepEqual(await shown(h.page),
      offAir("Couldn't open your audio devices: Error opening the stream with the OS. Check them in Setup.", true, false)));
    await h.page.clock.runFor(2000);
    await eventually(() => assert.equal(h.argsOf('set_devices').length, 2));

    // The user picks other headphones: that application succeeds and the looking stops.
    refuse = null;
    await h.page.click('#tab-setup');
    await h.page.selectOption('#monitor', '');
    await eventually(async () => assert.deepEqual(await shown(h.page), ON_AIR));
    const applied = h.argsOf('set_devices').length;
    await h.page.clock.runFor(10_000);
    await h.page.waitForTimeout(100);
    assert.equal(h.argsOf('set_devices').length, applied);
  } finally {
    await h.close();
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
