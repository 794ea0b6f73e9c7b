// "The settings changed": a change the user made to the pads, stars or hotkeys is saved here, and
// everything that shows the record (the grid, the results, the registered hotkeys) is told. The
// views that change the record and the views that show it know only this module, not each other.

import { store } from './settings.js';

const listeners = [];

// `listener` runs after every commit, in the order the listeners were added.
export function onCommit(listener) {
  listeners.push(listener);
}

// Saves the record, then has everything that shows it drawn or applied again. `derived` when the
// page changed the record alone (nothing of the user's), as settings.js takes it.
export function commit({ derived = false } = {}) {
  store({ derived });
  for (const listener of listeners) listener();
}
