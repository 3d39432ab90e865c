// The camera API against the built host, the go2rtc stand-in beside it and real RTSP cameras
// (GStreamer's RTSP server with Digest or Basic authentication) on loopback addresses: adding by
// address and credentials, the add refusals, editing, the go2rtc swap with restore, deleting,
// two adds of one address at once, the camera file across a restart, and the refusals while
// go2rtc restarts. Loopback addresses other than 127.0.0.1 keep the ONVIF ports the add probes
// free of anything else running here.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import http from 'node:http';

import { startHost, freePort } from './lib/host.mjs';
import { startGstCam, startSlowCam, camRoot, startCamHost, streamCalls, readCamFile, waitFor } from './cameras_common.mjs';
import fs from 'node:fs';

import { GO2RTC_KINDS, openWS } from './lib/go2rtc.mjs';
import { scaled } from './lib/bounds.mjs';

const PASS_A = 'Zq9pwA7-x'; // Digest camera
const PASS_B = 'Kx4pwB2-y'; // Basic camera
let camA, camB, camDup, camC;
let root, h;
const replies = []; // every reply body, checked for passwords at the end

const track = async (p) => {
  const r = await p;
  replies.push(r.body);
  return r;
};

before(async () => {
  camA = await startGstCam({ ip: '127.0.0.2', auth: 'digest', user: 'admin', password: PASS_A, main: '/11', sub: '/12' });
  camB = await startGstCam({ ip: '127.0.0.10', auth: 'basic', user: 'viewer', password: PASS_B, main: '/11', sub: '' });
  // A camera whose paths are named like another camera's go2rtc streams.
  camDup = await startGstCam({ ip: '127.0.0.3', auth: 'none', main: '/cam-127-0-0-2', sub: '/cam-127-0-0-2_sub' });
  // The same camera moved to another address and port.
  camC = await startGstCam({ ip: '127.0.0.8', auth: 'digest', user: 'admin', password: PASS_A, main: '/11', sub: '/12' });
  root = camRoot();
  h = await startCamHost(root);
});

after(async () => {
  await h?.stop();
  for (const c of [camA, camB, camDup, camC]) await c?.stop();
});

const srcA = (path) => `rtsp://admin:${PASS_A}@127.0.0.2:${camA.port}${path}`;

test('add by address and credentials; listed in byte order; kept across a restart', async () => {
  let r = await track(h.api.add({ ip: '127.0.0.2', port: camA.port, user: 'admin', pass: PASS_A, name: '  Двор\u0007 ' }));
  assert.equal(r.status, 201, r.body);
  assert.deepEqual(r.json, { name: 'cam-127-0-0-2', label: 'Двор', ip: '127.0.0.2', port: camA.port, path: '/11', has_sub: true, sub_path: '/12', video_codec: 'H264' });
  assert.deepEqual(streamCalls(h.standIn()), [
    ['PATCH', 'cam-127-0-0-2', srcA('/11')],
    ['PATCH', 'cam-127-0-0-2_sub', srcA('/12')],
  ]);

  const before = h.standIn().length;
  r = await track(h.api.add({ ip: '127.0.0.10', port: camB.port, user: 'viewer', pass: PASS_B }));
  assert.equal(r.status, 201, r.body);
  assert.equal(r.json.name, 'cam-127-0-0-10');
  assert.equal(r.json.has_sub, false, 'this camera offers no sub-stream');
  assert.equal(r.json.sub_path, '');
  assert.deepEqual(streamCalls(h.standIn(before)), [['PATCH', 'cam-127-0-0-10', `rtsp://viewer:${PASS_B}@127.0.0.10:${camB.port}/11`]]);

  r = await track(h.api.list());
  assert.equal(r.status, 200);
  assert.deepEqual(r.json.map((c) => c.name), ['cam-127-0-0-10', 'cam-127-0-0-2'], 'sorted by name in byte order');
  assert.deepEqual(readCamFile(root).cameras.map((c) => c.name).sort(), ['cam-127-0-0-10', 'cam-127-0-0-2']);

  // A restart reads the camera file and registers both cameras in the new go2rtc.
  const listed = r.json;
  await h.stop();
  const mark = h.standIn().length;
  h = await startCamHost(root);
  r = await track(h.api.list());
  assert.deepEqual(r.json, listed);
  const calls = await waitFor(() => {
    const c = streamCalls(h.standIn(mark)).filter((x) => x[0] === 'PATCH');
    return c.length >= 3 && c;
  });
  assert.deepEqual(calls.map((c) => c[1]).sort(), ['cam-127-0-0-10', 'cam-127-0-0-2', 'cam-127-0-0-2_sub']);
});

test('add refusals: status, code and field', async () => {
  const closed = await freePort();
  const cases = [
    { what: 'bad JSON', body: '{"ip":', status: 400, code: 'invalid_input', field: undefined, error: 'некорректный JSON' },
    { what: 'public address', body: { ip: '8.8.8.8' }, status: 400, code: 'not_private', field: 'ip' },
    { what: 'IPv6 address', body: { ip: 'fe80::1' }, status: 400, code: 'not_ipv4', field: 'ip' },
    { what: 'port out of range', body: { ip: '127.0.0.2', port: 70000 }, status: 400, code: 'invalid_input', field: 'port' },
    { what: 'CR LF in the user name', body: { ip: '127.0.0.2', port: camA.port, user: 'admin\r\nX-Injected: 1', pass: PASS_A }, status: 400, code: 'invalid_input', field: 'user' },
    { what: 'control character in the password', body: { ip: '127.0.0.2', port: camA.port, user: 'admin', pass: 'a\u0000b' }, status: 400, code: 'invalid_input', field: 'pass' },
    { what: 'main path names a camera', body: { ip: '127.0.0.3', port: camDup.port, main: '/cam-127-0-0-2' }, status: 422, code: 'duplicate', field: 'main', error: 'путь потока камеры совпадает с именем другой камеры' },
    { what: 'main path names a sub-stream', body: { ip: '127.0.0.3', port: camDup.port, main: '/cam-127-0-0-2_sub' }, status: 422, code: 'duplicate', field: 'main' },
    { what: 'nothing listens', body: { ip: '127.0.0.4', port: closed }, status: 422, code: 'unreachable', field: undefined },
    { what: 'wrong password', body: { ip: '127.0.0.2', port: camA.port, user: 'admin', pass: 'wrong' }, status: 422, code: 'auth_failed', field: undefined, error: 'камера отвечает, но логин/пароль не подошли' },
  ];
  const mark = h.standIn().length;
  for (const c of cases) {
    const r = await track(h.api.add(c.body));
    assert.equal(r.status, c.status, `${c.what}: ${r.body}`);
    assert.equal(r.json?.code, c.code, c.what);
    assert.equal(r.json?.field, c.field, c.what);
    if (c.error) assert.equal(r.json.error, c.error, c.what);
  }
  assert.deepEqual(streamCalls(h.standIn(mark)), [], 'no refusal registers a stream');
  const r = await track(h.api.list());
  assert.equal(r.json.length, 2, 'no refusal adds a camera');

  // go2rtc missing: a host without bin/go2rtc refuses before reserving or probing anything.
  const bare = await startHost({ args: ['--web', '--no-browser', '--print-session-url'] });
  try {
    const cookie = await bare.redeem(await bare.sessionURL());
    const res = await bare.post('/api/cameras', JSON.stringify({ ip: '127.0.0.2', port: camA.port, user: 'admin', pass: PASS_A }),
      { cookie, headers: { Origin: `http://127.0.0.1:${bare.port}` } });
    replies.push(res.body);
    assert.equal(res.status, 503, res.body);
    const j = JSON.parse(res.body);
    assert.equal(j.code, 'go2rtc_down');
    assert.match(j.error, /go2rtc не найден/);
    assert.equal(j.field, undefined);
  } finally {
    await bare.stop();
  }
});

test('edit label and path; a refused probe changes nothing; delete', async () => {
  const name = 'cam-127-0-0-2';
  let mark = h.standIn().length;
  let r = await track(h.api.patch(name, { label: 'Сад' }));
  assert.equal(r.status, 200, r.body);
  assert.equal(r.json.label, 'Сад');
  assert.deepEqual(streamCalls(h.standIn(mark)), [], 'a label alone touches no stream');

  mark = h.standIn().length;
  r = await track(h.api.patch(name, { main: '/12' }));
  assert.equal(r.status, 200, r.body);
  assert.equal(r.json.path, '/12');
  assert.deepEqual(streamCalls(h.standIn(mark)), [['DELETE', name], ['PATCH', name, srcA('/12')]]);
  assert.equal(readCamFile(root).cameras.find((c) => c.name === name).path, '/12');

  const refusals = [
    { what: 'path the camera does not serve', body: { main: '/nope' }, code: 'unreachable', field: 'main' },
    { what: 'new password the camera refuses', body: { user: 'admin', pass: 'bad' }, code: 'auth_failed', field: 'main' },
  ];
  for (const c of refusals) {
    const listBefore = (await track(h.api.list())).json;
    const fileBefore = readCamFile(root);
    mark = h.standIn().length;
    r = await track(h.api.patch(name, c.body));
    assert.equal(r.status, 422, `${c.what}: ${r.body}`);
    assert.equal(r.json.code, c.code, c.what);
    assert.equal(r.json.field, c.field, c.what);
    assert.deepEqual(streamCalls(h.standIn(mark)), [], `${c.what}: go2rtc untouched`);
    assert.deepEqual((await track(h.api.list())).json, listBefore, `${c.what}: table unchanged`);
    assert.deepEqual(readCamFile(root), fileBefore, `${c.what}: file unchanged`);
  }

  mark = h.standIn().length;
  r = await track(h.api.del(name));
  assert.equal(r.status, 200, r.body);
  assert.deepEqual(r.json, { status: 'deleted' });
  assert.deepEqual(streamCalls(h.standIn(mark)), [['DELETE', name], ['DELETE', `${name}_sub`]]);
  assert.deepEqual(readCamFile(root).cameras.map((c) => c.name), ['cam-127-0-0-10']);
  r = await track(h.api.del(name));
  assert.equal(r.status, 404);
  assert.equal(r.json.code, 'CAMERA_NOT_FOUND');
});

test('two adds of one address at once both succeed under different names', async () => {
  const body = { ip: '127.0.0.2', port: camA.port, user: 'admin', pass: PASS_A };
  const rs = await Promise.all([track(h.api.add(body)), track(h.api.add(body))]);
  assert.deepEqual(rs.map((r) => r.status), [201, 201], rs.map((r) => r.body).join('\n'));
  assert.deepEqual(rs.map((r) => r.json.name).sort(), ['cam-127-0-0-2', 'cam-127-0-0-2-2']);
  // The one that came second is told that a camera with this address was already there.
  const told = rs.filter((r) => r.json.same_address);
  assert.equal(told.length, 1, rs.map((r) => r.body).join('\n'));
  const first = rs.find((r) => !r.json.same_address).json.name;
  assert.deepEqual(told[0].json.same_address, [first]);
  assert.equal(told[0].json.notice, `камера с этим адресом уже есть: ${first}`);
  const names = readCamFile(root).cameras.map((c) => c.name).sort();
  assert.deepEqual(names, ['cam-127-0-0-10', 'cam-127-0-0-2', 'cam-127-0-0-2-2']);
});

test('a new address rebuilds, probes and swaps both streams; remove_sub drops the sub-stream', async () => {
  const name = 'cam-127-0-0-2-2';
  const srcC = (p) => `rtsp://admin:${PASS_A}@127.0.0.8:${camC.port}${p}`;
  let mark = h.standIn().length;
  let r = await track(h.api.patch(name, { ip: '127.0.0.8', port: camC.port }));
  assert.equal(r.status, 200, r.body);
  assert.deepEqual(r.json, { name, label: '', ip: '127.0.0.8', port: camC.port, path: '/11', has_sub: true, sub_path: '/12', video_codec: 'H264' });
  assert.deepEqual(streamCalls(h.standIn(mark)), [
    ['DELETE', name], ['PATCH', name, srcC('/11')],
    ['DELETE', `${name}_sub`], ['PATCH', `${name}_sub`, srcC('/12')],
  ]);
  const stored = readCamFile(root).cameras.find((c) => c.name === name);
  assert.equal(stored.rtsp_url, srcC('/11'));
  assert.equal(stored.sub_rtsp_url, srcC('/12'));

  mark = h.standIn().length;
  r = await track(h.api.patch(name, { remove_sub: true }));
  assert.equal(r.status, 200, r.body);
  assert.equal(r.json.has_sub, false);
  assert.equal(r.json.sub_path, '');
  assert.deepEqual(streamCalls(h.standIn(mark)), [['DELETE', `${name}_sub`]]);
  r = await track(h.api.patch(name, { remove_sub: true }));
  assert.equal(r.status, 400);
  assert.equal(r.json.field, 'remove_sub');
});

test('a name under an add is busy for edits and absent for deletes; a client that leaves frees it', async () => {
  const slow = await startSlowCam({ ip: '127.0.0.6', delayMs: 1500 });
  try {
    const name = 'cam-127-0-0-6';
    const adding = track(h.api.add({ ip: '127.0.0.6', port: slow.port, main: '/slow' }));
    assert.ok(await waitFor(() => slow.requests >= 1, 10000), 'the add reaches the camera');
    let r = await track(h.api.patch(name, { label: 'x' }));
    assert.equal(r.status, 409, r.body);
    assert.equal(r.json.code, 'CAMERA_BUSY');
    r = await track(h.api.del(name));
    assert.equal(r.status, 404, r.body);
    r = await adding;
    assert.equal(r.status, 201, r.body);
    assert.equal(r.json.name, name);

    // A second add of the address reserves "-2"; its client goes away during the probe.
    const seen = slow.requests;
    const req = http.request({ host: '127.0.0.1', port: h.port, method: 'POST', path: '/api/cameras', agent: false,
      headers: { Host: `127.0.0.1:${h.port}`, Origin: `http://127.0.0.1:${h.port}`, Cookie: h.cookie, 'Content-Type': 'application/json' } });
    req.on('error', () => {});
    req.end(JSON.stringify({ ip: '127.0.0.6', port: slow.port, main: '/slow' }));
    assert.ok(await waitFor(() => slow.requests > seen, 10000));
    r = await track(h.api.patch(`${name}-2`, { label: 'x' }));
    assert.equal(r.status, 409, 'reserved while the probe runs');
    req.destroy();
    // The probe ends with its request and the reservation goes with it.
    const freed = await waitFor(async () => (await h.api.patch(`${name}-2`, { label: 'x' })).status === 404, 5000, 100);
    assert.ok(freed, 'the reservation of an abandoned add is dropped');
    r = await track(h.api.list());
    assert.ok(!r.json.some((c) => c.name === `${name}-2`));
    r = await track(h.api.del(name));
    assert.equal(r.status, 200);
  } finally {
    slow.close();
  }
});

test('go2rtc refusing the new stream: the previous one is registered again', async () => {
  // A second host whose stand-in refuses PATCH for exactly the new source.
  const r2 = camRoot();
  const h2 = await startCamHost(r2, { modes: `patch500=${srcA('/12')}` });
  try {
    const name = 'cam-127-0-0-2';
    let r = await track(h2.api.add({ ip: '127.0.0.2', port: camA.port, user: 'admin', pass: PASS_A, main: '/11' }));
    assert.equal(r.status, 201, r.body);
    // The automatic sub-stream (/12) is refused too: the camera is added without it.
    assert.equal(r.json.has_sub, false);
    const fileBefore = readCamFile(r2);
    const mark = h2.standIn().length;
    r = await track(h2.api.patch(name, { main: '/12' }));
    assert.equal(r.status, 502, r.body);
    assert.equal(r.json.code, 'go2rtc_failed');
    assert.equal(r.json.error, 'go2rtc не принял новый адрес потока, прежний возвращён');
    assert.deepEqual(streamCalls(h2.standIn(mark)), [
      ['DELETE', name], ['PATCH', name, srcA('/12')], // refused
      ['DELETE', name], ['PATCH', name, srcA('/11')], // restored
    ]);
    r = await track(h2.api.list());
    assert.equal(r.json[0].path, '/11');
    assert.deepEqual(readCamFile(r2), fileBefore);
    assert.match(h2.log(), /go2rtc не принял изменение потоков \(прежние адреса возвращены: true\)/);
    assert.ok(!h2.log().includes(PASS_A), 'password in host.log');
  } finally {
    await h2.stop();
  }
});

test('go2rtc refusing an added stream: nothing is kept, the main stream goes when its sub-stream is refused', async () => {
  // A second host whose stand-in refuses camera A's main stream and camera C's sub-stream.
  const srcC = (p) => `rtsp://admin:${PASS_A}@127.0.0.8:${camC.port}${p}`;
  const r2 = camRoot();
  const h2 = await startCamHost(r2, { modes: `patch500=${srcA('/11')}|${srcC('/12')}` });
  try {
    const cases = [
      { what: 'main refused', body: { ip: '127.0.0.2', port: camA.port, user: 'admin', pass: PASS_A, main: '/11' },
        field: '', calls: [['PATCH', 'cam-127-0-0-2', srcA('/11')]] },
      { what: 'sub typed in refused', body: { ip: '127.0.0.8', port: camC.port, user: 'admin', pass: PASS_A, main: '/11', sub: '/12' },
        field: 'sub', calls: [['PATCH', 'cam-127-0-0-8', srcC('/11')], ['PATCH', 'cam-127-0-0-8_sub', srcC('/12')], ['DELETE', 'cam-127-0-0-8']] },
    ];
    for (const c of cases) {
      const mark = h2.standIn().length;
      const r = await track(h2.api.add(c.body));
      assert.equal(r.status, 502, `${c.what}: ${r.body}`);
      assert.equal(r.json.code, 'go2rtc_failed', c.what);
      assert.equal(r.json.field ?? '', c.field, c.what);
      assert.deepEqual(streamCalls(h2.standIn(mark)), c.calls, c.what);
    }
    let r = await track(h2.api.list());
    assert.deepEqual(r.json, []);
    // Both names were given back: the next add of camera C takes its plain name.
    r = await track(h2.api.add({ ip: '127.0.0.8', port: camC.port, user: 'admin', pass: PASS_A, main: '/11' }));
    assert.equal(r.status, 201, r.body);
    assert.equal(r.json.name, 'cam-127-0-0-8');
    assert.equal(r.json.has_sub, false, 'the sub-stream found beside it is refused too');
  } finally {
    await h2.stop();
  }
});

// What go2rtc itself holds after each step, read from its own stream table: with the stand-in
// and with the real go2rtc.
for (const kind of GO2RTC_KINDS) {
  test(`${kind.name}: its stream table follows add, edit, sub-stream removal, delete and a restart`, async () => {
    const r = camRoot('krv-cam-table-', kind);
    let k = await startCamHost(r);
    try {
      const name = 'cam-127-0-0-2';
      const urls = async () => Object.fromEntries(Object.entries(await k.go2rtcStreams()).map(([n, v]) => [n, v.producers.map((x) => x.url)]));
      let res = await track(k.api.add({ ip: '127.0.0.2', port: camA.port, user: 'admin', pass: PASS_A }));
      assert.equal(res.status, 201, res.body);
      assert.equal(res.json.name, name);
      assert.deepEqual(await urls(), { [name]: [srcA('/11')], [`${name}_sub`]: [srcA('/12')] });

      res = await track(k.api.patch(name, { main: '/12' }));
      assert.equal(res.status, 200, res.body);
      assert.deepEqual(await urls(), { [name]: [srcA('/12')], [`${name}_sub`]: [srcA('/12')] });

      res = await track(k.api.patch(name, { remove_sub: true }));
      assert.equal(res.status, 200, res.body);
      assert.deepEqual(await urls(), { [name]: [srcA('/12')] });

      res = await track(k.api.add({ ip: '127.0.0.10', port: camB.port, user: 'viewer', pass: PASS_B }));
      assert.equal(res.status, 201, res.body);
      res = await track(k.api.del(name));
      assert.equal(res.status, 200, res.body);
      const left = { 'cam-127-0-0-10': [`rtsp://viewer:${PASS_B}@127.0.0.10:${camB.port}/11`] };
      assert.deepEqual(await urls(), left);

      // A new go2rtc of the next start holds the cameras of the file again.
      await k.stop();
      k = await startCamHost(r);
      assert.ok(await waitFor(async () => (await k.go2rtcStreams())?.['cam-127-0-0-10']), 'the camera was not registered again');
      assert.deepEqual(await urls(), left);
    } finally {
      await k.stop();
    }
  });
}

// While go2rtc restarts (killed three times in a row, so the back-off has grown to 4 s), an add
// and the stream edits answer 503 "go2rtc_down" with the words health shows, and neither the
// table, the file nor the next go2rtc changes; once go2rtc is back the add goes through. With the
// stand-in and with the real go2rtc.
for (const kind of GO2RTC_KINDS) {
  test(`${kind.name}: while go2rtc restarts, an add and stream edits are refused go2rtc_down`, { timeout: 120000 }, async () => {
    const r = camRoot('krv-cam-down-', kind);
    const k = await startCamHost(r);
    try {
      const name = 'cam-127-0-0-2';
      const health = async () => JSON.parse((await k.get('/api/health', { cookie: k.cookie })).body);
      let res = await track(k.api.add({ ip: '127.0.0.2', port: camA.port, user: 'admin', pass: PASS_A }));
      assert.equal(res.status, 201, res.body);
      let dead;
      for (let i = 0; i < 3; i++) {
        if (i > 0) assert.ok(await waitFor(async () => (await health()).go2rtc, 30000, 100), `go2rtc did not come back\n${k.log()}`);
        const pids = k.go2rtcPids();
        assert.ok(pids.length > 0, 'no go2rtc to kill');
        for (const pid of pids) process.kill(pid, 'SIGKILL');
        dead = await waitFor(async () => {
          const j = await health();
          return !j.go2rtc && j.go2rtc_state === 'restarting' ? j : null;
        }, 5000, 20);
        assert.ok(dead, `health never said "restarting" after kill ${i + 1}`);
      }
      const listBefore = (await track(k.api.list())).json;
      const fileBefore = readCamFile(r);
      // The two edits one after the other: at the same time, one would find the camera busy.
      const refused = await Promise.all([
        track(k.api.add({ ip: '127.0.0.10', port: camB.port, user: 'viewer', pass: PASS_B })),
        track(k.api.patch(name, { remove_sub: true })),
      ]);
      refused.push(await track(k.api.patch(name, { main: '/12' })));
      const still = await health();
      assert.ok(!still.go2rtc, 'go2rtc came back before the requests were answered: the back-off was too short to tell');
      for (const [what, x] of [['add', refused[0]], ['remove_sub', refused[1]], ['new main', refused[2]]]) {
        assert.equal(x.status, 503, `${what}: ${x.body}`);
        assert.equal(x.json.code, 'go2rtc_down', what);
        assert.ok(x.json.error.startsWith('go2rtc остановился, перезапуск'), `${what}: ${x.json.error}`);
        assert.equal(x.json.field, undefined, what);
      }
      assert.deepEqual((await track(k.api.list())).json, listBefore, 'table unchanged');
      assert.deepEqual(readCamFile(r), fileBefore, 'file unchanged');

      // The next go2rtc gets the camera as it was, and the add goes through.
      assert.ok(await waitFor(async () => (await health()).go2rtc, 30000, 100), `go2rtc did not come back\n${k.log()}`);
      const urls = async () => Object.fromEntries(Object.entries((await k.go2rtcStreams()) ?? {}).map(([n, v]) => [n, v.producers.map((x) => x.url)]));
      assert.ok(await waitFor(async () => (await urls())[name]), 'the camera was not registered in the new go2rtc');
      assert.deepEqual(await urls(), { [name]: [srcA('/11')], [`${name}_sub`]: [srcA('/12')] });
      res = await track(k.api.add({ ip: '127.0.0.10', port: camB.port, user: 'viewer', pass: PASS_B }));
      assert.equal(res.status, 201, res.body);
      assert.deepEqual((await urls())['cam-127-0-0-10'], [`rtsp://viewer:${PASS_B}@127.0.0.10:${camB.port}/11`]);
    } finally {
      await k.stop();
    }
  });
}

// Established TCP connections to a camera, from anyone in this network namespace (go2rtc; the
// host's own probes close theirs).
function connectionsTo(ip, port) {
  const want = `${ip.split('.').map((x) => Number(x).toString(16).padStart(2, '0').toUpperCase()).reverse().join('')}:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  return fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1).map((l) => l.trim().split(/\s+/))
    .filter((f) => f.length > 3 && f[2] === want && f[3] === '01').length;
}

// A live view through the host's proxy that asked for MSE: its socket, what it received, when it
// closed.
async function liveView(k, src) {
  const r = await openWS(k.port, `/go2rtc/api/ws?src=${encodeURIComponent(src)}`, { origin: `http://127.0.0.1:${k.port}`, cookie: k.cookie });
  assert.equal(r.status, 101, `${src}: ${JSON.stringify(r)}`);
  const v = { ws: r.ws, bytes: 0, closedAt: 0, texts: [] };
  r.ws.on('message', (d, bin) => { if (bin) v.bytes += d.length; else v.texts.push(d.toString()); });
  r.ws.on('close', () => { v.closedAt = Date.now(); });
  r.ws.on('error', () => {});
  r.ws.send(JSON.stringify({ type: 'mse', value: 'avc1.640029' }));
  assert.ok(await waitFor(() => v.bytes > 0 || v.closedAt), `${src}: no media (${v.texts.join(' ')})`);
  return v;
}

// go2rtc's DELETE only unlists a stream: a view opened before keeps its producer and the camera
// connection behind it. A delete and an address edit end the views of the streams they change
// (within 2 s), go2rtc lets go of the old camera, and a view opened after the edit plays the new
// address.
for (const kind of GO2RTC_KINDS) {
  test(`${kind.name}: a delete and an address edit end the views opened before`, async () => {
    const old = await startGstCam({ ip: '127.0.0.12', auth: 'none' });
    const moved = await startGstCam({ ip: '127.0.0.13', auth: 'none' });
    const k = await startCamHost(camRoot('krv-cam-views-', kind));
    const views = [];
    try {
      const name = 'cam-127-0-0-12';
      const add = async () => {
        const res = await track(k.api.add({ ip: '127.0.0.12', port: old.port, main: '/11', sub: '/12' }));
        assert.equal(res.status, 201, res.body);
        assert.equal(res.json.name, name);
      };
      // 2 s on a quiet machine; the bound stretches with the machine's load, as the suites' do.
      const endWithin2s = async (vs, t0, what) => {
        assert.ok(await waitFor(() => vs.every((v) => v.closedAt), scaled(3000)), `${what}: views still open ${scaled(3000)} ms after it`);
        for (const v of vs) assert.ok(v.closedAt - t0 <= scaled(2000), `${what}: a view closed after ${v.closedAt - t0} ms`);
        const bytes = vs.map((v) => v.bytes);
        await new Promise((r) => setTimeout(r, 500));
        assert.deepEqual(vs.map((v) => v.bytes), bytes, `${what}: bytes after the close`);
      };

      await add();
      const before = [await liveView(k, name), await liveView(k, `${name}_sub`)];
      views.push(...before);
      assert.ok(connectionsTo('127.0.0.12', old.port) >= 1, 'go2rtc does not read the camera');
      let t0 = Date.now();
      let res = await track(k.api.del(name));
      assert.equal(res.status, 200, res.body);
      await endWithin2s(before, t0, 'the delete');
      // go2rtc lets go of the camera with its last consumer. The real go2rtc 1.9.14 dials a
      // stream's source twice for its first consumer and was seen, in about every other run, to
      // leave the first of those connections open with no consumer and no socket of the host
      // left: with it the connections are only counted, here and after the edit.
      const dropped = await waitFor(() => connectionsTo('127.0.0.12', old.port) === 0, kind.real ? 3000 : 5000);
      if (kind.real) console.log(`go2rtc's connections to the deleted camera: ${connectionsTo('127.0.0.12', old.port)}`);
      else assert.ok(dropped, `go2rtc still holds ${connectionsTo('127.0.0.12', old.port)} connections to the deleted camera`);
      assert.deepEqual(await k.go2rtcStreams(), {});

      await add();
      const main = await liveView(k, name);
      views.push(main);
      t0 = Date.now();
      res = await track(k.api.patch(name, { ip: '127.0.0.13', port: moved.port }));
      assert.equal(res.status, 200, res.body);
      await endWithin2s([main], t0, 'the address edit');
      if (!kind.real) assert.ok(await waitFor(() => connectionsTo('127.0.0.12', old.port) === 0, 5000), 'go2rtc still reads the old address');
      const again = await liveView(k, name);
      views.push(again);
      assert.ok(again.bytes > 0 && !again.closedAt, 'the view opened after the edit plays nothing');
      assert.ok(connectionsTo('127.0.0.13', moved.port) >= 1, 'the view after the edit does not read the new address');
      assert.deepEqual((await k.go2rtcStreams())[name].producers.map((x) => x.url), [`rtsp://127.0.0.13:${moved.port}/11`]);
    } finally {
      for (const v of views) v.ws.terminate();
      await k.stop();
      await old.stop();
      await moved.stop();
    }
  });
}

// What the camera sends, as it describes its stream to the add's probe: the add reply and the
// list name the main stream's video and audio codecs, and the camera file keeps them for the next
// start. go2rtc is not asked (its probe reply was seen to come without the camera's video).
for (const kind of GO2RTC_KINDS) {
  test(`${kind.name}: the add reply and the list say that a camera sends H.265`, async () => {
    const hevc = await startGstCam({ ip: '127.0.0.12', auth: 'digest', user: 'admin', password: PASS_A, sub: '', codec: 'h265', audio: 'pcma' });
    const r = camRoot('krv-cam-codec-', kind);
    let k = await startCamHost(r);
    try {
      let res = await track(k.api.add({ ip: '127.0.0.12', port: hevc.port, user: 'admin', pass: PASS_A }));
      assert.equal(res.status, 201, res.body);
      assert.equal(res.json.video_codec, 'H265', res.body);
      assert.equal(res.json.audio_codec, 'PCMA', res.body);
      res = await track(k.api.add({ ip: '127.0.0.10', port: camB.port, user: 'viewer', pass: PASS_B, main: '/11' }));
      assert.equal(res.status, 201, res.body);
      assert.equal(res.json.video_codec, 'H264', res.body);
      assert.equal(res.json.audio_codec, undefined, res.body);
      if (!kind.real) {
        const probes = k.standIn().filter((q) => q.method === 'GET' && q.path === '/api/streams' && q.query.video);
        assert.deepEqual(probes, [], 'the add asked go2rtc what the camera sends');
      }
      const want = { 'cam-127-0-0-10': 'H264/', 'cam-127-0-0-12': 'H265/PCMA' };
      const codecs = async () => Object.fromEntries((await track(k.api.list())).json.map((c) => [c.name, `${c.video_codec}/${c.audio_codec ?? ''}`]));
      assert.deepEqual(await codecs(), want);
      await k.stop();
      k = await startCamHost(r);
      assert.deepEqual(await codecs(), want, 'after a restart');
    } finally {
      await k.stop();
      await hevc.stop();
    }
  });
}

test('no password in any reply or in host.log', () => {
  const log = h.log();
  assert.ok(log.length > 0);
  for (const pw of [PASS_A, PASS_B]) {
    assert.ok(!log.includes(pw), `password in host.log`);
    for (const body of replies) assert.ok(!body.includes(pw), `password in a reply: ${body}`);
  }
});
