// The go2rtc stand-in on its own, where it must act as the real server does for the host and the
// interface: one fragment per frame, AAC when the stream has audio, a failure as an error message
// on a socket that stays open, unknown messages ignored, and the 1.9.11 mode without local_auth.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import { spawn } from 'node:child_process';
import { WebSocket, STAND_IN, waitFor } from './lib/go2rtc.mjs';
import { freePort } from './lib/host.mjs';

const PASSWORD = '0123456789abcdef0123456789abcdef';
const AUTH = 'Basic ' + Buffer.from(`host:${PASSWORD}`).toString('base64');
const procs = [];
let root;

before(() => { root = fs.mkdtempSync(path.join(os.tmpdir(), 'krv-standin-')); });
after(() => {
  for (const p of procs) p.kill('SIGKILL');
  fs.rmSync(root, { recursive: true, force: true });
});

async function start(modes = '') {
  const port = await freePort();
  const dir = fs.mkdtempSync(path.join(root, 'g-'));
  const cfg = path.join(dir, 'go2rtc.yaml');
  fs.writeFileSync(cfg, `api:\n  listen: "127.0.0.1:${port}"\n  username: "host"\n  password: "${PASSWORD}"\n  local_auth: true\n` +
    'rtsp:\n  listen: ""\nwebrtc:\n  listen: ":0"\n  ice_servers: []\nstreams: {}\n');
  const p = spawn(STAND_IN, ['-config', cfg], {
    cwd: dir, stdio: 'ignore',
    env: { ...process.env, KRV_FAKE_GO2RTC: modes, KRV_FAKE_GO2RTC_MODEFILE: '', KRV_FAKE_GO2RTC_MEDIA: '' },
  });
  procs.push(p);
  const g = { port, proc: p };
  g.req = (method, p2, { auth = true } = {}) => new Promise((resolve, reject) => {
    const r = http.request({ host: '127.0.0.1', port, method, path: p2, headers: auth ? { Authorization: AUTH } : {} }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    });
    r.on('error', reject);
    r.end();
  });
  assert.ok(await waitFor(async () => { try { return (await g.req('GET', '/api')).status === 200; } catch { return false; } }, 10000),
    'the stand-in did not answer');
  g.patch = async (name, src) => {
    const r = await g.req('PATCH', `/api/streams?name=${encodeURIComponent(name)}&src=${encodeURIComponent(src)}`);
    assert.equal(r.status, 200, r.body);
  };
  g.ws = (src) => new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/api/ws?src=${encodeURIComponent(src)}`, { headers: { Authorization: AUTH } });
    const texts = [], bins = [];
    ws.on('message', (d, bin) => { if (bin) bins.push({ at: Date.now(), data: Buffer.from(d) }); else texts.push(JSON.parse(d.toString())); });
    ws.on('open', () => resolve({ ws, texts, bins }));
    ws.on('error', reject);
  });
  return g;
}

// Complete top-level boxes of a buffer as [type, size] (stream.mp4 chunks end inside boxes).
function boxes(buf) {
  const out = [];
  for (let i = 0; i + 8 <= buf.length;) {
    const size = buf.readUInt32BE(i);
    if (size < 8 || i + size > buf.length) break;
    out.push([buf.toString('latin1', i + 4, i + 8), size, i]);
    i += size;
  }
  return out;
}
// The sample count of the first trun inside a moof.
function trunSamples(moof) {
  const i = moof.indexOf('trun', 0, 'latin1');
  return i < 0 ? -1 : moof.readUInt32BE(i + 8);
}

test('MSE: the MIME reply, one fragment per frame, audio only when both sides have it', { timeout: 60000 }, async () => {
  const g = await start();
  await g.patch('cam-a', 'testsrc:160x120,audio');
  await g.patch('cam-v', 'testsrc:160x120');
  for (const c of [
    { src: 'cam-a', offer: 'avc1.640029,mp4a.40.2', audio: true },
    { src: 'cam-a', offer: 'avc1.640029', audio: false },
    { src: 'cam-v', offer: 'avc1.640029,mp4a.40.2', audio: false },
  ]) {
    const s = await g.ws(c.src);
    const sent = Date.now();
    s.ws.send(JSON.stringify({ type: 'mse', value: c.offer }));
    assert.ok(await waitFor(() => s.bins.length >= 12, 20000), `${c.src}: too few fragments`);
    const mse = s.texts.find((m) => m.type === 'mse');
    assert.ok(mse, JSON.stringify(s.texts));
    assert.match(mse.value, /^video\/mp4; codecs="avc1\.[0-9a-f]{6}/);
    assert.equal(/mp4a\.40\.2/.test(mse.value), c.audio, `${c.src} ${c.offer}: ${mse.value}`);
    assert.deepEqual(boxes(s.bins[0].data).map((b) => b[0]), ['ftyp', 'moov'], 'the first message is the init segment');
    let video = 0;
    for (const m of s.bins.slice(1)) {
      assert.deepEqual(boxes(m.data).map((b) => b[0]), ['moof', 'mdat'], 'one moof+mdat per message');
      if (trunSamples(m.data) === 1) video++;
    }
    assert.ok(video >= 8, 'fragments must carry one frame each, not a whole GOP');
    // For the log, not an assertion: the time to the first media fragment.
    console.log(`${c.src} ${c.offer}: first fragment after ${s.bins[1].at - sent} ms`);
    assert.ok(s.bins[1].at - sent < 8000, 'an MSE start beyond the player grace of 8 s');
    s.ws.close();
  }
});

test('stream.mp4 names the audio track and sends fragments per frame', { timeout: 60000 }, async () => {
  const g = await start();
  await g.patch('cam-a', 'testsrc:160x120,audio');
  const got = await new Promise((resolve, reject) => {
    const r = http.get({ host: '127.0.0.1', port: g.port, path: '/api/stream.mp4?src=cam-a', headers: { Authorization: AUTH } }, (res) => {
      let buf = Buffer.alloc(0);
      res.on('data', (c) => {
        buf = Buffer.concat([buf, c]);
        if (boxes(buf).filter((b) => b[0] === 'moof').length >= 10) { r.destroy(); resolve({ type: res.headers['content-type'], buf }); }
      });
    });
    r.on('error', reject);
  });
  assert.match(got.type, /^video\/mp4; codecs="avc1\.[0-9a-f]{6},mp4a\.40\.2"$/);
  const moofs = boxes(got.buf).filter((b) => b[0] === 'moof');
  assert.ok(moofs.every((b) => trunSamples(got.buf.subarray(b[2], b[2] + b[1])) >= 1));
  assert.ok(moofs.filter((b) => trunSamples(got.buf.subarray(b[2], b[2] + b[1])) === 1).length >= 5);
});

test('a stream that cannot be played: an error message, the socket stays open', { timeout: 60000 }, async () => {
  const g = await start();
  const port = await freePort(); // nobody listens there
  await g.patch('dead', `rtsp://127.0.0.1:${port}/live`);
  const s = await g.ws('dead');
  s.ws.send(JSON.stringify({ type: 'nonsense', value: 1 }));
  s.ws.send('not json');
  s.ws.send(JSON.stringify({ type: 'mse', value: 'avc1.640029' }));
  assert.ok(await waitFor(() => s.texts.length > 0, 20000), 'no answer to mse');
  assert.equal(s.texts[0].type, 'error', JSON.stringify(s.texts));
  assert.match(s.texts[0].value, /^mse: ./);
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(s.ws.readyState, WebSocket.OPEN, 'the socket must stay open after a media failure');
  assert.equal(s.texts.length, 1, `unknown messages are ignored: ${JSON.stringify(s.texts)}`);
  s.ws.close();
  const unknown = await g.ws('nobody');
  unknown.ws.send(JSON.stringify({ type: 'mse', value: 'avc1.640029' }));
  assert.ok(await waitFor(() => unknown.texts.length > 0, 5000));
  assert.deepEqual(unknown.texts[0], { type: 'error', value: 'mse: stream not found' });
  unknown.ws.close();
});

test('version=1.9.11 acts as the releases before local_auth', { timeout: 30000 }, async () => {
  const cur = await start();
  assert.equal((await cur.req('GET', '/api', { auth: false })).status, 401);
  const old = await start('version=1.9.11');
  const open = await old.req('GET', '/api', { auth: false });
  assert.equal(open.status, 200, 'loopback callers get in without the password before 1.9.12');
  assert.equal(JSON.parse(open.body).version, '1.9.11');
});
