// Shared by the measurements that play pads: not a measurement itself.

// Stores `pads` as the program's sounds with the cable named `cable` (every other device default),
// reloads the main page so it takes them, and waits until the program is on air.
export async function onAirWithPads(app, main, cable, pads) {
  await app.inPage(main, `localStorage.setItem('tamberlync', JSON.stringify({
      devices: { mic: '', cable: args[0], monitor: '' }, volume: 1, overlayHotkey: 'Ctrl+Shift+Space',
      sounds: args[1] }));
    location.reload(); return true;`, cable, pads);
  await app.onAir(main);
}
