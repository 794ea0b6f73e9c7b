// The main window's start-up: it wires the views, the engine's events and the controls to the
// modules that own them, and reads the devices before anything else is shown.
//
//   page.js      building blocks (shell, rows, play buttons)    status.js   the status line
//   settings.js  the settings record and store()                 hotkeys.js  hotkeys and the overlay
//   pads.js      the pad grid and commit()                       search.js   the online search
//   dock.js      now playing and the play buttons                devices.js  Setup and lost devices
//   update.js    the update offer

import { gain } from './shared.js';
import { LIBRARY_HOST } from './build-config.js';
import { shell, $, send } from './page.js';
import { cfg, store, checkStorage } from './settings.js';
import { status } from './status.js';
import { registerHotkeys, setOverlay } from './hotkeys.js';
import { render } from './pads.js';
import { searchFor, loadMore } from './search.js';
import { nameOf, paintNow, soundStarted, soundEnded } from './dock.js';
import {
  refreshDevices, applyDevices, devicesLost, devicesChanged, recheck, makeCable, rename, copyCableName,
  lookAgainOnFocus,
} from './devices.js';
import { checkUpdate } from './update.js';

function showTab(name) {
  for (const view of ['sounds', 'setup']) {
    $('#tab-' + view).setAttribute('aria-selected', view === name ? 'true' : 'false');
    $('#view-' + view).hidden = view !== name;
  }
}

function listenToEngine() {
  shell.event.listen('sound-started', ({ payload: key }) => soundStarted(key));
  shell.event.listen('sound-ended', ({ payload: key }) => soundEnded(key));
  shell.event.listen('sound-progress', ({ payload }) => paintNow(payload));
  shell.event.listen('sound-failed', ({ payload }) => status(`Couldn't play ${nameOf(payload?.key)}: ${payload?.error}`));
  shell.event.listen('devices-lost', ({ payload }) => devicesLost(String(payload)));
  shell.event.listen('devices-changed', ({ payload }) => devicesChanged(payload));
}

function showLibraryHost() {
  $('#q').setAttribute('aria-label', 'search ' + LIBRARY_HOST);
  for (const element of document.querySelectorAll('.library-host')) element.textContent = LIBRARY_HOST;
}

async function init() {
  await checkStorage();
  const found = await refreshDevices();
  if (!found || cfg.devices.cable === '') showTab('setup');

  $('#tab-sounds').addEventListener('click', () => showTab('sounds'));
  $('#tab-setup').addEventListener('click', () => showTab('setup'));
  $('#air').addEventListener('click', () => showTab('setup'));
  $('#get-cable').addEventListener('click', () => makeCable().catch((error) => console.error('cable', error)));
  $('#recheck').addEventListener('click', () => recheck().catch((error) => console.error('devices', error)));
  $('#rename').addEventListener('click', rename);
  $('#copy').addEventListener('click', copyCableName);

  const volume = $('#volume');
  volume.value = String(cfg.volume);
  volume.addEventListener('input', () => {
    cfg.volume = Number(volume.value);
    store();
    send('set_volume', { volume: gain(cfg.volume) });
  });
  $('#stop').addEventListener('click', () => send('stop_all', {}));

  $('#search').addEventListener('submit', (event) => {
    event.preventDefault();
    searchFor($('#q').value.trim());
  });
  $('#more').addEventListener('click', () => loadMore());

  window.addEventListener('focus', () => {
    lookAgainOnFocus().catch((error) => console.error('devices', error));
  });

  store({ derived: true });
  render();
  await Promise.all([applyDevices(), registerHotkeys()]);
}

showLibraryHost();
listenToEngine();
shell.event.listen('overlay-hide', () => setOverlay(false));
init().then(checkUpdate, (error) => console.error('start-up', error));
