// The pad grid: one tile per stored sound and the "Add from computer" tile, drawn anew from the
// record after every change.

import { padColor, nameFromPath } from './shared.js';
import { shell, $, row, playButton, star } from './page.js';
import { cfg } from './settings.js';
import { commit } from './changes.js';
import { toggle } from './playing.js';
import { hotkeyButton, stopRecording } from './hotkeys.js';

function padTile(sound, index) {
  const tile = row(
    playButton(sound, 'play ' + sound.name, 'hit', '<span class="name"></span>') +
      star(sound.fav) +
      '<button class="hotkey"></button>' +
      '<button data-remove class="remove" title="remove pad">✕</button>',
    {
      play: () => toggle(sound, false),
      fav: () => { sound.fav = !sound.fav; commit(); },
      remove: () => { cfg.sounds.splice(index, 1); commit(); },
    },
    'div');
  tile.className = 'pad';
  tile.style.setProperty('--c', padColor(sound));
  tile.querySelector('.name').textContent = sound.name;
  hotkeyButton(tile.querySelector('.hotkey'), () => sound.hotkey, (keys) => { sound.hotkey = keys; }, commit);
  return tile;
}

// The grid, the overlay hotkey's button and the texts that name that hotkey.
export function render() {
  // Every hotkey button is drawn anew: a recording cannot outlive the button that shows it.
  stopRecording();
  const tiles = cfg.sounds.map(padTile);
  const add = row('<button data-add>+ Add from computer</button>', { add: addFiles }, 'div');
  add.className = 'pad add';
  $('#pads').replaceChildren(...tiles, add);
  hotkeyButton($('#overlay-hotkey'), () => cfg.overlayHotkey, (keys) => { cfg.overlayHotkey = keys; }, commit);
  for (const element of document.querySelectorAll('.ov-key')) {
    element.textContent = cfg.overlayHotkey || 'its hotkey (set one in Setup)';
  }
}

async function addFiles() {
  let chosen = null;
  try {
    chosen = await shell.dialog.open({
      multiple: true,
      filters: [{ name: 'Audio', extensions: ['mp3', 'wav', 'ogg', 'flac', 'm4a'] }],
    });
  } catch (error) {
    console.error('file dialog', error);
  }
  const paths = chosen == null ? [] : [].concat(chosen);
  for (const path of paths) cfg.sounds.push({ name: nameFromPath(path), path, hotkey: '', fav: false });
  // A dialog closed with nothing chosen changed nothing of the user's.
  commit({ derived: paths.length === 0 });
}
