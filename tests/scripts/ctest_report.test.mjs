// scripts/ctest-report over the log of a real `ctest --repeat until-pass:2` run of a small project
// whose tests pass, fail, fail once and time out: a test that passed only at its second attempt is
// named with its first attempt's error, and nothing else is.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const REPORT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../scripts/ctest-report');

// Each test's shell command; "$1" is a folder of its own, empty at the first attempt.
const TESTS = {
  steady: 'echo fine',
  broken: 'echo "broken: always"; exit 3',
  // gtest's layout: the noise before the failure is not what the report shows.
  flaky_gtest: `if [ -e "$1/m" ]; then exit 0; fi; touch "$1/m"
    echo "[==========] Running 3 tests"; echo "[ RUN      ] Hub.Silence"
    echo "hub_test.cpp:120: Failure"; echo "Value of: s.done.load()"; echo "  Actual: true"; exit 1`,
  flaky_node: `if [ -e "$1/m" ]; then exit 0; fi; touch "$1/m"
    echo "▶ suite"; echo "  ✖ link (20012ms)"; echo "    Error: host did not serve within 20000 ms; stderr:" >&2; exit 1`,
  // Nothing that reads like an error: its last lines stand in.
  flaky_quiet: `if [ -e "$1/m" ]; then exit 0; fi; touch "$1/m"; for i in 1 2 3 4 5 6 7; do echo "step $i"; done; exit 1`,
  flaky_timeout: `if [ -e "$1/m" ]; then exit 0; fi; touch "$1/m"; sleep 30`,
};

test('the report names exactly the tests that passed at their second attempt, with their first error', { timeout: 120000 }, () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'krv-report-'));
  try {
    const lines = ['cmake_minimum_required(VERSION 3.20)', 'project(report NONE)', 'enable_testing()'];
    for (const [name, cmd] of Object.entries(TESTS)) {
      const script = path.join(root, `${name}.sh`);
      fs.writeFileSync(script, cmd + '\n');
      fs.mkdirSync(path.join(root, 'state', name), { recursive: true });
      lines.push(`add_test(NAME ${name} COMMAND sh ${script} ${path.join(root, 'state', name)})`);
    }
    lines.push('set_tests_properties(flaky_timeout PROPERTIES TIMEOUT 2)');
    fs.writeFileSync(path.join(root, 'CMakeLists.txt'), lines.join('\n') + '\n');
    const build = path.join(root, 'build');
    const conf = spawnSync('cmake', ['-S', root, '-B', build], { encoding: 'utf8', timeout: 60000 });
    assert.equal(conf.status, 0, conf.stderr);
    const run = spawnSync('ctest', ['--output-on-failure', '-j4', '--repeat', 'until-pass:2'], { cwd: build, encoding: 'utf8', timeout: 60000 });
    assert.notEqual(run.status, 0, 'the broken test fails the run');
    const log = path.join(root, 'ctest.log');
    fs.writeFileSync(log, run.stdout + run.stderr);

    const r = spawnSync(REPORT, [log], { encoding: 'utf8', timeout: 20000 });
    assert.equal(r.status, 0, r.stderr);
    const [slow, retried] = r.stdout.split(/^== \d+ test\(s\) passed only at the second attempt.*\n/m);
    assert.ok(retried !== undefined, r.stdout);
    // Every attempt is timed, the first attempts of the retried tests too: the timed-out first
    // attempt is the slowest. (The eleven runs of the project do not all fit in the ten, and
    // the runs of 0.0 s have no fixed order, so which of those show is not asserted.)
    // ctest arms a test's timer from its event loop's clock, read before the process was
    // spawned, and times the run from the spawn: on a busy machine a 2 s limit is reported as
    // 1.9 s. What is asserted is that the timed-out attempt was timed, and is the slowest.
    const rows = slow.match(/^== ten slowest tests\n((?: +\d+\.\d s  \S+\n)+)$/);
    assert.ok(rows, slow);
    const timed = rows[1].trim().split('\n').map((l) => l.trim().split(/ s  /)).map(([s, n]) => [Number(s), n]);
    assert.equal(timed[0][1], 'flaky_timeout', slow);
    assert.ok(timed[0][0] >= 1.0, slow);
    assert.ok(timed.slice(1).every(([s]) => s < timed[0][0]), slow);

    const named = Object.fromEntries(retried.split(/^  (?=\S)/m).filter(Boolean).map((b) => [b.split(' ')[0], b]));
    assert.deepEqual(Object.keys(named).sort(), ['flaky_gtest', 'flaky_node', 'flaky_quiet', 'flaky_timeout']);
    const cases = [
      ['flaky_gtest', /\(Failed\)\n {6}hub_test\.cpp:120: Failure\n {6}Value of: s\.done\.load\(\)\n {6}  Actual: true\n$/],
      ['flaky_node', /\(Failed\)\n {6}  ✖ link \(20012ms\)\n {6}    Error: host did not serve within 20000 ms; stderr:\n$/],
      ['flaky_quiet', /\(Failed\)\n {6}step 3\n {6}step 4\n {6}step 5\n {6}step 6\n {6}step 7\n$/],
      ['flaky_timeout', /\(Timeout\)\n {6}\(no output\)\n$/],
    ];
    for (const [name, want] of cases) assert.match(named[name], want, name);
    assert.doesNotMatch(named.flaky_gtest, /Running 3 tests/);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test('a log without a retried test says so; a missing log reports nothing and succeeds', () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'krv-report-'));
  try {
    const log = path.join(root, 'ctest.log');
    fs.writeFileSync(log, [
      '    Start 1: a',
      '1/2 Test #1: a ................................   Passed    0.50 sec',
      '    Start 2: b',
      '2/2 Test #2: b ................................***Failed    1.25 sec',
      'b: Failure', '', '    Start 2: b',
      '    Test #2: b ................................***Failed    1.00 sec',
      'b: Failure', '',
      '50% tests passed, 1 tests failed out of 2', '',
      'The following tests FAILED:', '\t  2 - b (Failed)', '',
    ].join('\n'));
    const r = spawnSync(REPORT, [log], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, '== ten slowest tests\n       1.2 s  b\n       1.0 s  b\n       0.5 s  a\n== no test needed a second attempt\n');
    const none = spawnSync(REPORT, [path.join(root, 'nothing.log')], { encoding: 'utf8' });
    assert.equal(none.status, 0);
    assert.equal(none.stdout, '');
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});

// With ctest's full log, every case that skipped itself is named once with its reason, however
// many times its test ran; a passed case, and a test's output without a skip, are not.
test('the report names each case that skipped itself, from the full log, once', { timeout: 120000 }, () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'krv-report-'));
  try {
    const suite = path.join(root, 'suite.test.mjs');
    fs.writeFileSync(suite, [
      "import { test } from 'node:test';",
      "test('runs', () => {});",
      "test('under a limit', (t) => t.skip('sanitized build'));",
      "test('listed', { skip: 'no browser' }, () => {});",
    ].join('\n') + '\n');
    const gtest = path.join(root, 'gtest.sh');
    fs.writeFileSync(gtest, [
      'echo "[ RUN      ] TaskGroup.FullPids"', 'echo "base_test.cpp:283: Skipped"',
      'echo "no pids cgroup can be made here"', 'echo "[  SKIPPED ] TaskGroup.FullPids (0 ms)"',
      'echo "[  SKIPPED ] 1 test, listed below:"', 'echo "[  SKIPPED ] TaskGroup.FullPids"',
    ].join('\n') + '\n');
    // Fails once, then passes: its skip shows in both attempts' output and is listed once.
    const flaky = path.join(root, 'flaky.sh');
    fs.writeFileSync(flaky, `echo "[ RUN      ] Hub.Quiet"; echo "hub_test.cpp:9: Skipped"; echo "[  SKIPPED ] Hub.Quiet (0 ms)"
      if [ -e "$1/m" ]; then exit 0; fi; touch "$1/m"; exit 1\n`);
    fs.mkdirSync(path.join(root, 'state'));
    fs.writeFileSync(path.join(root, 'CMakeLists.txt'), [
      'cmake_minimum_required(VERSION 3.20)', 'project(report NONE)', 'enable_testing()',
      `add_test(NAME e2e_suite COMMAND node --test --test-reporter=spec ${suite})`,
      `add_test(NAME TaskGroup.FullPids COMMAND sh ${gtest})`,
      'set_tests_properties(TaskGroup.FullPids PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")',
      `add_test(NAME flaky COMMAND sh ${flaky} ${path.join(root, 'state')})`,
      'add_test(NAME steady COMMAND echo "[  PASSED  ] 1 test.")',
    ].join('\n') + '\n');
    const build = path.join(root, 'build');
    const conf = spawnSync('cmake', ['-S', root, '-B', build], { encoding: 'utf8', timeout: 60000 });
    assert.equal(conf.status, 0, conf.stderr);
    // The suite's own node must write its spec report, not the serialized one node:test's
    // child processes send to a parent runner (this test's).
    const env = { ...process.env };
    delete env.NODE_TEST_CONTEXT;
    const run = spawnSync('ctest', ['--output-on-failure', '-j2', '--repeat', 'until-pass:2'], { cwd: build, env, encoding: 'utf8', timeout: 60000 });
    assert.equal(run.status, 0, run.stdout + run.stderr);
    const log = path.join(root, 'ctest.log');
    fs.writeFileSync(log, run.stdout + run.stderr);
    const full = path.join(build, 'Testing', 'Temporary', 'LastTest.log');

    const r = spawnSync(REPORT, [log, full], { encoding: 'utf8', timeout: 20000 });
    assert.equal(r.status, 0, r.stderr);
    const [, head, rows] = r.stdout.match(/^(== \d+ case\(s\) skipped themselves:)\n((?:  .*\n)*)$/m) ?? [];
    assert.equal(head, '== 4 case(s) skipped themselves:', r.stdout);
    // In the order the tests ended, which two jobs do not fix.
    assert.deepEqual(rows.trimEnd().split('\n').sort(), [
      '  TaskGroup.FullPids (no pids cgroup can be made here)',
      '  e2e_suite: listed (no browser)',
      '  e2e_suite: under a limit (sanitized build)',
      '  flaky: Hub.Quiet (no reason given)',
    ]);
    // Without the full log the report ends where it did.
    const short = spawnSync(REPORT, [log], { encoding: 'utf8', timeout: 20000 });
    assert.doesNotMatch(short.stdout, /skipped/);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});
