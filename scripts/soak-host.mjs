#!/usr/bin/env node
// A soak of the whole host under its rated load (not part of CI): the built host with the go2rtc
// stand-in, and on loopback addresses only
//   8 recording cameras   127.0.2.1-8 (see KRV_SOAK_NET): GStreamer RTSP cameras with ONVIF motion events, clips on;
//                         the stand-in plays every stream from one 1080p 4 Mbit/s MP4 in a loop
//                         (copied, not encoded), so each recorder and each view gets
//                         camera-sized fragments; a motion event on one of them every 20 s
//                         (10 s long), so each records a clip about every 160 s;
//  16 views               two MSE WebSockets per recording camera through the host's proxy,
//                         read to the end and opened again when closed;
//  16 snapshot cameras    127.0.3.1-16: RTSP cameras whose ONVIF has no motion topic, so detection polls their
//                         1080p JPEG of about 84 KB behind Digest (lighttpd); the picture changes
//                         every 150 s (24 events an hour per camera: past 30 in an hour the
//                         tracker's storm rule opens no more, and the load would stop after
//                         15 minutes).
// Three phases, each watched by scripts/soak (RSS, descriptors and threads of the host process
// alone, once a minute): the soak itself (-m minutes, the first 4 not counted), then the
// recorders off (clips off on all 8; the views and snapshots go on) and then on again, a few
// minutes each, which shows whether a burst's memory comes back and whether a second burst
// starts higher.
//
// Usage: scripts/soak-host.mjs [-m MINUTES] [-p PHASE_MINUTES] [-i SECONDS]   (defaults 20, 4 and 60)
//   -i  scripts/soak's sampling interval: a clip write in flight swings the RSS by 1-2 MB, so
//       a shorter one steadies the trend.
// Env: KRV_HOST_BIN (default build-bench/src/app/korvane-host, a Release build: see bench/),
//      KRV_ONVIF_CAMERA (default build/test/tests/fakes/onvif_camera), KRV_SOAK_NET (N: the cameras
//      on 127.0.N.* and 127.0.N+1.*, default 2, so that two soaks can run side by side),
//      KRV_SOAK_EVENTS (all, snapshots or none: which events happen),
//      KRV_SOAK_HEAPTRACK (a folder: the host runs under heaptrack's preload, its raw stream
//      copied to raw.<minute> there every minute, so that two copies show the live heap at two
//      times: heaptrack_interpret < raw.M | zstd > M.zst, then heaptrack_print -d A.zst B.zst -l 1;
//      the host's program folder is kept for the symbols and named at the end).
// Needs lighttpd, htdigest, ffmpeg, python3 with GStreamer's RTSP server, and addresses in
// 127.0.0.0/8 (Linux answers the whole block on lo).
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const SRC = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.KRV_SOURCE_DIR ||= SRC;
process.env.KRV_HOST_BIN ||= path.join(SRC, 'build-bench/src/app/korvane-host');
const ONVIF_CAMERA = process.env.KRV_ONVIF_CAMERA || path.join(SRC, 'build/test/tests/fakes/onvif_camera');

const args = process.argv.slice(2);
const opt = (flag, dflt) => {
  const i = args.indexOf(flag);
  return i >= 0 && args[i + 1] ? Number(args[i + 1]) : dflt;
};
const MINUTES = opt('-m', 20);
for (const f of [process.env.KRV_HOST_BIN, ONVIF_CAMERA])
  if (!fs.existsSync(f)) { console.error(`soak-host: ${f} is missing (see the usage above)`); process.exit(2); }
const PHASE = opt('-p', 4);
const INTERVAL = opt('-i', 60);
const HEAPTRACK = process.env.KRV_SOAK_HEAPTRACK;

const { startGstCam, camRoot, startCamHost, waitFor, child } = await import(path.join(SRC, 'tests/e2e/cameras_common.mjs'));
const { openWS } = await import(path.join(SRC, 'tests/e2e/lib/go2rtc.mjs'));
const { tempDir } = await import(path.join(SRC, 'tests/e2e/lib/host.mjs'));

const USER = 'admin';
const PASS = 'soak-Secret9';
const NET = Number(process.env.KRV_SOAK_NET || 2);
const REC_IPS = Array.from({ length: 8 }, (_, i) => `127.0.${NET}.${i + 1}`);
const SNAP_IPS = Array.from({ length: 16 }, (_, i) => `127.0.${NET + 1}.${i + 1}`);
const HTTP_PORT = 8081;
const nameOf = (ip) => `cam-${ip.replaceAll('.', '-')}`;
const say = (...a) => console.log(`[soak ${new Date().toISOString().slice(11, 19)}]`, ...a);

const procs = [];
const gstCams = [];
let host, root, work, stopping = false;

async function cleanup() {
  stopping = true;
  try { await host?.stop(); } catch { /* already gone */ }
  for (const p of procs) await p.kill9();
  for (const c of gstCams) await c.stop();
  // Under heaptrack the binary the streams name stays (its folder alone: the clips go).
  const gone = [work, ...(!root ? [] : !HEAPTRACK ? [root.root] : fs.readdirSync(root.root).filter((n) => n !== 'prog').map((n) => path.join(root.root, n)))];
  for (const d of gone) if (d) fs.rmSync(d, { recursive: true, force: true });
  if (HEAPTRACK && root) say(`heaptrack: streams in ${HEAPTRACK}; the host's binary, which they name, in ${root.root}/prog`);
}
// Should the script itself fail, nothing it started may outlive it.
process.on('exit', () => {
  for (const c of [host?.child, ...procs]) { try { c?.kill('SIGKILL'); } catch { /* gone */ } }
});
process.on('SIGINT', () => cleanup().then(() => process.exit(130)));
process.on('SIGTERM', () => cleanup().then(() => process.exit(143)));

function ffmpeg(a) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...a], { timeout: 300_000 });
}

async function startOnvif(ip, extra) {
  const c = child(ONVIF_CAMERA, ['--addr', ip, '--port', '8000', '--user', USER, '--pass', PASS, ...extra]);
  procs.push(c);
  const ok = await waitFor(() => c.out.includes('READY') || c.exitCode !== null, 10000);
  if (!ok || c.exitCode !== null) throw new Error(`onvif_camera on ${ip} did not start: ${c.err}`);
  return c;
}

async function startLighttpd(www) {
  execFileSync('htdigest', ['-c', path.join(work, 'htdigest'), 'camera', USER], { input: `${PASS}\n${PASS}\n`, stdio: ['pipe', 'ignore', 'ignore'] });
  const sockets = SNAP_IPS.slice(1).map((ip) => `$SERVER["socket"] == "${ip}:${HTTP_PORT}" { }`).join('\n');
  const conf = path.join(work, 'lighttpd.conf');
  fs.writeFileSync(conf, `server.modules = ("mod_auth", "mod_authn_file")
server.document-root = "${www}"
server.bind = "${SNAP_IPS[0]}"
server.port = ${HTTP_PORT}
server.errorlog = "${work}/lighttpd-error.log"
server.max-connections = 256
mimetype.assign = (".jpg" => "image/jpeg")
auth.backend = "htdigest"
auth.backend.htdigest.userfile = "${work}/htdigest"
auth.require = ("/" => ("method" => "digest", "realm" => "camera", "require" => "valid-user"))
${sockets}
`);
  const c = child('lighttpd', ['-D', '-f', conf]);
  procs.push(c);
  await new Promise((r) => setTimeout(r, 1000));
  if (c.exitCode !== null) throw new Error(`lighttpd did not start: ${c.err}`);
}

const call = (method, p, body) => host.call(method, p, body);

// The host under heaptrack's preload: a script that takes the host's place in its program folder
// (the stand-in must stay beside the binary), links the binary there and execs it, so that the
// pid, the signals and the stop are the host's own. The raw stream is a plain file that only
// grows: a copy of it is the heap as it was then.
function heaptrackWrapper() {
  const bin = execFileSync('sh', ['-c', 'command -v heaptrack'], { encoding: 'utf8' }).trim();
  const lib = path.join(path.dirname(fs.realpathSync(bin)), '../lib/heaptrack/libheaptrack_preload.so');
  if (!fs.existsSync(lib)) throw new Error(`heaptrack's preload library is not at ${lib}`);
  fs.mkdirSync(HEAPTRACK, { recursive: true });
  const raw = path.join(HEAPTRACK, 'raw');
  const wrapper = path.join(work, 'korvane-host');
  fs.writeFileSync(wrapper, `#!/bin/sh
d=$(dirname "$0")
ln -f '${process.env.KRV_HOST_BIN}' "$d/korvane-host.real" 2>/dev/null || cp '${process.env.KRV_HOST_BIN}' "$d/korvane-host.real"
exec env LD_PRELOAD='${lib}' DUMP_HEAPTRACK_OUTPUT='${raw}' "$d/korvane-host.real" "$@"
`, { mode: 0o755 });
  const t0 = Date.now();
  setInterval(() => {
    if (fs.existsSync(raw)) fs.copyFileSync(raw, `${raw}.${Math.round((Date.now() - t0) / 60000)}`);
  }, 60000).unref();
  return wrapper;
}

// One view: an MSE WebSocket read to its end, opened again 1 s after it closes.
const viewStats = { opens: 0, bytes: 0 };
function keepView(name) {
  if (stopping) return;
  openWS(host.port, `/go2rtc/api/ws?src=${name}`, { origin: `http://127.0.0.1:${host.port}`, cookie: host.cookie }).then(({ ws }) => {
    if (!ws) return setTimeout(() => keepView(name), 1000);
    viewStats.opens++;
    ws.on('message', (d, isBin) => { if (isBin) viewStats.bytes += d.length; });
    ws.on('close', () => setTimeout(() => keepView(name), 1000));
    ws.on('error', () => {});
    ws.send(JSON.stringify({ type: 'mse', value: 'avc1.640029,mp4a.40.2' }));
  });
}

function soakPhase(minutes, warmup, label) {
  say(`phase: ${label} (${minutes} min, warm-up ${warmup} min)`);
  return new Promise((resolve) => {
    const s = spawn(path.join(SRC, 'scripts/soak'), ['-m', String(minutes), '-w', String(warmup), '-i', String(INTERVAL), '-p', String(host.pid)], { stdio: 'inherit' });
    s.on('exit', resolve);
  });
}

async function setClips(on) {
  for (const ip of REC_IPS) {
    const r = await call('PUT', `/api/detection/cameras/${nameOf(ip)}`, on ? { mode: 'motion', source: 'auto', clip: true, clip_audio: false } : { clip: false });
    if (r.status !== 200) say(`clips ${on ? 'on' : 'off'} for ${nameOf(ip)}: ${r.status} ${r.body}`);
  }
}

try {
  work = tempDir('krv-soak-');
  const www = path.join(work, 'www');
  fs.mkdirSync(www);
  say('making the media (1080p, 4 Mbit/s, 20 s) and two pictures');
  const media = path.join(work, 'cam.mp4');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=1920x1080:rate=25', '-t', '20', '-c:v', 'libx264', '-preset', 'veryfast',
    '-b:v', '4M', '-maxrate', '4M', '-bufsize', '8M', '-g', '50', '-keyint_min', '50', '-sc_threshold', '0', '-pix_fmt', 'yuv420p', media]);
  for (const [n, t] of [['a.jpg', 1], ['b.jpg', 7]])
    ffmpeg(['-ss', String(t), '-i', media, '-frames:v', '1', '-q:v', '9', path.join(work, n)]);
  fs.copyFileSync(path.join(work, 'a.jpg'), path.join(www, 'snap.jpg'));
  await startLighttpd(www);

  say('starting 24 RTSP cameras with their ONVIF devices');
  const onvifRec = [];
  for (const ip of REC_IPS) {
    const cam = await startGstCam({ ip, auth: 'digest', user: USER, password: PASS, main: '/11', sub: '' });
    gstCams.push(cam);
    onvifRec.push(await startOnvif(ip, ['--hold-ms', '1000', '--stream', `rtsp://${ip}:${cam.port}/11`]));
  }
  for (const ip of SNAP_IPS) {
    const cam = await startGstCam({ ip, auth: 'digest', user: USER, password: PASS, main: '/11', sub: '' });
    gstCams.push(cam);
    await startOnvif(ip, ['--no-motion-topic', '--stream', `rtsp://${cam.ip}:${cam.port}/11`, '--snapshot', `http://${ip}:${HTTP_PORT}/snap.jpg`]);
  }

  if (HEAPTRACK) process.env.KRV_HOST_BIN = heaptrackWrapper();
  root = camRoot('krv-soak-host-');
  host = await startCamHost(root, { env: { KRV_FAKE_GO2RTC_MEDIA: `file:${media}` } });
  host.pid ??= host.child?.pid;
  say(`host pid ${host.pid} on port ${host.port}`);
  for (const cam of gstCams) {
    const r = await host.api.add({ ip: cam.ip, port: cam.port, user: USER, pass: PASS });
    if (r.status !== 201) throw new Error(`adding ${cam.ip}: ${r.status} ${r.body}`);
  }
  await setClips(true);
  for (const ip of SNAP_IPS) {
    const r = await call('PUT', `/api/detection/cameras/${nameOf(ip)}`, { mode: 'motion', source: 'auto' });
    if (r.status !== 200) throw new Error(`detection on ${ip}: ${r.status} ${r.body}`);
  }
  const health = async () => (await call('GET', '/api/health')).json ?? {};
  const up = await waitFor(async () => { const h = await health(); return h.detect_running === 24 && h.clip_recorders === 8 && h; }, 90000, 1000);
  say(`detection and recorders: ${JSON.stringify(up || await health())}`);
  for (const ip of REC_IPS) { keepView(nameOf(ip)); keepView(nameOf(ip)); }

  // Motion on one recording camera every 20 s, in turn (22.5 events an hour each); the snapshot
  // picture changes every 150 s. Both stay under the storm rule's 30 events an hour per camera,
  // so the events go on at the same rate for the whole soak.
  // KRV_SOAK_EVENTS: "all" (default), "snapshots" (the pictures change, no motion on the recording
  // cameras, so no clips), "none" (nothing moves): what part of the trend the events make.
  const events = process.env.KRV_SOAK_EVENTS || 'all';
  let turn = 0, pic = 0;
  const motion = setInterval(() => {
    if (events !== 'all') return;
    const c = onvifRec[turn++ % onvifRec.length];
    c.stdin.write('motion on\n');
    setTimeout(() => c.stdin.write('motion off\n'), 10000);
  }, 20000);
  const pictures = setInterval(() => {
    if (events === 'none') return;
    const tmp = path.join(www, '.snap.tmp');
    fs.copyFileSync(path.join(work, pic++ % 2 ? 'a.jpg' : 'b.jpg'), tmp);
    fs.renameSync(tmp, path.join(www, 'snap.jpg'));
  }, 150000);
  const report = setInterval(() => reportOnce().catch((e) => say(`report: ${e.message}`)), 120000);
  async function reportOnce() {
    const h = await health();
    const ev = (await call('GET', '/api/detection/events?limit=100')).json?.events ?? [];
    const clips = ev.filter((e) => e.clip).reduce((m, e) => ((m[e.clip.state] = (m[e.clip.state] || 0) + 1), m), {});
    // The journal the store keeps in memory grows with every event: its share of the RSS trend.
    const evDir = path.join(root.dataDir, 'events');
    let events = 0, journalBytes = 0;
    for (const f of fs.existsSync(evDir) ? fs.readdirSync(evDir).filter((n) => n.endsWith('.jsonl')) : []) {
      const text = fs.readFileSync(path.join(evDir, f), 'utf8');
      journalBytes += text.length;
      events += new Set(text.split('\n').filter(Boolean).map((l) => { try { return JSON.parse(l).id; } catch { return ''; } })).size;
    }
    say(`views opened ${viewStats.opens}, ${(viewStats.bytes / 1e6).toFixed(0)} MB read; detection ${h.detect_running}, recorders ${h.clip_recorders}; last 100 events' clips ${JSON.stringify(clips)}; journal ${events} events, ${(journalBytes / 1024).toFixed(0)} KiB`);
  }

  await soakPhase(MINUTES, 4, 'the full load');
  await setClips(false);
  await soakPhase(PHASE, 0, 'recorders off');
  await setClips(true);
  await soakPhase(PHASE, 0, 'recorders on again');
  clearInterval(motion);
  clearInterval(pictures);
  clearInterval(report);
} catch (e) {
  say(`failed: ${e.stack || e}`);
  if (host) console.log(host.log().slice(-3000));
  process.exitCode = 1;
} finally {
  await cleanup();
  process.exit(process.exitCode ?? 0);
}
