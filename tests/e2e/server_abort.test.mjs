// Requests whose client goes mid-way, for every family of routes: ten sent and shut down at
// once (the handler finds its context already ended, or sees it end while it runs), three shut
// down after half the reply (the write fails under the server), and then the same route still
// answers as it did, and SIGTERM ends the host within 5 s. Catches an abandoned request that
// holds a lock, a thread or a connection's place for good (an account request whose client had
// gone once locked a mutex it held, and every later account request and the stop hung).
//
// One host per family, with the go2rtc stand-in and one camera, four families at a time: about
// 35 s in the sanitizer build on a loaded machine.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';

import { scaled } from './lib/bounds.mjs';
import { cam, startWithStandIn, waitFor } from './lib/go2rtc.mjs';

const ABORTED_AFTER_SEND = 10;
const ABORTED_AFTER_HALF = 3;

// method, path and body of each route probed, by family. The static file is large (the overlay's
// runtime, 14 MB), so that half its reply is a cut in the middle of the body.
const FAMILIES = [
  { name: 'session', routes: [{ path: '/session?t=nope' }] },
  { name: 'health', routes: [{ path: '/api/health' }] },
  { name: 'static files', routes: [{ path: '/' }, { path: '/vendor/onnxruntime-web/ort-wasm-simd-threaded.wasm' }] },
  {
    name: 'cameras',
    routes: [{ path: '/api/cameras' }, { method: 'POST', path: '/api/cameras', body: { ip: '127.0.0.2', port: 9, user: 'admin', pass: 'pw' } }],
  },
  { name: 'detection', routes: [{ path: '/api/detection' }] },
  { name: 'events', routes: [{ path: '/api/detection/events?camera=cam-1' }] },
  { name: 'clips', routes: [{ path: '/api/detection/clips/nope' }] },
  { name: 'account', routes: [{ path: '/api/account' }] },
  { name: 'cloud', routes: [{ path: '/api/cloud/sites' }] },
  { name: 'usage', routes: [{ path: '/api/consent' }, { method: 'POST', path: '/api/funnel/ui', body: { step: 'x', outcome: 'y' } }] },
  { name: 'update', routes: [{ path: '/api/update' }, { method: 'POST', path: '/api/update/check' }] },
  {
    name: 'go2rtc proxy',
    routes: [
      { path: '/go2rtc/video-rtc.js' },
      {
        path: '/go2rtc/api/ws?src=cam-1',
        headers: { Upgrade: 'websocket', Connection: 'Upgrade', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' },
      },
    ],
  },
];

function rawRequest(port, cookie, { method = 'GET', path, body, headers = {} }) {
  const text = body === undefined ? '' : JSON.stringify(body);
  const lines = [
    `${method} ${path} HTTP/1.1`, `Host: 127.0.0.1:${port}`, `Origin: http://127.0.0.1:${port}`, `Cookie: ${cookie}`,
    ...Object.entries(headers).map(([k, v]) => `${k}: ${v}`),
    ...(method === 'GET' ? [] : ['Content-Type: application/json', `Content-Length: ${Buffer.byteLength(text)}`]),
  ];
  return lines.join('\r\n') + '\r\n\r\n' + text;
}

// Sends `raw` on a connection of its own. With `abortAt` (bytes of the reply), shuts the
// connection down once that many came (0: right after sending) and resolves; otherwise reads the
// whole reply (its head and Content-Length bytes; a 101 ends with its head) and resolves with
// { status, size }. Rejects when no whole reply comes within the bound.
function exchange(port, raw, abortAt) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    // The head (kept until it is whole), then only a count of the bytes.
    let head = Buffer.alloc(0);
    let got = 0;
    let want = -1;
    let status;
    let done = false;
    const finish = (fn, v) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      s.destroy();
      fn(v);
    };
    const timer = setTimeout(() => finish(reject, new Error(`no whole reply within the bound (${got} bytes came)`)), scaled(10000));
    s.on('error', (e) => (abortAt === undefined ? finish(reject, e) : finish(resolve)));
    s.on('close', () => (abortAt === undefined ? finish(reject, new Error(`closed after ${got} bytes`)) : finish(resolve)));
    s.on('connect', () => {
      if (abortAt === 0) {
        s.end(raw, () => finish(resolve));
        return;
      }
      s.write(raw);
    });
    s.on('data', (d) => {
      got += d.length;
      if (abortAt !== undefined) {
        if (got >= abortAt) finish(resolve);
        return;
      }
      if (want < 0) {
        head = Buffer.concat([head, d]);
        const end = head.indexOf('\r\n\r\n');
        if (end < 0) return;
        const text = head.subarray(0, end).toString('latin1');
        status = Number(/^HTTP\/1\.1 (\d{3})/.exec(text)?.[1]);
        const length = status === 101 ? 0 : Number(/\r\ncontent-length: *(\d+)/i.exec(text)?.[1] ?? 0);
        want = end + 4 + length;
      }
      if (got >= want) finish(resolve, { status, size: want });
    });
  });
}

// startWithStandIn points host.mjs at its own copy of the binary through the environment while it
// imports it: the starts of the families that run at once go one after another.
let starting = Promise.resolve();
function startInTurn() {
  const h = starting.then(() => startWithStandIn({ cameras: [cam('cam-1')] }));
  starting = h.catch(() => {});
  return h;
}

describe('requests aborted mid-way', { concurrency: 4 }, () => {
  for (const family of FAMILIES) {
    test(family.name, async () => {
      const h = await startInTurn();
      try {
        const cookie = await h.redeem(await h.sessionURL());
        // go2rtc up, so that the proxy's replies are go2rtc's from the first one.
        const up = await waitFor(async () => JSON.parse((await h.get('/api/health', { cookie })).body).go2rtc === true);
        assert.ok(up, `go2rtc did not come up; the host's standard error:\n${h.stderr}`);
        for (const route of family.routes) {
          const what = `${route.method ?? 'GET'} ${route.path}`;
          const raw = rawRequest(h.port, cookie, route);
          const first = await exchange(h.port, raw);
          await Promise.all(Array.from({ length: ABORTED_AFTER_SEND }, () => exchange(h.port, raw, 0)));
          await Promise.all(Array.from({ length: ABORTED_AFTER_HALF }, () => exchange(h.port, raw, Math.max(1, Math.floor(first.size / 2)))));
          // The aborted handlers have had their time to reach whatever they would hold.
          await new Promise((r) => setTimeout(r, 300));
          for (let i = 0; i < 3; i++) {
            const again = await exchange(h.port, raw).catch((e) => assert.fail(`${what} after the aborted requests: ${e.message}`));
            assert.equal(again.status, first.status, `${what}: ${first.status} before the aborted requests`);
          }
        }
        const t0 = Date.now();
        h.child.kill('SIGTERM');
        const bound = scaled(5000);
        let timer;
        const ended = await Promise.race([h.exited, new Promise((r) => (timer = setTimeout(() => r(null), bound)))]);
        clearTimeout(timer);
        assert.ok(ended, `SIGTERM did not end the host within ${bound} ms`);
        assert.deepEqual(ended, { code: 0, signal: null }, h.stderr);
        assert.ok(Date.now() - t0 <= bound);
      } finally {
        // A host that did not end: the watchdog names the stop's hang (10 s) before the SIGKILL.
        await h.stop('SIGTERM', 30000);
      }
    });
  }
});
