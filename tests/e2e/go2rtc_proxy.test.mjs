// The host with go2rtc (the stand-in, and the real go2rtc when one is named): health, the
// "/go2rtc/" proxy's filter and rewrite, the WebSocket admission (no source that is not a camera
// stream ever reaches go2rtc's table), and 404 once go2rtc is gone.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startWithStandIn, cam, openWS, waitFor, GO2RTC_KINDS, STAND_IN } from './lib/go2rtc.mjs';
import { startGstCam } from './cameras_common.mjs';

for (const kind of GO2RTC_KINDS) describe(kind.name, () => {
  let h, cookie, origin, gst, cams;
  // The stand-in's modes for later launches: the host starts go2rtc again after it died.
  const modeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'krv-g2-proxy-'));
  const modeFile = path.join(modeDir, 'modes');

  before(async () => {
    cams = [cam('cam-1', { sub: true }), cam('cam-2', { order: 2 })];
    if (kind.real) {
      // The real go2rtc plays what the cameras send: a GStreamer camera behind both.
      gst = await startGstCam({ ip: '127.0.0.1', auth: 'none' });
      const base = `rtsp://127.0.0.1:${gst.port}`;
      Object.assign(cams[0], { port: gst.port, path: '/11', rtsp_url: `${base}/11`, sub_path: '/12', sub_rtsp_url: `${base}/12` });
      Object.assign(cams[1], { port: gst.port, path: '/11', rtsp_url: `${base}/11` });
    }
    fs.writeFileSync(modeFile, '');
    h = await startWithStandIn({ cameras: cams, go2rtc: kind, env: { KRV_FAKE_GO2RTC_MODEFILE: modeFile } });
    cookie = await h.redeem(await h.sessionURL());
    origin = `http://127.0.0.1:${h.port}`;
    // The camera file is loaded and the streams registered before the server serves.
    await waitFor(async () => (await h.go2rtcStreams())?.['cam-2']);
  });

  after(async () => {
    if (h) await h.stop();
    await gst?.stop();
    fs.rmSync(modeDir, { recursive: true, force: true });
  });

  test('health shows go2rtc alive and the streams registered', async () => {
    const r = await h.get('/api/health', { cookie });
    assert.equal(r.status, 200);
    const j = JSON.parse(r.body);
    assert.equal(j.go2rtc, true, r.body);
    assert.equal(j.go2rtcError, undefined);
    const table = await h.go2rtcStreams();
    assert.deepEqual(Object.keys(table).sort(), ['cam-1', 'cam-1_sub', 'cam-2'], JSON.stringify(table));
    assert.deepEqual(table['cam-1'].producers.map((p) => p.url), [cams[0].rtsp_url]);
    assert.deepEqual(table['cam-1_sub'].producers.map((p) => p.url), [cams[0].sub_rtsp_url]);
    if (!kind.real) {
      const patched = h.standInRequests().filter((x) => x.method === 'PATCH').map((x) => x.query.name[0]).sort();
      assert.deepEqual(patched, ['cam-1', 'cam-1_sub', 'cam-2']);
    }
  });

  test('everything under /go2rtc/ but the three paths is 404', async () => {
    for (const p of ['/go2rtc/', '/go2rtc/api/streams', '/go2rtc/api', '/go2rtc/api/ws/', '/go2rtc/video-rtc.js/',
      '/go2rtc/video-stream.js/', '/go2rtc/api/stream.mp4?src=cam-1', '/go2rtc/index.html']) {
      const r = await h.get(p, { cookie });
      assert.equal(r.status, 404, p);
    }
    if (!kind.real) assert.ok(!h.standInRequests().some((x) => x.path === '/api/streams' && x.method === 'GET' && !x.headers['x-krv-test']),
      'the stream list (with camera passwords) reached go2rtc through the proxy');
  });

  test('scripts are proxied with go2rtc credentials and a rewritten head', async () => {
    for (const name of ['video-stream.js', 'video-rtc.js']) {
      const r = await h.get(`/go2rtc/${name}?v=1%2F2&x=a+b`, {
        cookie: `theme=dark; ${cookie}; lang=ru`,
        headers: { Origin: origin, Authorization: 'Basic Y2xpZW50OnNlY3JldA==', 'X-Test-Header': 'kept as is' },
      });
      assert.equal(r.status, 200, name);
      assert.match(r.headers['content-type'], /javascript/);
      if (kind.real) continue; // what reached go2rtc is seen in the stand-in's log only
      assert.match(r.body, /korvane-go2rtc-stand-in player/);
      const got = h.standInRequests().filter((x) => x.path === `/${name}`).pop();
      assert.ok(got, 'the stand-in saw no request');
      assert.equal(got.raw, 'v=1%2F2&x=a+b', 'the query must pass byte for byte');
      // Over go2rtc's Unix socket the host has no address of its own to name.
      const g2 = h.go2rtcAddr();
      assert.ok(g2.startsWith('/'), `go2rtc's API is not its Unix socket: ${g2}`);
      assert.equal(got.headers.host, 'localhost');
      assert.equal(got.headers.origin, undefined);
      assert.notEqual(got.headers.authorization, 'Basic Y2xpZW50OnNlY3JldA==');
      assert.match(got.headers.authorization, /^Basic /);
      assert.equal(got.headers['x-test-header'], 'kept as is');
      assert.equal(got.headers.cookie, 'theme=dark; lang=ru', 'the session cookie must stay with the host');
      for (const fwd of ['x-forwarded-for', 'x-forwarded-host', 'forwarded']) assert.equal(got.headers[fwd], undefined, fwd);
    }
    const module = await h.get('/go2rtc/video-stream.js', { cookie });
    assert.match(module.body, /from '\.\/video-rtc\.js'/, 'the module imports its sibling relatively');
  });

  test('WebSocket admission', async () => {
    const cases = [
      { name: 'no Origin', path: '/go2rtc/api/ws?src=cam-1', origin: undefined, want: 403 },
      { name: 'unknown stream', path: '/go2rtc/api/ws?src=cam-9', origin, want: 404 },
      { name: 'other letter case', path: '/go2rtc/api/ws?src=CAM-1', origin, want: 404 },
      { name: 'empty src', path: '/go2rtc/api/ws?src=', origin, want: 404 },
      { name: 'a URL as src', path: '/go2rtc/api/ws?src=rtsp%3A%2F%2F127.0.0.1%2Fx', origin, want: 404 },
      { name: 'a command as src', path: '/go2rtc/api/ws?src=exec%3Atrue', origin, want: 404 },
      { name: 'a URL after a camera', path: '/go2rtc/api/ws?src=cam-1%20rtsp%3A%2F%2F127.0.0.1%2Fx', origin, want: 404 },
      { name: 'sub of a camera without one', path: '/go2rtc/api/ws?src=cam-2_sub', origin, want: 404 },
      { name: 'two src values', path: '/go2rtc/api/ws?src=cam-1&src=rtsp%3A%2F%2F127.0.0.1%2Fx', origin, want: 404 },
      { name: 'main stream', path: '/go2rtc/api/ws?src=cam-1', origin, want: 101 },
      { name: 'sub stream', path: '/go2rtc/api/ws?src=cam-1_sub', origin, want: 101 },
    ];
    for (const c of cases) {
      const r = await openWS(h.port, c.path, { origin: c.origin, cookie });
      assert.equal(r.status, c.want, `${c.name}: ${JSON.stringify(r)}`);
      if (r.ws) {
        // go2rtc opens whatever it is asked for: ask, so that a source let through would show.
        r.ws.send(JSON.stringify({ type: 'mse', value: 'avc1.640029' }));
        await new Promise((res) => setTimeout(res, 300));
        r.ws.close();
      }
    }
    // go2rtc adds a stream for every source it is asked to open: only the cameras' are there.
    assert.deepEqual(Object.keys(await h.go2rtcStreams()).sort(), ['cam-1', 'cam-1_sub', 'cam-2']);
    if (kind.real) return;
    const ws = h.standInRequests().filter((x) => x.path === '/api/ws');
    assert.deepEqual(ws.map((x) => x.query.src[0]).sort(), ['cam-1', 'cam-1_sub']);
    for (const x of ws) {
      assert.equal(x.headers.origin, undefined, 'Origin must be stripped');
      assert.equal(x.headers.upgrade, 'websocket');
    }
  });

  test('MSE over the proxied WebSocket', async () => {
    const { ws } = await openWS(h.port, '/go2rtc/api/ws?src=cam-1', { origin, cookie });
    assert.ok(ws);
    const got = await new Promise((resolve, reject) => {
      let mime = '', bin = 0;
      const t = setTimeout(() => reject(new Error(`no media: mime=${mime} frames=${bin}`)), 15000);
      ws.on('message', (d, isBin) => {
        if (!isBin) mime = JSON.parse(d.toString()).value;
        else if (++bin >= 3) { clearTimeout(t); resolve({ mime, bin }); }
      });
      ws.send(JSON.stringify({ type: 'mse', value: 'avc1.640029,mp4a.40.2' }));
    });
    assert.match(got.mime, /^video\/mp4; codecs="avc1\./);
    ws.close();
  });

  test('with go2rtc gone the WebSocket is 404', async () => {
    // Every launch after this one is the stand-in exiting at once: go2rtc stays gone while the
    // host keeps trying.
    fs.writeFileSync(modeFile, 'exit');
    const link = path.join(h.root, 'prog', 'bin', 'go2rtc');
    fs.rmSync(link);
    fs.symlinkSync(STAND_IN, link);
    const pids = h.go2rtcPids();
    assert.ok(pids.length >= 1, 'no go2rtc process found');
    for (const pid of pids) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
    const r = await waitFor(async () => {
      const x = await openWS(h.port, '/go2rtc/api/ws?src=cam-1', { origin, cookie });
      if (x.ws) x.ws.close();
      return x.status === 404 ? x : null;
    }, 10000, 200);
    assert.ok(r, 'the proxy still admitted views with go2rtc dead');
    const s = await h.get('/go2rtc/video-stream.js', { cookie });
    assert.equal(s.status, 404);
    const health = JSON.parse((await h.get('/api/health', { cookie })).body);
    assert.equal(health.go2rtc, false);
  });
});
