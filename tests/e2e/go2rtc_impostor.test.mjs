// A program that holds go2rtc's API port before the host starts and says yes to any request
// with an Authorization header (401 without one, as the host's own go2rtc does): the host must
// ask it nothing, register no camera there, and say why in its log and in health. Run with the
// stand-in, and with the real go2rtc when KRV_REAL_GO2RTC names its binary. The suite runs in a
// network namespace of its own with only "lo", as the real go2rtc's WebRTC server sends on every
// interface; without namespaces it is skipped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { fileURLToPath } from 'node:url';
import { startWithStandIn, cam, waitFor, STAND_IN } from './lib/go2rtc.mjs';
import { freePort, sleep } from './lib/host.mjs';
import { inOwnNamespace } from './lib/netns.mjs';

const SELF = fileURLToPath(import.meta.url);
const REAL = process.env.KRV_REAL_GO2RTC || '';
const realMissing = () => (REAL ? (fs.existsSync(REAL) ? false : `KRV_REAL_GO2RTC=${REAL} does not exist`) : 'KRV_REAL_GO2RTC is not set');

inOwnNamespace({ file: SELF, missing: 'unshare -n', passes: realMissing() ? 1 : 2, timeout: 150000, suite });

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

function suite() {
  for (const [name, go2rtc, skip] of [['the stand-in', STAND_IN, false], ['the real go2rtc', REAL, realMissing()]]) {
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
