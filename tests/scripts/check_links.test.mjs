// scripts/check-links over two modules (a < b) whose libraries are built here from a few lines of
// C++ each, placed as korvane_module places them (<build>/src/<module>/libkrv_<module>.a): a
// library that needs what only a later module defines (a call or an `extern` variable) fails,
// named demangled with the object that needs it and the module that defines it; what the module
// itself, an earlier module or no module at all defines passes. With a build.ninja, only the
// libraries it makes are read, and each must have been built.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const CHECK = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../scripts/check-links');
const CXX = process.env.CXX || 'c++';

// A clean pair: b uses a and the standard library; a uses only itself and the standard library.
const BASE = {
  'a/base.cpp': '#include <cstdio>\nnamespace krv { int base() { return std::puts("a") + 1; } }\n',
  'b/later.cpp': 'namespace krv { int base(); int later(int x) { return base() + x; } }\n' +
    'int laterCount = 3;\n',
};

// Each source text is compiled once: the cases share most of theirs.
const CACHE = fs.mkdtempSync(path.join(os.tmpdir(), 'krv-links-objects-'));
process.on('exit', () => fs.rmSync(CACHE, { recursive: true, force: true }));
const compiled = new Map();
function compile(name, text) {
  if (!compiled.has(text)) {
    const source = path.join(CACHE, `${compiled.size}.cpp`);
    fs.writeFileSync(source, text);
    const cc = spawnSync(CXX, ['-std=c++20', '-c', source, '-o', `${source}.o`], { encoding: 'utf8' });
    assert.equal(cc.status, 0, `${name}: ${cc.stderr}`);
    compiled.set(text, `${source}.o`);
  }
  return compiled.get(text);
}

// Builds each <module>/<file>.cpp into <build>/src/<module>/libkrv_<module>.a (a second library
// of a module when the file is named <module>/lib<name>/<file>.cpp) and runs the check; `ninja`,
// when given, is the build folder's build.ninja.
function run(files, ninja) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'krv-links-'));
  try {
    fs.writeFileSync(path.join(root, 'CMakeLists.txt'), 'add_subdirectory(src/a)\nadd_subdirectory(src/b)\n');
    const objects = {};
    for (const [name, text] of Object.entries({ ...BASE, ...files })) {
      if (text === null) continue;
      const parts = name.split('/');
      const lib = parts.length === 3 ? `${parts[1]}.a` : `libkrv_${parts[0]}.a`;
      const dir = path.join(root, 'build/src', parts[0]);
      fs.mkdirSync(dir, { recursive: true });
      const object = path.join(dir, path.basename(name, '.cpp') + '.o');
      fs.copyFileSync(compile(name, text), object);
      (objects[path.join(dir, lib)] ??= []).push(object);
    }
    for (const [lib, objs] of Object.entries(objects)) {
      const ar = spawnSync('ar', ['rcs', lib, ...objs], { encoding: 'utf8' });
      assert.equal(ar.status, 0, ar.stderr);
      for (const o of objs) fs.rmSync(o);
    }
    if (ninja) fs.writeFileSync(path.join(root, 'build/build.ninja'), ninja);
    return spawnSync('python3', [CHECK, path.join(root, 'build'), root], { encoding: 'utf8', timeout: 20000 });
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}

test('a library needing only its own, earlier or outside symbols passes', () => {
  const cases = [
    ['the clean pair', {}],
    // Defined by a and by b as well: a need not reach b for it.
    ['a second library of the same module defines it too', {
      'a/use.cpp': 'namespace krv { int helper(); int use() { return helper(); } }\n',
      'a/libkrv_a_extra/helper.cpp': 'namespace krv { int helper() { return 2; } }\n',
      'b/helper.cpp': 'namespace krv { int helper() { return 3; } }\n',
    }],
    // Inline and template code leaves a weak copy in every library that uses it (the standard
    // library holds the strong one of its own templates): a weak copy alone in a later library
    // is not taken for a use of that module.
    ['a later module holds only a weak copy', {
      'a/use.cpp': 'int shared(); int use() { return shared(); }\n',
      'b/copy.cpp': '__attribute__((weak)) int shared() { return 1; }\n',
    }],
  ];
  for (const [what, files] of cases) {
    const r = run(files);
    assert.equal(r.status, 0, `${what}: ${r.stdout}${r.stderr}`);
    assert.match(r.stdout, /libraries of a < b: none needs a symbol of a module after it/, what);
  }
});

test('a library needing what only a later module defines fails, each symbol named', () => {
  const cases = [
    ['a call', { 'a/call.cpp': 'namespace krv { int later(int); int callsUp() { return later(1); } }\n' },
      [/a needs krv::later\(int\) \(in libkrv_a\.a\[call\.o\]\), which only b defines \(libkrv_b\.a\), and b comes after a/]],
    ['an extern variable', { 'a/reads.cpp': 'extern int laterCount;\nint readsUp() { return laterCount; }\n' },
      [/a needs laterCount \(in libkrv_a\.a\[reads\.o\]\), which only b defines/]],
    ['both, from a second library of a', {
      'a/libkrv_a_extra/both.cpp': 'namespace krv { int later(int); }\nextern int laterCount;\n' +
        'int both() { return krv::later(laterCount); }\n',
    }, [/a needs krv::later\(int\) \(in libkrv_a_extra\.a\[both\.o\]\)/, /a needs laterCount \(in libkrv_a_extra\.a/]],
  ];
  for (const [what, files, expected] of cases) {
    const r = run(files);
    assert.equal(r.status, 1, `${what}: ${r.stdout}${r.stderr}`);
    for (const e of expected) assert.match(r.stderr, e, what);
    assert.doesNotMatch(r.stderr, /base/, `${what}: b's use of a is in order`);
  }
});

test("only the libraries of the build's own build.ninja count, and all of them must be there", () => {
  const CALL = { 'a/libkrv_a_old/call.cpp': 'namespace krv { int later(int); int callsUp() { return later(1); } }\n' };
  const MADE = 'build src/a/libkrv_a.a: CXX_STATIC_LIBRARY_LINKER\nbuild src/b/libkrv_b.a: CXX_STATIC_LIBRARY_LINKER\n';
  const stale = run(CALL, MADE);
  assert.equal(stale.status, 0, `a library left from an earlier configuration: ${stale.stderr}`);
  assert.match(stale.stdout, /^check-links: 2 libraries/);
  assert.equal(run(CALL, MADE + 'build src/a/libkrv_a_old.a: CXX_STATIC_LIBRARY_LINKER\n').status, 1, 'the same library, made');
  const missing = run({}, MADE + 'build src/b/libkrv_b_gui.a: CXX_STATIC_LIBRARY_LINKER\n');
  assert.equal(missing.status, 1);
  assert.match(missing.stderr, /src\/b\/libkrv_b_gui\.a of .* not built \(build first\)/);
});

test('a build folder without module libraries is an error, not a pass', () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'krv-links-'));
  try {
    fs.writeFileSync(path.join(root, 'CMakeLists.txt'), 'add_subdirectory(src/a)\n');
    const r = spawnSync('python3', [CHECK, path.join(root, 'build'), root], { encoding: 'utf8' });
    assert.notEqual(r.status, 0);
    assert.match(r.stderr, /no module library under .*build\/src \(build first\)/);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});
