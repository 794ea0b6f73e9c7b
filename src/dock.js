// The now-playing dock: one row per playing clip with pause, seek and stop, driven by the engine's
// progress and end events.

import { soundKey } from './shared.js';
import { $, send, update } from './page.js';
import { cfg } from './settings.js';
import { hitOf } from './hits.js';

const nowRows = new Map(); // sound key -> its now-playing row

function clock(seconds) {
  return Math.floor(seconds / 60) + ':' + String(Math.floor(seconds % 60)).padStart(2, '0');
}

// A pad's name first, then a hit's on show, else "Sound".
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

// The key's clip has ended: its row goes.
export function removeRow(key) {
  nowRows.get(key)?.remove();
  nowRows.delete(key);
}
