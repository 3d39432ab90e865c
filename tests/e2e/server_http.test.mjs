// The local server of a running host: the guard's Host/Origin/Sec-Fetch table, the one-time
// ticket, the session check, wrong methods, and the strict body reader on the small routes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHost } from './lib/host.mjs';

let h, cookie;
const REFUSAL_PAGE =
  '<!doctype html><meta charset=utf-8><title>Korvane</title><p>Откройте Korvane заново из меню приложений или трея.</p><p>Open Korvane again from the application menu or the tray.</p>';

before(async () => {
  h = await startHost({ args: ['--web', '--no-browser', '--print-session-url'] });
  cookie = await h.redeem(await h.sessionURL());
});
after(async () => {
  const r = await h.stop();
  assert.equal(r.code, 0, h.stderr);
});

test('guard: host, origin and fetch-site table with exact replies', async () => {
  const P = h.port;
  const cases = [
    { name: 'own host', headers: {}, status: 200 },
    { name: 'LOCALHOST in capitals', headers: { Host: `LOCALHOST:${P}` }, status: 200 },
    { name: 'v6 host', headers: { Host: `[::1]:${P}` }, status: 200 },
    { name: 'no port', headers: { Host: '127.0.0.1' }, status: 403, body: 'forbidden host\n' },
    { name: '127.0.0.2', headers: { Host: `127.0.0.2:${P}` }, status: 403, body: 'forbidden host\n' },
    { name: 'machine name', headers: { Host: `myhost:${P}` }, status: 403, body: 'forbidden host\n' },
    { name: 'origin trailing slash', headers: { Origin: `http://127.0.0.1:${P}/` }, status: 403, body: 'forbidden origin\n' },
    { name: 'origin scheme in capitals', headers: { Origin: `HTTP://127.0.0.1:${P}` }, status: 403, body: 'forbidden origin\n' },
    { name: 'origin null', headers: { Origin: 'null' }, status: 403, body: 'forbidden origin\n' },
    { name: 'v6 origin', headers: { Origin: `http://[::1]:${P}` }, status: 200 },
    { name: 'cross-site navigation', headers: { 'Sec-Fetch-Site': 'cross-site', 'Sec-Fetch-Mode': 'navigate' }, status: 200 },
    { name: 'cross-site cors', headers: { 'Sec-Fetch-Site': 'cross-site', 'Sec-Fetch-Mode': 'cors' }, status: 403, body: 'forbidden origin\n' },
    { name: 'cross-site no-cors', headers: { 'Sec-Fetch-Site': 'cross-site', 'Sec-Fetch-Mode': 'no-cors' }, status: 403, body: 'forbidden origin\n' },
    { name: 'cross-site POST navigation', method: 'POST', headers: { 'Sec-Fetch-Site': 'cross-site', 'Sec-Fetch-Mode': 'navigate' }, status: 403, body: 'forbidden origin\n' },
  ];
  for (const c of cases) {
    const r = await h.request({ method: c.method ?? 'GET', path: '/', headers: c.headers });
    // A POST to "/" would be 404 from the static files once admitted; only refusals are POSTed here.
    assert.equal(r.status, c.status, c.name);
    assert.equal(r.headers['x-frame-options'], 'DENY', c.name);
    assert.equal(r.headers['content-security-policy'], "frame-ancestors 'none'", c.name);
    if (c.status === 403) {
      assert.equal(r.body, c.body, c.name);
      assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8', c.name);
      assert.equal(r.headers['x-content-type-options'], 'nosniff', c.name);
      assert.equal(r.headers['cross-origin-opener-policy'], undefined, c.name);
      assert.equal(r.headers['cache-control'], undefined, c.name);
    } else {
      assert.equal(r.headers['cross-origin-opener-policy'], 'same-origin', c.name);
      assert.equal(r.headers['cross-origin-embedder-policy'], 'require-corp', c.name);
      assert.equal(r.headers['cache-control'], 'no-store', c.name);
    }
  }
});

test('ticket: first use sets the exact cookie, second gets the refusal page', async () => {
  // A fresh host of its own, so its printed ticket is still unused here.
  const g = await startHost({ args: ['--web', '--no-browser', '--print-session-url'] });
  try {
    const u = new URL(await g.sessionURL());
    assert.equal(u.searchParams.get('t').length, 43);
    assert.match(u.searchParams.get('t'), /^[A-Za-z0-9_-]{43}$/);
    const first = await g.request({ path: u.pathname + u.search });
    assert.equal(first.status, 303);
    assert.equal(first.headers.location, '/');
    const sc = first.headers['set-cookie'];
    assert.equal(sc.length, 1);
    assert.match(sc[0], new RegExp(`^krv_session_${g.port}=[A-Za-z0-9_-]{43}; Path=/; HttpOnly; SameSite=Strict$`));
    const second = await g.request({ path: u.pathname + u.search });
    assert.equal(second.status, 403);
    assert.equal(second.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(second.body, REFUSAL_PAGE);
    assert.equal(Buffer.byteLength(second.body), Buffer.byteLength(REFUSAL_PAGE));
    for (const p of ['/session', '/session?t=', '/session?t=nope']) {
      const r = await g.request({ path: p });
      assert.equal(r.status, 403, p);
      assert.equal(r.body, REFUSAL_PAGE, p);
    }
  } finally {
    assert.equal((await g.stop()).code, 0);
  }
});

test('session check: API without a cookie is 401 with the exact body', async () => {
  for (const p of ['/api/health', '/api/consent', '/go2rtc/api/ws?src=x']) {
    const r = await h.get(p);
    assert.equal(r.status, 401, p);
    assert.equal(r.headers['content-type'], 'application/json; charset=utf-8');
    assert.deepEqual(JSON.parse(r.body), { code: 'SESSION_REQUIRED', error: 'Откройте Korvane заново из меню приложений или трея.' });
  }
  const other = await h.get('/api/health', { cookie: cookie.replace(`krv_session_${h.port}`, 'krv_session_1') });
  assert.equal(other.status, 401, 'a cookie of another port is ignored');
});

test('non-canonical paths are refused, never dispatched', async () => {
  for (const p of ['//api/health', '/x/../api/health', '/api/%2e%2e/api/health', '/api%2fhealth']) {
    const r = await h.get(p);
    assert.equal(r.status, 400, p);
    assert.equal(r.headers['x-frame-options'], 'DENY', p);
  }
});

test('health in the desktop form; wrong methods and unknown API paths are 404', async () => {
  const r = await h.get('/api/health', { cookie });
  assert.equal(r.status, 200);
  const j = JSON.parse(r.body);
  assert.equal(j.status, 'ok');
  assert.equal(j.version, '0.5.1');
  assert.equal(typeof j.go2rtc, 'boolean');
  // Without a go2rtc beside the binary the host still serves and says why there is no video.
  if (!j.go2rtc) assert.equal(typeof j.go2rtcError, 'string');
  assert.ok(!('service' in j) && !('is_owner' in j));
  for (const k of ['data_newer', 'go2rtc_restarts', 'detect_running', 'clip_recorders', 'clip_reconnects']) assert.ok(k in j, k);

  const head = await h.request({ method: 'HEAD', path: '/api/health', headers: { Cookie: cookie } });
  assert.equal(head.status, 200);
  assert.equal(head.body, '');

  for (const [method, p] of [['POST', '/api/health'], ['POST', '/api/cameras/cam-1'], ['PUT', '/api/consent'], ['GET', '/api/nothing']]) {
    const w = await h.request({ method, path: p, headers: { Cookie: cookie } });
    assert.equal(w.status, 404, `${method} ${p}`);
  }
  const noSession = await h.request({ method: 'POST', path: '/api/cameras/cam-1' });
  assert.equal(noSession.status, 401, 'the session check comes before the 404');
  // The detection manager runs in an ordinary (non-development) host.
  const det = await h.get('/api/detection', { cookie });
  assert.equal(det.status, 200);
  assert.equal(typeof JSON.parse(det.body), 'object');
});

test('strict bodies on the usage and consent routes', async () => {
  const BAD_JSON = { error: 'некорректный JSON' };
  const BAD_PARAMS = { error: 'некорректные параметры' };
  const long = JSON.stringify({ outcome: 'live', detail: 'x'.repeat(300) });
  const exactly257 = `{"outcome":"live","detail":"tile"}${' '.repeat(257 - 34)}`;
  assert.equal(Buffer.byteLength(exactly257), 257);
  const cases = [
    ['/api/funnel/view', '{"outcome":"live","detail":"tile"}', 204],
    ['/api/funnel/view', '{"outcome":"live","detail":"tile"}   \n', 204],
    ['/api/funnel/view', '{"outcome":"live","detail":"tile","count":0}', 204],
    ['/api/funnel/view', '{"outcome":"live","detail":"tile","count":1024}', 204],
    ['/api/funnel/view', '{"outcome":"live","detail":"tile"}{"outcome":"live"}', 400, BAD_JSON],
    ['/api/funnel/view', exactly257, 400, BAD_JSON],
    ['/api/funnel/view', long, 400, BAD_JSON],
    ['/api/funnel/view', '{"outcome":"live","detail":"tile","x":1}', 400, BAD_JSON],
    ['/api/funnel/view', '{"outcome":"live","detail":"tile","count":-1}', 400, BAD_PARAMS],
    ['/api/funnel/view', '{"outcome":"live","detail":"tile","count":1025}', 400, BAD_PARAMS],
    ['/api/funnel/view', '{"outcome":"LIVE","detail":"tile"}', 400, BAD_PARAMS],
    ['/api/consent', '{"answer":"GRANTED","source":"screen"}', 400, BAD_PARAMS],
    ['/api/consent', '{"answer":"granted","source":"screen","more":1}', 400, BAD_JSON],
    ['/api/funnel/ui', '{"step":"x"} 1', 400, BAD_JSON],
    ['/api/funnel/ui', '{"step":"x","outcome":"shown","detail":"","count":0}', 400, BAD_PARAMS],
    ['/api/funnel/ui', '{"step":"lang_screen","outcome":"shown","detail":"pt-BR","count":7}', 204],
    ['/api/consent', '{"answer":"granted","source":"status"}', 204],
  ];
  for (const [p, body, status, want] of cases) {
    const r = await h.post(p, body, { cookie });
    assert.equal(r.status, status, `${p} ${body}`);
    if (want) assert.deepEqual(JSON.parse(r.body), want, `${p} ${body}`);
    else assert.equal(r.body, '');
  }
  const consent = await h.get('/api/consent', { cookie });
  assert.deepEqual(JSON.parse(consent.body), { state: 'granted' });
});

test('static files: index, redirect of index.html, 404, isolation headers', async () => {
  const root = await h.get('/');
  assert.equal(root.status, 200);
  assert.equal(root.headers['content-type'], 'text/html; charset=utf-8');
  assert.equal(root.headers['cross-origin-embedder-policy'], 'require-corp');
  const idx = await h.get('/index.html');
  assert.equal(idx.status, 301);
  assert.equal(idx.headers.location, '/');
  assert.equal((await h.get('/no-such-file.js')).status, 404);
});
