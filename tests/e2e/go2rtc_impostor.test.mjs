// A program that holds go2rtc's API port before the host starts and says yes to any request
// with an Authorization header (401 without one, as the host's own go2rtc does): the host must
// ask it nothing, register no camera there, and say why in its log and in health. And one that
// takes the loopback port the moment go2rtc dies, while camera edits keep the API busy: with the
// API on go2rtc's Unix socket (no --go2rtc-addr) nothing reaches it, and go2rtc comes back with
// the cameras. Run with the stand-in, and with the real go2rtc when KRV_REAL_GO2RTC names its
// binary. The suite runs in a network namespace of its own with only "lo", as the real go2rtc's
// WebRTC server sends on every interface; without namespaces it is skipped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import path from 'node:path';
import { startWithStandIn, cam, waitFor, go2rtcConfigOf, STAND_IN } from './lib/go2rtc.mjs';
import { freePort, sleep } from './lib/host.mjs';
import { startGstCam } from './cameras_common.mjs';
import { inOwnNamespace } from './lib/netns.mjs';

const SELF = fileURLToPath(import.meta.url);
const REAL = process.env.KRV_REAL_GO2RTC || '';
const realMissing = () => (REAL ? (fs.existsSync(REAL) ? false : `KRV_REAL_GO2RTC=${REAL} does not exist`) : 'KRV_REAL_GO2RTC is not set');

inOwnNamespace({ file: SELF, missing: 'unshare -n', passes: realMissing() ? 2 : 4, timeout: 300000, suite });

// Listens on the port and records every request it reads.
async function impostor(port) {
  const seen = [];
  const srv = http.createServer((req, res) => {
    seen.push({ method: req.method, url: req.url, authorization: req.headers.authorization || '' });
    if (!req.headers.authorization) {
      res.writeHead(401, { 'WWW-Authenticate': 'Basic realm="go2rtc"' }).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"version":"1.9.14"}');
  });
  await new Promise((resolve) => srv.listen(port, '127.0.0.1', resolve));
  return { seen, close: () => new Promise((resolve) => srv.close(resolve)) };
}

// Tries to bind 127.0.0.1:port as fast as the loop turns until it holds it (or stop() is called),
// then answers like impostor(); resolves with the same record once bound.
function portSnatcher(port) {
  const seen = [];
  let stopped = false, srv = null;
  const answer = (req, res) => {
    seen.push({ method: req.method, url: req.url, authorization: req.headers.authorization || '' });
    if (!req.headers.authorization) return res.writeHead(401, { 'WWW-Authenticate': 'Basic realm="go2rtc"' }).end();
    res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"version":"1.9.14"}');
  };
  const bound = new Promise((resolve) => {
    const attempt = () => {
      if (stopped) return resolve(false);
      const s = http.createServer(answer);
      s.once('error', () => setImmediate(attempt));
      s.listen({ port, host: '127.0.0.1', exclusive: true }, () => { srv = s; resolve(true); });
    };
    attempt();
  });
  return { seen, bound, stop: async () => { stopped = true; if (srv) await new Promise((r) => srv.close(r)); } };
}

// A TCP port nobody holds now.
const portIsFree = (port) => new Promise((resolve) => {
  const s = net.createServer();
  s.once('error', () => resolve(false));
  s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
});

function suite() {
  for (const [name, go2rtc, skip] of [['the stand-in', STAND_IN, false], ['the real go2rtc', REAL, realMissing()]]) {
    test(`a program that takes the loopback port when go2rtc dies gets nothing (${name})`, { skip, timeout: 150000 }, async () => {
      // A camera that answers, so that every edit is probed and then registered in go2rtc.
      const gst = await startGstCam({ ip: '127.0.0.2', auth: 'basic', user: 'admin', password: 's3cret', main: '/11', sub: '/12' });
      const cams = [{ ...cam('cam-1'), ip: gst.ip, port: gst.port, path: '/11', rtsp_url: `rtsp://admin:s3cret@${gst.ip}:${gst.port}/11` }];
      const h = await startWithStandIn({ cameras: cams, go2rtc: { name, bin: go2rtc, real: go2rtc !== STAND_IN } });
      // The port go2rtc's API had by default, which a host on a loopback port would use again.
      const PORT = 1984;
      const snatchers = [];
      let editing = true, edited = 0;
      const edits = [];
      try {
        h.cookie = await h.redeem(await h.sessionURL());
        const health = async () => JSON.parse((await h.get('/api/health', { cookie: h.cookie })).body);
        assert.ok(await waitFor(async () => (await health()).go2rtc), 'go2rtc never came up');
        // go2rtc listens on no API port: the socket in its private folder is the only way in.
        assert.ok(await portIsFree(PORT), `something listens on ${PORT}`);
        const cfg = go2rtcConfigOf(h.root);
        assert.equal(cfg?.addr, path.join(path.dirname(cfg?.file || ''), 'api.sock'));
        assert.match(fs.readFileSync(cfg.file, 'utf8'), /^api:\n  listen: ""\n  unix_listen: "[^"]+\/api\.sock"\n/);
        // And go2rtc is the one the kernel's OOM killer takes first.
        const oom = (pid) => Number(fs.readFileSync(`/proc/${pid}/oom_score_adj`, 'utf8'));
        assert.equal(oom(h.go2rtcPids()[0]), Math.min(oom(h.child.pid) + 500, 1000));
        // Four loops of camera edits, each one a PATCH of the stream with the camera's password.
        for (let l = 0; l < 4; l++) {
          edits.push((async () => {
            for (let n = 0; editing; n++) {
              const r = await h.call('PATCH', '/api/cameras/cam-1', { main: (n + l) % 2 ? '/12' : '/11' }).catch(() => null);
              if (r?.status === 200) edited++;
            }
          })());
        }
        for (let death = 0; death < 3; death++) {
          const pids = h.go2rtcPids();
          assert.equal(pids.length, 1, `go2rtc processes: ${pids}`);
          const s = portSnatcher(PORT);
          snatchers.push(s);
          process.kill(pids[0], 'SIGKILL');
          assert.ok(await s.bound, 'the port could not be taken');
          // The host brings go2rtc back on a fresh socket, the camera registered, with the port held.
          const back = await waitFor(async () => {
            const now = h.go2rtcPids();
            return now.length === 1 && now[0] !== pids[0] && (await health()).go2rtc;
          }, 30000, 100);
          assert.ok(back, `go2rtc did not come back after death ${death + 1}\n${h.log()}`);
          assert.ok(await waitFor(async () => (await h.go2rtcStreams())?.['cam-1']), 'cam-1 is not in the new go2rtc');
          // The edits go through only while go2rtc is up (while it restarts they are refused
          // "go2rtc_down" before the camera is probed): give them time to.
          await sleep(1500);
          await s.stop();
        }
        editing = false;
        await Promise.all(edits);
        const seen = snatchers.flatMap((s) => s.seen);
        assert.deepEqual(seen, [], 'a request of the host reached the program on the port');
        // The edits did keep go2rtc's API busy, the camera's password in each registration.
        assert.ok(edited >= 8, `only ${edited} edits went through\n${h.log()}`);
        if (go2rtc === STAND_IN) {
          const withPassword = h.standInRequests().filter((r) => r.method === 'PATCH' && (r.query.src?.[0] || '').includes('admin:s3cret@'));
          assert.ok(withPassword.length >= 8, `go2rtc saw ${withPassword.length} registrations`);
        }
      } finally {
        editing = false;
        for (const s of snatchers) await s.stop();
        await h.stop();
        await gst.stop();
      }
    });


    test(`an impostor on the API port gets nothing (${name})`, { skip, timeout: 60000 }, async () => {
      const port = await freePort();
      const addr = `127.0.0.1:${port}`;
      const imp = await impostor(port);
      const cams = [cam('cam-1')];
      cams[0].rtsp_url = 'rtsp://admin:s3cret@127.0.0.1:9/live';
      const h = await startWithStandIn({
        cameras: cams, go2rtc: { name, bin: go2rtc, real: go2rtc !== STAND_IN },
        args: ['--web', '--no-browser', '--print-session-url', '--go2rtc-addr', addr],
      });
      try {
        const cookie = await h.redeem(await h.sessionURL());
        const busy = `порт ${addr} занят другим go2rtc, укажите другой через --go2rtc-addr`;
        const health = await waitFor(async () => {
          const j = JSON.parse((await h.get('/api/health', { cookie })).body);
          return j.go2rtcError ? j : null;
        });
        assert.ok(health, 'health never named the go2rtc error');
        assert.equal(health.go2rtc, false);
        // The host keeps trying, as it does after any failed launch, and says when it tries next.
        assert.ok(health.go2rtcError.startsWith(busy), health.go2rtcError);
        assert.equal(health.go2rtc_state, 'port_busy');
        const why = `порт API ${addr} слушает чужой процесс (PID ${process.pid})`;
        assert.ok(await waitFor(() => h.log().includes(why)), h.log());
        // A camera added now is refused before anything is probed or registered.
        h.cookie = cookie;
        const add = await h.call('POST', '/api/cameras', { ip: '127.0.0.2', port: 9, user: 'admin', pass: 'pw2' });
        assert.equal(add.status, 503, add.body);
        assert.equal(add.json.code, 'go2rtc_down');
        assert.ok(add.json.error.startsWith(busy), add.json.error);
        await sleep(1000);
        assert.deepEqual(imp.seen, [], 'the impostor was asked');
        assert.ok(!JSON.stringify(imp.seen).includes('rtsp'), 'a camera address reached the impostor');
      } finally {
        await h.stop();
        await imp.close();
      }
    });
  }
}
