// The go2rtc stand-in on its own, where it must act as the real server does for the host and the
// interface: one fragment per frame, AAC when the stream has audio, a failure as an error message
// on a socket that stays open, unknown messages ignored, and the 1.9.11 mode without local_auth.
// The answers the real go2rtc was seen to give are checked on both, side by side, when
// KRV_REAL_GO2RTC names one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import { spawn } from 'node:child_process';
import { WebSocket, STAND_IN, waitFor, GO2RTC_KINDS } from './lib/go2rtc.mjs';
import { freePort } from './lib/host.mjs';
import { startGstCam } from './cameras_common.mjs';

const PASSWORD = '0123456789abcdef0123456789abcdef';
const AUTH = 'Basic ' + Buffer.from(`host:${PASSWORD}`).toString('base64');
const procs = [];
let root;

before(() => { root = fs.mkdtempSync(path.join(os.tmpdir(), 'krv-standin-')); });
after(() => {
  for (const p of procs) p.kill('SIGKILL');
  fs.rmSync(root, { recursive: true, force: true });
});

async function start(modes = '', bin = STAND_IN) {
  const port = await freePort();
  const dir = fs.mkdtempSync(path.join(root, 'g-'));
  const cfg = path.join(dir, 'go2rtc.yaml');
  fs.writeFileSync(cfg, `api:\n  listen: "127.0.0.1:${port}"\n  username: "host"\n  password: "${PASSWORD}"\n  local_auth: true\n` +
    'rtsp:\n  listen: ""\nwebrtc:\n  listen: ":0"\n  ice_servers: []\nstreams: {}\n');
  const p = spawn(bin, ['-config', cfg], {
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
    const raw = [];
    ws.on('message', (d, bin) => {
      if (bin) return bins.push({ at: Date.now(), data: Buffer.from(d) });
      raw.push(d.toString());
      return texts.push(JSON.parse(d.toString()));
    });
    ws.on('open', () => resolve({ ws, texts, bins, raw }));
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

// What the real go2rtc 1.9.14 was seen to answer, where a kinder stand-in would let a host fault
// pass: error texts end with a newline, a source named in `src` is opened, a camera that cannot
// be reached fails at once, no consumers read null, and the MIME type carries go2rtc's own codec
// string.
for (const kind of GO2RTC_KINDS) {
  test(`${kind.name}: the answers seen from go2rtc 1.9.14`, { timeout: 60000 }, async () => {
    const g = await start('', kind.bin);
    const cam = await startGstCam({ ip: '127.0.0.1', auth: 'none', sub: '' });
    try {
      const dead = `rtsp://127.0.0.1:${await freePort()}/live`;
      const live = `rtsp://127.0.0.1:${cam.port}/11`;
      const patch = (name, src) => g.req('PATCH', `/api/streams?name=${encodeURIComponent(name)}&src=${encodeURIComponent(src)}`);
      for (const c of [
        { name: '', src: live, status: 400, body: '\n' },
        { name: 'x', src: 'rtsp://a b', status: 400, body: 'streams: source with spaces may be insecure\n' },
        { name: 'x', src: 'nonsense', status: 400, body: 'streams: source not supported\n' },
        { name: 'dead', src: dead, status: 200, body: '' },
        { name: 'live', src: live, status: 200, body: '' },
      ]) {
        const r = await patch(c.name, c.src);
        assert.deepEqual([r.status, r.body], [c.status, c.body], JSON.stringify(c));
      }
      const table = JSON.parse((await g.req('GET', '/api/streams')).body);
      assert.deepEqual(table, { dead: { producers: [{ url: dead }], consumers: null }, live: { producers: [{ url: live }], consumers: null } });

      const missing = await g.req('GET', '/api/stream.mp4?src=nobody');
      assert.deepEqual([missing.status, missing.body], [404, 'stream not found\n']);
      const t0 = Date.now();
      const refused = await g.req('GET', '/api/stream.mp4?src=dead');
      assert.equal(refused.status, 500);
      assert.match(refused.body, /^streams: dial tcp 127\.0\.0\.1:\d+: connect: connection refused\n$/);
      assert.ok(Date.now() - t0 < 3000, `an unreachable camera took ${Date.now() - t0} ms`);

      // Messages end with a newline; a dial failure is an error on a socket that stays open.
      const d = await g.ws('dead');
      d.ws.send(JSON.stringify({ type: 'mse', value: 'avc1.640029' }));
      assert.ok(await waitFor(() => d.raw.length > 0, 10000), 'no answer');
      assert.match(d.raw[0], /^\{"type":"error","value":"mse: streams: dial tcp 127\.0\.0\.1:\d+: connect: connection refused"\}\n$/);
      d.ws.close();

      // The codec string of a constrained baseline camera (SPS 42 c0 15).
      const l = await g.ws('live');
      l.ws.send(JSON.stringify({ type: 'mse', value: 'avc1.640029,avc1.42e01e,mp4a.40.2' }));
      assert.ok(await waitFor(() => l.texts.length > 0 && l.bins.length > 0, 20000), 'no media');
      assert.deepEqual(l.texts[0], { type: 'mse', value: 'video/mp4; codecs="avc1.420029"' });
      const i = l.bins[0].data.indexOf('avcC', 0, 'latin1');
      assert.equal(l.bins[0].data.subarray(i + 5, i + 8).toString('hex'), '42c015', 'the camera\'s own SPS');
      l.ws.close();

      // A source in `src` that names no stream is opened as a stream of that name.
      const url = `rtsp://127.0.0.1:${cam.port}/12`;
      const u = await g.ws(url);
      u.ws.send(JSON.stringify({ type: 'mse', value: 'avc1.640029' }));
      assert.ok(await waitFor(async () => JSON.parse((await g.req('GET', '/api/streams')).body)[url], 10000),
        'the source named in src was not opened');
      u.ws.close();
    } finally {
      await cam.stop();
    }
  });
}

// What the host reads of a stream's codecs: a probe (`video` and `audio` in the query) makes go2rtc
// connect and list the producer's medias; an unreachable camera is its dial error.
for (const kind of GO2RTC_KINDS) {
  test(`${kind.name}: a probe of a stream lists the camera's medias, as go2rtc 1.9.14 does`, { timeout: 60000 }, async () => {
    const g = await start('', kind.bin);
    const cams = {
      aac: await startGstCam({ ip: '127.0.0.1', auth: 'none', sub: '', audio: 'aac' }),
      hevc: await startGstCam({ ip: '127.0.0.1', auth: 'digest', user: 'admin', password: 'secret', sub: '', codec: 'h265' }),
      pcma: await startGstCam({ ip: '127.0.0.1', auth: 'none', sub: '', audio: 'pcma' }),
    };
    const deadPort = await freePort();
    try {
      await g.patch('aac', `rtsp://127.0.0.1:${cams.aac.port}/11`);
      await g.patch('hevc', `rtsp://admin:secret@127.0.0.1:${cams.hevc.port}/11`);
      await g.patch('pcma', `rtsp://127.0.0.1:${cams.pcma.port}/11`);
      await g.patch('dead', `rtsp://127.0.0.1:${deadPort}/11`);
      // Before any consumer, a producer is its address alone.
      const idle = JSON.parse((await g.req('GET', '/api/streams?src=hevc')).body);
      assert.deepEqual(idle.producers, [{ url: `rtsp://admin:secret@127.0.0.1:${cams.hevc.port}/11` }]);
      for (const [name, want] of [
        ['aac', ['video, recvonly, H264', 'audio, recvonly, MPEG4-GENERIC/16000']],
        ['hevc', ['video, recvonly, H265']],
        ['pcma', ['video, recvonly, H264', 'audio, recvonly, PCMA/8000']],
      ]) {
        const r = await g.req('GET', `/api/streams?src=${name}&video=all&audio=all`);
        assert.equal(r.status, 200, `${name}: ${r.body}`);
        const j = JSON.parse(r.body);
        assert.deepEqual(j.producers.map((p) => p.medias), [want], name);
        assert.equal(j.producers[0].url.replace(/\d+\/11$/, ''), name === 'hevc' ? 'rtsp://admin:secret@127.0.0.1:' : 'rtsp://127.0.0.1:');
      }
      const dead = await g.req('GET', '/api/streams?src=dead&video=all&audio=all');
      assert.equal(dead.status, 500);
      assert.match(dead.body, /^streams: dial tcp 127\.0\.0\.1:\d+: connect: connection refused\n$/);
      // stream.mp4 carries the camera's AAC and leaves its G.711 out: a clip of a PCMA camera has
      // no sound. Its type names the init's tracks.
      for (const [name, codecs] of [['aac', /^video\/mp4; codecs="avc1\.[0-9a-f]{6},mp4a\.40\.2"$/], ['pcma', /^video\/mp4; codecs="avc1\.[0-9a-f]{6}"$/]]) {
        const init = await new Promise((resolve, reject) => {
          const r = http.get({ host: '127.0.0.1', port: g.port, path: `/api/stream.mp4?src=${name}`, headers: { Authorization: AUTH } }, (res) => {
            let buf = Buffer.alloc(0);
            res.on('data', (c) => {
              buf = Buffer.concat([buf, c]);
              const moov = boxes(buf).find((b) => b[0] === 'moov');
              if (moov) { r.destroy(); resolve({ type: res.headers['content-type'], moov: buf.subarray(moov[2], moov[2] + moov[1]) }); }
            });
          });
          r.on('error', reject);
          r.setTimeout(20000, () => { r.destroy(); reject(new Error(`${name}: no init within 20 s`)); });
        });
        assert.match(init.type, codecs, name);
        assert.equal(init.moov.includes('soun', 0, 'latin1'), name === 'aac', `${name}: an audio track in the init`);
      }
    } finally {
      for (const c of Object.values(cams)) await c.stop();
    }
  });
}

// Where the stand-in was kinder than go2rtc 1.9.14: an H.265 camera is labelled hvc1 and refused to
// a browser that lists no hvc1; a wrong camera password is "wrong user/pass", never ffmpeg's text
// with the camera's address and password; an offer is checked before any media (a text that is no
// SDP, an SDP without media, then the source and the codecs).
for (const kind of GO2RTC_KINDS) {
  test(`${kind.name}: an H.265 camera, a wrong camera password and bad offers, as go2rtc 1.9.14 answers them`, { timeout: 60000 }, async () => {
    const g = await start('', kind.bin);
    const hevc = await startGstCam({ ip: '127.0.0.1', auth: 'none', sub: '', codec: 'h265' });
    const locked = await startGstCam({ ip: '127.0.0.1', auth: 'digest', user: 'admin', password: 'secret', sub: '' });
    try {
      await g.patch('hevc', `rtsp://127.0.0.1:${hevc.port}/11`);
      await g.patch('wrong', `rtsp://admin:Wr0ngPass@127.0.0.1:${locked.port}/11`);
      // stream.mp4's type, from its headers alone.
      const type = await new Promise((resolve, reject) => {
        const r = http.get({ host: '127.0.0.1', port: g.port, path: '/api/stream.mp4?src=hevc', headers: { Authorization: AUTH } }, (res) => {
          resolve([res.statusCode, res.headers['content-type']]);
          res.destroy();
        });
        r.on('error', reject);
      });
      assert.deepEqual(type, [200, 'video/mp4; codecs="hvc1.1.6.L153.B0"']);
      const wrong = await g.req('GET', '/api/stream.mp4?src=wrong');
      assert.deepEqual([wrong.status, wrong.body], [500, 'streams: wrong user/pass\n']);

      // One socket per request: the raw text of the first message.
      const first = async (src, msg) => {
        const s = await g.ws(src);
        s.ws.send(JSON.stringify(msg));
        assert.ok(await waitFor(() => s.raw.length > 0, 15000), `no answer to ${JSON.stringify(msg)} on ${src}`);
        s.ws.close();
        return s.raw[0];
      };
      const err = (value) => JSON.stringify({ type: 'error', value }).replace('=>', '=\\u003e') + '\n';
      const OFFER = ['v=0', 'o=- 1 2 IN IP4 127.0.0.1', 's=-', 't=0 0', 'm=video 9 UDP/TLS/RTP/SAVPF 96 102', 'c=IN IP4 0.0.0.0',
        'a=mid:0', 'a=recvonly', 'a=rtpmap:96 VP8/90000', 'a=rtpmap:102 H264/90000', ''].join('\r\n');
      for (const [src, msg, want] of [
        ['hevc', { type: 'mse', value: 'avc1.640029,mp4a.40.2' }, err('mse: streams: codecs not matched: video:H265 => video:H264, audio:AAC')],
        ['hevc', { type: 'mse', value: 'opus,avc1.640029,flac' }, err('mse: streams: codecs not matched: video:H265 => video:H264, audio:OPUS, audio:PCMA, audio:PCMU, audio:S16B, audio:S16L')],
        ['hevc', { type: 'mse', value: 'avc1.640029,hvc1.1.6.L153.B0' }, JSON.stringify({ type: 'mse', value: 'video/mp4; codecs="hvc1.1.6.L153.B0"' }) + '\n'],
        ['wrong', { type: 'mse', value: 'avc1.640029' }, err('mse: streams: wrong user/pass')],
        ['hevc', { type: 'webrtc/offer', value: 'garbage' }, err('webrtc/offer: sdp: syntax error at pos 1: "a"')],
        ['hevc', { type: 'webrtc/offer', value: 'v=0\r\n' }, err('webrtc/offer: streams: unknown error')],
        ['nobody', { type: 'webrtc/offer', value: 'v=0\r\n' }, err('webrtc/offer: stream not found')],
        ['wrong', { type: 'webrtc/offer', value: OFFER }, err('webrtc/offer: streams: wrong user/pass')],
        ['hevc', { type: 'webrtc/offer', value: OFFER }, err('webrtc/offer: streams: codecs not matched: video:H265 => video:VP8, video:H264')],
      ]) {
        const got = await first(src, msg);
        assert.equal(got, want, `${src} ${JSON.stringify(msg).slice(0, 60)}`);
        assert.ok(!got.includes('Wr0ngPass') && !got.includes('rtsp://'), got);
      }
    } finally {
      await hevc.stop();
      await locked.stop();
    }
  });
}
