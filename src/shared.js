// What both windows' scripts share: the settings record in local storage, the sound key and pad
// colour of a clip, the volume curve, playing and stopping, and key presses as accelerator text.

const { core } = window.__SHELL__;

// Every command call of both pages goes through this one function.
export const invoke = (cmd, args) => core.invoke(cmd, args);

export const KEY = 'tamberlync';

export const DEFAULTS = Object.freeze({
  devices: Object.freeze({ mic: '', cable: '', monitor: '' }),
  volume: 0.8,
  overlayHotkey: 'Ctrl+Shift+Space',
  sounds: Object.freeze([]),
});

export const PAD_COLORS = Object.freeze(['#e8603c', '#f2a93b', '#b7c74a', '#3fbf9b', '#4a90d9', '#9a6ee0', '#e0629a']);

const freshDefaults = () => structuredClone(DEFAULTS);

// The text of a stored record that `load` had to repair or could not read at all, kept under its own
// key by the next save, so that what was left out can still be recovered by hand.
export const DAMAGED_KEY = KEY + '.damaged';
let damagedText = null;
// Why the stored record could not be read at all; then nothing is written over it.
let unreadable = null;
// Whether storage held no record when it was read. Storage can answer "nothing" for a record it
// holds but cannot read (the web engine on a full disk does), so a record the page only derived
// itself is not written over that nothing; a change the user made is.
let storedNothing = false;

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const isText = (value) => typeof value === 'string';

// The file's name without its extension ("a.b.mp3" gives "a.b"; "song." keeps its dot).
export function nameFromPath(path) {
  const last = path.slice(Math.max(path.lastIndexOf('\\'), path.lastIndexOf('/')) + 1);
  return last.replace(/\.[A-Za-z0-9_]+$/, '');
}

// A pad needs a clip: an online slug or a file path. Without one the entry is dropped; its other
// fields of the wrong type take their defaults, and fields the program does not know ride along.
function readPad(stored) {
  if (!isObject(stored)) return null;
  const { name, path, slug, hotkey, fav, ...rest } = stored;
  const hasPath = isText(path) && path !== '';
  const hasSlug = isText(slug) && slug !== '';
  if (!hasPath && !hasSlug) return null;
  const pad = { name: isText(name) ? name : hasSlug ? slug : nameFromPath(path) };
  if (isText(path)) pad.path = path;
  if (isText(slug)) pad.slug = slug;
  pad.hotkey = isText(hotkey) ? hotkey : '';
  pad.fav = fav === true;
  return { ...pad, ...rest };
}

// Each field of the record keeps its stored value when that has the right shape and takes the
// default when it does not, so that one bad field costs only itself.
function readRecord(stored) {
  const record = { ...freshDefaults(), ...stored };
  if (isObject(stored.devices)) {
    record.devices = { ...stored.devices };
    for (const id of ['mic', 'cable', 'monitor']) {
      if (id in record.devices && !isText(record.devices[id])) record.devices[id] = '';
    }
  } else {
    record.devices = freshDefaults().devices;
  }
  // The engine takes the square as a gain: above 1 it would amplify past what the slider shows.
  const { volume } = stored;
  record.volume = typeof volume === 'number' && !Number.isNaN(volume) ? Math.min(1, Math.max(0, volume)) : DEFAULTS.volume;
  if (!isText(record.overlayHotkey)) record.overlayHotkey = DEFAULTS.overlayHotkey;
  record.sounds = Array.isArray(stored.sounds) ? stored.sounds.map(readPad).filter((pad) => pad !== null) : [];
  return record;
}

// A stored text as a record, and what reading it found: `nothing` when it holds no record (no
// text, or JSON null), `damaged` when it had to be repaired or could not be read as a record.
function readText(text) {
  let stored;
  try {
    stored = JSON.parse(text);
  } catch {
    return { record: freshDefaults(), damaged: true, nothing: false };
  }
  if (stored === null) return { record: freshDefaults(), damaged: false, nothing: true };
  if (!isObject(stored)) return { record: freshDefaults(), damaged: true, nothing: false };
  const record = readRecord(stored);
  // Only the four fields of the record can have been repaired; the others ride along as they were
  // stored, so they are not written out again to be compared (a large one costs its size each time).
  const known = (r) => JSON.stringify([r.devices, r.volume, r.overlayHotkey, r.sounds]);
  return { record, damaged: known(record) !== known({ ...freshDefaults(), ...stored }), nothing: false };
}

// The record a stored text holds, read as `load` reads what is in storage; nothing is written or
// kept aside for it.
export function recordOf(text) {
  return readText(text).record;
}

// The stored record over the defaults, one level deep: a stored `devices` replaces the default one
// whole, and fields the defaults lack ride along to the next save. Text that is not JSON, or JSON
// that is not an object, counts as nothing stored. Whatever had to be repaired or left out is kept
// as it was stored, under DAMAGED_KEY, by the next save.
export function load() {
  damagedText = null;
  unreadable = null;
  storedNothing = false;
  let text;
  try {
    text = localStorage.getItem(KEY);
  } catch (error) {
    // What is stored may be fine: it is left alone, and the page works on the defaults.
    unreadable = reasonOf(error);
    return freshDefaults();
  }
  const { record, damaged, nothing } = readText(text);
  if (damaged) damagedText = text;
  storedNothing = nothing;
  return record;
}

// Writes the record. Storage can refuse (a record over the web storage's quota, a full disk): then
// nothing stored changes, the caller goes on with the record in memory, and the answer says why.
// Answers null once the record is stored. The damaged text is kept first; when that fails, the
// record is not written either, so the stored text that holds it is not replaced.
// `derived`: the page made this record alone (the defaults, devices found again), not the user;
// over nothing stored it is not written (a new user's defaults wait for their first change), and
// the answer is null.
export function save(cfg, { derived = false } = {}) {
  if (unreadable !== null) return 'the stored settings could not be read (' + unreadable + ')';
  if (derived && storedNothing) return null;
  try {
    if (damagedText !== null) {
      localStorage.setItem(DAMAGED_KEY, damagedText);
      damagedText = null;
    }
    localStorage.setItem(KEY, JSON.stringify(cfg));
  } catch (error) {
    return reasonOf(error);
  }
  storedNothing = false;
  return null;
}

// The storage's own words for a refusal, without a closing full stop.
function reasonOf(error) {
  const text = error?.message || error?.name || String(error);
  return text.replace(/\.$/, '');
}

// One clip, one key: a pad, a search hit and an overlay tile of the same clip light and stop together.
export function soundKey(sound) {
  return sound.slug ? 'gg:' + sound.slug : 'file:' + sound.path;
}

// A stable colour per clip: a 32-bit string hash over the key, one code unit per code point.
export function padColor(sound) {
  let h = 0;
  for (const ch of soundKey(sound)) h = (Math.imul(h, 31) + ch.charCodeAt(0)) | 0;
  // Numbers are doubles here, so |−2³¹| does not overflow.
  return PAD_COLORS[Math.abs(h) % PAD_COLORS.length];
}

// The slider moves along a square curve, which sounds even to the ear.
export const gain = (v) => v * v;

// An online clip is fetched first (download answers at once when the file is already there).
export async function play(cfg, sound, preview = false) {
  const path = sound.path != null ? sound.path : await invoke('download', { slug: sound.slug });
  return invoke('play', { path, key: soundKey(sound), volume: gain(cfg.volume), preview });
}

export function stop(sound) {
  return invoke('stop', { key: soundKey(sound) });
}

const MODIFIER_KEYS = new Set(['Control', 'Alt', 'Shift', 'Meta']);

// The physical key's code, not its printed character, so a binding survives a layout switch.
// A modifier pressed alone answers null: the caller waits for the real key.
export function accelerator(event) {
  if (MODIFIER_KEYS.has(event.key)) return null;
  const parts = [];
  if (event.ctrlKey) parts.push('Ctrl');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey) parts.push('Shift');
  if (event.metaKey) parts.push('Super');
  parts.push(event.code);
  return parts.join('+');
}
