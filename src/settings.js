// The settings record the whole page works on, and the one function that saves it.

import { KEY, invoke, load, recordOf, save } from './shared.js';
import { errorText } from './page.js';
import { status, said, statusShows, standingFailure, standingFailureText } from './status.js';

// The one record the whole page works on: read once, changed in place, saved after every change.
export const cfg = load();

// Why this run writes no settings to disk, as the back end tells it at the start, or null. On a full
// disk the web engine cannot read the stored record and says nothing: the page would find nothing
// stored, and anything it wrote would replace the user's record with the defaults. The back end
// then keeps the pages' storage in memory for the run and reads the stored record off the disk.
let noRoom = null;
// Whether the pages' storage is in memory only in this run: what the page writes there reaches no
// disk, and the overlay reads the pads from there.
let inMemory = false;

// Asks the back end, before anything is saved, whether this run may write the settings (an answer
// that fails is a reason as well). When it may not, the page starts on the record as stored on
// the disk, which the back end read for it, and keeps every change in memory.
export async function checkStorage() {
  let answer;
  try {
    answer = await invoke('check_storage');
  } catch (error) {
    noRoom = errorText(error);
    return;
  }
  if (answer == null) return;
  noRoom = typeof answer.reason === 'string' ? answer.reason : String(answer.reason);
  if (typeof answer.unread === 'string') noRoom += '; the stored settings could not be read (' + answer.unread + ')';
  inMemory = true;
  if (typeof answer.stored !== 'string') return;
  const record = recordOf(answer.stored);
  for (const field of Object.keys(cfg)) delete cfg[field];
  Object.assign(cfg, record);
  keepInMemory();
}

// The record in the memory-only storage, for the overlay. A refusal there changes nothing: the
// line already says that nothing is kept.
function keepInMemory() {
  try {
    localStorage.setItem(KEY, JSON.stringify(cfg));
  } catch (error) {
    console.warn('settings in memory', error);
  }
}

// Saves the record. Storage that refuses it (over its quota, a full disk) stops nothing: the page
// goes on with the record in memory and says why; the next save that works takes the text back.
// `derived` when the page changed the record alone (start-up, devices found again), not the user.
export function store({ derived = false } = {}) {
  if (noRoom !== null && inMemory) keepInMemory();
  const reason = noRoom ?? save(cfg, { derived });
  if (reason === null) {
    const shown = standingFailureText() !== null && statusShows('save');
    standingFailure(null);
    if (shown) status('');
    return;
  }
  // Told once per reason: later saves refused alike leave other messages be.
  const message = said`Couldn't save your settings: ${reason}. Changes last until Tamberlync closes.`;
  if (message.map((piece) => piece.text).join('') === standingFailureText()) return;
  standingFailure(message);
  status(message, 'save');
}
