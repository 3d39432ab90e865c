// Motion detection end to end: the built host with the go2rtc stand-in, two GStreamer RTSP
// cameras added through the camera API, and one loopback address per camera:
//   127.0.0.5  the fake ONVIF device without a motion topic (so "auto" falls back to snapshots)
//              and lighttpd serving its snapshot: http on 8081 moved to https on 8443, Digest
//              from an htdigest file; ffmpeg made the frames, swapped in by rename
//   127.0.0.6  the fake ONVIF device with a pull point delivering IsMotion on command
// Every wait is bounded; the suite's own bound is its ctest TIMEOUT.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { startGstCam, camRoot, startCamHost, waitFor, child, startOnvif } from './cameras_common.mjs';
import { tempDir } from './lib/host.mjs';

const BINARY_DIR = process.env.KRV_BINARY_DIR;
const USER = 'admin';
const PASS = 'snap-Secret9';
const SNAP_IP = '127.0.0.5';
const EVENT_IP = '127.0.0.6';
const ONVIF_PORT = 8000;
const onvifLogin = { user: USER, pass: PASS, port: ONVIF_PORT };
const HTTP_PORT = 8081;
const HTTPS_PORT = 8443;
const nameOf = (ip) => `cam-${ip.replaceAll('.', '-')}`;
const SNAP_CAM = nameOf(SNAP_IP);
const EVENT_CAM = nameOf(EVENT_IP);

let h, root, work, www, lighttpd, camSnap, camEvent, onvifSnap, onvifEvent;

function connects(host, port) {
  return new Promise((resolve) => {
    const s = net.connect({ host, port });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

function ffmpegFrame(out, box) {
  const vf = box === undefined ? 'null' : `drawbox=x=${box}:y=120:w=120:h=120:color=white:t=fill`;
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=gray:s=640x360', '-vf', vf,
    '-frames:v', '1', out], { timeout: 20000 });
}

// Puts a frame in place the way a camera's web server sees a new picture: whole, by rename.
function showFrame(file) {
  const tmp = path.join(www, '.snap.jpg.tmp');
  fs.copyFileSync(path.join(work, file), tmp);
  fs.renameSync(tmp, path.join(www, 'snap.jpg'));
}

async function startLighttpd() {
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', path.join(work, 'key.pem'),
    '-out', path.join(work, 'cert.pem'), '-days', '2', '-subj', `/CN=${SNAP_IP}`], { stdio: 'ignore', timeout: 30000 });
  execFileSync('htdigest', ['-c', path.join(work, 'htdigest'), 'camera', USER], { input: `${PASS}\n${PASS}\n`, stdio: ['pipe', 'ignore', 'ignore'], timeout: 10000 });
  const conf = path.join(work, 'lighttpd.conf');
  fs.writeFileSync(conf, `server.modules = ("mod_redirect", "mod_auth", "mod_authn_file", "mod_openssl", "mod_accesslog")
server.document-root = "${www}"
server.bind = "${SNAP_IP}"
server.port = ${HTTP_PORT}
server.errorlog = "${work}/lighttpd-error.log"
accesslog.filename = "${work}/access.log"
accesslog.format = "%{%s}t %V %>s %r"
mimetype.assign = (".jpg" => "image/jpeg")
$SERVER["socket"] == "${SNAP_IP}:${HTTP_PORT}" {
  url.redirect = ("^/(.*)$" => "https://${SNAP_IP}:${HTTPS_PORT}/$1")
}
$SERVER["socket"] == "${SNAP_IP}:${HTTPS_PORT}" {
  ssl.engine = "enable"
  ssl.pemfile = "${work}/cert.pem"
  ssl.privkey = "${work}/key.pem"
  auth.backend = "htdigest"
  auth.backend.htdigest.userfile = "${work}/htdigest"
  auth.require = ("/" => ("method" => "digest", "realm" => "camera", "require" => "valid-user"))
}
`);
  const c = child('lighttpd', ['-D', '-f', conf]);
  const up = await waitFor(async () => c.exitCode === null && await connects(SNAP_IP, HTTPS_PORT), 10000, 100);
  if (!up) throw new Error(`lighttpd did not start: ${c.err} ${fs.readFileSync(path.join(work, 'lighttpd-error.log'), 'utf8')}`);
  return c;
}

// The access log as { at (unix seconds), hostPort, status, line } rows (lighttpd may write it
// late, so only the times tell when a request came).
function accessLog() {
  try {
    return fs.readFileSync(path.join(work, 'access.log'), 'utf8').split('\n').filter(Boolean).map((l) => {
      const [at, hostPort, status, ...rest] = l.split(' ');
      return { at: Number(at), hostPort, status: Number(status), line: rest.join(' ') };
    });
  } catch { return []; }
}

const call = (method, p, body) => h.call(method, p, body);

const detectRunning = async () => (await call('GET', '/api/health')).json?.detect_running;
const camState = async (name) => (await call('GET', '/api/detection')).json?.cameras?.find((c) => c.name === name);
const eventsOf = async (name) => (await call('GET', `/api/detection/events?camera=${name}`)).json?.events ?? [];

// The "ev" lines of one event in the journal's day files.
function journalLines(id) {
  const dir = path.join(root.dataDir, 'events');
  const out = [];
  for (const f of fs.readdirSync(dir).filter((n) => n.endsWith('.jsonl')).sort())
    for (const l of fs.readFileSync(path.join(dir, f), 'utf8').split('\n').filter(Boolean)) {
      const j = JSON.parse(l);
      if (j.t === 'ev' && j.id === id) out.push({ ...j, file: f });
    }
  return out;
}

before(async () => {
  work = tempDir('krv-det-');
  www = path.join(work, 'www');
  fs.mkdirSync(www);
  ffmpegFrame(path.join(work, 'still.jpg'));
  for (const x of [20, 140, 260, 380, 500]) ffmpegFrame(path.join(work, `box-${x}.jpg`), x);
  showFrame('still.jpg');
  lighttpd = await startLighttpd();

  camSnap = await startGstCam({ ip: SNAP_IP, auth: 'digest', user: USER, password: PASS, main: '/11', sub: '' });
  camEvent = await startGstCam({ ip: EVENT_IP, auth: 'digest', user: USER, password: PASS, main: '/11', sub: '' });
  onvifSnap = await startOnvif(SNAP_IP, ['--no-motion-topic', '--stream', `rtsp://${SNAP_IP}:${camSnap.port}/11`,
    '--snapshot', `http://${SNAP_IP}:${HTTP_PORT}/snap.jpg`], onvifLogin);
  onvifEvent = await startOnvif(EVENT_IP, ['--hold-ms', '1000', '--stream', `rtsp://${EVENT_IP}:${camEvent.port}/11`], onvifLogin);

  root = camRoot('krv-det-host-');
  h = await startCamHost(root);
});

after(async () => {
  await h?.stop();
  for (const c of [onvifSnap, onvifEvent, lighttpd]) await c?.kill9();
  for (const c of [camSnap, camEvent]) await c?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('cameras added through the camera API get a runner once detection is on; health counts them', async () => {
  for (const [ip, cam] of [[SNAP_IP, camSnap], [EVENT_IP, camEvent]]) {
    const r = await h.api.add({ ip, port: cam.port, user: USER, pass: PASS });
    assert.equal(r.status, 201, r.body);
    assert.equal(r.json.name, nameOf(ip));
  }
  assert.equal(await detectRunning(), 0, 'detection is off for a new camera');
  for (const name of [SNAP_CAM, EVENT_CAM]) {
    const r = await call('PUT', `/api/detection/cameras/${name}`, { mode: 'motion', source: 'auto' });
    assert.equal(r.status, 200, r.body);
    assert.equal(r.json.mode, 'motion');
  }
  assert.equal(await waitFor(async () => (await detectRunning()) === 2, 10000, 100), true);
});

test('127.0.0.5 without a motion topic: snapshots over Digest, moved once to https, open and close one event', async () => {
  const st = await waitFor(async () => {
    const c = await camState(SNAP_CAM);
    return c?.state?.status === 'running' && c.state.active_source === 'snapshot' && c;
  }, 30000, 200);
  assert.ok(st, `snapshot source running: ${JSON.stringify(await camState(SNAP_CAM))}\n${h.log().slice(-2000)}`);
  assert.ok(st.state.interval_ms > 0, JSON.stringify(st));
  const settings = JSON.parse(fs.readFileSync(path.join(root.dataDir, 'detection.json'), 'utf8'));
  assert.equal(settings.cameras[SNAP_CAM].support, 'snapshot', 'the learned source is kept');

  // The detector warms up on the still picture, sees the box move, then the still again.
  await new Promise((r) => setTimeout(r, 7000));
  assert.deepEqual(await eventsOf(SNAP_CAM), [], 'a still picture opens nothing');
  for (const f of ['box-20.jpg', 'box-140.jpg', 'box-260.jpg', 'box-380.jpg', 'box-500.jpg']) {
    showFrame(f);
    await new Promise((r) => setTimeout(r, 1200));
  }
  showFrame('still.jpg');
  const open = await waitFor(async () => (await eventsOf(SNAP_CAM))[0], 10000, 200);
  assert.ok(open, 'the moving box opened an event');
  const closed = await waitFor(async () => {
    const e = (await eventsOf(SNAP_CAM))[0];
    return e?.ended_at && e;
  }, 30000, 250);
  assert.ok(closed, 'the still picture closed it');
  const events = await eventsOf(SNAP_CAM);
  assert.equal(events.length, 1, JSON.stringify(events));
  assert.equal(closed.source, 'snapshot');
  assert.equal(closed.camera, SNAP_CAM);
  assert.equal(typeof closed.score, 'number');
  assert.ok(closed.score > 0 && closed.score <= 1, String(closed.score));
  assert.ok(Date.parse(closed.ended_at) > Date.parse(closed.started_at));
  const lines = journalLines(closed.id);
  assert.deepEqual(lines.map((l) => l.rev), [1, 2], JSON.stringify(lines));
  assert.equal(lines[0].ended_at, null);
  assert.equal(lines[1].ended_at, closed.ended_at);
  assert.equal(lines[0].file, `${closed.started_at.slice(0, 10)}.jsonl`);

  // The http address was asked once and moved; every later picture came over https, with Digest.
  const log = accessLog();
  const plain = log.filter((l) => l.hostPort === `${SNAP_IP}:${HTTP_PORT}`);
  const tls = log.filter((l) => l.hostPort === `${SNAP_IP}:${HTTPS_PORT}`);
  assert.equal(plain.length, 1, JSON.stringify(log.slice(0, 5)));
  assert.equal(plain[0].status, 301);
  assert.ok(log.indexOf(plain[0]) < log.indexOf(tls[0]), 'moved before any https request');
  assert.ok(tls.filter((l) => l.status === 200).length >= 10, `pictures over https: ${tls.length}`);
  assert.ok(tls.filter((l) => l.status === 401).length <= 2, 'the Digest challenge is learned, not met on every picture');
});

test('127.0.0.6: a pull point delivering IsMotion true then false makes one camera event', async () => {
  const st = await waitFor(async () => {
    const c = await camState(EVENT_CAM);
    return c?.state?.status === 'running' && c.state.active_source === 'camera' && c;
  }, 30000, 200);
  assert.ok(st, `camera source running: ${JSON.stringify(await camState(EVENT_CAM))}`);
  assert.equal(onvifEvent.seen('CreatePullPointSubscription'), 1);
  assert.ok(onvifEvent.seen('PullMessages') >= 1);
  assert.equal(onvifSnap.seen('CreatePullPointSubscription'), 0, 'no subscription without a motion topic');

  onvifEvent.say('motion on');
  const open = await waitFor(async () => (await eventsOf(EVENT_CAM))[0], 10000, 100);
  assert.ok(open, 'IsMotion true opened an event');
  assert.equal(open.ended_at, null);
  const on = Date.now();
  await new Promise((r) => setTimeout(r, 2000));
  const offAt = Date.now();
  onvifEvent.say('motion off');
  const closed = await waitFor(async () => {
    const e = (await eventsOf(EVENT_CAM))[0];
    return e?.ended_at && e;
  }, 30000, 200);
  assert.ok(closed, 'IsMotion false closed it');
  // The event ends when the camera said the motion ended (the next pull), not when the
  // tracker closed it after its quiet time.
  const endedAt = Date.parse(closed.ended_at);
  assert.ok(endedAt >= offAt - 1000 && endedAt <= offAt + 5000, `${closed.ended_at} against ${new Date(offAt).toISOString()}`);
  assert.ok(endedAt - Date.parse(closed.started_at) >= 1500, JSON.stringify(closed));
  assert.ok(Date.now() - on >= 2000);
  const events = await eventsOf(EVENT_CAM);
  assert.equal(events.length, 1, JSON.stringify(events));
  assert.equal(closed.source, 'camera');
  assert.equal(closed.score, null);
  assert.equal(closed.id, open.id);
  assert.deepEqual(journalLines(closed.id).map((l) => l.rev), [1, 2]);
});

test('mode "off" gives up the subscription; deleting a camera stops its runner', async () => {
  const before = onvifEvent.seen('Unsubscribe');
  let r = await call('PUT', `/api/detection/cameras/${EVENT_CAM}`, { mode: 'off' });
  assert.equal(r.status, 200, r.body);
  assert.ok(await waitFor(() => onvifEvent.seen('Unsubscribe') > before, 10000, 100), 'the fake got an Unsubscribe');
  assert.equal(await waitFor(async () => (await detectRunning()) === 1, 10000, 100), true);

  r = await h.api.del(SNAP_CAM);
  assert.ok(r.status === 200 || r.status === 204, `${r.status} ${r.body}`);
  assert.equal(await waitFor(async () => (await detectRunning()) === 0, 10000, 100), true);
  const stopped = Math.ceil(Date.now() / 1000);
  await new Promise((r) => setTimeout(r, 4000));
  const late = accessLog().filter((l) => l.at > stopped);
  assert.deepEqual(late, [], 'no picture is fetched once the camera is gone');
  assert.equal(await camState(SNAP_CAM), undefined);
});
