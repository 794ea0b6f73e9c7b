// What plays: the set of sound keys the engine reports as playing, every play button painted from
// it, and the press that plays a clip or stops it. Pads, search results and the dock read it here.

import { play, stop, soundKey } from './shared.js';
import { errorText, update } from './page.js';
import { cfg } from './settings.js';
import { status, said, takeBack } from './status.js';

const playing = new Set();

export function isPlaying(key) {
  return playing.has(key);
}

// Every element carrying data-play (page.js's playButton) shows whether its key plays.
export function paintPlayButtons() {
  for (const button of document.querySelectorAll('[data-play]')) {
    const on = playing.has(button.dataset.key);
    // A pad keeps its name and its tile lights instead.
    if (!button.classList.contains('hit')) update(button, 'textContent', on ? '■' : '▶');
    update(button, 'title', on ? 'stop' : button.dataset.idle);
    button.classList.toggle('on', on);
  }
}

export function soundStarted(key) {
  playing.add(key);
  paintPlayButtons();
}

export function soundEnded(key) {
  playing.delete(key);
  paintPlayButtons();
}

// The set of playing keys decides, not the button: a clip started anywhere under this key stops.
// A press that gets through takes back what an earlier press of the same clip failed with (its
// download or the play command), while the line still shows it; a failing press says why, for that
// clip. The play command's answer only says the clip was handed to the engine, which may fail it a
// moment later, even before that answer arrives: what the engine failed with ('play') is taken back
// when the clip starts (`sound-started`), never here.
export function toggle(sound, preview) {
  const key = soundKey(sound);
  if (playing.has(key)) {
    stop(sound).catch((error) => console.error('stop', error));
    return;
  }
  play(cfg, sound, preview).then(
    () => takeBack(['download', 'press'], key),
    (error) => status(said`Couldn't play ${sound.name}: ${errorText(error)}`, 'press', key));
}
