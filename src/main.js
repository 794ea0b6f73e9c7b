// The main window: the pad grid, the online search, the now-playing dock, the status line, the
// Setup view with the audio devices, the global hotkeys with the overlay, and the update offer.

import { invoke, load, save, soundKey, padColor, gain, play, stop, accelerator, nameFromPath } from './shared.js';
import { LIBRARY_HOST } from './build-config.js';

const shell = window.__SHELL__;
const $ = (selector) => document.querySelector(selector);

// The one record the whole page works on: read once, changed in place, saved after every change.
const cfg = load();

let results = []; // search hits on show, pages appended
let query = '';   // the last search that succeeded, which "Load more" continues
let page = 0;
let latestSearch = 0; // counts the searches started; only the latest one's answers are shown

const playing = new Set(); // sound keys the engine reports as playing
const nowRows = new Map(); // sound key -> its now-playing row

// A rejection carries the command's error text; anything else is shown by its message.
const errorText = (error) => (typeof error === 'string' ? error : error?.message ?? String(error));

// Answers of the engine's control commands are not awaited; they never fail, but a broken bridge
// should still leave a trace.
const send = (cmd, args) => { invoke(cmd, args).catch((error) => console.error(cmd, error)); };

// ---- Building blocks ------------------------------------------------------------------------

// Progress repaints ten times a second, and WebKitGTK drops a click whose pressed node was replaced
// before the button came up: a repaint writes a text, attribute or property only when it changes.
function update(target, field, value) {
  if (target[field] !== value) target[field] = value;
}

// For text placed inside an attribute in markup. Names everywhere else are set as plain text.
function escapeAttr(text) {
  return String(text).replaceAll('&', '&amp;').replaceAll('"', '&quot;').replaceAll('<', '&lt;');
}

// Builds an element from markup and gives each handler, as click handler, to the first element
// inside that carries the attribute data-<handler name>.
function row(markup, handlers, kind = 'li') {
  const element = document.createElement(kind);
  element.innerHTML = markup;
  for (const [name, handler] of Object.entries(handlers)) {
    element.querySelector(`[data-${name}]`)?.addEventListener('click', handler);
  }
  return element;
}

// Every button that plays something; paintPlayButtons repaints them all from `playing`.
function playButton(object, idle, classes, label) {
  const idleText = escapeAttr(idle);
  return `<button data-play data-key="${escapeAttr(soundKey(object))}" data-idle="${idleText}" title="${idleText}"` +
    ` class="${classes}">${label}</button>`;
}

function star(on) {
  return `<button data-fav class="fav${on ? ' on' : ''}" aria-pressed="${on ? 'true' : 'false'}"` +
    ` title="${on ? 'remove from overlay' : 'add to overlay'}">${on ? '★' : '☆'}</button>`;
}

// ---- Hotkeys and the overlay ----------------------------------------------------------------

const OVERLAY_TIMEOUT_MS = 5000;

let overlayOpen = false;   // whether this page has asked for the overlay to be shown
let overlayTimer = null;   // the pending automatic close
let hotkeyQueue = Promise.resolve(); // registration runs, one after another
let recorder = null;       // the hotkey recording in progress: { button, read, listener }

// Shows a binding on its button (the accelerator text, or "Set key") and records a new one on click.
function hotkeyButton(button, read, store) {
  button.textContent = read() || 'Set key';
  button.onclick = () => record(button, read, store);
}

function stopRecording() {
  if (!recorder) return;
  window.removeEventListener('keydown', recorder.listener, true);
  if (recorder.button.isConnected) recorder.button.textContent = recorder.read() || 'Set key';
  recorder = null;
}

// Listens ahead of every other handler of the page until a key is accepted or Escape clears the
// binding; no key pressed meanwhile has its usual effect. Clicking elsewhere does not end it, but
// starting another recording does.
function record(button, read, store) {
  stopRecording();
  button.textContent = 'press keys…';
  const listener = (event) => {
    event.preventDefault();
    event.stopImmediatePropagation();
    let text;
    if (event.code === 'Escape' || event.key === 'Escape') {
      text = '';
    } else {
      text = accelerator(event);
      if (text === null) return; // a modifier alone: wait for the key
      // A key without a physical code name would be stored as "Ctrl+" or "Ctrl+Unidentified".
      const unnamed = !event.code || event.code === 'Unidentified';
      if (unnamed || (!text.includes('+') && !/^F[0-9]/.test(text) && !text.startsWith('Numpad'))) {
        status('Add a modifier (Ctrl/Alt/Shift), or use an F-key or numpad key.');
        return;
      }
    }
    stopRecording();
    store(text);
    commit();
  };
  recorder = { button, read, listener };
  window.addEventListener('keydown', listener, true);
}

// Runs are chained so that each one sees the state left by the one before; a failed run does not
// hold up the next.
function registerHotkeys() {
  hotkeyQueue = hotkeyQueue.then(applyHotkeys).catch((error) => console.error('hotkeys', error));
  return hotkeyQueue;
}

function hotkeyBindings() {
  const bindings = [];
  if (cfg.overlayHotkey) bindings.push([cfg.overlayHotkey, () => setOverlay(!overlayOpen)]);
  for (const sound of cfg.sounds) {
    if (sound.hotkey) bindings.push([sound.hotkey, () => play(cfg, sound)]);
  }
  if (overlayOpen) {
    bindings.push(['Escape', () => setOverlay(false)]);
    // The same nine favourites, in the same order, that the overlay numbers.
    cfg.sounds.filter((sound) => sound.fav).slice(0, 9).forEach((sound, i) => {
      bindings.push(['Digit' + (i + 1), () => {
        setOverlay(false);
        return play(cfg, sound);
      }]);
    });
  }
  return bindings;
}

async function applyHotkeys() {
  await shell.globalShortcut.unregisterAll();
  // Read only now: an earlier run may have waited while the record or the overlay changed.
  for (const [keys, action] of hotkeyBindings()) {
    const handler = (event) => {
      if (event?.state !== 'Pressed') return;
      (async () => action())().catch((error) => status(keys + ': ' + errorText(error)));
    };
    try {
      await shell.globalShortcut.register(keys, handler);
    } catch (error) {
      status('Hotkey ' + keys + ': ' + errorText(error));
    }
  }
}

async function setOverlay(open) {
  clearTimeout(overlayTimer);
  overlayTimer = null;
  if (open) overlayTimer = setTimeout(() => setOverlay(false), OVERLAY_TIMEOUT_MS);
  if (open === overlayOpen) return;
  // Changed before the window answers, so a key pressed meanwhile already sees the new state.
  overlayOpen = open;
  try {
    await invoke('set_overlay', { visible: open });
  } catch (error) {
    status('Overlay: ' + errorText(error));
  }
  await registerHotkeys();
}

// ---- Pads ------------------------------------------------------------------------------------

function padTile(sound, index) {
  const tile = row(
    playButton(sound, 'play ' + sound.name, 'hit', '<span class="name"></span>') +
      star(sound.fav) +
      '<button class="hotkey"></button>' +
      '<button data-remove class="remove" title="remove pad">✕</button>',
    {
      play: () => toggle(sound, false),
      fav: () => { sound.fav = !sound.fav; commit(); },
      remove: () => { cfg.sounds.splice(index, 1); commit(); },
    },
    'div');
  tile.className = 'pad';
  tile.style.setProperty('--c', padColor(sound));
  tile.querySelector('.name').textContent = sound.name;
  hotkeyButton(tile.querySelector('.hotkey'), () => sound.hotkey, (keys) => { sound.hotkey = keys; });
  return tile;
}

function render() {
  // Every hotkey button is drawn anew: a recording cannot outlive the button that shows it.
  stopRecording();
  const tiles = cfg.sounds.map(padTile);
  const add = row('<button data-add>+ Add from computer</button>', { add: addFiles }, 'div');
  add.className = 'pad add';
  $('#pads').replaceChildren(...tiles, add);
  hotkeyButton($('#overlay-hotkey'), () => cfg.overlayHotkey, (keys) => { cfg.overlayHotkey = keys; });
  for (const element of document.querySelectorAll('.ov-key')) {
    element.textContent = cfg.overlayHotkey || 'its hotkey (set one in Setup)';
  }
  renderResults();
}

function commit({ derived = false } = {}) {
  store({ derived });
  render();
  registerHotkeys();
}

// The set of playing keys decides, not the button: a clip started anywhere under this key stops.
function toggle(sound, preview) {
  if (playing.has(soundKey(sound))) {
    stop(sound).catch((error) => console.error('stop', error));
    return;
  }
  play(cfg, sound, preview).then(
    () => takeBackDownloadFailure(sound),
    (error) => status(`Couldn't play ${sound.name}: ${errorText(error)}`));
}

async function addFiles() {
  let chosen = null;
  try {
    chosen = await shell.dialog.open({
      multiple: true,
      filters: [{ name: 'Audio', extensions: ['mp3', 'wav', 'ogg', 'flac', 'm4a'] }],
    });
  } catch (error) {
    console.error('file dialog', error);
  }
  const paths = chosen == null ? [] : [].concat(chosen);
  for (const path of paths) cfg.sounds.push({ name: nameFromPath(path), path, hotkey: '', fav: false });
  // A dialog closed with nothing chosen changed nothing of the user's.
  commit({ derived: paths.length === 0 });
}

// ---- Search ----------------------------------------------------------------------------------

// Nothing cancels a search in flight, but an answer arriving after a newer search was started is
// dropped, whatever order the answers come in. "Load more" continues the list on show, so it waits
// (disabled) while a search or another page of it is being asked for.
async function search(q, p) {
  if (p === 0) latestSearch += 1;
  const mine = latestSearch;
  const more = $('#more');
  more.disabled = true;
  status(p !== 0 ? 'Loading more…' : 'Searching…');
  let hits;
  try {
    hits = await invoke('search', { query: q, page: p });
  } catch (error) {
    if (mine !== latestSearch) return;
    more.disabled = false;
    status('Search failed: ' + errorText(error));
    return;
  }
  if (mine !== latestSearch) return;
  more.disabled = false;
  query = q;
  page = p;
  results = p !== 0 ? results.concat(hits) : hits;
  $('#more').hidden = hits.length === 0;
  status(results.length ? '' : 'No results.');
  renderResults();
}

function renderResults() {
  const items = results.map((hit) => {
    const pad = cfg.sounds.find((s) => s.slug === hit.slug);
    const item = row(
      playButton(hit, 'preview (only you hear it)', '', '▶') +
        star(Boolean(pad?.fav)) +
        '<span class="name"></span>' +
        (pad ? '<button data-add disabled>Added</button>' : '<button data-add>Add</button>'),
      {
        play: () => toggle(hit, true),
        fav: () => addHit(hit, pad ? !pad.fav : true),
        add: () => addHit(hit),
      });
    item.querySelector('.name').textContent = hit.name;
    return item;
  });
  $('#results').replaceChildren(...items);
  paintPlayButtons();
}

// Makes the hit a pad (or finds its pad), sets its star when asked, and fetches the clip at once
// so that the first play does not wait for the download.
async function addHit(hit, fav) {
  let pad = cfg.sounds.find((s) => s.slug === hit.slug);
  if (!pad) {
    pad = { name: hit.name, slug: hit.slug, hotkey: '', fav: false };
    cfg.sounds.push(pad);
  }
  if (fav !== undefined) pad.fav = fav;
  commit();
  try {
    await invoke('download', { slug: hit.slug });
  } catch (error) {
    downloadFailure = { key: soundKey(hit), text: 'Download failed: ' + errorText(error) };
    status(downloadFailure.text);
    return;
  }
  takeBackDownloadFailure(hit);
}

// A later fetch of the same clip that succeeds (adding or starring it again, or playing it) takes
// back its failure message, while the line still shows it.
let downloadFailure = null; // { key, text } of the last "Download failed" message

function takeBackDownloadFailure(sound) {
  if (downloadFailure?.key !== soundKey(sound)) return;
  if ($('#status').textContent === downloadFailure.text) status('');
  downloadFailure = null;
}

function showTab(name) {
  for (const view of ['sounds', 'setup']) {
    $('#tab-' + view).setAttribute('aria-selected', view === name ? 'true' : 'false');
    $('#view-' + view).hidden = view !== name;
  }
}

// ---- Now playing and the status line --------------------------------------------------------

// Replaces the whole line, buttons included; the empty text clears it (and may hide the dock).
// While the settings cannot be saved, the line says so in place of nothing.
function status(text) {
  $('#status').textContent = text === '' && saveFailure !== null ? saveFailure : text;
}

// Why the settings cannot be saved, as the status line tells it, or null while they can.
let saveFailure = null;
// Why this run writes no settings at all, as the back end tells it at the start, or null. On a full
// disk the web engine cannot read the stored record and says nothing: the page then found nothing
// stored, and anything it wrote would replace the user's record with the defaults.
let noRoom = null;

// Saves the record. Storage that refuses it (over its quota, a full disk) stops nothing: the page
// goes on with the record in memory and says why; the next save that works takes the text back.
// `derived` when the page changed the record alone (start-up, devices found again), not the user.
function store({ derived = false } = {}) {
  const reason = noRoom ?? save(cfg, { derived });
  if (reason === null) {
    const shown = saveFailure !== null && $('#status').textContent === saveFailure;
    saveFailure = null;
    if (shown) status('');
    return;
  }
  // Told once per reason: later saves refused alike leave other messages be.
  const text = "Couldn't save your settings: " + reason + '. Changes last until Tamberlync closes.';
  if (text === saveFailure) return;
  saveFailure = text;
  status(text);
}

function paintPlayButtons() {
  for (const button of document.querySelectorAll('[data-play]')) {
    const on = playing.has(button.dataset.key);
    // A pad keeps its name and its tile lights instead.
    if (!button.classList.contains('hit')) update(button, 'textContent', on ? '■' : '▶');
    update(button, 'title', on ? 'stop' : button.dataset.idle);
    button.classList.toggle('on', on);
  }
}

function clock(seconds) {
  return Math.floor(seconds / 60) + ':' + String(Math.floor(seconds % 60)).padStart(2, '0');
}

function nameOf(key) {
  const known = cfg.sounds.find((s) => soundKey(s) === key) ?? results.find((h) => soundKey(h) === key);
  return known ? known.name : 'Sound';
}

function nowRow(key) {
  const element = document.createElement('div');
  element.className = 'np';
  element.innerHTML =
    '<button class="pp"></button><span class="name"></span>' +
    '<input class="seek" type="range" min="0" step="0.01" aria-label="seek">' +
    '<span class="time"></span><button class="x" title="stop">■</button>';
  element.querySelector('.name').textContent = nameOf(key);

  // While the thumb is held, progress leaves it alone; letting go seeks.
  const seek = element.querySelector('.seek');
  seek.addEventListener('input', () => { seek.dataset.dragging = '1'; });
  seek.addEventListener('change', () => {
    send('seek', { key, secs: Number(seek.value) });
    delete seek.dataset.dragging;
  });
  // The buttons do not repaint the row: the engine's next events show what happened.
  element.querySelector('.pp').addEventListener('click', () => {
    send(element.dataset.paused === '1' ? 'resume' : 'pause', { key });
  });
  element.querySelector('.x').addEventListener('click', () => send('stop', { key }));

  $('#now').append(element);
  nowRows.set(key, element);
  return element;
}

function paintNow(entries) {
  for (const { key, pos, duration, paused } of entries) {
    const element = nowRows.get(key) ?? nowRow(key);
    update(element.dataset, 'paused', paused ? '1' : '0');
    const pp = element.querySelector('.pp');
    update(pp, 'textContent', paused ? '▶' : '❚❚');
    update(pp, 'title', paused ? 'resume' : 'pause');
    const seek = element.querySelector('.seek');
    update(seek, 'hidden', duration == null);
    if (duration != null) {
      update(seek, 'max', String(duration));
      if (!('dragging' in seek.dataset)) update(seek, 'value', String(pos));
    }
    update(element.querySelector('.time'), 'textContent',
      duration == null ? clock(pos) : clock(pos) + ' / ' + clock(duration));
  }
}

function listenToEngine() {
  shell.event.listen('sound-started', ({ payload: key }) => {
    playing.add(key);
    paintPlayButtons();
  });
  shell.event.listen('sound-ended', ({ payload: key }) => {
    playing.delete(key);
    paintPlayButtons();
    nowRows.get(key)?.remove();
    nowRows.delete(key);
  });
  shell.event.listen('sound-progress', ({ payload }) => paintNow(payload));
  shell.event.listen('sound-failed', ({ payload }) => status(`Couldn't play ${nameOf(payload?.key)}: ${payload?.error}`));
  shell.event.listen('devices-lost', ({ payload }) => devicesLost(String(payload)));
  shell.event.listen('devices-changed', ({ payload }) => devicesChanged(payload));
}

// ---- Setup and the audio devices -------------------------------------------------------------

// A device whose name holds this belongs to the virtual cable; the marker stays in the name when
// the endpoint is renamed, so renamed endpoints are found too.
const CABLE_MARK = 'VB-Audio Virtual Cable';
const SELECTS = [['mic', 'inputs'], ['monitor', 'outputs'], ['cable', 'outputs']];

// Lists the devices, finds the cable, keeps only stored names that are still listed, chooses the
// cable when none is chosen, fills the selects and saves. Answers whether a cable output is listed.
// It never sends the devices to the engine; its callers do when they need to. `byUser` when the
// user's own action (a cable made or renamed) changed the devices; otherwise the page only looked.
async function refreshDevices({ byUser = false } = {}) {
  const lists = await deviceLists();
  // The record as it is now, after the wait: handlers may have changed it meanwhile.
  const cable = lists.outputs.find((name) => name.includes(CABLE_MARK));
  const cableMic = lists.inputs.find((name) => name.includes(CABLE_MARK));
  if (cableMic !== undefined) $('#cable-in-game').textContent = cableMic;
  $('#rename-wrap').hidden = cableMic === undefined || cableMic.startsWith('tamberlync mic');

  if (cfg.devices === null || typeof cfg.devices !== 'object' || Array.isArray(cfg.devices)) cfg.devices = {};
  const devices = cfg.devices;
  for (const [id, list] of SELECTS) {
    const name = devices[id];
    devices[id] = typeof name === 'string' && lists[list].includes(name) ? name : '';
  }
  if (cable !== undefined && devices.cable === '') devices.cable = cable;

  for (const [id, list] of SELECTS) {
    const select = $('#' + id);
    select.replaceChildren(select.options[0], ...lists[list].map((name) => new Option(name, name)));
    select.value = devices[id];
    select.onchange = () => {
      cfg.devices[id] = select.value;
      store();
      applyDevices();
    };
  }
  $('#step-cable').classList.toggle('done', cable !== undefined);
  store({ derived: !byUser });
  return cable !== undefined;
}

async function deviceLists() {
  return listsOf(await invoke('list_devices'));
}

// The device lists as list_devices answers them and as the sound server's device events bring them:
// the names of both directions, and what "default" opens now (null when there is nothing the
// engine would take: no default, or only the cable or a monitor). An answer that does not say takes
// the first listed name as the default.
function listsOf(answer) {
  const inputs = Array.isArray(answer?.inputs) ? answer.inputs : [];
  const outputs = Array.isArray(answer?.outputs) ? answer.outputs : [];
  const given = (field, list) => (answer && field in answer ? (typeof answer[field] === 'string' ? answer[field] : null) : list[0] ?? null);
  return { inputs, outputs, defaultInput: given('defaultInput', inputs), defaultOutput: given('defaultOutput', outputs) };
}

// Sends the three names to the engine, which stops every clip and opens them. Answers whether the
// devices opened.
async function applyDevices() {
  const { mic, cable, monitor } = cfg.devices;
  try {
    await invoke('set_devices', { mic, cable, monitor });
  } catch (error) {
    paintAir(false);
    status("Couldn't open your audio devices: " + errorText(error) + '. Check them in Setup.');
    return false;
  }
  stopLooking();
  paintAir(cfg.devices.cable !== '');
  status('');
  return true;
}

// ---- Lost devices ---------------------------------------------------------------------------

const stepDevices = () => $('#step-cable + li'); // "Pick your mic and headphones"
// What the engine has lost since the devices were last applied: the text it told, and each lost
// role ('cable', 'mic', 'monitor') with the name of the device it had. Null while nothing is lost.
let lost = null;
let looking = false;   // a look is under way
let lookAgain = null;  // lists that came during a look (true: a look was asked for without them)

// The engine tells one sentence per device: The cable|microphone|headphones “name” stopped: why.
const ROLES = { cable: 'cable', microphone: 'mic', headphones: 'monitor' };
function lostRoles(text) {
  const roles = new Map();
  for (const [, role, name] of text.matchAll(/(?:^|\. )The (cable|microphone|headphones) “([^”]*)” stopped: /g)) {
    roles.set(ROLES[role], name);
  }
  return roles;
}

// What still reaches the game while these roles are lost: the cable carries the voice and the
// sounds, the microphone only the voice, and the headphones carry nothing to teammates.
function whatIsHeard(roles) {
  if (roles.has('cable') || roles.size === 0) return 'Teammates hear nothing until it is back.';
  if (roles.has('mic') && roles.has('monitor')) {
    return 'Teammates still hear your sounds, but not your voice, and you do not hear your sounds until they are back.';
  }
  if (roles.has('mic')) return 'Teammates still hear your sounds, but not your voice, until it is back.';
  return 'Teammates still hear your voice and your sounds; only you do not hear your sounds until it is back.';
}

// The engine lost a device it had open (unplugged, unloaded, the sound server gone) and closed it.
// The devices are applied again by themselves once every chosen one is there again; the stored
// choice stays as it is meanwhile. Devices that fail one after another (a sound server going down
// takes them all) are told one by one; the line keeps them all.
function devicesLost(text) {
  const roles = lostRoles(text);
  lost = lost ? { text: lost.text + ' ' + text, roles: new Map([...lost.roles, ...roles]) } : { text, roles };
  if (lost.roles.has('cable') || lost.roles.size === 0) paintAir(false);
  status(lost.text + ' ' + whatIsHeard(lost.roles) + ' Plug it in again or restart the sound system: ' +
    'Tamberlync reconnects by itself.');
  lookForLostDevices().catch((error) => console.error('devices', error));
}

function stopLooking() {
  lost = null;
  stepDevices().classList.remove('lost');
}

// The sound server told of devices that came, went or became the default.
function devicesChanged(answer) {
  if (lost !== null) lookForLostDevices(listsOf(answer)).catch((error) => console.error('devices', error));
}

// Shows which steps lack their devices and applies the devices once all the chosen ones are there:
// a name must be listed; "default" needs a default the engine takes (never the cable, nor a monitor
// as the microphone); an empty cable needs nothing. Failing to apply them leaves the page looking,
// so a device still waking gets another try with the server's next event.
async function lookForLostDevices(given) {
  if (lost === null) return;
  if (looking) {
    lookAgain = given ?? lookAgain ?? true;
    return;
  }
  looking = true;
  try {
    let next = given;
    do {
      lookAgain = null;
      await tryLostDevices(next ?? await deviceLists());
      next = lookAgain === true ? undefined : lookAgain;
    } while (lookAgain !== null && lost !== null);
  } finally {
    looking = false;
  }
}

async function tryLostDevices(lists) {
  const defaults = { mic: lists.defaultInput, monitor: lists.defaultOutput };
  const there = ([id, list]) => (cfg.devices[id] ? lists[list].includes(cfg.devices[id]) : id === 'cable' || defaults[id] !== null);
  const [mic, monitor, cable] = SELECTS.map(there);
  $('#step-cable').classList.toggle('done', lists.outputs.some((name) => name.includes(CABLE_MARK)));
  stepDevices().classList.toggle('lost', !mic || !monitor);
  if (!mic || !monitor || !cable || lost === null) return;
  const was = lost.roles;
  if (!(await applyDevices())) return;
  // A role left at "default" follows the server's default: when that is now another device than
  // the one lost, the user is told once.
  const moved = [];
  if (cfg.devices.mic === '' && was.has('mic') && was.get('mic') !== defaults.mic) {
    moved.push(`Your microphone is now “${defaults.mic}”, the system's default recording device.`);
  }
  if (cfg.devices.monitor === '' && was.has('monitor') && was.get('monitor') !== defaults.monitor) {
    moved.push(`Your headphones are now “${defaults.monitor}”, the system's default playback device.`);
  }
  if (moved.length > 0) status(moved.join(' '));
}

function paintAir(live) {
  const air = $('#air');
  air.classList.toggle('live', live);
  $('#air-text').textContent = live ? 'Teammates can hear your sounds' : 'Only you can hear sounds';
  air.title = live ? 'sending to ' + cfg.devices.cable : 'finish setup so teammates hear your sounds';
}

const NOT_FOUND = 'VB-Cable not found yet. “Make VB-Cable” makes it on your sound server.';

async function recheck() {
  if (lost !== null) return lookForLostDevices();
  const found = await refreshDevices();
  status(found ? 'VB-Cable found.' : NOT_FOUND);
  applyDevices();
}

// Asks the sound server for the cable's two modules, then finds, chooses and applies it as
// "Check again" does. The modules go when the sound server restarts; the README says how to
// load them at every start.
async function makeCable() {
  const button = $('#get-cable');
  button.disabled = true;
  status('Making VB-Cable…');
  let made;
  try {
    made = (await invoke('make_cable'))?.made === true;
  } catch (error) {
    status("Couldn't make VB-Cable: " + errorText(error) + ". Make it by hand with the two pactl lines in Tamberlync's README.");
    return;
  } finally {
    button.disabled = false;
  }
  if (!(await refreshDevices({ byUser: true }))) {
    status(NOT_FOUND);
    return;
  }
  // When the devices did not open, that message stays.
  if (!(await applyDevices())) return;
  status(made
    ? 'Made VB-Cable: “CABLE Input” and “CABLE Output” are on your sound server until it restarts. To keep them, ' +
      "load its two modules at every start, as “A virtual cable” in Tamberlync's README shows."
    : 'VB-Cable found.');
}

// What the back end adds to a failed renaming's text when the sound settings did not start either.
const SETTINGS_NOT_OPENED = '. The sound settings could not be opened: ';

async function rename() {
  try {
    await invoke('rename_cable');
    await refreshDevices({ byUser: true });
  } catch (error) {
    const text = errorText(error);
    // The back end says so when it could not open the sound settings; then the user opens them.
    const settings = text.includes(SETTINGS_NOT_OPENED) ? 'Open your sound settings' : 'Sound settings is open';
    status("Couldn't rename automatically (" + text + '). ' + settings + ': right-click ' +
      '“CABLE Output”, Properties, rename it to “tamberlync mic”. Do the same for “CABLE Input” on the Playback tab.');
    return;
  }
  // When the devices did not open, that message stays: "it keeps working" would not be true.
  if (await applyDevices()) {
    status('Renamed. In your game, the mic is now “tamberlync mic”. Already selected? It keeps working.');
  }
}

// The webview may refuse the asynchronous clipboard (outside a secure context); the older copy
// command still works from a click.
function writeClipboard(text) {
  if (navigator.clipboard?.writeText) return navigator.clipboard.writeText(text);
  const area = document.createElement('textarea');
  area.value = text;
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.append(area);
  area.select();
  const copied = document.execCommand('copy');
  area.remove();
  return copied ? Promise.resolve() : Promise.reject(new Error('the copy was refused'));
}

let copiedTimer = null;

function copyCableName() {
  writeClipboard($('#cable-in-game').textContent).catch((error) => console.warn('clipboard', error));
  const button = $('#copy');
  button.textContent = 'Copied';
  clearTimeout(copiedTimer);
  copiedTimer = setTimeout(() => { button.textContent = 'Copy'; }, 1500);
}

// ---- Update ---------------------------------------------------------------------------------

// Asked once per start. A failing check is the same as no update: nothing is shown.
async function checkUpdate() {
  let update = null;
  try {
    update = await shell.updater.check();
  } catch (error) {
    console.warn('update check', error);
  }
  if (!update) return;
  const line = $('#status');
  line.textContent = 'version ' + update.version + ' is out. ';
  const button = document.createElement('button');
  button.textContent = 'update now';
  button.addEventListener('click', async () => {
    button.disabled = true;
    status('downloading update…');
    try {
      await update.downloadAndInstall();
      await shell.process.relaunch();
    } catch (error) {
      status('Update failed: ' + errorText(error));
    }
  });
  line.append(button);
}

// ---- Start ----------------------------------------------------------------------------------

function showLibraryHost() {
  $('#q').setAttribute('aria-label', 'search ' + LIBRARY_HOST);
  for (const element of document.querySelectorAll('.library-host')) element.textContent = LIBRARY_HOST;
}

async function init() {
  // Asked before anything is saved; an answer that fails is a reason as well.
  noRoom = await invoke('check_storage').then(() => null, errorText);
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
    search($('#q').value.trim(), 0);
  });
  $('#more').addEventListener('click', () => search(query, page + 1));

  // Devices plugged in or out, a cable installed, names changed in the system's settings. The
  // engine keeps what it has open until the devices are next applied.
  window.addEventListener('focus', () => {
    (lost !== null ? lookForLostDevices() : refreshDevices()).catch((error) => console.error('devices', error));
  });

  store({ derived: true });
  render();
  await Promise.all([applyDevices(), registerHotkeys()]);
}

showLibraryHost();
listenToEngine();
shell.event.listen('overlay-hide', () => setOverlay(false));
init().then(checkUpdate, (error) => console.error('start-up', error));
