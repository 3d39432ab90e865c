// Runs a suite file inside a network namespace of its own, so that no ICE agent it starts sees
// a real network: outside one, the file registers a single test that runs the file again under
// `unshare -n` (after `network`, the commands that set the namespace up) and passes when that
// inner run passes with `passes` tests; inside, it calls `suite`. Without namespaces, or when
// `skip` gives a reason, that test is skipped with the reason.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';

import { scaled } from './bounds.mjs';

export function inOwnNamespace({ file, network = 'ip link set lo up', missing, passes, timeout, skip, suite }) {
  if (process.env.KRV_E2E_NETNS) {
    suite();
    return;
  }
  const made = spawnSync('unshare', ['-n', 'sh', '-c', network], { stdio: 'ignore' }).status === 0;
  const reason = made ? (skip ? skip() : false) : `cannot make a network namespace (${missing})`;
  test('in a network namespace of its own', { skip: reason, timeout: scaled(timeout) + 10000 }, () => {
    // The inner run is a test run of its own: node's marker of a nested run would make it skip.
    const env = { ...process.env, KRV_E2E_NETNS: '1' };
    delete env.NODE_TEST_CONTEXT;
    const r = spawnSync('unshare', ['-n', 'sh', '-c', `${network} && exec "$0" --test-reporter=spec "$1"`,
      process.execPath, file], { env, encoding: 'utf8', timeout: scaled(timeout) });
    process.stdout.write(r.stdout || '');
    process.stderr.write(r.stderr || '');
    assert.equal(r.status, 0, 'the suite failed inside the namespace');
    assert.match(r.stdout, new RegExp(`pass ${passes}\\b`), 'the suite did not run inside the namespace');
  });
}
