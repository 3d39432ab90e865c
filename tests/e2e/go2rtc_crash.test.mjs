// How the host meets a go2rtc it cannot keep: killed with SIGKILL while go2rtc streams (go2rtc,
// what it started and the reaper all end, and the configuration folder with the API password
// does not stay behind; with the stand-in and with the real go2rtc), and a go2rtc too old for
// local_auth (named so in health and log, not "another go2rtc").
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startWithStandIn, cam, openWS, waitFor, GO2RTC_KINDS } from './lib/go2rtc.mjs';
import { startGstCam } from './cameras_common.mjs';

let h, gst;
after(async () => {
  if (h) await h.stop();
  await gst?.stop();
});

// [pgrp, state, comm] of a process, or null when it is gone.
function stat(pid) {
  try {
    const s = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = s.lastIndexOf(')');
    const f = s.slice(close + 2).split(' ');
    return { state: f[0], pgrp: Number(f[2]), comm: s.slice(s.indexOf('(') + 1, close) };
  } catch {
    return null;
  }
}
// Live (not zombie) members of a process group.
function members(pgrp) {
  const out = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    const s = stat(d);
    if (s && s.pgrp === pgrp && s.state !== 'Z') out.push({ pid: Number(d), comm: s.comm });
  }
  return out;
}

for (const kind of GO2RTC_KINDS) test(`${kind.name}: kill -9 of the host leaves no process of the group and no folder`, { timeout: 60000 }, async () => {
  const c = cam('cam-1');
  if (kind.real) {
    gst ??= await startGstCam({ ip: '127.0.0.1', auth: 'none', sub: '' });
    Object.assign(c, { port: gst.port, path: '/11', rtsp_url: `rtsp://127.0.0.1:${gst.port}/11` });
  }
  h = await startWithStandIn({ cameras: [c], go2rtc: kind });
  const cookie = await h.redeem(await h.sessionURL());
  const origin = `http://127.0.0.1:${h.port}`;
  await waitFor(async () => (await h.go2rtcStreams())?.['cam-1']);
  const { ws } = await openWS(h.port, '/go2rtc/api/ws?src=cam-1', { origin, cookie });
  assert.ok(ws, 'the proxied WebSocket did not open');
  let frames = 0;
  ws.on('message', (d, bin) => { if (bin) frames++; });
  ws.send(JSON.stringify({ type: 'mse', value: 'avc1.640029,mp4a.40.2' }));
  assert.ok(await waitFor(() => frames > 1, 20000), 'no media arrived');

  const [go2rtcPid] = h.go2rtcPids();
  const pgrp = stat(go2rtcPid).pgrp;
  const before = members(pgrp);
  assert.ok(before.some((m) => m.pid === go2rtcPid), `go2rtc is not in its group: ${JSON.stringify(before)}`);
  // The stand-in plays through ffmpeg: its children must end with it.
  if (!kind.real) assert.ok(before.some((m) => m.comm === 'ffmpeg'), `ffmpeg is not in go2rtc's group: ${JSON.stringify(before)}`);
  assert.ok(before.some((m) => m.comm === 'krv-reaper'), `no reaper in the group: ${JSON.stringify(before)}`);
  const runtime = path.join(h.root, 'run');
  assert.ok(fs.readdirSync(runtime).some((n) => n.startsWith('korvane-go2rtc-')), 'no configuration folder');

  h.child.kill('SIGKILL');
  await h.exited;
  ws.terminate();
  const left = await waitFor(() => members(pgrp).length === 0, 10000);
  assert.ok(left, `still alive after the host was killed: ${JSON.stringify(members(pgrp))}`);
  const folders = fs.readdirSync(runtime).filter((n) => n.includes('korvane-go2rtc-'));
  assert.deepEqual(folders, [], 'the folder with the API password stayed behind');
  h = null;
});

test('a go2rtc older than 1.9.12 is named too old in health and log', { timeout: 60000 }, async () => {
  const old = await startWithStandIn({ modes: 'version=1.9.11' });
  try {
    const cookie = await old.redeem(await old.sessionURL());
    const want = 'go2rtc 1.9.11 слишком старый: нужен 1.9.12 или новее';
    const health = JSON.parse((await old.get('/api/health', { cookie })).body);
    assert.equal(health.go2rtc, false);
    // The supervisor tries again; the reason stays named, with the time of the next try.
    assert.ok(health.go2rtcError.startsWith(want), health.go2rtcError);
    assert.equal(health.go2rtc_state, 'too_old');
    assert.ok(await waitFor(() => old.log().includes(want)), old.log());
    assert.ok(!old.log().includes('занят другим go2rtc'));
  } finally {
    await old.stop();
  }
});
