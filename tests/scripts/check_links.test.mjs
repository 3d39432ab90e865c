// scripts/check-links over two modules (a < b) whose objects are built here from a few lines of
// C++ each, placed as CMake places them (<build>/src/<module>/CMakeFiles/<target>.dir/<file>.o),
// those of static libraries archived beside them as korvane_module does
// (<build>/src/<module>/libkrv_<module>.a): an object that needs what only a later module defines
// (a call, an `extern` variable, a weak definition) fails, named demangled with the object that
// needs it and the one that defines it, whether that object is a library's, an executable's own
// (main.cpp) or a shared object's; what the module itself, an earlier module or no module at all
// defines passes. With a build.ninja, only the objects it makes are read, and each must have
// been built.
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

// Builds each <module>/<file>.cpp into an object of <build>/src/<module>/CMakeFiles/krv_<module>.dir/,
// archived into <build>/src/<module>/libkrv_<module>.a; <module>/lib<name>/<file>.cpp goes to a
// second library <name> of the module, and <module>/@<name>/<file>.cpp to a target <name> whose
// objects no archive holds (an executable, a shared object). Then runs the check; `ninja`, when
// given, is the build folder's build.ninja.
function run(files, ninja) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'krv-links-'));
  try {
    fs.writeFileSync(path.join(root, 'CMakeLists.txt'), 'add_subdirectory(src/a)\nadd_subdirectory(src/b)\n');
    const archives = {};
    for (const [name, text] of Object.entries({ ...BASE, ...files })) {
      if (text === null) continue;
      const parts = name.split('/');
      const module = path.join(root, 'build/src', parts[0]);
      const target = parts.length === 3 ? parts[1].replace(/^[@]|^lib/, '') : `krv_${parts[0]}`;
      const dir = path.join(module, 'CMakeFiles', `${target}.dir`);
      fs.mkdirSync(dir, { recursive: true });
      const object = path.join(dir, path.basename(name) + '.o');
      fs.copyFileSync(compile(name, text), object);
      if (!parts[1].startsWith('@')) (archives[path.join(module, `lib${target.replace(/^lib/, '')}.a`)] ??= []).push(object);
    }
    for (const [lib, objs] of Object.entries(archives)) {
      const ar = spawnSync('ar', ['rcs', lib, ...objs], { encoding: 'utf8' });
      assert.equal(ar.status, 0, ar.stderr);
    }
    if (ninja) fs.writeFileSync(path.join(root, 'build/build.ninja'), ninja);
    return spawnSync('python3', [CHECK, path.join(root, 'build'), root], { encoding: 'utf8', timeout: 20000 });
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}

test('an object needing only its own, earlier or outside symbols passes', () => {
  const cases = [
    ['the clean pair', {}],
    // Defined by a and by b as well: a need not reach b for it.
    ['a second library of the same module defines it too', {
      'a/use.cpp': 'namespace krv { int helper(); int use() { return helper(); } }\n',
      'a/libkrv_a_extra/helper.cpp': 'namespace krv { int helper() { return 2; } }\n',
      'b/helper.cpp': 'namespace krv { int helper() { return 3; } }\n',
    }],
    // An executable's own object and a shared object's are their module's: they may use it and
    // the modules before it.
    ['an executable and a shared object of b using b and a', {
      'b/@host/main.cpp': 'namespace krv { int later(int); int base(); }\nint main() { return krv::later(krv::base()); }\n',
      'b/@korvane-webrtc/gst.cpp': 'namespace krv { int later(int); int gst() { return later(1); } }\n',
    }],
    // A weak definition serves the modules after its own.
    ['a weak definition of a, used by b', {
      'a/hook.cpp': 'namespace krv { [[gnu::weak]] int hook() { return 0; } }\n',
      'b/use.cpp': 'namespace krv { int hook(); int use() { return hook(); } }\n',
    }],
  ];
  for (const [what, files] of cases) {
    const r = run(files);
    assert.equal(r.status, 0, `${what}: ${r.stdout}${r.stderr}`);
    assert.match(r.stdout, /objects of a < b: none needs a symbol of a module after it/, what);
  }
});

test('an object needing what only a later module defines fails, each symbol named', () => {
  const CALL_UP = 'namespace krv { int later(int); int callsUp() { return later(1); } }\n';
  const cases = [
    ['a call', { 'a/call.cpp': CALL_UP },
      [/a needs krv::later\(int\) \(in src\/a\/CMakeFiles\/krv_a\.dir\/call\.cpp\.o\), which only b defines \(src\/b\/CMakeFiles\/krv_b\.dir\/later\.cpp\.o\), and b comes after a/]],
    ['an extern variable', { 'a/reads.cpp': 'extern int laterCount;\nint readsUp() { return laterCount; }\n' },
      [/a needs laterCount \(in src\/a\/CMakeFiles\/krv_a\.dir\/reads\.cpp\.o\), which only b defines/]],
    ['both, from a second library of a', {
      'a/libkrv_a_extra/both.cpp': 'namespace krv { int later(int); }\nextern int laterCount;\n' +
        'int both() { return krv::later(laterCount); }\n',
    }, [/a needs krv::later\(int\) \(in src\/a\/CMakeFiles\/krv_a_extra\.dir\/both\.cpp\.o\)/, /a needs laterCount \(in src\/a\/CMakeFiles\/krv_a_extra\.dir/]],
    // What no library holds: a function of the executable's own main.cpp (in no module library).
    ['a function defined in an executable of a later module', {
      'a/call.cpp': 'namespace krv { int fromMain(); int callsMain() { return fromMain(); } }\n',
      'b/@korvane-host/main.cpp': 'namespace krv { int fromMain() { return 4; } }\nint main() { return krv::fromMain(); }\n',
    }, [/a needs krv::fromMain\(\) \(in src\/a\/CMakeFiles\/krv_a\.dir\/call\.cpp\.o\), which only b defines \(src\/b\/CMakeFiles\/korvane-host\.dir\/main\.cpp\.o\)/]],
    // A weak definition is its module's, not "anywhere".
    ['a weak definition of a later module', {
      'a/use.cpp': 'namespace krv { int hook(); int use() { return hook(); } }\n',
      'b/hook.cpp': 'namespace krv { [[gnu::weak]] int hook() { return 1; } }\n',
    }, [/a needs krv::hook\(\) \(in src\/a\/CMakeFiles\/krv_a\.dir\/use\.cpp\.o\), which only b defines weakly \(src\/b\/CMakeFiles\/krv_b\.dir\/hook\.cpp\.o\)/]],
    // A shared object's objects (korvane-webrtc.so's build of its source) are held to their folder's module.
    ['a shared object of a calling into b', { 'a/@korvane-webrtc/gst.cpp': CALL_UP },
      [/a needs krv::later\(int\) \(in src\/a\/CMakeFiles\/korvane-webrtc\.dir\/gst\.cpp\.o\), which only b defines/]],
  ];
  for (const [what, files, expected] of cases) {
    const r = run(files);
    assert.equal(r.status, 1, `${what}: ${r.stdout}${r.stderr}`);
    for (const e of expected) assert.match(r.stderr, e, what);
    assert.doesNotMatch(r.stderr, /base/, `${what}: b's use of a is in order`);
  }
});

test("only the objects of the build's own build.ninja count, and all of them must be there", () => {
  const CALL = { 'a/libkrv_a_old/call.cpp': 'namespace krv { int later(int); int callsUp() { return later(1); } }\n' };
  const MADE = 'build src/a/CMakeFiles/krv_a.dir/base.cpp.o: CXX_COMPILER__krv_a_\n' +
    'build src/b/CMakeFiles/krv_b.dir/later.cpp.o: CXX_COMPILER__krv_b_\n';
  const stale = run(CALL, MADE);
  assert.equal(stale.status, 0, `an object left from an earlier configuration: ${stale.stderr}`);
  assert.match(stale.stdout, /^check-links: 2 objects/);
  assert.equal(run(CALL, MADE + 'build src/a/CMakeFiles/krv_a_old.dir/call.cpp.o: CXX_COMPILER__krv_a_old_\n').status, 1,
    'the same object, made');
  const missing = run({}, MADE + 'build src/b/CMakeFiles/krv_b_gui.dir/gui.cpp.o: CXX_COMPILER__krv_b_gui_\n');
  assert.equal(missing.status, 1);
  assert.match(missing.stderr, /src\/b\/CMakeFiles\/krv_b_gui\.dir\/gui\.cpp\.o of .* not built \(build first\)/);
});

test('a build folder without module objects is an error, not a pass', () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'krv-links-'));
  try {
    fs.writeFileSync(path.join(root, 'CMakeLists.txt'), 'add_subdirectory(src/a)\n');
    const r = spawnSync('python3', [CHECK, path.join(root, 'build'), root], { encoding: 'utf8' });
    assert.notEqual(r.status, 0);
    assert.match(r.stderr, /no module object under .*build\/src \(build first\)/);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});
