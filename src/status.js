// The status line below the header, and the one place that writes it. It remembers what it shows
// and why (the kind of message and, for a clip's message, the clip's key), so that code deciding
// whether to take a message back asks here instead of reading the text back from the page.

import { $ } from './page.js';

// What the line shows now. Kinds that someone asks about later: 'save' (the settings cannot be
// saved), 'download' (a clip failed to download; `key` names it) and 'offer' (the update offer).
// Every other message is a 'note'; the cleared line has the kind ''.
let shown = { text: '', kind: '', key: null };

// Why the settings cannot be saved, as the line tells it, or null while they can. While it is set
// the line says so in place of nothing.
let standing = null;

// Replaces the whole line, buttons included; the empty text clears it (and may hide the dock).
export function status(text, kind = 'note', key = null) {
  if (text === '') {
    shown = standing !== null ? { text: standing, kind: 'save', key: null } : { text: '', kind: '', key: null };
  } else {
    shown = { text, kind, key };
  }
  $('#status').textContent = shown.text;
}

// Whether the line still shows a message of this kind (for this clip's key, where one is given).
// The line is an element of the page that something outside these modules may still write (a
// plugin, a test); a message written over that way no longer counts as shown.
export function statusShows(kind, key = null) {
  return shown.kind === kind && shown.key === key && $('#status').textContent === shown.text;
}

// Sets or (with null) clears the settings' failure that stands in for the empty line. It does not
// write the line; the caller does, so that each saving outcome keeps its own order of effects.
export function standingFailure(text) {
  standing = text;
}

export function standingFailureText() {
  return standing;
}

// The update offer: the text with a button after it.
export function statusOffer(text, button) {
  status(text, 'offer');
  $('#status').append(button);
}
