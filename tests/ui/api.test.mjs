// The caller's mapping of replies and the host adapter's request shapes.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createCaller, createHostAdapter, retryAfterSeconds, mapHealth, mapIceServers, normaliseScan, streamName, ApiError } from '../../ui/api.js';
import en from '../../ui/i18n/en.js';

globalThis.location = { href: 'http://127.0.0.1:8090/' };
const BASE = 'http://127.0.0.1:8090/';

function reply(status, body, headers = {}) {
  const text = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  return { ok: status >= 200 && status < 300, status, headers: { get: (n) => headers[n] ?? null }, text: async () => text };
}

function harness(answer) {
  const calls = [];
  const events = [];
  let lost = 0;
  const call = createCaller({
    base: BASE,
    onSessionLost: () => { lost++; },
    emit: (name) => events.push(name),
    fetchImpl: async (url, init) => {
      calls.push({ url, method: init.method, body: init.body, type: init.headers['Content-Type'] });
      return answer(url, init);
    },
  });
  return { call, calls, events, lost: () => lost };
}

test('Retry-After: header seconds, then the body, else 0', () => {
  const cases = [['120', null, 120], ['0', { retry_after: 30.9 }, 30], [null, { retry_after: 0.4 }, 0], ['abc', null, 0], [null, null, 0], ['-5', { retry_after: -1 }, 0]];
  for (const [h, b, want] of cases) assert.equal(retryAfterSeconds(h, b), want, `${h} ${JSON.stringify(b)}`);
  const now = Date.parse('2026-01-01T00:00:00Z');
  assert.equal(retryAfterSeconds('Thu, 01 Jan 2026 00:01:30 GMT', null, now), 90);
});

test('refusals become ApiError with dictionary texts and side signals', async () => {
  const table = [
    { status: 429, body: { code: 'RATE_LIMITED', error: 'много' }, headers: { 'Retry-After': '120' }, message: en['err.rate_limited'].replace('{min}', '2'), retry: 120 },
    { status: 429, body: { code: 'RATE_LIMITED' }, message: en['account.err.rateLimited'], retry: 0 },
    { status: 422, body: { code: 'auth_failed', error: 'камера: неверный пароль', field: 'main' }, message: en['err.auth_failed'] },
    { status: 500, body: '', message: en['err.http'].replace('{status}', '500') },
    { status: 502, body: '<html>', message: en['err.http'].replace('{status}', '502') },
    { status: 401, body: { code: 'SESSION_REQUIRED' }, message: en['err.session_required'], lost: 1 },
    { status: 403, body: { code: 'OWNER_ONLY' }, message: en['err.owner_only'], event: 'owner-only' },
    { status: 426, body: { code: 'APP_VERSION_UNSUPPORTED' }, message: en['err.app_version_unsupported'], event: 'update-required' },
    { status: 401, body: { code: 'OTHER' }, message: en['err.generic'] },
  ];
  for (const c of table) {
    const h = harness(() => reply(c.status, c.body, c.headers));
    const err = await h.call('GET', 'api/x').then(() => null, (e) => e);
    assert.ok(err instanceof ApiError, c.status + ' ' + JSON.stringify(c.body));
    assert.equal(err.status, c.status);
    assert.equal(err.message, c.message);
    assert.ok(!err.message.includes('камера'), 'the host text is never shown');
    assert.equal(err.retryAfter, c.retry ?? 0);
    assert.equal(h.lost(), c.lost ?? 0);
    assert.deepEqual(h.events, c.event ? [c.event] : []);
  }
});

test('network failure is status 0; an abort passes through; a time limit is a network failure', async () => {
  const h = harness(() => { throw new TypeError('Failed to fetch'); });
  const e = await h.call('GET', 'api/health').catch((x) => x);
  assert.equal(e.status, 0);
  assert.equal(e.message, en['err.network']);

  const hang = harness((url, init) => new Promise((_, reject) => {
    init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
  }));
  const ac = new AbortController();
  const p = hang.call('GET', 'api/cameras', undefined, { signal: ac.signal });
  ac.abort();
  const a = await p.catch((x) => x);
  assert.equal(a.name, 'AbortError');
  const t0 = Date.now();
  const lim = await hang.call('GET', 'api/cameras', undefined, { timeout: 50 }).catch((x) => x);
  assert.equal(lim.status, 0);
  assert.ok(Date.now() - t0 < 2000);
});

test('bodies: JSON with a content type only when given; empty replies are null', async () => {
  const h = harness(() => reply(204));
  assert.equal(await h.call('DELETE', 'api/cameras/x'), null);
  await h.call('POST', 'api/cameras', { ip: '10.0.0.2' });
  assert.equal(h.calls[0].type, undefined);
  assert.equal(h.calls[0].body, undefined);
  assert.equal(h.calls[1].type, 'application/json');
  assert.equal(h.calls[1].body, '{"ip":"10.0.0.2"}');
  assert.equal(h.calls[1].url, BASE + 'api/cameras');
});

test('host adapter routes', async () => {
  const h = harness((url) => reply(200, url.includes('scan') ? [{ ip: '10.0.0.9', ports: [554], source: 'port' }] : url.includes('consent') ? { state: 'none' } : {}));
  const api = createHostAdapter(h.call);
  await api.patchCamera('cam 1/x', { label: 'a' });
  await api.deleteCamera('cam-1');
  const scan = await api.scan();
  assert.deepEqual(scan, { cameras: [{ ip: '10.0.0.9', ports: [554], source: 'port' }], reason: '', subnets: 0 });
  assert.equal(await api.consent.get(), 'none');
  await api.consent.set('granted', 'screen');
  await api.reportView('live', 'tile', 3);
  await api.reportView('nosignal', 'full', 1.5);
  await api.funnelUi('lang_screen', 'skipped', '', undefined);
  await api.detectionEvents({ limit: 20, camera: 'c' });
  const seen = h.calls.map((c) => `${c.method} ${c.url.replace(BASE, '')} ${c.body ?? ''}`);
  assert.deepEqual(seen, [
    'PATCH api/cameras/cam%201%2Fx {"label":"a"}',
    'DELETE api/cameras/cam-1 ',
    'POST api/scan ',
    'GET api/consent ',
    'POST api/consent {"answer":"granted","source":"screen"}',
    'POST api/funnel/view {"outcome":"live","detail":"tile","count":3}',
    'POST api/funnel/view {"outcome":"nosignal","detail":"full"}',
    'POST api/funnel/ui {"step":"lang_screen","outcome":"skipped"}',
    'GET api/detection/events?limit=20&camera=c ',
  ]);
  const cam = { name: 'cam-10-0-0-2', has_sub: true };
  assert.equal(api.streamSource(cam, 'sub').url, 'ws://127.0.0.1:8090/go2rtc/api/ws?src=cam-10-0-0-2_sub');
  assert.equal(api.streamSource(cam, 'main').url, 'ws://127.0.0.1:8090/go2rtc/api/ws?src=cam-10-0-0-2');
  assert.equal(api.streamSource(cam, 'main').module, 'http://127.0.0.1:8090/go2rtc/video-stream.js');
  assert.equal(streamName({ name: 'a', has_sub: false }, 'sub'), 'a');
  assert.equal(api.can.remote, false);
});

test('site pages: the address is opened and left out of what is passed on', async () => {
  const replies = {
    'api/account/open-site': { state: 'pairing', user_code: 'AB12', open_url: 'https://korvane.example/pair?code=AB12' },
    'api/account/open-plans': { url: 'https://korvane.example/auto-login#t=x' },
  };
  const h = harness((url) => reply(200, replies[url.replace(BASE, '')]));
  const opened = [];
  const api = createHostAdapter(h.call, { openExternalImpl: async (u) => { opened.push(u); } });
  assert.deepEqual(await api.account.openSite(), { state: 'pairing', user_code: 'AB12' });
  assert.deepEqual(await api.account.openPlans('plans'), {});
  assert.deepEqual(opened, ['https://korvane.example/pair?code=AB12', 'https://korvane.example/auto-login#t=x']);
  assert.deepEqual(h.calls.map((c) => c.body), ['{}', '{"page":"plans"}']);
  // A failed opening is the call's failure.
  const failing = createHostAdapter(h.call, { openExternalImpl: async () => { throw new Error('not allowed'); } });
  await assert.rejects(failing.account.openSite(), /not allowed/);
});

test('health and scan replies are normalised', () => {
  const h = mapHealth({ status: 'ok', go2rtc: true, version: '0.5.1', data_newer: false, service: true, is_owner: false, owner_name: 'S-1-22-1-1000', owner_unknown: true, reset_owner_hint: 'korvane-host service reset-owner', webrtc_busy: true, webrtc_port: 8555, data_temporarily_unavailable: true, camerasNotice: 'n' });
  assert.equal(h.isOwner, false);
  assert.equal(h.webrtcPort, 8555);
  assert.equal(h.dataTemp, true);
  assert.equal(h.dataPrevUnreadable, false);
  assert.equal(h.resetOwnerHint, 'korvane-host service reset-owner');
  assert.equal(mapHealth({ go2rtc: true }).isOwner, true, 'a missing is_owner is the owner');
  // go2rtc's state and the seconds to its next launch (whole, not negative).
  assert.deepEqual([mapHealth({ go2rtc: false, go2rtc_state: 'restarting', go2rtc_restart_in: 0 })].map((x) => [x.go2rtcState, x.go2rtcRestartIn]), [['restarting', 0]]);
  for (const n of [-1, 1.5, '3', null, undefined]) assert.equal(mapHealth({ go2rtc_state: 'restarting', go2rtc_restart_in: n }).go2rtcRestartIn, null, String(n));
  assert.deepEqual([mapHealth({ go2rtc_state: 7 }).go2rtcState, mapHealth({}).go2rtcState], ['', '']);
  assert.deepEqual(normaliseScan(null), { cameras: [], reason: '', subnets: 0 });
  assert.deepEqual(normaliseScan({ cameras: [], reason: 'no_private_if', subnets: 0 }), { cameras: [], reason: 'no_private_if', subnets: 0 });
});

test('the host\'s STUN setting becomes the ICE servers of own views; anything else is none', async () => {
  assert.deepEqual(mapIceServers([{ urls: ['stun:10.0.0.1:3478'] }]), [{ urls: ['stun:10.0.0.1:3478'] }]);
  assert.deepEqual(mapIceServers([{ urls: 'stuns:h:5349' }]), [{ urls: ['stuns:h:5349'] }]);
  for (const bad of [undefined, null, 'stun:x', [{}], [{ urls: ['http://x'] }], [{ urls: [1] }]]) assert.deepEqual(mapIceServers(bad), [], JSON.stringify(bad));
  assert.deepEqual(mapHealth({ go2rtc: true }).iceServers, []);
  // The adapter hands the last health reply's list to the player.
  const replies = [{ go2rtc: true, ice_servers: [{ urls: ['stun:10.0.0.1:3478'] }] }, { go2rtc: true, ice_servers: [] }];
  const a = createHostAdapter(async () => replies.shift());
  assert.deepEqual(a.streamSource({ name: 'c' }, 'main').iceServers, []);
  await a.health();
  assert.deepEqual(a.streamSource({ name: 'c' }, 'main').iceServers, [{ urls: ['stun:10.0.0.1:3478'] }]);
  await a.health();
  assert.deepEqual(a.streamSource({ name: 'c' }, 'main').iceServers, []);
});
