// The cloud adapter over a scripted call function: the homes it shows, the
// camera list, view tickets and how failures come out.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createCloudApi, mapSites } from '../../ui/cloud.js';
import { ApiError } from '../../ui/api.js';
import en from '../../ui/i18n/en.js';

globalThis.location = { href: 'http://127.0.0.1:8090/' };
const PATHS = { sites: 'api/cloud/sites', viewTickets: 'api/cloud/view-tickets' };

function adapter(answer, hostMessages = true) {
  const calls = [];
  const call = async (method, path, body, opts) => {
    calls.push({ method, path, body, opts });
    return answer(method, path, body);
  };
  return { cloud: createCloudApi(call, PATHS, 'go2rtc/video-stream.js', hostMessages), calls };
}

const DOC = {
  sites: [
    {
      id: 's1', name: 'Дача', extra: 1,
      hosts: [
        { id: 'self', name: 'This PC', online: true, is_self: true, cameras: [{ id: 'own-1', label: 'Mine', status: 'online' }] },
        { id: 'h2', name: 'Laptop', online: true, last_seen_at: 1765800000000, is_self: false,
          cameras: [{ id: 'c1', label: 'Gate', model: 'X1', capabilities: ['ptz', 7], status: 'online' }, { id: 'c2', status: 'offline' }, 'junk'] },
        { id: 'h3', name: 'Old', online: false, is_self: 'true', cameras: [{ id: 'c3', label: 'Yard', status: 'online' }] },
      ],
    },
    { id: 's2', name: 'Flat', hosts: null },
    { name: 'no id', hosts: [] },
    7,
  ],
};

test('homes: this computer is hidden, other members are normalised', async () => {
  const { cloud, calls } = adapter(() => DOC);
  const sites = await cloud.listSites({ timeout: 10000 });
  assert.deepEqual(calls.map((c) => [c.method, c.path, c.body]), [['GET', 'api/cloud/sites', undefined]]);
  assert.equal(calls[0].opts.timeout, 10000, 'options reach the call');
  assert.deepEqual(sites.map((s) => [s.id, s.name, s.computers.map((h) => h.id)]), [['s1', 'Дача', ['h2', 'h3']], ['s2', 'Flat', []]],
    'only is_self true hides a computer; a text "true" does not');
  const laptop = sites[0].computers[0];
  assert.deepEqual(laptop, {
    id: 'h2', name: 'Laptop', online: true, last_seen_at: 1765800000000,
    cameras: [
      { id: 'c1', label: 'Gate', model: 'X1', capabilities: ['ptz'], status: 'online' },
      { id: 'c2', label: '', model: '', capabilities: [], status: 'offline' },
    ],
  });
});

test('homes documents without a list give no homes', () => {
  for (const doc of [null, [], {}, { sites: null }, { sites: {} }, 'x']) assert.deepEqual(mapSites(doc), [], JSON.stringify(doc));
});

test('camera list: every remote camera by its public id, online only with its computer', async () => {
  const { cloud } = adapter(() => DOC);
  const list = await cloud.listCameras();
  assert.deepEqual(list.map((c) => [c.name, c.label, c.hostName, c.siteName, c.online]), [
    ['c1', 'Gate', 'Laptop', 'Дача', true],
    ['c2', '', 'Laptop', 'Дача', false],
    ['c3', 'Yard', 'Old', 'Дача', false],
  ]);
  assert.ok(!list.some((c) => c.name === 'own-1'), 'cameras of this computer are not remote');
});

test('view ticket: the request, the socket address, ICE servers and the player module', async () => {
  const ticket = {
    ws_url: 'wss://hub.example/view/abc', expires_at: 'later',
    ice_servers: [
      { urls: ['stun:stun.example:3478'] },
      { urls: 'turn:turn.example:3478', username: 'u', credential: 'p' },
      { urls: ['http://x'] }, null, { urls: 5 },
    ],
  };
  const { cloud, calls } = adapter(() => ticket);
  const src = cloud.streamSource({ name: 'c1' });
  assert.equal(src.kind, 'remote');
  const ac = new AbortController();
  const view = await src.open(undefined, { signal: ac.signal });
  await src.open('main');
  assert.deepEqual(calls.map((c) => [c.method, c.path, c.body]), [
    ['POST', 'api/cloud/view-tickets', { camera_id: 'c1', quality: 'sub' }],
    ['POST', 'api/cloud/view-tickets', { camera_id: 'c1', quality: 'main' }],
  ]);
  assert.equal(calls[0].opts.signal, ac.signal);
  assert.ok(calls[0].opts.timeout > 0, 'a ticket request never waits forever');
  assert.equal(view.url, 'wss://hub.example/view/abc');
  assert.equal(view.module, 'http://127.0.0.1:8090/go2rtc/video-stream.js');
  const ice = [{ urls: ['stun:stun.example:3478'] }, { urls: ['turn:turn.example:3478'], username: 'u', credential: 'p' }];
  assert.deepEqual(view.iceServers, ice);
  assert.deepEqual(view.pcConfig, { iceServers: ice });
});

test('a ticket without a usable socket address is a failed connection', async () => {
  for (const r of [{}, null, { ws_url: '' }, { ws_url: 42 }, { ws_url: 'https://hub.example/x' }, { ws_url: 'javascript:alert(1)' }, { ws_url: 'not a url' }]) {
    const { cloud } = adapter(() => r);
    const err = await cloud.streamSource({ name: 'c1' }, 'sub').open().then(() => null, (e) => e);
    assert.ok(err instanceof ApiError, JSON.stringify(r));
    assert.equal(err.status, 502);
    assert.equal(err.message, en['player.connectFail']);
  }
});

test('failures: the caller’s error passes unchanged, or is mapped without host texts', async () => {
  const refusal = new ApiError(404, 'from the caller', '', null);
  const coded = new ApiError(409, 'Компьютер не в сети', 'HOST_OFFLINE_UNKNOWN', { code: 'NOT_LINKED' });
  const kept = adapter(() => { throw refusal; });
  assert.equal(await kept.cloud.listSites().catch((e) => e), refusal, 'an unmounted route fails, never an empty success');
  assert.equal(await kept.cloud.streamSource({ name: 'c' }).open().catch((e) => e), refusal);
  const mapped = adapter(() => { throw refusal; }, false);
  const e1 = await mapped.cloud.listCameras().catch((e) => e);
  assert.equal(e1.status, 404);
  assert.equal(e1.message, en['err.http'].replace('{status}', '404'));
  const e2 = await adapter(() => { throw coded; }, false).cloud.listSites().catch((e) => e);
  assert.equal(e2.message, en['err.generic']);
  assert.equal(e2.code, 'HOST_OFFLINE_UNKNOWN');
  const abort = Object.assign(new Error('aborted'), { name: 'AbortError' });
  assert.equal(await adapter(() => { throw abort; }, false).cloud.listSites().catch((e) => e), abort, 'an abort passes through');
});

