// The interface's page names every module of the entry script's static import graph for
// preloading, so that the browser fetches them all at once instead of one import level after
// another; a module missing from the list costs the first picture a round trip per level, and a
// name that is no longer imported is fetched for nothing.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const UI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui');

// Static imports and re-exports of one module (dynamic import() is left out: it is loaded on
// demand), as paths relative to ui/.
export function staticImports(file, text) {
  const out = [];
  const re = /^\s*(?:import|export)\s+(?:[^'";]*?\s+from\s+)?['"](\.{1,2}\/[^'"]+)['"]/gm;
  for (let m = re.exec(text); m; m = re.exec(text)) out.push(path.posix.normalize(path.posix.join(path.posix.dirname(file), m[1])));
  return out;
}

function graph(entry) {
  const seen = new Set();
  const todo = [entry];
  while (todo.length) {
    const f = todo.pop();
    for (const d of staticImports(f, fs.readFileSync(path.join(UI, f), 'utf8'))) {
      if (!seen.has(d)) { seen.add(d); todo.push(d); }
    }
  }
  return seen;
}

test('static imports are found in their forms, and import() is not one', () => {
  const text = [
    "import { a } from './a.js';",
    "import {\n  b,\n  c,\n} from '../b.js';",
    "import * as d from './sub/d.js';",
    "import './side.js';",
    "export { e } from './e.js';",
    "const f = import('./lazy.js');",
    "// import { g } from './comment.js' is not at a line's start in code",
  ].join('\n');
  assert.deepEqual(staticImports('screens/x.js', text), ['screens/a.js', 'b.js', 'screens/sub/d.js', 'screens/side.js', 'screens/e.js']);
});

test('the page preloads exactly the static import graph of app.js', () => {
  const html = fs.readFileSync(path.join(UI, 'index.html'), 'utf8');
  assert.match(html, /<script type="module" src="app\.js"><\/script>/);
  const listed = [...html.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]);
  assert.equal(new Set(listed).size, listed.length, `named twice: ${listed}`);
  const want = graph('app.js');
  assert.ok(want.size > 10, [...want].join(' '));
  const missing = [...want].filter((f) => !listed.includes(f)).sort();
  const stale = listed.filter((f) => !want.has(f)).sort();
  assert.deepEqual({ missing, stale }, { missing: [], stale: [] },
    'ui/index.html: add a <link rel="modulepreload" href="…"> for each missing module, drop the stale ones');
  // Preloads sit in the head, before the entry script is reached.
  assert.ok(html.indexOf('modulepreload') < html.indexOf('</head>'));
});
