// The settings record the whole page works on, and the one function that saves it.

import { load, save } from './shared.js';
import { status, statusShows, standingFailure, standingFailureText } from './status.js';

// The one record the whole page works on: read once, changed in place, saved after every change.
export const cfg = load();

// Saves the record. Storage that refuses it (over its quota, a full disk) stops nothing: the page
// goes on with the record in memory and says why; the next save that works takes the text back.
export function store() {
  const reason = save(cfg);
  if (reason === null) {
    const shown = standingFailureText() !== null && statusShows('save');
    standingFailure(null);
    if (shown) status('');
    return;
  }
  // Told once per reason: later saves refused alike leave other messages be.
  const text = "Couldn't save your settings: " + reason + '. Changes last until Tamberlync closes.';
  if (text === standingFailureText()) return;
  standingFailure(text);
  status(text, 'save');
}
