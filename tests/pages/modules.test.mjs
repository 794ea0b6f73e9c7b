// The pages' modules as they import one another, read from src/: no circle of imports anywhere,
// and no view imports another view (what views share has a module of its own).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const src = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src');

// The views of the main window: each draws and handles a part of the page.
const VIEWS = ['pads.js', 'search.js', 'dock.js', 'devices.js', 'update.js'];

// Every static and dynamic import of a module by a relative name, as the file names it imports.
export function importsOf(text) {
  const names = new Set();
  const patterns = [
    /\bimport\s+(?:[^'"`;]*?\s+from\s+)?['"](\.{1,2}\/[^'"]+)['"]/g,
    /\bexport\s+(?:\*|\{[^}]*\})\s+from\s+['"](\.{1,2}\/[^'"]+)['"]/g,
    /\bimport\s*\(\s*['"](\.{1,2}\/[^'"]+)['"]\s*\)/g,
  ];
  for (const pattern of patterns) for (const [, name] of text.matchAll(pattern)) names.add(path.posix.normalize(name).replace(/^\.\//, ''));
  return [...names];
}

// The module graph of src/*.js: file name -> the src modules it imports.
function graphOf(files) {
  const graph = new Map();
  for (const [file, text] of Object.entries(files)) graph.set(file, importsOf(text).filter((name) => name in files));
  return graph;
}

// One circle of imports, as the file names along it (the first repeated at the end), or null.
export function findCycle(graph) {
  const state = new Map(); // file -> 'open' while on the path, 'done' once every import is checked
  const trail = [];
  const visit = (file) => {
    state.set(file, 'open');
    trail.push(file);
    for (const next of graph.get(file) ?? []) {
      if (state.get(next) === 'open') return [...trail.slice(trail.indexOf(next)), next];
      if (!state.has(next)) {
        const found = visit(next);
        if (found) return found;
      }
    }
    trail.pop();
    state.set(file, 'done');
    return null;
  };
  for (const file of graph.keys()) {
    if (state.has(file)) continue;
    const found = visit(file);
    if (found) return found;
  }
  return null;
}

const sources = () => Object.fromEntries(fs.readdirSync(src).filter((f) => f.endsWith('.js'))
  .map((f) => [f, fs.readFileSync(path.join(src, f), 'utf8')]));

test('the check finds circles and reads every form of import', () => {
  const cases = [
    { name: 'none', files: { 'a.js': "import { x } from './b.js';", 'b.js': '' }, cycle: null },
    { name: 'two modules', files: { 'a.js': "import { x } from './b.js';", 'b.js': "import './a.js';" }, cycle: ['a.js', 'b.js', 'a.js'] },
    {
      name: 'three, through a re-export and a dynamic import',
      files: { 'a.js': "import {\n  x,\n} from './b.js';", 'b.js': "export { y } from './c.js';", 'c.js': "await import('./a.js');" },
      cycle: ['a.js', 'b.js', 'c.js', 'a.js'],
    },
    { name: 'a module importing itself', files: { 'a.js': "import * as self from './a.js';" }, cycle: ['a.js', 'a.js'] },
    { name: 'a diamond is no circle', files: { 'a.js': "import './b.js'; import './c.js';", 'b.js': "import './d.js';", 'c.js': "import './d.js';", 'd.js': '' }, cycle: null },
  ];
  for (const c of cases) assert.deepEqual(findCycle(graphOf(c.files)), c.cycle, c.name);
});

test('the pages\' modules import one another without a circle, and no view imports another', () => {
  const files = sources();
  const graph = graphOf(files);
  assert.ok(graph.get('main.js').length >= 10, 'the main script\'s imports are read');
  assert.deepEqual(findCycle(graph), null);
  for (const view of VIEWS) {
    assert.ok(view in files, `${view} is a module of src/`);
    assert.deepEqual(graph.get(view).filter((name) => VIEWS.includes(name)), [], `${view} imports no other view`);
  }
  // Every relative import names a module that is there.
  for (const [file, text] of Object.entries(files)) {
    for (const name of importsOf(text)) {
      if (name === 'build-config.js') continue; // made by the build
      assert.ok(fs.existsSync(path.join(src, name)), `${file} imports ${name}, which is missing`);
    }
  }
});
