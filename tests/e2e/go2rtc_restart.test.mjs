// A desktop host brings go2rtc back by itself: a first launch that misses the 5 s readiness wait
// (it answers only after 7 s, as on a loaded machine), and a go2rtc killed with SIGKILL while a
// live view and a clip recorder run. Both come back without a restart of the host, with the
// cameras registered in the new process, and health names the wait while go2rtc is dead.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startWithStandIn, cam, openWS, waitFor } from './lib/go2rtc.mjs';

const hosts = [];
const dirs = [];
after(async () => {
  for (const h of hosts) await h.stop();
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

async function health(h) {
  return JSON.parse((await h.get('/api/health', { cookie: h.cookie })).body);
}

// Opens a live view of cam-1 through the host and resolves once media frames arrive (true), or
// false after the bound.
async function mediaArrives(h, ms = 20000) {
  const { ws } = await openWS(h.port, '/go2rtc/api/ws?src=cam-1', { origin: `http://127.0.0.1:${h.port}`, cookie: h.cookie });
  if (!ws) return false;
  let frames = 0;
  ws.on('message', (d, bin) => { if (bin) frames++; });
  ws.send(JSON.stringify({ type: 'mse', value: 'avc1.640029,mp4a.40.2' }));
  const ok = await waitFor(() => frames > 1, ms);
  ws.terminate();
  return ok;
}

const patchesOf = (h, pid) => h.standInRequests().filter((r) => r.pid === pid && r.method === 'PATCH').map((r) => r.query.name[0]).sort();

test('a first go2rtc that answers only after 7 s is launched again and serves video', { timeout: 120000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'krv-g2-modes-'));
  dirs.push(dir);
  const modeFile = path.join(dir, 'modes');
  fs.writeFileSync(modeFile, 'listenafter=7');
  const h = await startWithStandIn({ cameras: [cam('cam-1')], env: { KRV_FAKE_GO2RTC_MODEFILE: modeFile } });
  hosts.push(h);
  // The host is up once the first launch gave up; the next launches answer at once.
  fs.writeFileSync(modeFile, '');
  h.cookie = await h.redeem(await h.sessionURL());
  assert.ok(h.log().includes('go2rtc не ответил за 5 с'), h.log());
  const up = await waitFor(async () => (await health(h)).go2rtc, 30000, 200);
  assert.ok(up, `go2rtc did not come back\n${h.log()}`);
  const j = await health(h);
  assert.equal(j.go2rtc_restarts, 1);
  assert.equal(j.go2rtcError, undefined);
  assert.equal(j.go2rtc_state, undefined);
  const pids = h.standInPids();
  assert.equal(pids.length, 2, 'one launch again, not more');
  assert.deepEqual(patchesOf(h, pids[1]), ['cam-1']);
  assert.ok(await mediaArrives(h), 'no media from the relaunched go2rtc');
  assert.ok(h.log().includes('go2rtc: перезапущен, потоки камер зарегистрированы'), h.log());
});

test('go2rtc killed with SIGKILL under a live view and a recorder comes back with both', { timeout: 150000 }, async () => {
  const h = await startWithStandIn({ cameras: [cam('cam-1')] });
  hosts.push(h);
  h.cookie = await h.redeem(await h.sessionURL());
  const on = await h.call('PUT', '/api/detection/cameras/cam-1', { mode: 'motion', source: 'auto', clip: true });
  assert.equal(on.status, 200, on.body);
  assert.ok(await waitFor(async () => (await health(h)).clip_recorders === 1, 30000, 200), `no ready recorder\n${h.log()}`);
  assert.ok(await mediaArrives(h), 'no media before the kill');

  const [first] = h.standInPids();
  process.kill(first, 'SIGKILL');
  // While it is dead, health says it restarts and when.
  const dead = await waitFor(async () => {
    const j = await health(h);
    return !j.go2rtc && j.go2rtc_state === 'restarting' ? j : null;
  }, 5000, 20);
  assert.ok(dead, 'health never said "restarting"');
  assert.equal(typeof dead.go2rtc_restart_in, 'number');
  assert.match(dead.go2rtcError, /перезапуск/);

  assert.ok(await waitFor(async () => (await health(h)).go2rtc, 30000, 200), `go2rtc did not come back\n${h.log()}`);
  const pids = h.standInPids();
  assert.equal(pids.length, 2);
  assert.deepEqual(patchesOf(h, pids[1]), ['cam-1']);
  assert.ok(await mediaArrives(h), 'no media after the restart');
  assert.ok(await waitFor(async () => (await health(h)).clip_recorders === 1, 30000, 200), `the recorder did not come back\n${h.log()}`);
  assert.equal(h.child.exitCode, null, 'the host ended');
  assert.equal((await health(h)).go2rtc_restarts, 1);
});
