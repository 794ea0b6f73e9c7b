// The update offer: asked once after start-up, shown in the status line with its button, which
// downloads, installs and relaunches; failures, and a later status text taking the offer away.

import { test } from 'node:test';
import { assert, CABLE_OUT, deferred, eventually, openMain, screenshotPath, text } from './harness.mjs';

// The version is a value of the offer and keeps its case (status.js).
const OFFER = 'version <span class="as-is">0.1.4</span> is out. <button>update now</button>';
const asIs = (value) => `<span class="as-is">${value}</span>`;

test('no update, or a failing check, shows nothing and leaves the line as start-up left it', async (t) => {
  const cases = [
    { name: 'no newer version', check: () => null, status: '' },
    { name: 'the check fails', check: () => { throw 'error sending request for url (https://updates.example/latest.json)'; }, status: '' },
    {
      name: 'start-up left a device failure',
      check: () => null,
      failDevices: 'device not found: Speakers',
      status: `Couldn't open your audio devices: ${asIs('device not found: Speakers')}. Check them in Setup.`,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const h = await openMain({
        answer: (name) => {
          if (name === 'updater.check') return c.check();
          if (name === 'set_devices' && c.failDevices) throw c.failDevices;
          return null;
        },
      });
      try {
        await h.page.waitForTimeout(100);
        assert.equal(await h.page.innerHTML('#status'), c.status);
        assert.equal(h.startup.filter((call) => call.name === 'updater.check').length, 1);
        assert.deepEqual(h.calls, []);
        assert.deepEqual(h.errors, []);
      } finally {
        await h.close();
      }
    });
  }
});

test('an update is offered, and its button downloads, installs and relaunches', async () => {
  const install = deferred();
  const h = await openMain({
    answer: (name) => {
      if (name === 'updater.check') return { version: '0.1.4', date: '2026-12-01T00:00:00Z', body: 'Fixes' };
      if (name === 'updater.downloadAndInstall') return install.promise;
      return null;
    },
  });
  try {
    await eventually(async () => assert.equal(await h.page.innerHTML('#status'), OFFER));
    // As the user reads it.
    assert.equal(await h.page.innerText('#status'), 'version 0.1.4 is out. update now');
    await h.page.evaluate(() => document.fonts.ready);
    await h.page.screenshot({ path: screenshotPath('update-offer.png') });

    await h.page.click('#status button');
    assert.equal(await h.page.innerHTML('#status'), 'downloading update…');
    await eventually(() => assert.deepEqual(h.calls.map((c) => [c.name, c.args]), [['updater.downloadAndInstall', { version: '0.1.4' }]]));
    install.resolve(null);
    await eventually(() => assert.deepEqual(h.calls.map((c) => c.name), ['updater.downloadAndInstall', 'process.relaunch']));
    assert.equal(await h.page.innerHTML('#status'), 'downloading update…');
    assert.deepEqual(h.errors, []);
  } finally {
    await h.close();
  }
});

test('the button disables itself before anything else can click it', async () => {
  const h = await openMain({ answer: (name) => (name === 'updater.check' ? { version: '0.1.4' } : name === 'updater.downloadAndInstall' ? new Promise(() => {}) : null) });
  try {
    await eventually(async () => assert.equal(await h.page.innerHTML('#status'), OFFER));
    // Two clicks delivered together, as a double click on a slow machine.
    const disabledSeen = await h.page.evaluate(() => {
      const button = document.querySelector('#status button');
      button.click();
      const disabled = button.disabled;
      button.click();
      return disabled;
    });
    assert.equal(disabledSeen, true);
    await h.page.waitForTimeout(100);
    assert.deepEqual(h.calls.map((c) => c.name), ['updater.downloadAndInstall']);
  } finally {
    await h.close();
  }
});

test('a failing download or relaunch says "Update failed"', async (t) => {
  const cases = [
    { fail: 'updater.downloadAndInstall', error: 'the signature does not match the update', calls: ['updater.downloadAndInstall'] },
    { fail: 'process.relaunch', error: 'Permission denied (os error 13)', calls: ['updater.downloadAndInstall', 'process.relaunch'] },
  ];
  for (const c of cases) {
    await t.test(c.fail, async () => {
      const h = await openMain({
        answer: (name) => {
          if (name === 'updater.check') return { version: '0.1.4' };
          if (name === c.fail) throw c.error;
          return null;
        },
      });
      try {
        await eventually(async () => assert.equal(await h.page.innerHTML('#status'), OFFER));
        await h.page.click('#status button');
        await eventually(async () => assert.equal(await h.page.innerHTML('#status'), 'Update failed: ' + asIs(c.error)));
        assert.deepEqual(h.calls.map((call) => call.name), c.calls);
      } finally {
        await h.close();
      }
    });
  }
});

test('a device change clears the line, and the offer with it, for the rest of the run', async () => {
  const h = await openMain({
    devices: { inputs: ['Desk Mic'], outputs: ['Speakers', CABLE_OUT] },
    answer: (name) => (name === 'updater.check' ? { version: '0.1.4' } : null),
  });
  try {
    await eventually(async () => assert.equal(await h.page.innerHTML('#status'), OFFER));
    await h.page.click('#tab-setup');
    await h.page.selectOption('#mic', 'Desk Mic');
    await eventually(async () => assert.equal(await text(h.page, '#status'), ''));
    await h.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await h.page.waitForTimeout(100);
    assert.deepEqual(h.calls.map((c) => c.name), ['set_devices', 'list_devices']);
    assert.equal(await h.page.locator('#status button').count(), 0);
  } finally {
    await h.close();
  }
});
