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

// The stored record over the defaults, one level deep: a stored `devices` replaces the default one
// whole, and fields the defaults lack ride along to the next save. Text that is not JSON, or JSON
// that is not an object, counts as nothing stored; the bad text stays until the next save.
export function load() {
  let stored;
  try {
    stored = JSON.parse(localStorage.getItem(KEY));
  } catch {
    return freshDefaults();
  }
  if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return freshDefaults();
  return { ...freshDefaults(), ...stored };
}

export function save(cfg) {
  localStorage.setItem(KEY, JSON.stringify(cfg));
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
