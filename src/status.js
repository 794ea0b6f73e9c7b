// The status line below the header, and the one place that writes it. It remembers what it shows
// and why (the kind of message and, for a clip's message, the clip's key), so that code deciding
// whether to take a message back asks here instead of reading the text back from the page.
//
// The look shows the line in lower case, but only the program's own words: a value put into a
// message (a name, a path, an error as the system gave it, a size with its unit) and a name the
// program quotes (“CABLE Output”) are shown as they are written.

import { $ } from './page.js';

// The pieces of plain text, each { text, asIs }: what stands between “ and ” is a name and keeps
// its case.
function piecesOf(text) {
  const pieces = [];
  let rest = text;
  for (let open = rest.indexOf('“'); open !== -1; open = rest.indexOf('“')) {
    const close = rest.indexOf('”', open + 1);
    if (close === -1) break;
    pieces.push({ text: rest.slice(0, open + 1), asIs: false });
    pieces.push({ text: rest.slice(open + 1, close), asIs: true });
    rest = rest.slice(close);
  }
  if (rest !== '') pieces.push({ text: rest, asIs: false });
  return pieces;
}

// A message whose inserted values keep their case: said`Couldn't play ${name}: ${error}`. Answers
// its pieces; more plain text may follow in the same array (status takes both).
export function said(strings, ...values) {
  return strings.flatMap((text, i) => [
    ...piecesOf(text),
    ...(i < values.length ? [{ text: String(values[i]), asIs: true }] : []),
  ]);
}

// Plain text, the pieces `said` makes, or an array of both, as pieces.
function messagePieces(message) {
  if (typeof message === 'string') return piecesOf(message);
  return message.flatMap((item) => (typeof item === 'string' ? piecesOf(item) : [item])).filter((piece) => piece.text !== '');
}

function draw(pieces) {
  const line = $('#status');
  line.replaceChildren(...pieces.map(({ text, asIs }) => {
    if (!asIs) return text;
    const value = document.createElement('span');
    value.className = 'as-is';
    value.textContent = text;
    return value;
  }));
}

// What the line shows now. Kinds that someone asks about later: 'save' (the settings cannot be
// saved), 'download', 'press' and 'play' (a clip failed to download, a press of it failed, or the
// engine failed to play it; `key` names it) and 'offer'
// (the update offer). Every other message is a 'note'; the cleared line has the kind ''.
let shown = { text: '', kind: '', key: null };

// Why the settings cannot be saved, as the line tells it, or null while they can. While it is set
// the line says so in place of nothing.
let standing = null;

// Replaces the whole line, buttons included; the empty text clears it (and may hide the dock).
// `message` is plain text (quoted names keep their case), the pieces `said` makes, or an array of
// both.
export function status(message, kind = 'note', key = null) {
  let pieces = messagePieces(message);
  if (pieces.length === 0) {
    pieces = standing ?? [];
    kind = standing !== null ? 'save' : '';
    key = null;
  }
  shown = { text: pieces.map((piece) => piece.text).join(''), kind, key };
  draw(pieces);
}

// Whether the line still shows a message of this kind (for this clip's key, where one is given).
// The line is an element of the page that something outside these modules may still write (a
// plugin, a test); a message written over that way no longer counts as shown.
export function statusShows(kind, key = null) {
  return shown.kind === kind && shown.key === key && $('#status').textContent === shown.text;
}

// Clears the line when it still shows a message of one of these kinds about this clip: the clip
// has since been fetched or played after all.
export function takeBack(kinds, key) {
  if (kinds.some((kind) => statusShows(kind, key))) status('');
}

// Sets or (with null) clears the settings' failure that stands in for the empty line, as text or
// the pieces `said` makes. It does not write the line; the caller does, so that each saving outcome
// keeps its own order of effects.
export function standingFailure(message) {
  standing = message === null ? null : messagePieces(message);
}

export function standingFailureText() {
  return standing === null ? null : standing.map((piece) => piece.text).join('');
}

// The update offer: the text with a button after it.
export function statusOffer(message, button) {
  status(message, 'offer');
  $('#status').append(button);
}
