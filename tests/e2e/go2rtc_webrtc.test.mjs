// The go2rtc stand-in's WebRTC, which the interface and the remote video relay's tests meet:
// headless Chromium offers to receive video, the stand-in answers from a GStreamer sender, and
// frames decode. The whole suite runs inside a network namespace of its own (the file re-runs
// itself under `unshare -n`), so no ICE agent sees a real network; without namespaces it is
// skipped. An answered session outlives its socket and ends once its viewer has gone. With mode
// "nowebrtc", or outside a sealed network, an offer keeps the stand-in's error. The interface's
// tiles play over WebRTC and leave "live" once the host or the camera ends, with the stand-in and,
// when KRV_REAL_GO2RTC names one, the real go2rtc; its own player element plays a GStreamer camera
// over WebRTC through the host's proxy too. The real go2rtc gathers candidates only on addresses
// other than loopback, so the namespace holds a veth pair with both ends inside it, and a default
// route through one end (a page without camera permission gathers only there).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import { spawn, spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { WebSocket, STAND_IN, waitFor, GO2RTC_KINDS, startWithStandIn, cam } from './lib/go2rtc.mjs';
import { startGstCam } from './cameras_common.mjs';
import { loadPlaywright, CHROMIUM, launch, passConsent } from './lib/browser.mjs';
import { inOwnNamespace } from './lib/netns.mjs';
import { scaled } from './lib/bounds.mjs';

const SELF = fileURLToPath(import.meta.url);
const PASSWORD = '0123456789abcdef0123456789abcdef';
const AUTH = 'Basic ' + Buffer.from(`host:${PASSWORD}`).toString('base64');

const REAL = GO2RTC_KINDS.filter((k) => k.real);
const NETWORK = ['ip link set lo up', 'ip link add krvv0 type veth peer name krvv1',
  'ip addr add 10.77.0.1/24 dev krvv0', 'ip addr add 10.77.0.2/24 dev krvv1',
  'ip link set krvv0 up', 'ip link set krvv1 up', 'ip route add default dev krvv1 src 10.77.0.2'].join(' && ');

inOwnNamespace({
  file: SELF, network: NETWORK, missing: 'unshare -n, ip link add type veth', passes: 5 + REAL.length * 3, timeout: 450000 + REAL.length * 270000, suite,
  skip: () => (loadPlaywright() ? false : `playwright-core or ${CHROMIUM} is missing`),
});

function suite() {
  const procs = [];
  let root;
  before(() => { root = fs.mkdtempSync(path.join(os.tmpdir(), 'krv-webrtc-')); });
  after(() => {
    for (const p of procs) p.kill('SIGKILL');
    fs.rmSync(root, { recursive: true, force: true });
  });

  async function standIn(modes, addrs, env = {}) {
    const port = 18000 + Math.floor(Math.random() * 20000);
    const dir = fs.mkdtempSync(path.join(root, 'g-'));
    const cfg = path.join(dir, 'go2rtc.yaml');
    fs.writeFileSync(cfg, `api:\n  listen: "127.0.0.1:${port}"\n  username: "host"\n  password: "${PASSWORD}"\n  local_auth: true\n` +
      'rtsp:\n  listen: ""\nwebrtc:\n  listen: ":0"\n  ice_servers: []\nstreams: {}\n');
    const p = spawn(STAND_IN, ['-config', cfg], {
      cwd: dir, stdio: 'ignore',
      env: { ...process.env, KRV_FAKE_GO2RTC: modes, KRV_FAKE_GO2RTC_MODEFILE: '', KRV_FAKE_GO2RTC_WEBRTC_ADDRS: addrs, ...env },
    });
    procs.push(p);
    const up = await waitFor(() => new Promise((resolve) => {
      const r = http.request({ host: '127.0.0.1', port, path: '/api', headers: { Authorization: AUTH } },
        (res) => { res.resume(); resolve(res.statusCode === 200); });
      r.on('error', () => resolve(false));
      r.end();
    }), 10000);
    assert.ok(up, 'the stand-in did not answer');
    // go2rtc answers an offer only on a stream it has.
    const made = await new Promise((resolve) => {
      const r = http.request({ host: '127.0.0.1', port, method: 'PATCH', path: '/api/streams?name=cam&src=testsrc%3A', headers: { Authorization: AUTH } },
        (res) => { res.resume(); resolve(res.statusCode); });
      r.on('error', () => resolve(0));
      r.end();
    });
    assert.equal(made, 200);
    return port;
  }

  function socket(port) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(`ws://127.0.0.1:${port}/api/ws?src=cam`, { headers: { Authorization: AUTH } });
      const msgs = [];
      ws.on('message', (d, bin) => { if (!bin) msgs.push(JSON.parse(d.toString())); });
      ws.on('open', () => resolve({ ws, msgs }));
      ws.on('error', reject);
    });
  }

  // Chromium offering to receive video over the stand-in's socket, with the candidates relayed
  // both ways by `relay` and the count of decoded frames from `frames`.
  async function viewer(port) {
    const pw = loadPlaywright();
    const profile = fs.mkdtempSync(path.join(root, 'chromium-'));
    const context = await pw.chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--no-first-run',
        '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'],
    });
    const page = await context.newPage();
    const offer = await page.evaluate(async () => {
      const pc = new RTCPeerConnection({ iceServers: [] });
      window.pc = pc;
      window.cands = [];
      pc.onicecandidate = (e) => { if (e.candidate && e.candidate.candidate) window.cands.push(e.candidate.candidate); };
      pc.addTransceiver('video', { direction: 'recvonly' });
      const o = await pc.createOffer();
      await pc.setLocalDescription(o);
      return o.sdp;
    });
    const { ws, msgs } = await socket(port);
    ws.send(JSON.stringify({ type: 'webrtc/offer', value: offer }));
    assert.ok(await waitFor(() => msgs.some((m) => m.type === 'webrtc/answer' || m.type === 'error'), 20000), 'no answer');
    const answer = msgs.find((m) => m.type === 'webrtc/answer');
    assert.ok(answer, JSON.stringify(msgs));
    await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), answer.value);
    let sentMine = 0, tookTheirs = 0;
    const relay = async () => {
      const mine = await page.evaluate(() => window.cands);
      for (; sentMine < mine.length && ws.readyState === 1; sentMine++) ws.send(JSON.stringify({ type: 'webrtc/candidate', value: mine[sentMine] }));
      const theirs = msgs.filter((m) => m.type === 'webrtc/candidate');
      for (; tookTheirs < theirs.length; tookTheirs++) {
        await page.evaluate((c) => window.pc.addIceCandidate({ candidate: c, sdpMLineIndex: 0 }), theirs[tookTheirs].value);
      }
    };
    const frames = () => page.evaluate(async () => {
      const stats = await window.pc.getStats();
      let n = 0;
      stats.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') n = s.framesDecoded || 0; });
      return n;
    });
    return { context, page, ws, msgs, relay, frames };
  }

  test('an offer is answered by the sender and its video decodes in Chromium', { timeout: 120000 }, async () => {
    const port = await standIn('webrtc', '127.0.0.1');
    const v = await viewer(port);
    try {
      const decoded = await waitFor(async () => {
        await v.relay();
        return (await v.frames()) >= 5;
      }, 60000, 200);
      assert.ok(decoded, 'no video frames decoded');
      // The sender gathered on the given address only; its candidates come in go2rtc's form.
      const theirs = v.msgs.filter((m) => m.type === 'webrtc/candidate').map((m) => m.value);
      assert.ok(theirs.length > 0);
      for (const c of theirs) {
        assert.match(c, /^candidate:\S+ 1 (udp 2130706431 127\.0\.0\.1 \d+ typ host|tcp 1671430143 127\.0\.0\.1 \d+ typ host tcptype passive) ufrag \S+$/, c);
      }
      assert.ok(theirs.some((c) => c.includes(' udp ')) && theirs.some((c) => c.includes(' tcptype passive ')), theirs.join('\n'));
      v.ws.close();
    } finally {
      await v.context.close().catch(() => {});
    }
  });

  // The player closes its socket once WebRTC video plays: the session goes on with its peer
  // connection, as go2rtc's does, and ends once the viewer has gone (Chromium's close sends no
  // goodbye: its receiver reports stop).
  test('an answered session outlives its socket and ends once its viewer has gone', { timeout: 120000 }, async () => {
    const logPath = path.join(root, 'outlive.jsonl');
    const port = await standIn('webrtc', '127.0.0.1', { KRV_FAKE_GO2RTC_LOG: logPath });
    const ends = () => {
      try {
        return fs.readFileSync(logPath, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
          .filter((l) => l.event === 'webrtc' && l.type === 'end').length;
      } catch { return 0; }
    };
    const v = await viewer(port);
    try {
      assert.ok(await waitFor(async () => { await v.relay(); return (await v.frames()) >= 1; }, 60000, 200), 'no video frames decoded');
      v.ws.close();
      assert.ok(await waitFor(() => v.ws.readyState === 3, 10000), 'the socket did not close');
      const atClose = await v.frames();
      assert.ok(await waitFor(async () => (await v.frames()) >= atClose + 15, 10000, 200),
        `no frames after the socket closed: ${atClose} then ${await v.frames()}`);
      assert.equal(ends(), 0, 'the sender ended with the socket');
      await v.page.evaluate(() => window.pc.close());
      assert.ok(await waitFor(() => ends() === 1, 60000, 500), 'the sender outlived its peer connection');
    } finally {
      await v.context.close().catch(() => {});
    }
  });

  // An ICE agent runs only in a sealed network (loopback and krvv* veth pairs): with an interface
  // beside those the stand-in refuses offers, and mode "nowebrtc" refuses them anywhere.
  test('with mode "nowebrtc", or outside a sealed network, an offer keeps the error', { timeout: 60000 }, async () => {
    const port = await standIn('nowebrtc', '127.0.0.1');
    const { ws, msgs } = await socket(port);
    ws.send(JSON.stringify({ type: 'webrtc/offer', value: 'v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n' }));
    assert.ok(await waitFor(() => msgs.length > 0, 10000));
    assert.deepEqual(msgs[0], { type: 'error', value: 'webrtc/offer: webrtc is not available in this server' });
    ws.close();
    const allowed = (setup) => spawnSync('unshare', ['-n', 'sh', '-c', `${setup} && exec "$0" -e "$1"`, process.execPath,
      `process.stdout.write(String(require(${JSON.stringify(path.join(path.dirname(STAND_IN), 'webrtc.js'))}).webrtcAllowed()))`],
    { encoding: 'utf8', timeout: 20000 }).stdout;
    assert.equal(allowed('ip link set lo up'), 'true');
    assert.equal(allowed('ip link set lo up && ip link add krvx0 type veth peer name krvx1'), 'false');
  });

  // The interface's tiles over WebRTC: three cameras live on #/cameras, then the stream dies (the
  // host ends, and its go2rtc with it; or the camera ends). A MediaStream's clock runs on after its
  // frames stop, so a tile that judged by the clock stayed "live" over a black picture; by frames
  // and the peer connection's state each tile leaves "live" within the stall limit (3.5 s), the
  // 1-s evaluation and a margin.
  // The player's own timings do not stretch with the machine's load; only the margin does.
  const LEAVE_MS = 3500 + 1000 + scaled(1500);
  for (const kind of GO2RTC_KINDS) {
    for (const end of ['host', 'camera']) {
      test(`${kind.name}: the interface's WebRTC tiles leave "live" once the ${end} ends`, { timeout: scaled(90000) }, async () => {
        const gst = await startGstCam({ ip: '127.0.0.1', auth: 'none', sub: '' });
        const cams = [1, 2, 3].map((n) => Object.assign(cam(`cam-${n}`, { order: n }),
          { port: gst.port, path: '/11', rtsp_url: `rtsp://127.0.0.1:${gst.port}/11` }));
        // The stand-in plays the camera itself (its producer), so that the camera's end ends its video.
        const h = await startWithStandIn({ cameras: cams, go2rtc: kind, args: ['--web', '--no-browser', '--print-session-url', '--stun-url='],
          env: { KRV_FAKE_GO2RTC_MEDIA: '' } });
        const browser = await launch();
        let hostUp = true;
        try {
          const page = await browser.newPage();
          await page.addInitScript(() => localStorage.setItem('korvane.lang', 'en'));
          await page.goto(await h.sessionURL());
          await passConsent(page);
          await page.evaluate(() => { location.hash = '#/cameras'; });
          const tiles = () => page.evaluate(() => [...document.querySelectorAll('.player-tile')].map((p) => ({
            state: p.dataset.state, webrtc: Boolean(p.querySelector('video')?.srcObject),
          })));
          // Every tile live, over WebRTC unless a loaded machine made one fall back to MSE (after
          // 6 s without a picture); at least one must be on WebRTC, where the fault was.
          const allLive = await waitFor(async () => {
            const t = await tiles();
            return t.length === 3 && t.every((x) => x.state === 'live' && x.webrtc);
          }, 20000, 250) || await waitFor(async () => {
            const t = await tiles();
            return t.length === 3 && t.every((x) => x.state === 'live') && t.some((x) => x.webrtc);
          }, 25000, 250);
          if (!allLive && !kind.real) console.log('# the stand-in saw:', JSON.stringify(h.standInLines().slice(-30)).slice(0, 6000));
          if (!allLive) console.log('# the host log:', h.log().slice(-3000));
          assert.ok(allLive, `the tiles did not play WebRTC: ${JSON.stringify(await tiles())}`);
          console.log(`# ${kind.name}: ${(await tiles()).filter((x) => x.webrtc).length} of 3 tiles on WebRTC`);
          // Counted from the moment the stream's source is gone (the host's go2rtc ends before it).
          if (end === 'host') {
            await h.stop();
            hostUp = false;
          } else {
            await gst.stop();
          }
          const t0 = Date.now();
          let left = false;
          while (!left && Date.now() - t0 < LEAVE_MS) {
            left = (await tiles()).every((x) => x.state !== 'live');
            if (!left) await new Promise((r) => setTimeout(r, 100));
          }
          const took = Date.now() - t0;
          assert.ok(left, `a tile stayed live ${took} ms after the ${end} ended: ${JSON.stringify(await tiles())}`);
          console.log(`# ${kind.name}, ${end} ended: every tile off "live" after ${took} ms`);
          // And it stays off "live" over the black picture.
          await new Promise((r) => setTimeout(r, 3000));
          const later = await tiles();
          assert.ok(later.every((x) => x.state !== 'live'), JSON.stringify(later));
        } finally {
          await browser.close();
          if (hostUp) await h.stop();
          await gst.stop();
        }
      });
    }
  }

  for (const kind of REAL) {
    test(`${kind.name}: its own player plays WebRTC through the host's proxy in Chromium`, { timeout: 90000 }, async () => {
      const gst = await startGstCam({ ip: '127.0.0.1', auth: 'none', sub: '' });
      const c = Object.assign(cam('cam-1'), { port: gst.port, path: '/11', rtsp_url: `rtsp://127.0.0.1:${gst.port}/11` });
      const h = await startWithStandIn({ cameras: [c], go2rtc: kind });
      const pw = loadPlaywright();
      const context = await pw.chromium.launchPersistentContext(fs.mkdtempSync(path.join(root, 'chromium-')), {
        executablePath: CHROMIUM,
        headless: true,
        args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking',
          '--disable-component-update', '--disable-sync', '--no-first-run', '--autoplay-policy=no-user-gesture-required',
          '--disable-features=WebRtcHideLocalIpsWithMdns'],
      });
      try {
        const page = await context.newPage();
        await page.goto(await h.sessionURL());
        const r = await page.evaluate(async () => {
          const wait = (ms) => new Promise((res) => setTimeout(res, ms));
          await import('/go2rtc/video-stream.js');
          const el = document.createElement('video-stream');
          el.mode = 'webrtc';
          el.visibilityCheck = false;
          el.pcConfig = { ...(el.pcConfig || {}), iceServers: [] };
          document.body.appendChild(el);
          el.src = '/go2rtc/api/ws?src=cam-1';
          const start = Date.now();
          let first = -1;
          while (Date.now() - start < 40000) {
            await wait(200);
            const t = el.video ? el.video.currentTime : 0;
            if (first < 0 && t > 0) first = t;
            if (first >= 0 && t > first + 1) break;
          }
          return { first, now: el.video ? el.video.currentTime : 0, pc: el.pc ? el.pc.connectionState : '',
            w: el.video ? el.video.videoWidth : 0, status: el.textContent };
        });
        assert.ok(r.first >= 0 && r.now > r.first + 1, `the video did not advance: ${JSON.stringify(r)}`);
        assert.equal(r.pc, 'connected', JSON.stringify(r));
        assert.equal(r.w, 320, JSON.stringify(r));
        // go2rtc counts the page among the camera's consumers while it plays.
        const table = await h.go2rtcStreams();
        assert.ok(Array.isArray(table['cam-1'].consumers) && table['cam-1'].consumers.length >= 1, JSON.stringify(table));
      } finally {
        await context.close().catch(() => {});
        await h.stop();
        await gst.stop();
      }
    });
  }
}
