// Time from SIGTERM to exit of a host with CAMERAS cameras, ONVIF of them on ONVIF events (each a
// fake ONVIF device whose pulls wait HOLD_MS for news, as a real camera's do), against the same
// host with no camera, in turns on the same data directories. Goal: at most 1 s more than the
// empty host. Prints the figures and the load; never fails.
//
// The other cameras run the snapshot source (ONVIF without a motion topic, a JPEG over HTTP).
// Three stops are timed: while every source works; with the ONVIF devices gone silent (stopped,
// so a pull and the unsubscribe get no answer and wait out their deadline); and 300 ms after the
// start, while the sources are still dialling. The real go2rtc is used when KRV_REAL_GO2RTC names
// it (run inside `unshare --net`), else the stand-in.
//
// Usage: KRV_HOST_BIN=<build>/src/app/korvane-host KRV_BINARY_DIR=<build> node bench/stop_bench.mjs
//        Env: CAMERAS (64), ONVIF (40), ROUNDS (3), HOLD_MS (5000: a pull held for its whole timeout).
//
// Each camera is a small RTSP responder on its own loopback address (127.0.1.x) with a
// tests/fakes/onvif_camera on port 8000 of the same address; the snapshot cameras' pictures come
// from one HTTP server per address. Loopback only.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
process.env.KRV_SOURCE_DIR ||= path.resolve(here, '..');
const { camRoot, startCamHost, startSlowCam, startOnvif } = await import(path.join(here, '../tests/e2e/cameras_common.mjs'));
const { GO2RTC_KINDS } = await import(path.join(here, '../tests/e2e/lib/go2rtc.mjs'));
// The real go2rtc when KRV_REAL_GO2RTC names it (and the network is sealed), else the stand-in.
const KIND = GO2RTC_KINDS.at(-1);

const CAMERAS = Number(process.env.CAMERAS || 64);
const ONVIF = Math.min(CAMERAS, Number(process.env.ONVIF || 40));
const ROUNDS = Number(process.env.ROUNDS || 3);
const HOLD_MS = Number(process.env.HOLD_MS || 5000);
const USER = 'admin', PASS = 'bench-pass';

const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];

async function waitFor(pred, ms, step = 200) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = await pred();
    if (v) return v;
    await sleep(step);
  }
  return false;
}

// Sources running, and snapshot sources waiting for one of the host's snapshot places.
const running = async (h) => (await h.call('GET', '/api/detection')).json?.cameras
  ?.filter((c) => ['running', 'limit'].includes(c.state?.status)).length ?? 0;

// One start and stop; resolves with the milliseconds from SIGTERM to exit.
async function stopTime(root, expectRunning, { silent = false, early = false } = {}) {
  const h = await startCamHost(root);
  if (early) await sleep(300); // the sources are still dialling their cameras
  else {
    if (expectRunning && !(await waitFor(async () => (await running(h)) >= expectRunning, 90000)))
      console.log(`  (only ${await running(h)} of ${expectRunning} sources running before the stop)`);
    await sleep(1500); // every source is inside a held pull
  }
  // Cameras gone silent (off the network without a reset): no answer to the unsubscribe either.
  if (silent) for (const o of onvifs) o.kill('SIGSTOP');
  const t = process.hrtime.bigint();
  const { code, signal } = await h.stop('SIGTERM', 30000);
  const ms = Number(process.hrtime.bigint() - t) / 1e6;
  if (silent) for (const o of onvifs) o.kill('SIGCONT');
  if (code !== 0) console.log(`  (exit ${code ?? signal})`);
  return ms;
}

// The snapshot cameras' web servers: one gray 640x360 picture.
function startPictures(ips, jpeg) {
  return Promise.all(ips.map((ip) => new Promise((resolve, reject) => {
    const s = http.createServer((q, r) => { r.writeHead(200, { 'Content-Type': 'image/jpeg' }); r.end(jpeg); });
    s.once('error', reject);
    s.listen(PICTURE_PORT, ip, () => resolve(s));
  })));
}
const PICTURE_PORT = 8081;

const cams = [], onvifs = [], snaps = [];
let pictures = [], work;
try {
  if (!process.env.KRV_HOST_BIN || !process.env.KRV_BINARY_DIR) throw new Error('KRV_HOST_BIN and KRV_BINARY_DIR must be set');
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'krv-stop-bench-work-'));
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=gray:s=640x360', '-frames:v', '1',
    path.join(work, 'snap.jpg')], { timeout: 20000 });
  for (let i = 0; i < CAMERAS; i++) cams.push(await startSlowCam({ ip: `127.0.1.${10 + i}`, delayMs: 0 }));
  for (let i = 0; i < CAMERAS; i++) {
    const stream = ['--stream', `rtsp://${cams[i].ip}:${cams[i].port}/11`];
    const args = i < ONVIF ? ['--hold-ms', String(HOLD_MS), ...stream]
      : ['--no-motion-topic', '--snapshot', `http://${cams[i].ip}:${PICTURE_PORT}/snap.jpg`, ...stream];
    (i < ONVIF ? onvifs : snaps).push(await startOnvif(cams[i].ip, args, { user: USER, pass: PASS }));
  }
  pictures = await startPictures(cams.slice(ONVIF).map((c) => c.ip), fs.readFileSync(path.join(work, 'snap.jpg')));

  const full = camRoot('krv-stop-bench-', KIND);
  const empty = camRoot('krv-stop-bench-empty-', KIND);
  {
    const h = await startCamHost(full);
    for (const c of cams) {
      const r = await h.api.add({ ip: c.ip, port: c.port, main: '/11', user: USER, pass: PASS });
      if (r.status !== 201) throw new Error(`add ${c.ip}: ${r.status} ${r.body}`);
    }
    for (const n of (await h.api.list()).json.map((c) => c.name)) {
      const r = await h.call('PUT', `/api/detection/cameras/${n}`, { mode: 'motion', source: 'auto' });
      if (r.status !== 200) throw new Error(`detection ${n}: ${r.status} ${r.body}`);
    }
    await h.stop();
  }

  const withCams = [], silent = [], early = [], without = [];
  for (let r = 0; r < ROUNDS; r++) {
    without.push(await stopTime(empty, 0));
    withCams.push(await stopTime(full, CAMERAS));
    silent.push(await stopTime(full, CAMERAS, { silent: true }));
    early.push(await stopTime(full, CAMERAS, { early: true }));
    console.log(`  round ${r + 1}: empty ${without.at(-1).toFixed(0)} ms, ${CAMERAS} cameras ${withCams.at(-1).toFixed(0)} ms, ` +
      `the ONVIF ones silent ${silent.at(-1).toFixed(0)} ms, stopped while dialling ${early.at(-1).toFixed(0)} ms (load ${load()})`);
  }
  const b = median(without);
  console.log(`stop_bench: SIGTERM to exit, ${CAMERAS} cameras (${ONVIF} on ONVIF events, pulls held ${HOLD_MS} ms), ${KIND.name}, median of ${ROUNDS}`);
  for (const [what, a] of [['answering', median(withCams)], ['silent', median(silent)], ['while dialling', median(early)]])
    console.log(`  ${what}: ${a.toFixed(0)} ms against ${b.toFixed(0)} ms empty, ${(a - b).toFixed(0)} ms more (goal <= 1000 ms)`);
  console.log(`  (load ${load()})`);
} catch (e) {
  console.log(`stop_bench: not measured: ${e.message}`);
} finally {
  for (const o of [...onvifs, ...snaps]) await o.kill9();
  for (const c of cams) c.close();
  for (const p of pictures) p.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
}
