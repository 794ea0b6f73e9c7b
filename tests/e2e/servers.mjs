// The servers the program under test reaches, on the loopback port it was built for
// (tests/e2e/build-settings.sh): the online library's result pages and clip store, and the update
// server with its manifest and package.
import http from 'node:http';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

export const port = Number(process.env.TAMBERLYNC_E2E_PORT);
export const base = `http://127.0.0.1:${port}`;

// A result page of the library for `hits` ([slug, name] pairs), names escaped as the site does.
function resultPage(hits) {
  const escape = (text) => text.replaceAll('&', '&amp;').replaceAll('"', '&quot;').replaceAll('<', '&lt;');
  return '<!doctype html><html><body><div class="results">' +
    hits.map(([slug, name]) => `<div class="tile"><a href="/sound/${slug}" class="title" aria-label="${escape(name)}">` +
      `${escape(name)}</a></div>`).join('') +
    '</div></body></html>';
}

// `library`: words (as the program joins them) -> [slug, name] hits of the first page.
// `clips`: slug -> file served as its clip. Every request is counted by path, and so is every answer.
// `slow`: words or slug -> milliseconds the answer waits (Infinity: none comes until the server closes).
export async function startServers({ library = {}, clips = {}, slow = {} } = {}) {
  const requests = new Map();
  let update = null; // { manifest, package }
  const held = new Set();
  const answers = new Map();
  const answer = (res, url, search, clip) => {
    answers.set(url, (answers.get(url) ?? 0) + 1);
    if (search) {
      res.setHeader('content-type', 'text/html; charset=utf-8');
      res.end(resultPage(Number(search[2]) === 0 ? library[search[1]] ?? [] : []));
    } else if (clip && clips[clip[1]]) {
      res.setHeader('content-type', 'audio/mpeg');
      res.end(readFileSync(clips[clip[1]]));
    } else if (url === '/latest.json' && update) {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify(update.manifest));
    } else if (url === '/update/tamberlync' && update) {
      res.setHeader('content-type', 'application/octet-stream');
      res.end(update.package);
    } else {
      res.statusCode = 404;
      res.end('not here');
    }
  };
  const server = http.createServer((req, res) => {
    const url = decodeURIComponent(req.url);
    requests.set(url, (requests.get(url) ?? 0) + 1);
    const search = /^\/sounds\/([a-z0-9-]+)&page=(\d+)$/.exec(url);
    const clip = /^\/files\/sounds\/([a-z0-9-]+)\.mp3$/.exec(url);
    const key = (search ?? clip)?.[1];
    const wait = key !== undefined && Object.hasOwn(slow, key) ? slow[key] : undefined;
    if (wait === undefined) return answer(res, url, search, clip);
    if (wait === Infinity) return;
    const timer = setTimeout(() => { held.delete(timer); answer(res, url, search, clip); }, wait);
    held.add(timer);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return {
    requests: (url) => requests.get(url) ?? 0,
    // How many of those have been answered.
    answered: (url) => answers.get(url) ?? 0,
    // Signs `packageFile` with the test's update key and offers it as `version`.
    publish(version, packageFile) {
      const signature = `${packageFile}.minisig`;
      execFileSync('minisign', ['-S', '-s', process.env.TAMBERLYNC_E2E_UPDATE_KEY, '-m', packageFile, '-x', signature,
        '-t', `tamberlync ${version}`], { stdio: 'ignore' });
      update = {
        package: readFileSync(packageFile),
        manifest: {
          version,
          notes: 'a test release',
          pub_date: '2026-12-14T00:00:00Z',
          platforms: {
            'linux-x86_64': {
              url: `${base}/update/tamberlync`,
              signature: readFileSync(signature).toString('base64'),
            },
          },
        },
      };
    },
    close: () => new Promise((resolve) => {
      for (const timer of held) clearTimeout(timer);
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

// Test clips: a tone of `freq` Hz lasting `seconds`, as a 48 kHz WAV or a 44.1 kHz MP3.
export function toneFile(file, freq, seconds) {
  if (file.endsWith('.mp3')) {
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `sine=frequency=${freq}:duration=${seconds}:sample_rate=44100`,
      '-af', 'volume=4', '-ac', '2', '-b:a', '128k', file]);
  } else {
    execFileSync('sox', ['-n', '-r', '48000', '-c', '2', file, 'synth', String(seconds), 'sine', String(freq), 'vol', '0.5']);
  }
  return file;
}
