// The main window's start-up: it wires the views, the engine's events and the controls to the
// modules that own them, and reads the devices before anything else is shown.
//
// The views do not import one another; what they share has a module of its own:
//   page.js      building blocks (shell, rows, play buttons)    status.js   the status line
//   settings.js  the settings record and store()                 changes.js  commit(): the settings changed
//   playing.js   what plays, the play buttons, a press           hits.js     the search hits on show
// The views and services:
//   pads.js      the pad grid                                   search.js   the online search
//   dock.js      the now-playing rows                           devices.js  Setup and lost devices
//   hotkeys.js   hotkeys and the overlay                        update.js   the update offer

import { gain } from './shared.js';
import { LIBRARY_HOST } from './build-config.js';
import { shell, $, send } from './page.js';
import { cfg, store, checkStorage } from './settings.js';
import { status, said, takeBack } from './status.js';
import { onCommit } from './changes.js';
import { soundStarted, soundEnded } from './playing.js';
import { registerHotkeys, setOverlay } from './hotkeys.js';
import { render } from './pads.js';
import { searchFor, loadMore, renderResults } from './search.js';
import { nameOf, paintNow, removeRow } from './dock.js';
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
  // A clip that starts takes back what an earlier press of it failed with.
  shell.event.listen('sound-started', ({ payload: key }) => {
    soundStarted(key);
    takeBack(['play', 'press'], key);
  });
  shell.event.listen('sound-ended', ({ payload: key }) => {
    soundEnded(key);
    removeRow(key);
  });
  shell.event.listen('sound-progress', ({ payload }) => paintNow(payload));
  shell.event.listen('sound-failed', ({ payload }) => {
    status(said`Couldn't play ${nameOf(payload?.key)}: ${payload?.error}`, 'play', payload?.key ?? null);
  });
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
  renderResults();
  await Promise.all([applyDevices(), registerHotkeys()]);
}

// After every change the user makes: the grid, the results (their stars and "Added") and the
// hotkeys as the record now has them.
onCommit(() => {
  render();
  renderResults();
  registerHotkeys();
});

showLibraryHost();
listenToEngine();
shell.event.listen('overlay-hide', () => setOverlay(false));
init().then(checkUpdate, (error) => console.error('start-up', error));
