// The log never waits for standard error: the built host with its standard error a pipe that
// nobody reads logs many lines (one per refused camera probe), keeps answering requests, writes
// every line to host.log, and still ends on SIGTERM.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { freePort, isolatedEnv, request, sleep, tempDir } from './lib/host.mjs';
import { hostWithStandIn } from './lib/go2rtc.mjs';

const LINES = Number(process.env.KRV_LOG_FLOOD_LINES || 20000);

test(`stderr a pipe nobody reads: ${LINES} log lines, requests answer, SIGTERM ends the host`, { timeout: 480000 }, async () => {
  const root = tempDir('krv-logflood-');
  const bin = hostWithStandIn(root);
  const fifo = path.join(root, 'stderr.fifo');
  execFileSync('mkfifo', ['-m', '600', fifo]);
  const stderrFd = fs.openSync(fifo, 'r+'); // held open for the host's whole life, never read
  const dataDir = path.join(root, 'data');
  const port = await freePort();
  const closed = await freePort(); // nothing listens there: each probe is refused at once
  const child = spawn(bin, [
    '--web', '--no-browser', '--print-session-url',
    '--data-dir', dataDir,
    '--addr', `127.0.0.1:${port}`,
    '--go2rtc-addr', `127.0.0.1:${await freePort()}`,
    '--webrtc-port', String(await freePort({ udp: true })),
    '--api-base', 'http://127.0.0.1:9',
    '--update-base', 'http://127.0.0.1:9',
  ], { env: { ...process.env, ...isolatedEnv(root) }, stdio: ['ignore', 'pipe', stderrFd] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let stdout = '';
  child.stdout.on('data', (d) => (stdout += d));
  const logPath = path.join(dataDir, 'logs', 'host.log');
  const log = () => { try { return fs.readFileSync(logPath, 'utf8'); } catch { return ''; } };
  try {
    let url = '';
    for (let end = Date.now() + 30000; !url && Date.now() < end; await sleep(50)) url = stdout.split('\n').length > 1 ? stdout.split('\n')[0] : '';
    assert.ok(url, 'no session address printed');
    const u = new URL(url);
    const s = await request(port, { path: u.pathname + u.search });
    assert.equal(s.status, 303);
    const cookie = String(s.headers['set-cookie'][0]).split(';')[0];
    const body = JSON.stringify({ ip: '127.0.0.1', port: closed, main: `rtsp://127.0.0.1:${closed}/flood` });
    const headers = { 'Content-Type': 'application/json', Cookie: cookie };

    // Every request must answer (each times out after 10 s in `request`).
    let next = 0;
    const worker = async () => {
      while (next < LINES) {
        next++;
        const r = await request(port, { method: 'POST', path: '/api/cameras', headers, body });
        assert.notEqual(r.status, 200, r.body);
      }
    };
    await Promise.all(Array.from({ length: 16 }, worker));
    const health = await request(port, { path: '/api/health', headers: { Cookie: cookie } });
    assert.equal(health.status, 200, health.body);
    const logged = log().split('\n').filter((l) => l.includes(`проверка потока main: 127.0.0.1:${closed}`)).length;
    assert.ok(logged >= LINES, `host.log has ${logged} of ${LINES} probe lines`);

    const t0 = Date.now();
    child.kill('SIGTERM');
    const r = await Promise.race([exited, sleep(15000).then(() => null)]);
    assert.ok(r, 'SIGTERM did not end the host within 15 s');
    assert.equal(r.code, 0);
    assert.ok(Date.now() - t0 < 15000);
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await exited;
    fs.closeSync(stderrFd);
    fs.rmSync(root, { recursive: true, force: true });
  }
});
