// The built host under the limits administrators, containers and small machines set: a pids
// cgroup that leaves no thread for most requests while go2rtc hangs (503s and answers, never an
// abort), and address spaces of 64 to 256 MiB (the host serves, or ends with exit 1 and a line
// naming the limit, never by a signal).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startWithStandIn, waitFor } from './lib/go2rtc.mjs';
import { tempDir, isolatedEnv, freePort } from './lib/host.mjs';

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});

// A pids cgroup of our own (v1's pids hierarchy, or v2), or null where none can be made.
function makePidsCgroup() {
  for (const root of ['/sys/fs/cgroup/pids', '/sys/fs/cgroup']) {
    const dir = path.join(root, `krv-e2e-${process.pid}`);
    try {
      if (!fs.existsSync(path.join(root, 'cgroup.procs'))) continue;
      fs.mkdirSync(dir);
      if (fs.existsSync(path.join(dir, 'pids.max'))) return { root, dir };
      fs.rmdirSync(dir);
    } catch { /* next */ }
  }
  return null;
}

// One GET on its own connection: { status } or { error } (a reset, a time-out).
function getOnce(port, p, cookie) {
  return new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port, path: p, headers: { Cookie: cookie }, agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode }));
    });
    req.setTimeout(20000, () => req.destroy(new Error('timed out')));
    req.on('error', (e) => resolve({ error: e.code || e.message }));
    req.end();
  });
}

test('150 health requests in a full pids cgroup beside a hung go2rtc get 503s and answers, no abort', { timeout: 120000 }, async (t) => {
  const cg = makePidsCgroup();
  if (!cg) return t.skip('no pids cgroup can be made here');
  const h = await startWithStandIn();
  cleanups.push(async () => {
    await h.stop();
    try { fs.rmdirSync(cg.dir); } catch { /* still busy: left for the machine's own clean-up */ }
  });
  const cookie = await h.redeem(await h.sessionURL());
  assert.ok(await waitFor(async () => JSON.parse((await h.get('/api/health', { cookie })).body).go2rtc), 'go2rtc never answered');
  // go2rtc's API goes silent: every health request pings it on a request thread, for up to 3 s.
  process.kill(h.standInPids()[0], 'SIGUSR2');

  fs.writeFileSync(path.join(cg.dir, 'cgroup.procs'), String(h.child.pid));
  const current = Number(fs.readFileSync(path.join(cg.dir, 'pids.current'), 'utf8'));
  fs.writeFileSync(path.join(cg.dir, 'pids.max'), String(current + 4));

  const replies = await Promise.all(Array.from({ length: 150 }, () => getOnce(h.port, '/api/health', cookie)));
  const count = (pred) => replies.filter(pred).length;
  const summary = JSON.stringify({ ok: count((r) => r.status === 200), busy: count((r) => r.status === 503), errors: replies.filter((r) => r.error).map((r) => r.error) });
  assert.equal(count((r) => r.error), 0, `requests without an answer: ${summary}`);
  assert.equal(count((r) => r.status === 200 || r.status === 503), 150, summary);
  assert.ok(count((r) => r.status === 503) > 0, `the limit refused nothing: ${summary}`);
  assert.equal(h.child.exitCode, null, `the host ended\n${h.stderr}`);
  assert.equal(h.child.signalCode, null);
  assert.ok(h.log().includes('поток не создан'), h.log().slice(-2000));

  // The limit lifted, the host serves as before.
  fs.writeFileSync(path.join(cg.dir, 'pids.max'), 'max');
  fs.writeFileSync(path.join(cg.root, 'cgroup.procs'), String(h.child.pid));
  const again = await getOnce(h.port, '/api/health', cookie);
  assert.equal(again.status, 200);
});

// From 64 MiB to 256 MiB in 8 MiB steps: each limit either serves (and SIGTERM ends it with 0)
// or ends with exit 1 and a line naming the limit, within 10 s; never an abort (a std::bad_alloc
// once escaped a task start) and never a host that neither serves nor ends. Below what the
// dynamic loader needs to map the libraries, the loader itself refuses (exit 127) before the
// host runs: that is the loader's word, not the host's.
test('under address-space limits from 64 to 256 MiB the host serves or ends with exit 1 naming the limit', { timeout: 600000 }, async (t) => {
  // AddressSanitizer reserves terabytes of shadow memory at start: a sanitized build cannot run
  // under any address-space limit. A build without sanitizers runs this case.
  if (process.env.KRV_SANITIZE === '1') return t.skip('sanitized build');
  const root = tempDir('krv-as-');
  cleanups.push(() => fs.rmSync(root, { recursive: true, force: true }));
  const env = { ...process.env, ...isolatedEnv(root) };
  const outcomes = [];
  for (let mib = 64; mib <= 256; mib += 8) {
    const dataDir = path.join(root, `data-${mib}`);
    fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
    const args = ['--web', '--no-browser', '--print-session-url', '--data-dir', dataDir,
      '--addr', `127.0.0.1:${await freePort()}`, '--go2rtc-addr', `127.0.0.1:${await freePort()}`,
      '--webrtc-port', String(await freePort({ udp: true })), '--api-base', 'http://127.0.0.1:9',
      '--update-base', 'http://127.0.0.1:9', '--stun-url='];
    const child = spawn('sh', ['-c', `ulimit -v ${mib * 1024} && exec "$0" "$@"`, process.env.KRV_HOST_BIN, ...args],
      { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '', err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    const started = Date.now();
    const first = await Promise.race([exited, waitFor(() => out.includes('/session?t='), 10000).then((ok) => (ok ? 'serving' : 'silent'))]);
    if (first === 'serving') {
      child.kill('SIGTERM');
      const end = await Promise.race([exited, new Promise((r) => setTimeout(() => r('hung'), 10000))]);
      if (end === 'hung') child.kill('SIGKILL');
      assert.deepEqual(end, { code: 0, signal: null }, `${mib} MiB: ${err}`);
      outcomes.push(`${mib}: serves`);
      continue;
    }
    if (first === 'silent') child.kill('SIGKILL');
    const end = await exited;
    assert.notEqual(first, 'silent', `${mib} MiB: neither served nor ended in 10 s\n${err}`);
    assert.equal(end.signal, null, `${mib} MiB: ended by ${end.signal}\n${err}`);
    if (end.code === 127 && /error while loading shared libraries/.test(err)) {
      outcomes.push(`${mib}: the loader refused`);
      continue;
    }
    assert.equal(end.code, 1, `${mib} MiB: ${err}`);
    let log = '';
    try { log = fs.readFileSync(path.join(dataDir, 'logs', 'host.log'), 'utf8'); } catch { /* no log yet */ }
    assert.match(err + log, /ulimit -v/, `${mib} MiB`);
    assert.ok(Date.now() - started < 10000, `${mib} MiB: took ${Date.now() - started} ms`);
    outcomes.push(`${mib}: exit 1, limit named`);
  }
  t.diagnostic(outcomes.join('; '));
});
