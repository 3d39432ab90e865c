// The camera list sync and the event upload of a linked host against the fake cloud: the
// sequence number survives a SIGKILL during a held PUT, a "SYNC_STALE" is corrected once, an
// undecodable newer camera file sends no list, and 60 events prepared in a day file go as 50 then
// 10, oldest first, with their "ack" lines written and nothing sent again after a restart; a
// "CLOCK_SKEW" rejection shows as the camera's reason in GET /api/detection (the camera's
// detection runs on the fake ONVIF device's pull point at the camera's address).
// Every wait is bounded; the suite's own bound is its ctest TIMEOUT.
import { test, before, after } from 'node:test';
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { startGstCam, camRoot, startCamHost, waitFor, startOnvif } from './cameras_common.mjs';
import { sleep } from './lib/host.mjs';
import { startFakeCloud } from '../fakes/cloud/cloud.mjs';

const CAM_IP = '127.0.0.21';
const CAM = 'cam-127-0-0-21';
const USER = 'admin';
const PASS = 'sync-Secret7';
let fake, cam, onvif, r, h, hostId;

before(async () => {
  fake = await startFakeCloud();
  cam = await startGstCam({ ip: CAM_IP, auth: 'digest', user: USER, password: PASS, main: '/11', sub: '' });
  onvif = await startOnvif(CAM_IP, ['--stream', `rtsp://${CAM_IP}:${cam.port}/11`], { user: USER, pass: PASS });
  r = camRoot('krv-sync-');
});

after(async () => {
  await h?.stop();
  onvif?.kill('SIGKILL');
  await cam?.stop();
  await fake?.close();
});

async function start() {
  h = await startCamHost(r, { args: ['--api-base', fake.url] });
  return h;
}

const bodyOf = (e) => JSON.parse(Buffer.from(e.body, 'latin1').toString('utf8'));
const puts = () => fake.requests('/api/v1/host/cameras').map(bodyOf);
const posts = () => fake.requests('/api/v1/host/events').map(bodyOf);
const syncFile = () => JSON.parse(fs.readFileSync(path.join(r.dataDir, 'sync.json'), 'utf8'));

test('link: SYNC_STALE 7 is answered with seq 8, then camera changes sync', async () => {
  await start();
  const p = await h.call('POST', '/api/account/pair', '');
  assert.equal(p.status, 200, p.body);
  const pr = fake.approve(p.json.user_code);
  hostId = pr.hostId;
  // The cloud already knows seq 7 for this host: the first PUT (seq 1) is refused once.
  fake.sync.hosts.set(hostId, { seq: 7, ids: new Map(), cameras: [], beats: [], events: new Map() });
  await waitFor(() => puts().length >= 2, 20000);
  assert.deepEqual(puts().map((b) => b.seq), [1, 8]);
  assert.deepEqual(puts()[1].cameras, []);
  assert.equal(syncFile().seq, 8);

  const add = await h.api.add({ ip: CAM_IP, port: cam.port, user: USER, pass: PASS, name: 'Двор' });
  assert.equal(add.status, 201, add.body);
  await waitFor(() => puts().length >= 3, 20000);
  const last = puts()[2];
  assert.equal(last.seq, 9);
  assert.deepEqual(last.cameras, [{ local_key: CAM, label: 'Двор', capabilities: { video_codec: 'unknown' }, status: 'online', order: 0 }]);
  await waitFor(() => Object.keys(syncFile().map).length === 1, 5000);
  assert.deepEqual(Object.values(syncFile().map), [CAM]);
  assert.equal(Object.keys(syncFile().map)[0], fake.sync.hosts.get(hostId).ids.get(CAM));
});

test('SIGKILL while the cloud holds a PUT: the next run goes higher', async () => {
  fake.script({ method: 'PUT', path: '/api/v1/host/cameras', silence: true });
  const n = puts().length;
  const r1 = await h.api.patch(CAM, { label: 'Двор 2' });
  assert.equal(r1.status, 200, r1.body);
  await waitFor(() => puts().length > n, 20000);
  const held = puts()[n].seq;
  assert.equal(syncFile().seq, held, 'the number is on disk before the request carries it');
  assert.deepEqual((await h.stop('SIGKILL')).signal, 'SIGKILL');
  h = null;

  await start();
  await waitFor(() => puts().length > n + 1, 20000);
  const next = puts()[n + 1];
  assert.ok(next.seq > held, `${next.seq} > ${held}`);
  assert.equal(next.cameras[0].label, 'Двор 2');
  await waitFor(() => syncFile().seq === next.seq, 5000);
});

// A prepared day file: n pending events of this host for the camera, oldest first by creation.
function writeEvents(n, prefix, base) {
  const dir = path.join(r.dataDir, 'events');
  fs.mkdirSync(dir, { recursive: true });
  const lines = [];
  const ids = [];
  for (let i = 0; i < n; i++) {
    const t = new Date(base + i * 1000).toISOString();
    // Ids out of order with their times, so that "oldest first" cannot be an id sort.
    const id = `${prefix}-${String((i * 37) % n).padStart(3, '0')}-${i}`;
    ids.push(id);
    lines.push(JSON.stringify({ t: 'ev', id, rev: 1, camera: CAM, kind: 'motion', source: 'snapshot', started_at: t,
      ended_at: t, score: 0.5, zone: null, armed: null, cloud: 'pending', cloud_host: hostId, created: t, at: t }));
  }
  const day = new Date(base).toISOString().slice(0, 10);
  fs.appendFileSync(path.join(dir, `${day}.jsonl`), lines.join('\n') + '\n');
  return { ids, file: path.join(dir, `${day}.jsonl`) };
}

test('60 prepared events: 50 then 10, oldest first, acked, never sent again', async () => {
  await h.stop();
  h = null;
  const base = Date.now() - 3600 * 1000;
  const { ids, file } = writeEvents(60, 'ev', base);
  const before = posts().length;
  const t0 = Date.now();
  await start();
  await waitFor(() => posts().length >= before + 2, 30000);
  const [a, b] = posts().slice(before);
  assert.deepEqual(a.events.map((e) => e.event_uid), ids.slice(0, 50));
  assert.deepEqual(b.events.map((e) => e.event_uid), ids.slice(50));
  const camId = fake.sync.hosts.get(hostId).ids.get(CAM);
  for (const e of [...a.events, ...b.events]) {
    assert.equal(e.camera_id, camId);
    assert.deepEqual(Object.keys(e).sort(), ['armed', 'camera_id', 'ended_at', 'event_uid', 'kind', 'score', 'source', 'started_at', 'zone']);
    assert.match(e.started_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  }
  const reqs = fake.requests('/api/v1/host/events').slice(before);
  assert.ok(reqs[1].t - reqs[0].t >= 4500, `batches ${reqs[1].t - reqs[0].t} ms apart`);
  assert.ok(Date.now() - t0 < 30000);
  await waitFor(() => fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.includes('"t":"ack"')).length === 60, 5000);
  const acks = fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((l) => l.t === 'ack');
  assert.deepEqual(new Set(acks.map((x) => x.id)), new Set(ids));
  for (const x of acks) {
    assert.equal(x.cloud, 'sent');
    assert.equal(x.rev, 1);
  }

  // After a restart nothing goes again: the first batch after it holds only an event that was
  // new then, which the sent ones, being older, would have preceded.
  await h.stop();
  h = null;
  const n = posts().length;
  const probe = writeEvents(1, 'after', Date.now() - 60 * 1000);
  await start();
  await waitFor(() => puts().length > 0 && fake.requests('/api/v1/host/cameras').at(-1).t > reqs[1].t, 20000);
  await waitFor(() => posts().length > n, 20000);
  assert.deepEqual(posts().slice(n).map((p) => p.events.map((e) => e.event_uid)), [probe.ids]);
});

test('a CLOCK_SKEW rejection shows in GET /api/detection', async () => {
  const camState = async () => (await h.call('GET', '/api/detection')).json?.cameras?.find((c) => c.name === CAM);
  const on = await h.call('PUT', `/api/detection/cameras/${CAM}`, { mode: 'motion', source: 'camera' });
  assert.equal(on.status, 200, on.body);
  await h.stop();
  h = null;
  const { ids } = writeEvents(1, 'skew', Date.now() - 60 * 1000);
  fake.sync.rules = [{ code: 'CLOCK_SKEW', times: 1 }];
  const n = posts().length;
  await start();
  await waitFor(() => posts().length > n, 20000);
  assert.deepEqual(posts()[n].events.map((e) => e.event_uid), ids);
  const rejectedBy = Date.now();
  const st = await waitFor(async () => (await camState())?.state?.reason === 'CLOCK_SKEW' && await camState(), 30000, 200);
  assert.ok(st, JSON.stringify(await camState()));
  assert.equal(st.state.status, 'running');
  assert.match(h.log(), /часы компьютера спешат больше чем на 5 минут/);
  // Held for 60 s: nothing more goes meanwhile, not even when an ordinary answer's 5-s pace
  // (the earliest the event could go again without the hold) has passed.
  await sleep(Math.max(0, rejectedBy + 6000 - Date.now()));
  assert.equal(posts().length, n + 1);
});

test('an undecodable newer camera file sends no list', async () => {
  await h.stop();
  h = null;
  // Seal {"version":2,"cameras":{}} with the account's key, in the layout of the host's own
  // sealed files: the header of the existing file is reused.
  const p = path.join(r.dataDir, 'cameras.dat');
  const old = fs.readFileSync(p);
  const header = old.subarray(4, 24);
  const key = fs.readFileSync(path.join(r.env.XDG_STATE_HOME, 'korvane-seal', 'key'));
  const nonce = crypto.randomBytes(12);
  const c = crypto.createCipheriv('aes-256-gcm', key, nonce);
  c.setAAD(Buffer.concat([header, Buffer.from('brimvale-node/roster/v2')]));
  const ct = Buffer.concat([c.update(JSON.stringify({ version: 2, cameras: {} })), c.final()]);
  fs.writeFileSync(p, Buffer.concat([Buffer.from('KRV1'), header, nonce, c.getAuthTag(), ct]));
  const seq = syncFile().seq;
  const n = puts().length;
  // The camera sync, started before the event uploader can send, tries its list at once: once
  // an event has gone and its answer is on disk, a list would have gone before it.
  const probe = writeEvents(1, 'unread', Date.now() - 60 * 1000);
  await start();
  assert.equal((await h.call('GET', '/api/account')).json.state, 'linked');
  await waitFor(() => fs.readFileSync(probe.file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .some((l) => l.t === 'ack' && l.id === probe.ids[0]), 20000);
  assert.equal(puts().length, n, 'no list is sent from a file that was not read');
  assert.equal(syncFile().seq, seq);
  assert.match(h.log(), /более новой версией/);
});
