import { spawn } from 'node:child_process';
const bare = process.env.TAMBERLYNC_BARE_WEBVIEW;
const names = process.argv.slice(2);
const res = {};
for (let i = 0; i < 11; i++) for (const k of names) {
  const child = spawn(bare, [k === 'plain' ? 'file:///tmp/bare-plain.html' : `file:///tmp/pagecopy/${k}.html`], { env: { ...process.env, HOME: '/tmp/barehome' }, stdio: ['ignore', 'pipe', 'ignore'] });
  let out = ''; child.stdout.on('data', (d) => { out += d; });
  await new Promise((r) => child.on('exit', r));
  const t = JSON.parse(out); (res[k] ??= []).push(Math.round(t.paint));
}
for (const [k, v] of Object.entries(res)) { const s = v.slice(1).sort((a, b) => a - b); console.log(k.padEnd(12), 'median', s[5], '|', s.join(' ')); }
