// The overlay page: favourite pads over the game. It only reads the settings the main window saves;
// its keys (1–9, Escape) are the main window's global shortcuts, so it has no key handling.

import { load, padColor, play, soundKey } from './shared.js';

const shell = window.__SHELL__;
const grid = document.querySelector('#grid');

let favs = [];             // the starred pads, in the order of the record
const playing = new Set(); // sound keys the engine reports as playing, since the page loaded

function tile(pad, index) {
  const element = document.createElement('div');
  element.className = 'pad';
  element.style.setProperty('--c', padColor(pad));
  const hit = document.createElement('button');
  hit.className = 'hit';
  hit.dataset.key = soundKey(pad);
  const name = document.createElement('span');
  name.className = 'name';
  name.textContent = pad.name;
  hit.append(name);
  hit.addEventListener('click', () => fire(pad));
  element.append(hit);
  // The main window's digit shortcuts count the same first nine.
  if (index < 9) {
    const number = document.createElement('kbd');
    number.textContent = String(index + 1);
    element.append(number);
  }
  return element;
}

function render() {
  // `load` answers only well-formed pads, whatever the storage holds.
  favs = load().sounds.filter((sound) => sound.fav);
  if (favs.length === 0) {
    const empty = document.createElement('p');
    empty.className = 'hint';
    empty.textContent = 'No pads here yet. Star (☆) pads in the main window to add them.';
    grid.replaceChildren(empty);
  } else {
    grid.replaceChildren(...favs.map(tile));
  }
  paint();
}

function paint() {
  for (const hit of grid.querySelectorAll('.hit')) hit.classList.toggle('on', playing.has(hit.dataset.key));
}

// Plays with the settings as stored now (the main window's last volume) and asks the main window
// to close the overlay at once, without waiting for the clip. A failure shows nowhere but the console.
function fire(pad) {
  play(load(), pad).catch((error) => console.error('play', soundKey(pad), error));
  shell.event.emit('overlay-hide').catch((error) => console.error('overlay-hide', error));
}

shell.event.listen('sound-started', ({ payload: key }) => {
  playing.add(key);
  paint();
});
shell.event.listen('sound-ended', ({ payload: key }) => {
  playing.delete(key);
  paint();
});
// Fired only by other windows' writes: every save of the main window that changes the record.
window.addEventListener('storage', render);

render();
