// scripts/check-layers over small source trees of three modules (a < b < c), each case with one
// fault, and over this repository itself: every fault fails the check with its file and line, and
// a tree that keeps the order passes. The faults include the ways round a check of quoted
// includes and krv_* links alone: relative, angle and macro includes, directives the preprocessor
// reads through comments, continued lines and digraphs, headers with other suffixes and symbolic
// links, targets of any name, generator expressions, aliases and source paths into a later folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const CHECK = path.join(REPO, 'scripts/check-layers');

// A tree that keeps the order; each case adds or replaces files ({ symlink: target } makes a
// symbolic link; @ROOT@ stands for the tree's own folder).
const A_CMAKE = 'korvane_module(a DEPS Threads::Threads)\n# target_link_libraries(krv_a krv_c)\n' +
  'target_include_directories(krv_a PUBLIC ${PROJECT_SOURCE_DIR}/src)\ntarget_precompile_headers(krv_a PRIVATE <string>)\n';
const BASE = {
  // The top file and what it includes are read whole: a target of its own that links nothing of
  // a module, a link in order, an install of any module's targets.
  'CMakeLists.txt': 'project(t)\ninclude(cmake/mod.cmake)\nadd_library(krv_top STATIC cmake/t.c)\nlink_libraries(krv_top)\n' +
    'add_subdirectory(src/a)\nadd_subdirectory(src/b)\nadd_subdirectory(src/c)\n' +
    'target_link_libraries(krv_c PRIVATE krv_a)\ninstall(TARGETS krv_c krv_a DESTINATION lib)\n',
  'cmake/mod.cmake': 'function(mod name)\n  target_link_libraries(krv_${name} PUBLIC ${ARGN})\nendfunction()\n',
  'docs/design.md': '# Design\n\nModules, bottom first:\n\na < b < c\n',
  'src/a/CMakeLists.txt': A_CMAKE,
  'src/a/x.h': '#pragma once\n#include <string>\n',
  'src/b/CMakeLists.txt': 'korvane_module(b DEPS krv_a)\nadd_library(krv_b_extra STATIC e.cpp)\n',
  'src/b/y.cpp': '#include "b/y.h"\n#include "a/x.h"\n#include "support/anything.h"\n',
  'src/c/CMakeLists.txt': 'korvane_module(c DEPS krv_a krv_b)\ntarget_link_libraries(krv_c PUBLIC\n  krv_b_extra)\n',
  'src/c/deep/z.h': '#include "b/y.h"\n',
  // What keeps the order though it reads like a fault: relative includes inside the module, and
  // includes of a later module in a comment and a raw string (and a link in a CMake comment, above).
  'src/c/v.h': '#pragma once\n',
  'src/c/deep/w.h': '#include "../v.h"\n#include "./z.h"\n#include "z.h"\n',
  'src/a/doc.h': '/* An example:\n#include "c/deep/z.h"\n*/\nconst char* k = R"x(\n#include "c/deep/z.h"\n)x"; // #include X\n',
};

// A file build/compile_commands.json makes build/ the tree's configured build folder, passed to
// the check.
function run(files) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'krv-layers-'));
  try {
    for (const [name, text] of Object.entries({ ...BASE, ...files })) {
      if (text === null) continue;
      fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
      if (text.symlink) fs.symlinkSync(text.symlink, path.join(root, name));
      else fs.writeFileSync(path.join(root, name), text.replaceAll('@ROOT@', root));
    }
    const build = 'build/compile_commands.json' in files ? [path.join(root, 'build')] : [];
    return spawnSync('python3', [CHECK, root, ...build], { encoding: 'utf8', timeout: 20000 });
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
    ['a file outside every module', { 'src/w.h': '#include "c/deep/z.h"\n', 'src/a/w.cpp': '#include "w.h"\n' },
      /src\/w\.h: a file of src\/ outside every module's folder/],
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

test('an include in another form than "<module>/..." is checked too', () => {
  const Z = '"c/deep/z.h"';
  const cases = [
    ['a relative include into a later module', { 'src/a/r.h': '#pragma once\n#include "../c/deep/z.h"\n' },
      [/src\/a\/r\.h:2: the relative include "\.\.\/c\/deep\/z\.h" of a reaches c: another module's header is named from src\/, "c\/\.\.\."/]],
    ['a relative include into an earlier module', { 'src/b/sub/r.cpp': '#include "../../a/x.h"\n' },
      [/src\/b\/sub\/r\.cpp:1: the relative include "\.\.\/\.\.\/a\/x\.h" of b reaches a/]],
    ['a relative include out of src/', { 'src/b/r.h': '#include "../../docs/design.md"\n' },
      [/src\/b\/r\.h:1: the relative include "\.\.\/\.\.\/docs\/design\.md" climbs out of b/]],
    ['a module path that climbs back out', { 'src/a/r.h': '#include "a/../c/deep/z.h"\n' },
      [/src\/a\/r\.h:1: the relative include "a\/\.\.\/c\/deep\/z\.h" of a reaches c/]],
    ['an absolute path', { 'src/a/r.h': '#include "@ROOT@/src/c/deep/z.h"\n' },
      [/src\/a\/r\.h:1: the relative include ".*\/src\/c\/deep\/z\.h" of a reaches c/]],
    ['a header beside the file that links to a later one', { 'src/a/z.h': { symlink: '../c/deep/z.h' }, 'src/a/s.cpp': '#include "z.h"\n' },
      [/src\/a\/s\.cpp:1: the relative include "z\.h" of a reaches c/]],
    ['the angle form', { 'src/a/r.h': '#include <string>\n#include <c/deep/z.h>\n#include <b/../c/deep/z.h>\n' },
      [/src\/a\/r\.h:2: a includes c, which comes after it/, /src\/a\/r\.h:3: the relative include "b\/\.\.\/c\/deep\/z\.h" of a reaches c/]],
    ['a macro include, either way', { 'src/b/m.cpp': `#define X ${Z}\n#include X\n  #  include MAKE(c, z)\n#include_next NEXT\n` },
      [/src\/b\/m\.cpp:2: "#include X": an include in src\/ names its file in "\.\.\." or <\.\.\.>/,
        /src\/b\/m\.cpp:3: "#include MAKE\(c, z\)"/, /src\/b\/m\.cpp:4: "#include_next NEXT"/]],
    ['directives the preprocessor still reads', {
      'src/a/p.h': `#pragma once\n#/* gap */include ${Z}\n%:include ${Z}\n#include "c/\\\ndeep/z.h"\n# \\\n  import ${Z}\n#include_next ${Z}\n`,
    }, [2, 3, 4, 6, 8].map((n) => new RegExp(`src/a/p\\.h:${n}: a includes c, which comes after it`))],
    ['a header of another suffix, and a file it includes', {
      'src/a/t.cpp': '#include "t.def"\n#include "a/x.h"\n', 'src/a/t.def': `// the table\n#include ${Z}\n`,
    }, [/src\/a\/t\.def:2: a includes c, which comes after it/]],
  ];
  for (const [what, files, expected] of cases) {
    const r = run(files);
    assert.equal(r.status, 1, `${what}: ${r.stdout}${r.stderr}`);
    for (const e of expected) assert.match(r.stderr, e, what);
  }
});

test("every target of a module's CMakeLists.txt is held to the order", () => {
  const B = BASE['src/b/CMakeLists.txt'];
  const cases = [
    ['a target of any name', { 'src/a/CMakeLists.txt': A_CMAKE + 'add_executable(tool t.cpp)\ntarget_link_libraries(tool PRIVATE krv_c)\n' },
      /src\/a\/CMakeLists\.txt:6: a links krv_c of c, which comes after it/],
    ['a later target of any name', {
      'src/b/CMakeLists.txt': B + 'target_link_libraries(krv_b_extra PUBLIC cgui)\n',
      'src/c/CMakeLists.txt': BASE['src/c/CMakeLists.txt'] + 'add_library(cgui STATIC g.cpp)\n',
    }, /src\/b\/CMakeLists\.txt:3: b links cgui of c, which comes after it/],
    ['upper case and a generator expression', { 'src/b/CMakeLists.txt': B + 'TARGET_LINK_LIBRARIES(krv_b PUBLIC $<LINK_ONLY:krv_c>)\n' },
      /src\/b\/CMakeLists\.txt:3: b links krv_c of c/],
    ['a later folder linking an earlier target up', { 'src/c/CMakeLists.txt': BASE['src/c/CMakeLists.txt'] + 'target_link_libraries(krv_a PUBLIC krv_c)\n' },
      /src\/c\/CMakeLists\.txt:4: a links krv_c of c, which comes after it/],
    ['an alias', { 'src/a/CMakeLists.txt': A_CMAKE + 'add_library(a_up ALIAS krv_b)\n' }, /src\/a\/CMakeLists\.txt:5: a links krv_b of b/],
    ['link_libraries', { 'src/b/CMakeLists.txt': B + 'link_libraries(krv_c)\n' }, /src\/b\/CMakeLists\.txt:3: b links krv_c of c/],
    ['a target named in a variable', { 'src/a/CMakeLists.txt': A_CMAKE + 'set(up krv_c)\n' }, /src\/a\/CMakeLists\.txt:5: a uses krv_c of c/],
    ['a later source file', { 'src/a/CMakeLists.txt': A_CMAKE + 'target_sources(krv_a PRIVATE ${PROJECT_SOURCE_DIR}/src/c/z.cpp)\n' },
      /src\/a\/CMakeLists\.txt:5: a takes \$\{PROJECT_SOURCE_DIR\}\/src\/c\/z\.cpp from the folder of c, which comes after it/],
    ['a later include folder, relative', { 'src/a/CMakeLists.txt': A_CMAKE + 'target_include_directories(krv_a PRIVATE ../c/deep)\n' },
      /src\/a\/CMakeLists\.txt:5: a takes \.\.\/c\/deep from the folder of c/],
    ['an include folder that holds src/', { 'src/a/CMakeLists.txt': A_CMAKE + 'target_include_directories(krv_a PRIVATE ${PROJECT_SOURCE_DIR})\n' },
      /src\/a\/CMakeLists\.txt:5: a adds the include folder \$\{PROJECT_SOURCE_DIR\}, which holds src\//],
    ['a header the compiler is made to include', {
      'src/b/CMakeLists.txt': B + 'target_precompile_headers(krv_b PRIVATE <c/deep/z.h>)\ntarget_compile_options(krv_b PRIVATE -include c/deep/z.h)\n',
    }, [/src\/b\/CMakeLists\.txt:3: b includes c, which comes after it/, /src\/b\/CMakeLists\.txt:4: b includes c/]],
  ];
  for (const [what, files, expected] of cases) {
    const r = run(files);
    assert.equal(r.status, 1, `${what}: ${r.stdout}${r.stderr}`);
    for (const e of [expected].flat()) assert.match(r.stderr, e, what);
  }
});

// The compiles of a configured build, as CMake writes them: a compile of a's target with the given
// flags (@ROOT@ the tree).
function compiles(file, flags, target = 'krv_a') {
  const module = target.replace(/^krv_/, '');
  return JSON.stringify([{
    directory: '@ROOT@/build',
    command: `/usr/bin/c++ -I@ROOT@/src ${flags} -o src/${module}/CMakeFiles/${target}.dir/${path.basename(file)}.o -c @ROOT@/${file}`,
    file: `@ROOT@/${file}`,
    output: `src/${module}/CMakeFiles/${target}.dir/${path.basename(file)}.o`,
  }]);
}

test('the top file, the .cmake files read into it or into a module, and the build are held to the order', () => {
  const TOP = BASE['CMakeLists.txt'];
  const B = BASE['src/b/CMakeLists.txt'];
  const cases = [
    ['a link in the top file', { 'CMakeLists.txt': TOP + 'target_link_libraries(krv_a PUBLIC krv_c)\n' },
      [/^check-layers: CMakeLists\.txt:10: a links krv_c of c, which comes after it/m]],
    ['a link in a .cmake file the top file includes', {
      'CMakeLists.txt': TOP + 'include(${CMAKE_CURRENT_SOURCE_DIR}/cmake/late.cmake)\n',
      'cmake/late.cmake': '# more links\ntarget_link_libraries(krv_a\n  PUBLIC krv_b)\n',
    }, [/cmake\/late\.cmake:2: a links krv_b of b, which comes after it/]],
    ['a link in a .cmake file a module includes', {
      'src/b/CMakeLists.txt': B + 'include(${PROJECT_SOURCE_DIR}/cmake/more.cmake)\n',
      'cmake/more.cmake': 'target_link_libraries(krv_b_extra PRIVATE krv_c)\n',
    }, [/cmake\/more\.cmake:1: b links krv_c of c, which comes after it/]],
    ['a source property of the top file adding a later include folder', {
      'CMakeLists.txt': TOP + 'set_source_files_properties(src/a/x.cpp TARGET_DIRECTORY krv_a\n' +
        '  PROPERTIES INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/src/c)\n',
    }, [/CMakeLists\.txt:10: a takes \$\{CMAKE_SOURCE_DIR\}\/src\/c from the folder of c, which comes after it/,
      /CMakeLists\.txt:10: a adds the include folder \$\{CMAKE_SOURCE_DIR\}\/src\/c, inside src\//]],
    ['an include folder of the top file for every module after it', {
      'CMakeLists.txt': TOP.replace('add_subdirectory(src/a)', 'include_directories(src/c/deep)\nadd_subdirectory(src/a)'),
    }, [/CMakeLists\.txt:5: a takes src\/c\/deep from the folder of c/, /CMakeLists\.txt:5: a adds the include folder src\/c\/deep, inside src\//]],
    ['an include folder inside src/, even of the module itself', { 'src/c/CMakeLists.txt': 'korvane_module(c)\ntarget_include_directories(krv_c PRIVATE deep)\n' },
      [/src\/c\/CMakeLists\.txt:2: c adds the include folder deep, inside src\//]],
    ['a target of the top file that links a later module', {
      'CMakeLists.txt': TOP + 'add_library(wrap_c INTERFACE)\ntarget_link_libraries(wrap_c INTERFACE krv_c)\n',
      'src/a/CMakeLists.txt': A_CMAKE + 'target_link_libraries(krv_a PRIVATE wrap_c)\n',
    }, [/src\/a\/CMakeLists\.txt:5: a links wrap_c of c, which comes after it/]],
    ['an include written into a generated file', {
      'src/a/CMakeLists.txt': A_CMAKE + 'file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/gen.h "#pragma once\\n#include \\"c/deep/z.h\\"\\n")\n',
    }, [/src\/a\/CMakeLists\.txt:5: a writes #include "c\/deep\/z\.h" into a generated file: a includes c, which comes after it/]],
    ['a header generated into the build tree that includes a later module', {
      'build/compile_commands.json': compiles('src/a/g.cpp', '-I@ROOT@/build/src/a/gen'),
      'build/src/a/gen/gen.h': '#pragma once\n#include "b/y.h"\n',
      'src/a/g.cpp': '#include "gen.h"\n',
    }, [/build\/src\/a\/gen\/gen\.h:2: a includes b, which comes after it/]],
    ['a generated source, and a forced header of the build tree', {
      'build/compile_commands.json': compiles('build/src/a/made.cpp', '-include @ROOT@/build/src/a/pch.hxx'),
      'build/src/a/made.cpp': '#include "c/deep/z.h"\n',
      'build/src/a/pch.hxx': '#include <b/y.h>\n',
    }, [/build\/src\/a\/made\.cpp:1: a includes c/, /build\/src\/a\/pch\.hxx:1: a includes b/]],
    ['an include folder of a compile inside src/', { 'build/compile_commands.json': compiles('src/a/x.h', '-I@ROOT@/src/c/deep') },
      [/src\/a\/CMakeFiles\/krv_a\.dir\/x\.h\.o \(the compile of src\/a\/x\.h\): a adds the include folder .*\/src\/c\/deep, inside src\//]],
  ];
  for (const [what, files, expected] of cases) {
    const r = run(files);
    assert.equal(r.status, 1, `${what}: ${r.stdout}${r.stderr}`);
    for (const e of expected) assert.match(r.stderr, e, what);
  }
  // A generated header of the build tree that keeps the order, found through the module's folder there.
  const ok = run({
    'build/compile_commands.json': compiles('src/b/y.cpp', '-I@ROOT@/build/src/b/gen', 'krv_b'),
    'build/src/b/gen/support/anything.h': '#pragma once\n#include "a/x.h"\n#include "more.h"\n',
    'build/src/b/gen/support/more.h': '#pragma once\n',
  });
  assert.equal(ok.status, 0, ok.stderr);
});

test('this repository keeps its written order', () => {
  const r = spawnSync('python3', [CHECK, REPO], { encoding: 'utf8', timeout: 20000 });
  assert.equal(r.status, 0, r.stderr);
});
