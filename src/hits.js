// The search hits on show, by sound key: the search view writes them, and whoever names a clip (the
// now-playing rows) reads them. No view reads another view for them.

import { soundKey } from './shared.js';

let shown = []; // the hits on show, pages appended

export function showHits(hits) {
  shown = hits;
}

export function hitsShown() {
  return shown;
}

// A hit on show under this sound key, if there is one.
export function hitOf(key) {
  return shown.find((hit) => soundKey(hit) === key);
}
