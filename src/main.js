// The main window: the pad grid, the online search, the now-playing dock and the status line.

import { invoke, load, save, soundKey, padColor, gain, play, stop } from './shared.js';
import { LIBRARY_HOST } from './build-config.js';

const shell = window.__SHELL__;
const $ = (selector) => document.querySelector(selector);

// The one record the whole page works on: read once, changed in place, saved after every change.
const cfg = load();

let results = []; // search hits on show, pages appended
let query = '';   // the last search that succeeded, which "Load more" continues
let page = 0;

const playing = new Set(); // sound keys the engine reports as playing
const nowRows = new Map(); // sound key -> its now-playing row

// A rejection carries the command's error text; anything else is shown by its message.
const errorText = (error) => (typeof error === 'string' ? error : error?.message ?? String(error));

// Answers of the engine's control commands are not awaited; they never fail, but a broken bridge
// should still leave a trace.
const send = (cmd, args) => { invoke(cmd, args).catch((error) => console.error(cmd, error)); };

// ---- Building blocks ------------------------------------------------------------------------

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

// Shows a binding on its button: the accelerator text, or "Set key" when there is none.
function hotkeyButton(button, read) {
  button.textContent = read() || 'Set key';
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
  hotkeyButton(tile.querySelector('.hotkey'), () => sound.hotkey);
  return tile;
}

function render() {
  const tiles = cfg.sounds.map(padTile);
  const add = row('<button data-add>+ Add from computer</button>', { add: addFiles }, 'div');
  add.className = 'pad add';
  $('#pads').replaceChildren(...tiles, add);
  hotkeyButton($('#overlay-hotkey'), () => cfg.overlayHotkey);
  for (const element of document.querySelectorAll('.ov-key')) {
    element.textContent = cfg.overlayHotkey || 'its hotkey (set one in Setup)';
  }
  renderResults();
}

function commit() {
  save(cfg);
  render();
}

// The set of playing keys decides, not the button: a clip started anywhere under this key stops.
function toggle(sound, preview) {
  if (playing.has(soundKey(sound))) {
    stop(sound).catch((error) => console.error('stop', error));
    return;
  }
  play(cfg, sound, preview).catch((error) => status(`Couldn't play ${sound.name}: ${errorText(error)}`));
}

// The file's name without its extension ("a.b.mp3" gives "a.b"; "song." keeps its dot).
function nameFromPath(path) {
  const last = path.slice(Math.max(path.lastIndexOf('\\'), path.lastIndexOf('/')) + 1);
  return last.replace(/\.[A-Za-z0-9_]+$/, '');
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
  commit();
}

// ---- Search ----------------------------------------------------------------------------------

// Nothing cancels a search in flight: each answer is applied on arrival, so the later one wins.
async function search(q, p) {
  status(p !== 0 ? 'Loading more…' : 'Searching…');
  let hits;
  try {
    hits = await invoke('search', { query: q, page: p });
  } catch (error) {
    status('Search failed: ' + errorText(error));
    return;
  }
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
    status('Download failed: ' + errorText(error));
  }
}

function showTab(name) {
  for (const view of ['sounds', 'setup']) {
    $('#tab-' + view).setAttribute('aria-selected', view === name ? 'true' : 'false');
    $('#view-' + view).hidden = view !== name;
  }
}

// ---- Now playing and the status line --------------------------------------------------------

// Replaces the whole line, buttons included; the empty text clears it (and may hide the dock).
function status(text) {
  $('#status').textContent = text;
}

function paintPlayButtons() {
  for (const button of document.querySelectorAll('[data-play]')) {
    const on = playing.has(button.dataset.key);
    // A pad keeps its name and its tile lights instead.
    if (!button.classList.contains('hit')) button.textContent = on ? '■' : '▶';
    button.title = on ? 'stop' : button.dataset.idle;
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
    element.dataset.paused = paused ? '1' : '0';
    const pp = element.querySelector('.pp');
    pp.textContent = paused ? '▶' : '❚❚';
    pp.title = paused ? 'resume' : 'pause';
    const seek = element.querySelector('.seek');
    if (duration == null) {
      seek.hidden = true;
    } else {
      seek.hidden = false;
      seek.max = String(duration);
      if (!('dragging' in seek.dataset)) seek.value = String(pos);
    }
    element.querySelector('.time').textContent =
      duration == null ? clock(pos) : clock(pos) + ' / ' + clock(duration);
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
}

// ---- Start ----------------------------------------------------------------------------------

function showLibraryHost() {
  $('#q').setAttribute('aria-label', 'search ' + LIBRARY_HOST);
  for (const element of document.querySelectorAll('.library-host')) element.textContent = LIBRARY_HOST;
}

async function init() {
  $('#tab-sounds').addEventListener('click', () => showTab('sounds'));
  $('#tab-setup').addEventListener('click', () => showTab('setup'));
  $('#air').addEventListener('click', () => showTab('setup'));

  const volume = $('#volume');
  volume.value = String(cfg.volume);
  volume.addEventListener('input', () => {
    cfg.volume = Number(volume.value);
    save(cfg);
    send('set_volume', { volume: gain(cfg.volume) });
  });
  $('#stop').addEventListener('click', () => send('stop_all', {}));

  $('#search').addEventListener('submit', (event) => {
    event.preventDefault();
    search($('#q').value.trim(), 0);
  });
  $('#more').addEventListener('click', () => search(query, page + 1));

  save(cfg);
  render();
}

showLibraryHost();
listenToEngine();
init();
