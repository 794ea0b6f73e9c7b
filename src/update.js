// The update offer on the status line, asked for once per start.

import { shell, errorText } from './page.js';
import { status, said, statusOffer } from './status.js';

// Asked once per start. A failing check is the same as no update: nothing is shown.
export async function checkUpdate() {
  let update = null;
  try {
    update = await shell.updater.check();
  } catch (error) {
    console.warn('update check', error);
  }
  if (!update) return;
  const button = document.createElement('button');
  button.textContent = 'update now';
  button.addEventListener('click', async () => {
    button.disabled = true;
    status('downloading update…');
    try {
      await update.downloadAndInstall();
      await shell.process.relaunch();
    } catch (error) {
      status(said`Update failed: ${errorText(error)}`);
    }
  });
  statusOffer(said`version ${update.version} is out. `, button);
}
