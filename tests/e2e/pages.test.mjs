// The real program's two pages as they come out of the built-in asset table: the font, the logo and
// the style sheet load, and a picture of each window at its size is kept in test-results/e2e/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { launch, xWindow, waitFor } from './harness.mjs';

const artefacts = path.resolve('test-results', 'e2e');
const srcDir = path.resolve('src');

// What a page reports of its assets, once its fonts have settled.
const ASSETS = `
  await document.fonts.ready;
  const archivo = [...document.fonts].filter((f) => f.family.replaceAll('"', '') === 'Archivo');
  const logo = await fetch('/logo.png');
  const bytes = new Uint8Array(await logo.arrayBuffer());
  const img = document.querySelector('img.logo');
  return {
    font: archivo.map((f) => f.status),
    fontUsed: document.fonts.check('14px Archivo') && getComputedStyle(document.body).fontFamily.startsWith('Archivo'),
    logo: { size: bytes.length, head: [...bytes.slice(0, 8)] },
    shownLogo: img ? [img.complete, img.naturalWidth > 0] : null,
    styled: [...document.styleSheets].some((sheet) => sheet.cssRules.length > 0),
  };`;

// The window's picture as the X server has it, with ImageMagick; answers its width and height.
function picture(id, file) {
  execFileSync('import', ['-window', String(id), file], { timeout: 20000 });
  return execFileSync('identify', ['-format', '%w %h', file], { encoding: 'utf8' }).split(' ').map(Number);
}

test('both pages load from the asset table with the font and logo; pictures of both windows', async (t) => {
  mkdirSync(artefacts, { recursive: true });
  const logoBytes = readFileSync(path.join(srcDir, 'logo.png'));
  const app = await launch();
  try {
    const { main, overlay } = await app.handles();

    await t.test('the main window', async () => {
      const seen = await app.inPage(main, ASSETS);
      assert.deepEqual(seen, {
        font: ['loaded'],
        fontUsed: true,
        logo: { size: logoBytes.length, head: [...logoBytes.subarray(0, 8)] },
        shownLogo: [true, true],
        styled: true,
      });
      const window = await xWindow('tamberlync');
      assert.deepEqual(picture(window.id, path.join(artefacts, 'main.png')), [720, 640]);
    });

    await t.test('the overlay window', async () => {
      assert.deepEqual(await app.invoke(main, 'set_overlay', { visible: true }), { ok: null });
      await waitFor(async () => (await xWindow('tamberlync overlay')).viewable, 'the overlay on screen');
      const seen = await app.inPage(overlay, ASSETS);
      assert.deepEqual(seen.font, ['loaded']);
      assert.equal(seen.fontUsed, true);
      assert.equal(seen.styled, true);
      assert.equal(seen.logo.size, logoBytes.length);
      const window = await xWindow('tamberlync overlay');
      assert.deepEqual(picture(window.id, path.join(artefacts, 'overlay.png')), [640, 420]);
    });
  } finally {
    await app.stop();
  }
});
