// scripts/check-layers over small source trees of three modules (a < b < c), each case with one
// fault, and over this repository itself: every fault fails the check with its file and line, and
// a tree that keeps the order passes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const CHECK = path.join(REPO, 'scripts/check-layers');

// A tree that keeps the order; each case adds or replaces files.
const BASE = {
  'CMakeLists.txt': 'project(t)\nadd_subdirectory(src/a)\nadd_subdirectory(src/b)\nadd_subdirectory(src/c)\n',
  'docs/design.md': '# Design\n\nModules, bottom first:\n\na < b < c\n',
  'src/a/CMakeLists.txt': 'korvane_module(a DEPS Threads::Threads)\n',
  'src/a/x.h': '#pragma once\n#include <string>\n',
  'src/b/CMakeLists.txt': 'korvane_module(b DEPS krv_a)\nadd_library(krv_b_extra STATIC e.cpp)\n',
  'src/b/y.cpp': '#include "b/y.h"\n#include "a/x.h"\n#include "support/anything.h"\n',
  'src/c/CMakeLists.txt': 'korvane_module(c DEPS krv_a krv_b)\ntarget_link_libraries(krv_c PUBLIC\n  krv_b_extra)\n',
  'src/c/deep/z.h': '#include "b/y.h"\n',
};

function run(files) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'krv-layers-'));
  try {
    for (const [name, text] of Object.entries({ ...BASE, ...files })) {
      if (text === null) continue;
      fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
      fs.writeFileSync(path.join(root, name), text);
    }
    return spawnSync('python3', [CHECK, root], { encoding: 'utf8', timeout: 20000 });
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}

test('a tree in order passes, and each fault fails with its place', () => {
  const ok = run({});
  assert.equal(ok.status, 0, ok.stderr);
  assert.match(ok.stdout, /a < b < c/);

  const cases = [
    ['an include of a later module', { 'src/a/bad.h': '#pragma once\n\n  #  include "c/deep/z.h"\n' },
      /src\/a\/bad\.h:3: a includes c, which comes after it/],
    ['in a subfolder, and in a fuzz entry', { 'src/b/sub/k_fuzz.cpp': '#include "a/x.h"\n#include "c/deep/z.h"\n' },
      /src\/b\/sub\/k_fuzz\.cpp:2: b includes c/],
    ['a later module in DEPS', { 'src/a/CMakeLists.txt': 'korvane_module(a DEPS Threads::Threads krv_b)\n' },
      /src\/a\/CMakeLists\.txt:1: a links krv_b of b, which comes after it/],
    ['a later target over several lines', { 'src/b/CMakeLists.txt': BASE['src/b/CMakeLists.txt'] + '\ntarget_link_libraries(krv_b_extra\n  PUBLIC krv_a krv_c)\n' },
      /src\/b\/CMakeLists\.txt:4: b links krv_c of c/],
    ['a target no module defines', { 'src/c/CMakeLists.txt': 'korvane_module(c DEPS krv_gone)\n' },
      /src\/c\/CMakeLists\.txt:1: krv_gone is no module's target/],
    ['a folder outside the order', { 'src/d/w.h': '#pragma once\n' }, /src\/d: a folder of src\/ that is not in/],
    ['design.md writing another order', { 'docs/design.md': 'a < c < b\n' },
      /docs\/design\.md:1: the module order a < c < b is not CMakeLists\.txt's a < b < c/],
    ['design.md writing none', { 'docs/design.md': 'no chain here\n' }, /docs\/design\.md: the module order \(none\)/],
  ];
  for (const [what, files, expected] of cases) {
    const r = run(files);
    assert.equal(r.status, 1, `${what}: ${r.stdout}${r.stderr}`);
    assert.match(r.stderr, expected, what);
  }
});

test('this repository keeps its written order', () => {
  const r = spawnSync('python3', [CHECK, REPO], { encoding: 'utf8', timeout: 20000 });
  assert.equal(r.status, 0, r.stderr);
});
