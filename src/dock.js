// The now-playing dock and every play button: the set of keys the engine reports as playing, one
// row per playing clip with pause, seek and stop, and the engine's events that drive them.

import { soundKey } from './shared.js';
import { $, send, update } from './page.js';
import { cfg } from './settings.js';
import { hitOf } from './search.js';

const playing = new Set(); // sound keys the engine reports as playing
const nowRows = new Map(); // sound key -> its now-playing row

export function isPlaying(key) {
  return playing.has(key);
}

export function paintPlayButtons() {
  for (const button of document.querySelectorAll('[data-play]')) {
    const on = playing.has(button.dataset.key);
    // A pad keeps its name and its tile lights instead.
    if (!button.classList.contains('hit')) update(button, 'textContent', on ? '■' : '▶');
    update(button, 'title', on ? 'stop' : button.dataset.idle);
    button.classList.toggle('on', on);
  }
}

function clock(seconds) {
  return Math.floor(seconds / 60) + ':' + String(Math.floor(seconds % 60)).padStart(2, '0');
}

export function nameOf(key) {
  const known = cfg.sounds.find((s) => soundKey(s) === key) ?? hitOf(key);
  return known ? known.name : 'Sound';
}

function nowRow(key) {
  const element = document.createElement('div');
  element.className = 'np';
  element.innerHTML =
    '<button class="pp"></button><span class="name"></span>' +
    '<input class="seek" type="range" min="0" step="0.01" aria-label="seek">' +
    '<span class="time"></span><button class="x" title="stop">■</button>';
  element.querySelector('.name').textContent = nameOf(key);

  // While the thumb is held, progress leaves it alone; letting go seeks.
  const seek = element.querySelector('.seek');
  seek.addEventListener('input', () => { seek.dataset.dragging = '1'; });
  seek.addEventListener('change', () => {
    send('seek', { key, secs: Number(seek.value) });
    delete seek.dataset.dragging;
  });
  // The buttons do not repaint the row: the engine's next events show what happened.
  element.querySelector('.pp').addEventListener('click', () => {
    send(element.dataset.paused === '1' ? 'resume' : 'pause', { key });
  });
  element.querySelector('.x').addEventListener('click', () => send('stop', { key }));

  $('#now').append(element);
  nowRows.set(key, element);
  return element;
}

export function paintNow(entries) {
  for (const { key, pos, duration, paused } of entries) {
    const element = nowRows.get(key) ?? nowRow(key);
    update(element.dataset, 'paused', paused ? '1' : '0');
    const pp = element.querySelector('.pp');
    update(pp, 'textContent', paused ? '▶' : '❚❚');
    update(pp, 'title', paused ? 'resume' : 'pause');
    const seek = element.querySelector('.seek');
    update(seek, 'hidden', duration == null);
    if (duration != null) {
      update(seek, 'max', String(duration));
      if (!('dragging' in seek.dataset)) update(seek, 'value', String(pos));
    }
    update(element.querySelector('.time'), 'textContent',
      duration == null ? clock(pos) : clock(pos) + ' / ' + clock(duration));
  }
}

export function soundStarted(key) {
  playing.add(key);
  paintPlayButtons();
}

export function soundEnded(key) {
  playing.delete(key);
  paintPlayButtons();
  nowRows.get(key)?.remove();
  nowRows.delete(key);
}
