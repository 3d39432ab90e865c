// A quit signal at any moment of the host's life runs the ordered stop: SIGTERM, SIGINT and
// SIGHUP sent while the built host is still loading its libraries, starting its core, serving,
// or writing a clip each end in exit status 0 with "приложение: завершено" in the log, and a clip
// that was being written is finished in place (no ".part" is left for the next start to repair).
// Libraries loaded with the host start threads before `main`; a signal that lands on one of those
// must not take its default action.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { spawnHost, sleep } from './lib/host.mjs';
import { startGstCam, camRoot, startCamHost, waitFor, startOnvif } from './cameras_common.mjs';

const STOP_LINE = 'приложение: завершено';
const roots = [];
const hosts = [];

// A host that outlived its test (the test's own bound ran out) is killed before its folder goes.
after(async () => {
  for (const h of hosts) if (h.child.exitCode === null && h.child.signalCode === null) await h.stop('SIGKILL');
  for (const r of roots) fs.rmSync(r, { recursive: true, force: true });
});

// A library whose initialiser starts a thread with every signal unblocked (tests/fakes).
const EARLY_THREAD = path.join(process.env.KRV_BINARY_DIR, 'tests/fakes/early_thread.so');
const preloaded = {
  LD_PRELOAD: EARLY_THREAD,
  // The sanitizer runtime would refuse to start behind a preloaded library.
  ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ''}:verify_asan_link_order=0`,
};

// Whether the process has a handler for the signal (SigCgt of /proc/PID/status).
function catches(pid, signal) {
  try {
    const m = /^SigCgt:\s*([0-9a-f]+)$/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m !== null && ((BigInt(`0x${m[1]}`) >> BigInt(os.constants.signals[signal] - 1)) & 1n) === 1n;
  } catch {
    return false;
  }
}

// Signals the host `delayMs` after its spawn and waits for its exit (SIGKILL after 60 s). No
// program can catch a signal while the dynamic linker is still loading its libraries, before
// any code of its own has run; that moment is waited for (up to 10 s, then the signal goes all
// the same), and the time it took is reported.
async function signalAt(delayMs, signal, env = {}) {
  const h = await spawnHost({ args: ['--web', '--no-browser'], env });
  hosts.push(h);
  roots.push(h.root);
  const t0 = Date.now();
  await waitFor(() => catches(h.child.pid, signal), 10000, 5);
  const caughtMs = Date.now() - t0;
  await sleep(Math.max(0, delayMs - caughtMs));
  const end = await h.stop(signal, 60000);
  return { end, caughtMs, log: h.log(), stderr: h.stderr };
}

test('a quit signal during the load, the start or the run gives the ordered stop', { timeout: 120_000 }, async (t) => {
  const cases = [
    { delayMs: 200, signal: 'SIGTERM' },
    { delayMs: 1000, signal: 'SIGTERM' },
    { delayMs: 5000, signal: 'SIGTERM' },
    { delayMs: 30000, signal: 'SIGTERM' },
    { delayMs: 300, signal: 'SIGINT' },
    { delayMs: 300, signal: 'SIGHUP' },
    { delayMs: 3000, signal: 'SIGINT' },
    { delayMs: 3000, signal: 'SIGHUP' },
    { delayMs: 200, signal: 'SIGTERM', early: true },
    { delayMs: 1000, signal: 'SIGTERM', early: true },
    { delayMs: 5000, signal: 'SIGTERM', early: true },
    { delayMs: 30000, signal: 'SIGTERM', early: true },
    { delayMs: 1000, signal: 'SIGINT', early: true },
    { delayMs: 1000, signal: 'SIGHUP', early: true },
  ];
  assert.ok(fs.existsSync(EARLY_THREAD), `${EARLY_THREAD} is built`);
  const results = await Promise.all(cases.map((c) => signalAt(c.delayMs, c.signal, c.early ? preloaded : {})));
  cases.forEach((c, i) => {
    const { end, caughtMs, log, stderr } = results[i];
    const what = `${c.signal} at ${c.delayMs} ms${c.early ? ' beside a library\'s early thread' : ''}`;
    assert.deepEqual(end, { code: 0, signal: null }, `${what}: exit\nstderr:\n${stderr}\nlog:\n${log.slice(-2000)}`);
    assert.ok(log.includes(STOP_LINE), `${what}: "${STOP_LINE}" in the log:\n${log.slice(-2000)}`);
    t.diagnostic(`${what}: exit 0, stop logged; the handler was in place after ${caughtMs} ms`);
  });
});

test('SIGTERM while a clip is written, beside a library\'s early thread, finishes the clip', { timeout: 240_000 }, async () => {
  const USER = 'admin', PASS = 'sig-Secret7', IP = '127.0.0.14';
  const CAM = `cam-${IP.replaceAll('.', '-')}`;
  const cam = await startGstCam({ ip: IP, auth: 'digest', user: USER, password: PASS, main: '/11', sub: '' });
  const root = camRoot('krv-app-signal-');
  roots.push(root.root);
  let h, onvif;
  try {
    onvif = await startOnvif(IP, ['--hold-ms', '1000', '--stream', `rtsp://${IP}:${cam.port}/11`], { user: USER, pass: PASS });
    h = await startCamHost(root, { env: preloaded });
    const call = (method, p, body) => h.call(method, p, body);
    const camState = async () => (await call('GET', '/api/detection')).json?.cameras?.find((c) => c.name === CAM);
    let r = await h.api.add({ ip: IP, port: cam.port, user: USER, pass: PASS });
    assert.equal(r.status, 201, r.body);
    r = await call('PUT', `/api/detection/cameras/${CAM}`, { mode: 'motion', source: 'auto', clip: true });
    assert.equal(r.status, 200, r.body);
    assert.ok(await waitFor(async () => (await camState())?.clip_state?.status === 'ready', 60000, 200),
      `recorder ready: ${JSON.stringify(await camState())}`);
    assert.ok(await waitFor(async () => (await camState())?.state?.active_source === 'camera', 30000, 200),
      `camera events: ${JSON.stringify(await camState())}`);

    onvif.stdin.write('motion on\n');
    const ev = await waitFor(async () => (await call('GET', `/api/detection/events?camera=${CAM}`)).json?.events?.[0], 15000, 100);
    assert.ok(ev, 'the motion opened an event');
    const clips = path.join(root.dataDir, 'events', 'clips');
    const part = path.join(clips, `${ev.id}.mp4.part`);
    assert.ok(await waitFor(() => { try { return fs.statSync(part).size > 0; } catch { return false; } }, 60000, 20),
      `${part} is being written\n${h.log().slice(-3000)}`);

    const end = await h.stop('SIGTERM', 60000);
    const log = h.log();
    assert.deepEqual(end, { code: 0, signal: null }, `exit\nstderr:\n${h.stderr}\nlog:\n${log.slice(-3000)}`);
    assert.ok(log.includes(STOP_LINE), `"${STOP_LINE}" in the log:\n${log.slice(-3000)}`);
    const left = fs.readdirSync(clips).filter((f) => f.endsWith('.part'));
    assert.deepEqual(left, [], 'no .part is left');
    assert.ok(fs.statSync(path.join(clips, `${ev.id}.mp4`)).size > 0, 'the clip is kept under its name');
  } finally {
    if (h && h.child.exitCode === null && h.child.signalCode === null) await h.stop('SIGKILL');
    await onvif?.kill9();
    await cam.stop();
  }
});
