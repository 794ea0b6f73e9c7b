// The global hotkeys: recording a binding on its button, registering the bindings with the shell,
// and the overlay that the overlay hotkey opens (Escape and the digits work only while it is open).

import { invoke, play, accelerator } from './shared.js';
import { shell, errorText } from './page.js';
import { cfg } from './settings.js';
import { status, said } from './status.js';

const OVERLAY_TIMEOUT_MS = 5000;

let overlayOpen = false;   // whether this page has asked for the overlay to be shown
let overlayTimer = null;   // the pending automatic close
let hotkeyQueue = Promise.resolve(); // registration runs, one after another
let recorder = null;       // the hotkey recording in progress: { button, read, listener }

// Shows a binding on its button (the accelerator text, or "Set key") and records a new one on click.
// A recorded binding is handed to `store`, then `commit` saves and draws the page again.
export function hotkeyButton(button, read, store, commit) {
  button.textContent = read() || 'Set key';
  button.onclick = () => record(button, read, store, commit);
}

export function stopRecording() {
  if (!recorder) return;
  window.removeEventListener('keydown', recorder.listener, true);
  if (recorder.button.isConnected) recorder.button.textContent = recorder.read() || 'Set key';
  recorder = null;
}

// Listens ahead of every other handler of the page until a key is accepted or Escape clears the
// binding; no key pressed meanwhile has its usual effect. Clicking elsewhere does not end it, but
// starting another recording does.
function record(button, read, store, commit) {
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
export function registerHotkeys() {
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
      (async () => action())().catch((error) => status(said`${keys}: ${errorText(error)}`));
    };
    try {
      await shell.globalShortcut.register(keys, handler);
    } catch (error) {
      status(said`Hotkey ${keys}: ${errorText(error)}`);
    }
  }
}

export async function setOverlay(open) {
  clearTimeout(overlayTimer);
  overlayTimer = null;
  if (open) overlayTimer = setTimeout(() => setOverlay(false), OVERLAY_TIMEOUT_MS);
  if (open === overlayOpen) return;
  // Changed before the window answers, so a key pressed meanwhile already sees the new state.
  overlayOpen = open;
  try {
    await invoke('set_overlay', { visible: open });
  } catch (error) {
    status(said`Overlay: ${errorText(error)}`);
  }
  await registerHotkeys();
}
