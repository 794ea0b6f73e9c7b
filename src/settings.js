// The settings record the whole page works on, and the one function that saves it.

import { invoke, load, save } from './shared.js';
import { errorText } from './page.js';
import { status, statusShows, standingFailure, standingFailureText } from './status.js';

// The one record the whole page works on: read once, changed in place, saved after every change.
export const cfg = load();

// Why this run writes no settings at all, as the back end tells it at the start, or null. On a full
// disk the web engine cannot read the stored record and says nothing: the page then found nothing
// stored, and anything it wrote would replace the user's record with the defaults.
let noRoom = null;

// Asks the back end, before anything is saved, whether this run may write the settings; an answer
// that fails is a reason as well.
export async function checkStorage() {
  noRoom = await invoke('check_storage').then(() => null, errorText);
}

// Saves the record. Storage that refuses it (over its quota, a full disk) stops nothing: the page
// goes on with the record in memory and says why; the next save that works takes the text back.
// `derived` when the page changed the record alone (start-up, devices found again), not the user.
export function store({ derived = false } = {}) {
  const reason = noRoom ?? save(cfg, { derived });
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
