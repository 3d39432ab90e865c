// The live view's first frame in Chromium with WebRTC answered, against ffmpeg's first decoded
// frame from the same camera, taken in turns: goal under 2 s and at most 1.0x with the stand-in,
// at most 1.5x the quick ffmpeg with the real go2rtc. Prints each pair with the load average, the
// ranges, the ratio and where the view's time went (the page's own timeline beside the
// stand-in's log); never fails on a figure.
//
// Usage: node bench/liveview_bench.mjs [build-dir]
//        (default build-bench; configured and built when missing: Release, KRV_BENCH=ON)
//        Env: RUNS (pairs, default 5), CORES (taskset list, default "6,7"), KRV_CHROMIUM,
//        KRV_REAL_GO2RTC (a go2rtc executable: the host runs it in place of the stand-in).
//
// The whole run happens inside a network namespace of its own (the file runs itself again under
// `unshare -n`), pinned to CORES: the built host with the go2rtc stand-in in mode "webrtc" (or
// the real go2rtc), a GStreamer RTSP camera on 127.0.0.19, and headless Chromium opening the
// camera screen. The stand-in's sender gathers only on 10.77.0.1 (the real go2rtc on both ends
// of the veth pair); the page, which has no camera permission, gathers
// only on the interface of the default route, which is the other end of a veth pair (10.77.0.2)
// inside the namespace. Nothing leaves the namespace, and every wait is bounded.
//
// The view is timed from the navigation's start (the page's time origin) to the first frame the
// video element presents (requestVideoFrameCallback); ffmpeg from its start to its exit after
// decoding one frame (`-rtsp_transport tcp -frames:v 1 -f null -`), once with its defaults and
// once without stream probing (the quick reference).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const SELF = fileURLToPath(import.meta.url);
const SRC = path.resolve(path.dirname(SELF), '..');
process.env.KRV_SOURCE_DIR ||= SRC;

const RUNS = Math.max(1, Math.min(50, Number(process.env.RUNS || 5)));
const CORES = process.env.CORES || '6,7';
const SENDER_ADDR = '10.77.0.1';
const PAGE_ADDR = '10.77.0.2';
const CAM_IP = '127.0.0.19';
const NETWORK = ['ip link set lo up', 'ip link add krvv0 type veth peer name krvv1',
  `ip addr add ${SENDER_ADDR}/24 dev krvv0`, `ip addr add ${PAGE_ADDR}/24 dev krvv1`,
  'ip link set krvv0 up', 'ip link set krvv1 up', `ip route add default dev krvv1 src ${PAGE_ADDR}`].join(' && ');
// The whole run's bound: a namespace run that hangs is ended.
const RUN_BOUND_MS = 60000 + RUNS * 120000;
const VIEW_BOUND_MS = 30000;
// ffmpeg decodes its first picture within a few hundred ms but, with its defaults, goes on
// probing the stream for about 3 s more before it outputs anything: the quick reference skips
// the probing, so it times the connection, the first key frame and its decoding.
const QUICK = ['-probesize', '32', '-analyzeduration', '0'];

function outer() {
  const build = path.resolve(process.argv[2] || path.join(SRC, 'build-bench'));
  const bin = path.join(build, 'src/app/korvane-host');
  if (!fs.existsSync(bin)) {
    const steps = [
      ['cmake', ['-S', SRC, '-B', build, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release', '-DKRV_BENCH=ON', '-DKRV_TESTS=OFF']],
      ['ninja', ['-C', build, '-j4', 'korvane-host']],
    ];
    for (const [cmd, args] of steps) {
      const r = spawnSync(cmd, args, { stdio: 'inherit', timeout: 3600000 });
      if (r.status !== 0) { console.error(`liveview_bench: ${cmd} failed`); process.exit(1); }
    }
  }
  if (spawnSync('unshare', ['-n', 'sh', '-c', NETWORK], { stdio: 'ignore' }).status !== 0) {
    console.error('liveview_bench: cannot make a network namespace with a veth pair (unshare -n, ip link add type veth)');
    process.exit(1);
  }
  const r = spawnSync('unshare', ['-n', 'sh', '-c', `${NETWORK} && exec taskset -c "$0" "$1" "$2"`, CORES, process.execPath, SELF],
    { stdio: 'inherit', env: { ...process.env, KRV_BENCH_NETNS: '1', KRV_HOST_BIN: bin }, timeout: RUN_BOUND_MS, killSignal: 'SIGKILL' });
  if (r.error) console.error(`liveview_bench: ${r.error.message}`);
  process.exit(r.status ?? 1);
}

// ---- inside the namespace ----------------------------------------------------------------------

const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (a) => { const s = [...a].sort((x, y) => x - y); return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN; };
const range = (a) => `${Math.min(...a).toFixed(0)}–${Math.max(...a).toFixed(0)} ms (median ${median(a).toFixed(0)})`;

// ffmpeg's time from its start to its exit after the first decoded frame.
function ffmpegFirstFrame(url, extra = []) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const ff = spawn('ffmpeg', ['-hide_banner', '-nostdin', '-loglevel', 'error', '-rtsp_transport', 'tcp', ...extra, '-i', url,
      '-frames:v', '1', '-f', 'null', '-'], { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    ff.stderr.on('data', (d) => { err = (err + d).slice(-400); });
    const timer = setTimeout(() => ff.kill('SIGKILL'), VIEW_BOUND_MS);
    ff.on('exit', (code) => {
      clearTimeout(timer);
      if (code === 0) resolve(Number(process.hrtime.bigint() - t0) / 1e6);
      else reject(new Error(`ffmpeg exited ${code}: ${err.trim()}`));
    });
  });
}

// Put into every document before its own scripts: marks of the view's steps, in the page's
// clock (ms since the navigation's start).
function instrument() {
  try { localStorage.setItem('korvane.lang', 'en'); } catch { /* no storage */ }
  const T = { marks: [], frame: 0, live: 0 };
  window.__lv = T;
  const mark = (what, extra = '') => T.marks.push([performance.now(), what, extra]);
  const WS = window.WebSocket;
  window.WebSocket = class extends WS {
    constructor(u, p) {
      super(u, p);
      const name = new URL(u, location.href).pathname;
      mark('ws new', name);
      this.addEventListener('open', () => mark('ws open', name));
      this.addEventListener('close', (e) => mark('ws close', `${name} ${e.code}`));
      let bin = false;
      this.addEventListener('message', (e) => {
        if (typeof e.data !== 'string') { if (!bin) { bin = true; mark('ws recv', 'binary'); } return; }
        try { mark('ws recv', JSON.parse(e.data).type); } catch { /* not JSON */ }
      });
    }
    send(d) {
      try { mark('ws send', JSON.parse(d).type); } catch { /* binary */ }
      return super.send(d);
    }
  };
  const PC = window.RTCPeerConnection;
  if (PC) {
    window.RTCPeerConnection = class extends PC {
      constructor(c) {
        super(c);
        mark('pc new');
        this.addEventListener('icegatheringstatechange', () => mark('gathering', this.iceGatheringState));
        this.addEventListener('iceconnectionstatechange', () => mark('ice', this.iceConnectionState));
        this.addEventListener('connectionstatechange', () => mark('pc', this.connectionState));
        this.addEventListener('track', (e) => mark('track', e.track.kind));
      }
      async setRemoteDescription(d) { const r = await super.setRemoteDescription(d); mark('remote description set'); return r; }
      async addIceCandidate(c) { const r = await super.addIceCandidate(c); mark('remote candidate added'); return r; }
    };
  }
  const watchVideo = (v) => {
    if (v.__lv) return;
    v.__lv = true;
    mark('video element');
    v.addEventListener('playing', () => mark('video playing', v.srcObject ? 'webrtc' : 'mse'), { once: true });
    v.requestVideoFrameCallback(() => {
      if (T.frame) return;
      T.frame = performance.now();
      T.via = v.srcObject ? 'webrtc' : 'mse';
      mark('first frame', `${v.videoWidth}x${v.videoHeight} ${T.via}`);
    });
  };
  new MutationObserver((recs) => {
    for (const r of recs) {
      if (r.type === 'attributes') {
        const s = r.target.dataset.state;
        if (s === 'live' && !T.live) T.live = performance.now();
        if (r.target.classList.contains('player')) mark('player', s);
        continue;
      }
      for (const n of r.addedNodes) {
        if (n.nodeType !== 1) continue;
        if (n.tagName === 'VIDEO') watchVideo(n);
        else n.querySelectorAll?.('video').forEach(watchVideo);
      }
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-state'] });
}

// The resources the page fetched before its first frame, in its clock.
function resources() {
  const out = [];
  const nav = performance.getEntriesByType('navigation')[0];
  if (nav) out.push([nav.startTime, nav.responseEnd, 'document'], [nav.domContentLoadedEventEnd, nav.domContentLoadedEventEnd, 'DOMContentLoaded']);
  for (const e of performance.getEntriesByType('resource')) {
    const u = new URL(e.name);
    out.push([e.startTime, e.responseEnd, u.pathname + u.search]);
  }
  return out.sort((a, b) => a[0] - b[0]);
}

async function inner() {
  const { camRoot, startCamHost, startGstCam } = await import(path.join(SRC, 'tests/e2e/cameras_common.mjs'));
  const { loadPlaywright, CHROMIUM } = await import(path.join(SRC, 'tests/e2e/lib/browser.mjs'));
  const { GO2RTC_KINDS } = await import(path.join(SRC, 'tests/e2e/lib/go2rtc.mjs'));
  const kind = GO2RTC_KINDS.find((k) => k.real) || GO2RTC_KINDS[0];
  const pw = loadPlaywright();
  if (!pw) throw new Error(`playwright-core or ${CHROMIUM} is missing`);
  let cam, h, context, root;
  try {
    cam = await startGstCam({ ip: CAM_IP });
    root = camRoot('krv-liveview-bench-', kind);
    h = await startCamHost(root, kind.real ? {} : { modes: 'webrtc', env: { KRV_FAKE_GO2RTC_WEBRTC_ADDRS: SENDER_ADDR } });
    const origin = `http://127.0.0.1:${h.port}`;
    const add = await h.api.add({ ip: CAM_IP, port: cam.port, user: 'admin', pass: 'secret', main: '/11', sub: '/12', name: 'bench' });
    if (add.status !== 201) throw new Error(`adding the camera: ${add.status} ${add.body}`);
    const name = add.json.name;
    const consent = await h.request({ method: 'POST', path: '/api/consent', body: JSON.stringify({ answer: 'denied', source: 'screen' }),
      headers: { Cookie: h.cookie, Origin: origin, 'Content-Type': 'application/json' } });
    if (consent.status !== 204) throw new Error(`consent: ${consent.status} ${consent.body}`);
    const standInLines = () => {
      try { return fs.readFileSync(root.logPath, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)); } catch { return []; }
    };
    const camURL = `rtsp://admin:secret@${CAM_IP}:${cam.port}/11`;

    context = await pw.chromium.launchPersistentContext(fs.mkdtempSync(path.join(root.root, 'chromium-')), {
      executablePath: CHROMIUM,
      headless: true,
      viewport: { width: 1280, height: 800 },
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--no-first-run', '--autoplay-policy=no-user-gesture-required',
        '--lang=en-US', '--disable-features=WebRtcHideLocalIpsWithMdns'],
      locale: 'en-US',
    });
    const [cn, cv] = h.cookie.split('=');
    await context.addCookies([{ name: cn, value: cv, url: origin }]);
    await context.addInitScript(instrument);

    console.log(`liveview_bench: ${RUNS} pairs in turns on cores ${CORES}; camera rtsp://${CAM_IP}:${cam.port}/11 (H.264 320x240, 10 fps); ${kind.real ? `the real go2rtc ${kind.bin}` : 'the go2rtc stand-in'}`);
    const refs = [], quick = [], views = [], timelines = [];
    for (let i = 0; i < RUNS; i++) {
      const ref = await ffmpegFirstFrame(camURL);
      refs.push(ref);
      const q = await ffmpegFirstFrame(camURL, QUICK);
      quick.push(q);
      const page = await context.newPage();
      const logFrom = standInLines().length;
      try {
        await page.goto(`${origin}/#/camera/${encodeURIComponent(name)}`, { waitUntil: 'commit', timeout: VIEW_BOUND_MS });
        await page.waitForFunction(() => window.__lv && window.__lv.frame > 0, null, { timeout: VIEW_BOUND_MS, polling: 50 });
        const st = await page.evaluate(() => ({ ...window.__lv, origin: performance.timeOrigin }));
        const res = await page.evaluate(resources);
        const peer = standInLines().slice(logFrom).filter((l) => l.event === 'ws' || l.event === 'webrtc' || l.event === 'ws_close')
          .map((l) => [l.t - st.origin, `stand-in ${l.event}`, l.event === 'ws' ? JSON.parse(l.text).type : l.type || '']);
        views.push(st.frame);
        timelines.push({ st, res, peer });
        console.log(`turn ${i + 1}: ffmpeg ${ref.toFixed(0)} ms, quick ffmpeg ${q.toFixed(0)} ms, view ${st.frame.toFixed(0)} ms (${st.via}; live shown at ${st.live ? st.live.toFixed(0) : '-'} ms), ratios ${(st.frame / ref).toFixed(2)} / ${(st.frame / q).toFixed(2)}, load ${load()}`);
      } finally {
        await page.close().catch(() => {});
      }
      // The closed page's sender ends once its receiver reports stop (about 8 s): the next turn
      // starts after it, so that no earlier sender shares the cores (bounded).
      const count = (type) => standInLines().slice(logFrom).filter((l) => l.event === 'webrtc' && l.type === type).length;
      for (let k = 0; !kind.real && k < 300 && count('end') < count('webrtc/answer'); k++) await sleep(100);
      await sleep(500);
    }

    // The median run's timeline.
    const order = views.map((v, i) => [v, i]).sort((a, b) => a[0] - b[0]);
    const mid = timelines[order[Math.floor((order.length - 1) / 2)][1]];
    console.log('\nthe median view, ms from the navigation\'s start:');
    const lines = [
      ...mid.res.map(([s, e, what]) => [e, `fetched ${what}`, `(from ${s.toFixed(0)})`]),
      ...mid.st.marks,
      ...mid.peer,
    ].sort((a, b) => a[0] - b[0]);
    for (const [t, what, extra] of lines) console.log(`  ${t.toFixed(0).padStart(6)}  ${what} ${extra}`);

    // Each view's time split at its steps: whose each part is is said beside it.
    const at = (tl, what, extra) => {
      const m = [...tl.st.marks, ...tl.peer].find(([, w, x]) => w === what && (extra === undefined || x === extra));
      return m ? m[0] : NaN;
    };
    const dcl = (tl) => (tl.res.find(([, , w]) => w === 'DOMContentLoaded') || [NaN])[0];
    const phases = [
      ['page and its modules (interface)', (tl) => dcl(tl)],
      ['start-up calls, player module, component created (interface)', (tl) => at(tl, 'ws new', '/go2rtc/api/ws') - dcl(tl)],
      ['socket through the proxy, offer made (proxy; go2rtc\'s component)', (tl) => at(tl, 'ws send', 'webrtc/offer') - at(tl, 'ws new', '/go2rtc/api/ws')],
      [`offer to answer (${kind.real ? 'go2rtc' : 'test peer: the stand-in starts its GStreamer sender'})`, (tl) => at(tl, 'ws recv', 'webrtc/answer') - at(tl, 'ws send', 'webrtc/offer')],
      ['answer to first frame (ICE, DTLS, first key frame: Chromium and the sender)', (tl) => tl.st.frame - at(tl, 'ws recv', 'webrtc/answer')],
    ];
    timelines.forEach((tl, i) => console.log(`turn ${i + 1} by part: ${phases.map(([, f]) => f(tl).toFixed(0)).join(' / ')} ms`));
    console.log('\nwhere the view\'s time goes (median of the runs, ms):');
    for (const [what, f] of phases) console.log(`  ${median(timelines.map(f)).toFixed(0).padStart(6)}  ${what}`);
    const peer = phases[3][1];
    const less = timelines.map((tl) => tl.st.frame - peer(tl));
    if (!kind.real) console.log(`  the view less the test peer's answer: ${range(less)}`);
    console.log(`\nffmpeg first frame: ${range(refs)}`);
    console.log(`quick ffmpeg (${QUICK.join(' ')}) first frame: ${range(quick)}`);
    console.log(`live view first frame: ${range(views)}`);
    console.log(`ratio view/ffmpeg (medians): ${(median(views) / median(refs)).toFixed(2)}x, view/quick ffmpeg ${(median(views) / median(quick)).toFixed(2)}x`
      + ` (goal ${kind.real ? '<= 1.5x the quick ffmpeg' : '< 2000 ms and <= 1.0x'}); load ${load()}`);
  } finally {
    await context?.close().catch(() => {});
    await h?.stop();
    await cam?.stop();
    if (root) fs.rmSync(root.root, { recursive: true, force: true });
  }
}

if (!process.env.KRV_BENCH_NETNS) {
  outer();
} else {
  inner().then(() => process.exit(0), (e) => { console.error(`liveview_bench: ${e.stack || e}`); process.exit(1); });
}
