// Building blocks the main window's modules share: the shell, a query shorthand, the error text of a
// failed command, fire-and-forget commands, and the rows and buttons the lists are built from.

import { invoke, soundKey } from './shared.js';

export const shell = window.__SHELL__;
export const $ = (selector) => document.querySelector(selector);

// A rejection carries the command's error text; anything else is shown by its message.
export const errorText = (error) => (typeof error === 'string' ? error : error?.message ?? String(error));

// Answers of the engine's control commands are not awaited; they never fail, but a broken bridge
// should still leave a trace.
export const send = (cmd, args) => { invoke(cmd, args).catch((error) => console.error(cmd, error)); };

// Progress repaints ten times a second, and WebKitGTK drops a click whose pressed node was replaced
// before the button came up: a repaint writes a text, attribute or property only when it changes.
export function update(target, field, value) {
  if (target[field] !== value) target[field] = value;
}

// For text placed inside an attribute in markup. Names everywhere else are set as plain text.
function escapeAttr(text) {
  return String(text).replaceAll('&', '&amp;').replaceAll('"', '&quot;').replaceAll('<', '&lt;');
}

// Builds an element from markup and gives each handler, as click handler, to the first element
// inside that carries the attribute data-<handler name>.
export function row(markup, handlers, kind = 'li') {
  const element = document.createElement(kind);
  element.innerHTML = markup;
  for (const [name, handler] of Object.entries(handlers)) {
    element.querySelector(`[data-${name}]`)?.addEventListener('click', handler);
  }
  return element;
}

// Every button that plays something; paintPlayButtons (dock.js) repaints them all from the set of
// playing keys.
export function playButton(object, idle, classes, label) {
  const idleText = escapeAttr(idle);
  return `<button data-play data-key="${escapeAttr(soundKey(object))}" data-idle="${idleText}" title="${idleText}"` +
    ` class="${classes}">${label}</button>`;
}

export function star(on) {
  return `<button data-fav class="fav${on ? ' on' : ''}" aria-pressed="${on ? 'true' : 'false'}"` +
    ` title="${on ? 'remove from overlay' : 'add to overlay'}">${on ? '★' : '☆'}</button>`;
}
