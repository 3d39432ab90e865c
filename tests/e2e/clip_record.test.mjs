// Clip recording end to end: the built host with the go2rtc stand-in playing its test pattern
// (H.264 High with AAC, real time, one pair per frame, chunks that do not follow the boxes) for
// a GStreamer RTSP camera added through the camera API, clips on and audio off, and motion from
// the fake ONVIF device on 127.0.0.12 once the recorder has been ready for more than 7 s. The
// clip is checked with ffprobe and ffmpeg, fetched with curl and the session cookie (ranges,
// conditionals, the error answers), played by Chromium from the clip route on the host's page,
// and deleted. When a real go2rtc is named, a clip recorded through it (the camera's own
// H.264, constrained baseline) is checked the same way at the end. Every wait is bounded; the
// suite's own bound is its ctest TIMEOUT.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { startGstCam, camRoot, startCamHost, waitFor, startOnvif } from './cameras_common.mjs';
import { launch, missingBrowser } from './lib/browser.mjs';
import { GO2RTC_KINDS, STAND_IN_KIND } from './lib/go2rtc.mjs';

const BINARY_DIR = process.env.KRV_BINARY_DIR;
const USER = 'admin';
const PASS = 'clip-Secret7';
const IP = '127.0.0.12';
const CAM = `cam-${IP.replaceAll('.', '-')}`;
const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

let h, root, cam, onvif, clip, clipFile, vol;

const call = (method, p, body) => h.call(method, p, body);

const camState = async () => (await call('GET', '/api/detection')).json?.cameras?.find((c) => c.name === CAM);
const eventsOf = async () => (await call('GET', `/api/detection/events?camera=${CAM}`)).json?.events ?? [];
const clipURL = (id) => `http://127.0.0.1:${h.port}/api/detection/clips/${id}`;

// curl with the session cookie: { status, headers (lower-case names), body (Buffer) }.
function curl(args, id = clip.id) {
  // -I prints the headers as its output; every other request dumps them ahead of the body.
  const dump = args.includes('-I') ? [] : ['-D', '-', '-o', '-'];
  const r = spawnSync('curl', ['-sS', ...dump, '-b', h.cookie, ...args, clipURL(id)], { timeout: 20000, maxBuffer: 1 << 28 });
  assert.equal(r.status, 0, String(r.stderr));
  const out = r.stdout;
  const end = out.indexOf('\r\n\r\n');
  const head = out.subarray(0, end).toString('latin1').split('\r\n');
  const headers = {};
  for (const l of head.slice(1)) {
    const i = l.indexOf(':');
    if (i > 0) headers[l.slice(0, i).toLowerCase()] = l.slice(i + 1).trim();
  }
  return { status: Number(head[0].split(' ')[1]), headers, body: out.subarray(end + 4) };
}

// Motion on for `ms`, then off; resolves with the event once it has closed.
async function motion(ms) {
  const seen = new Set((await eventsOf()).map((e) => e.id));
  onvif.stdin.write('motion on\n');
  const open = await waitFor(async () => (await eventsOf()).find((e) => !seen.has(e.id)), 15000, 100);
  assert.ok(open, `motion opened an event\n${h.log().slice(-3000)}`);
  await new Promise((r) => setTimeout(r, ms));
  onvif.stdin.write('motion off\n');
  return open;
}

before(async () => {
  cam = await startGstCam({ ip: IP, auth: 'digest', user: USER, password: PASS, main: '/11', sub: '' });
  onvif = await startOnvif(IP, ['--hold-ms', '1000', '--stream', `rtsp://${IP}:${cam.port}/11`], { user: USER, pass: PASS });
});

// What the clip of each go2rtc kind holds: the stand-in's test pattern is H.264 High; the real
// go2rtc passes the camera's constrained baseline on.
const VIDEO = { false: { codec: /^avc1\.64/, profile: 'High' }, true: { codec: /^avc1\.42/, profile: 'Constrained Baseline' } };

// A host of the given go2rtc kind on a fresh root (`h`, `root`).
async function startKind(kind) {
  root = camRoot('krv-clip-host-', kind);
  h = await startCamHost(root, { env: { KRV_FAKE_GO2RTC_MEDIA: 'testsrc,audio' } });
}

after(async () => {
  await h?.stop();
  if (vol) {
    spawnSync('umount', ['-l', vol.point], { timeout: 20000 });
    fs.rmSync(vol.base, { recursive: true, force: true });
  }
  await onvif?.kill9();
  await cam?.stop();
  if (root) fs.rmSync(root.root, { recursive: true, force: true });
});

// Adds the camera, turns clips on and records the clip of one motion event (`clip`, `clipFile`).
async function recordsAClip(kind) {
  const r = await h.api.add({ ip: IP, port: cam.port, user: USER, pass: PASS });
  assert.equal(r.status, 201, r.body);
  assert.equal(r.json.name, CAM);
  const p = await call('PUT', `/api/detection/cameras/${CAM}`, { mode: 'motion', source: 'auto', clip: true, clip_audio: false });
  assert.equal(p.status, 200, p.body);

  const ready = await waitFor(async () => {
    const c = await camState();
    return c?.clip_state?.status === 'ready' && c?.state?.status === 'running' && c;
  }, 40000, 200);
  assert.ok(ready, `recorder ready: ${JSON.stringify(await camState())}\n${h.log().slice(-3000)}`);
  assert.match(ready.clip_state.codec, VIDEO[kind.real].codec);
  const health = (await call('GET', '/api/health')).json;
  assert.equal(health.clip_recorders, 1, JSON.stringify(health));
  // More than the pre-roll in the ring before the event starts.
  await new Promise((res) => setTimeout(res, 7500));

  const open = await motion(2000);
  assert.equal(open.clip?.state, 'recording', JSON.stringify(open));
  // While the clip is written it is neither served nor deleted.
  assert.equal(curl(['-I'], open.id).status, 409);
  const del = await call('DELETE', `/api/detection/clips/${open.id}`);
  assert.equal(del.status, 409);
  assert.equal(del.json.code, 'CLIP_RECORDING');
  const get = await call('GET', `/api/detection/clips/${open.id}`);
  assert.equal(get.status, 409);
  assert.equal(get.json.code, 'CLIP_RECORDING');

  clip = await waitFor(async () => {
    const e = (await eventsOf()).find((x) => x.id === open.id);
    return e?.clip && e.clip.state !== 'recording' && e;
  }, 40000, 250);
  assert.ok(clip, `the clip ended\n${h.log().slice(-3000)}`);
  assert.match(clip.id, UUID_RE);
  assert.equal(clip.clip.state, 'ready', JSON.stringify(clip.clip));
  assert.equal(clip.clip.short_preroll, false, JSON.stringify(clip.clip));
  assert.ok(clip.clip.pre_ms >= 5000, JSON.stringify(clip.clip));
  assert.equal(clip.clip.capped, false);
  assert.ok(clip.clip.duration_ms > 12000, JSON.stringify(clip.clip));
  clipFile = path.join(root.dataDir, 'events', 'clips', `${clip.id}.mp4`);
  assert.equal(fs.statSync(clipFile).size, clip.clip.bytes);
  assert.ok(h.log().includes(`: итог ready, `), h.log().slice(-2000));
}

function cleanH264(kind) {
  assert.ok(clip, 'a recorded clip');
  const probe = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_streams', '-of', 'json', clipFile], { timeout: 20000 }));
  assert.equal(probe.streams.length, 1, 'audio off: video only');
  assert.equal(probe.streams[0].codec_name, 'h264');
  assert.equal(probe.streams[0].profile, VIDEO[kind.real].profile);
  const first = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'packet=pts_time,flags',
    '-read_intervals', '%+#1', '-of', 'csv=p=0', clipFile], { timeout: 20000 }).toString().trim().split('\n')[0];
  assert.match(first, /^0\.000000,K/);
  const dec = spawnSync('ffmpeg', ['-v', 'error', '-xerror', '-i', clipFile, '-f', 'null', '-'], { timeout: 60000 });
  assert.equal(dec.status, 0, String(dec.stderr));
  assert.equal(String(dec.stderr), '');
}

test('a camera with clips on records a clip of its motion event that ends ready with its pre-roll', { timeout: 150_000 }, async () => {
  await startKind(STAND_IN_KIND);
  await recordsAClip(STAND_IN_KIND);
});

test('the clip is one clean H.264 stream starting at a key frame at zero', { timeout: 60_000 }, () => cleanH264(STAND_IN_KIND));

test('the clip route with the session cookie: ranges, conditionals and the error answers', { timeout: 60_000 }, async () => {
  assert.ok(clip, 'a recorded clip');
  const file = fs.readFileSync(clipFile);
  const size = file.length;

  const head = curl(['-I']);
  assert.equal(head.status, 200);
  assert.equal(head.headers['content-type'], 'video/mp4');
  assert.equal(Number(head.headers['content-length']), size);
  assert.equal(head.headers['accept-ranges'], 'bytes');
  assert.equal(head.body.length, 0);
  const raw = await h.request({ method: 'HEAD', path: `/api/detection/clips/${clip.id}`, headers: { Cookie: h.cookie } });
  assert.equal(raw.status, 200);
  assert.equal(raw.body.length, 0);
  const lastModified = head.headers['last-modified'];
  assert.ok(lastModified);

  const whole = curl([]);
  assert.equal(whole.status, 200);
  assert.ok(whole.body.equals(file));

  const tail = curl(['-r', '-100']);
  assert.equal(tail.status, 206);
  assert.equal(tail.headers['content-range'], `bytes ${size - 100}-${size - 1}/${size}`);
  assert.ok(tail.body.equals(file.subarray(size - 100)));

  const multi = curl(['-r', '0-9,20-29']);
  assert.equal(multi.status, 206);
  const boundary = /multipart\/byteranges; boundary=(\S+)/.exec(multi.headers['content-type'])?.[1];
  assert.ok(boundary, multi.headers['content-type']);
  const text = multi.body.toString('latin1');
  assert.ok(text.includes(`Content-Range: bytes 0-9/${size}`), text.slice(0, 300));
  assert.ok(text.includes(`Content-Range: bytes 20-29/${size}`));
  assert.ok(multi.body.includes(file.subarray(0, 10)) && multi.body.includes(file.subarray(20, 30)));

  const past = curl(['-r', `${size + 10}-${size + 20}`]);
  assert.equal(past.status, 416);
  assert.equal(past.headers['content-range'], `bytes */${size}`);

  assert.equal(curl(['-H', `If-Modified-Since: ${lastModified}`]).status, 304);
  const older = new Date(Date.parse(lastModified) - 3600_000).toUTCString();
  assert.equal(curl(['-H', `If-Modified-Since: ${older}`]).status, 200);
  const stale = curl(['-r', '0-9', '-H', `If-Range: ${older}`]);
  assert.equal(stale.status, 200);
  assert.equal(stale.body.length, size);

  const upper = curl([], clip.id.toUpperCase());
  assert.equal(upper.status, 400);
  const uj = JSON.parse(upper.body.toString());
  assert.equal(uj.code, 'INVALID_VALUE');
  assert.equal(uj.field, 'id');
});

test('Chromium plays the clip from the clip route on the host page: duration, seek, time advances',
  { skip: missingBrowser(), timeout: 90_000 }, async () => {
    assert.ok(clip, 'a recorded clip');
    const b = await launch();
    try {
      const [name, value] = h.cookie.split(';')[0].split('=');
      await b.context.addCookies([{ name, value, url: `http://127.0.0.1:${h.port}` }]);
      const page = await b.newPage();
      await page.goto(`http://127.0.0.1:${h.port}/`, { timeout: 30000 });
      const res = await page.evaluate((src) => new Promise((resolve, reject) => {
        const v = document.createElement('video');
        v.muted = true;
        v.preload = 'auto';
        v.src = src;
        document.body.appendChild(v);
        const fail = (why) => reject(new Error(why));
        setTimeout(() => fail('no playback within 30 s'), 30000);
        v.addEventListener('error', () => fail(`media error ${v.error?.code}: ${v.error?.message}`));
        v.addEventListener('loadedmetadata', () => {
          const duration = v.duration;
          v.addEventListener('seeked', () => {
            const from = v.currentTime;
            v.play().then(() => setTimeout(() => resolve({ duration, seekedTo: from, later: v.currentTime }), 1500), (e) => fail(String(e)));
          }, { once: true });
          v.currentTime = 4;
        }, { once: true });
      }), `/api/detection/clips/${clip.id}`);
      const frame = 1 / 15 + 0.001;
      assert.ok(Math.abs(res.duration - clip.clip.duration_ms / 1000) <= frame, `${res.duration} against ${clip.clip.duration_ms} ms`);
      assert.ok(Math.abs(res.seekedTo - 4) < 0.5, JSON.stringify(res));
      assert.ok(res.later > res.seekedTo, JSON.stringify(res));
    } finally {
      await b.close();
    }
  });

test('DELETE removes the file and marks the clip deleted; again it is 404', { timeout: 30_000 }, async () => {
  assert.ok(clip, 'a recorded clip');
  const del = await call('DELETE', `/api/detection/clips/${clip.id}`);
  assert.equal(del.status, 204, del.body);
  assert.equal(fs.existsSync(clipFile), false);
  for (let i = 0; i < 2; i++) {
    const again = await call('DELETE', `/api/detection/clips/${clip.id}`);
    assert.equal(again.status, 404, again.body);
    assert.equal(again.json.code, 'CLIP_NOT_FOUND');
  }
  assert.equal(curl(['-I']).status, 404);
  const e = (await eventsOf()).find((x) => x.id === clip.id);
  assert.equal(e.clip.state, 'deleted');
  assert.equal(e.clip.duration_ms, clip.clip.duration_ms);
  assert.equal(e.clip.codec, clip.clip.codec);
});

// An ext4 image this test makes and loop-mounts: a chosen folder the test can take away.
function loopVolume() {
  if (process.getuid?.() !== 0) return { skip: 'needs root to loop-mount an image' };
  const base = fs.mkdtempSync('/tmp/krv-clipvol-');
  const img = path.join(base, 'img');
  const point = path.join(base, 'mnt');
  fs.mkdirSync(point);
  const steps = [['truncate', ['-s', '3700M', img]], ['mkfs.ext4', ['-q', '-F', img]], ['mount', ['-o', 'loop', '-t', 'ext4', img, point]]];
  for (const [cmd, args] of steps) {
    const r = spawnSync(cmd, args, { timeout: 60000 });
    if (r.status !== 0) {
      fs.rmSync(base, { recursive: true, force: true });
      return { skip: `${cmd} failed: ${String(r.stderr).trim()}` };
    }
  }
  return { base, point };
}

test('a clip in a chosen folder that is unmounted answers 409 CLIP_UNAVAILABLE', { timeout: 120_000 }, async (t) => {
  const v = loopVolume();
  if (v.skip) return t.skip(v.skip);
  vol = v;
  const dir = path.join(vol.point, 'Clips');
  fs.mkdirSync(dir);
  const set = await call('PUT', '/api/detection/settings', { clips_dir: dir });
  assert.equal(set.status, 200, set.body);

  const open = await motion(1000);
  assert.equal(open.clip?.state, 'recording', JSON.stringify(open));
  const done = await waitFor(async () => {
    const e = (await eventsOf()).find((x) => x.id === open.id);
    return e?.clip && e.clip.state !== 'recording' && e;
  }, 40000, 250);
  assert.ok(done, `the clip ended\n${h.log().slice(-3000)}`);
  assert.ok(['ready', 'partial'].includes(done.clip.state), JSON.stringify(done.clip));
  assert.match(done.clip.root, /^r[0-9a-f]{12}$/);
  assert.ok(fs.existsSync(path.join(dir, 'Korvane-Clips', `${open.id}.mp4`)));
  assert.equal(curl(['-I'], open.id).status, 200);

  // The folder's pin closes 30 s after its last use; then the volume can go.
  const gone = await waitFor(() => spawnSync('umount', [vol.point], { timeout: 20000 }).status === 0, 60000, 1000);
  assert.ok(gone, 'the volume was unmounted');
  const get = await call('GET', `/api/detection/clips/${open.id}`);
  assert.equal(get.status, 409, get.body);
  assert.equal(get.json.code, 'CLIP_UNAVAILABLE');
  const del = await call('DELETE', `/api/detection/clips/${open.id}`);
  assert.equal(del.status, 409, del.body);
  assert.equal(del.json.code, 'CLIP_UNAVAILABLE');
  const e = (await eventsOf()).find((x) => x.id === open.id);
  assert.equal(e.clip.unavailable, true, JSON.stringify(e.clip));
});

// The same recording through the real go2rtc, on a host of its own once the stand-in's is done.
for (const kind of GO2RTC_KINDS.filter((k) => k.real)) {
  test(`${kind.name}: a recorded clip is ready, with its pre-roll, and one clean H.264 stream`, { timeout: 150_000 }, async () => {
    await h?.stop();
    if (root) fs.rmSync(root.root, { recursive: true, force: true });
    h = root = clip = null;
    await startKind(kind);
    await recordsAClip(kind);
    cleanH264(kind);
  });
}

// A camera that sends G.711: go2rtc's stream.mp4 leaves PCMA out (the stand-in as go2rtc
// 1.9.14), so with clip audio on the clips have no sound, and the detection state says which
// audio they go without. On a host of its own, with a camera and an ONVIF device of its own.
for (const kind of GO2RTC_KINDS) {
  test(`${kind.name}: a G.711 camera's clip has no sound, and its clip state names the audio it goes without`, { timeout: 150_000 }, async () => {
    await h?.stop();
    if (root) fs.rmSync(root.root, { recursive: true, force: true });
    h = root = null;
    const ip = '127.0.0.13';
    const name = `cam-${ip.replaceAll('.', '-')}`;
    const g711 = await startGstCam({ ip, auth: 'digest', user: USER, password: PASS, main: '/11', sub: '', audio: 'pcma' });
    const dev = await startOnvif(ip, ['--hold-ms', '1000', '--stream', `rtsp://${ip}:${g711.port}/11`], { user: USER, pass: PASS });
    try {
      root = camRoot('krv-clip-g711-', kind);
      h = await startCamHost(root);
      const r = await h.api.add({ ip, port: g711.port, user: USER, pass: PASS });
      assert.equal(r.status, 201, r.body);
      assert.equal(r.json.audio_codec, 'PCMA', r.body);
      const p = await call('PUT', `/api/detection/cameras/${name}`, { mode: 'motion', source: 'auto', clip: true, clip_audio: true });
      assert.equal(p.status, 200, p.body);
      const state = async () => (await call('GET', '/api/detection')).json?.cameras?.find((c) => c.name === name);
      const ready = await waitFor(async () => {
        const c = await state();
        return c?.clip_state?.status === 'ready' && c?.state?.status === 'running' && c;
      }, 40000, 200);
      assert.ok(ready, `recorder ready: ${JSON.stringify(await state())}\n${h.log().slice(-3000)}`);
      assert.equal(ready.clip_state.audio_lost, 'PCMA', JSON.stringify(ready.clip_state));

      const events = async () => (await call('GET', `/api/detection/events?camera=${name}`)).json?.events ?? [];
      dev.stdin.write('motion on\n');
      const open = await waitFor(async () => (await events())[0], 15000, 100);
      assert.ok(open, `motion opened an event\n${h.log().slice(-3000)}`);
      await new Promise((res) => setTimeout(res, 1000));
      dev.stdin.write('motion off\n');
      const done = await waitFor(async () => {
        const e = (await events()).find((x) => x.id === open.id);
        return e?.clip && e.clip.state !== 'recording' && e;
      }, 40000, 250);
      assert.ok(done, `the clip ended\n${h.log().slice(-3000)}`);
      assert.equal(done.clip.state, 'ready', JSON.stringify(done.clip));
      const file = path.join(root.dataDir, 'events', 'clips', `${done.id}.mp4`);
      const probe = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_streams', '-of', 'json', file], { timeout: 20000 }));
      assert.deepEqual(probe.streams.map((s) => s.codec_type), ['video'], 'the clip holds no audio track');
      // Clip audio off: the clips are asked for no sound, and none is said to be missing.
      const off = await call('PUT', `/api/detection/cameras/${name}`, { clip_audio: false });
      assert.equal(off.status, 200, off.body);
      assert.equal((await state()).clip_state.audio_lost, undefined);
    } finally {
      await dev.kill9();
      await g711.stop();
    }
  });
}
