// A remote viewer watching a camera of the built host through the fake cloud's hub: headless
// Chromium speaks to the hub's "/viewer" socket, the host relays the session to go2rtc (the
// stand-in, whose GStreamer sender answers; and the real go2rtc when one is named, playing a
// GStreamer RTSP camera, with its newline-ended messages and its own candidate lines), and the
// video plays in the page. Closing the page
// ends the session on the host once and frees its view.
// The whole suite runs inside a network namespace of its own (the file re-runs itself under
// `unshare -n`), so no ICE agent sees a real network; without namespaces it is skipped. A page
// without camera permission gathers only on the interface of the default route, so the
// namespace holds a veth pair with two private addresses and a default route through the
// page's end: the page's candidates then travel the relay too, and nothing leaves the namespace.
// Every wait is bounded; the suite's own bound is its ctest TIMEOUT.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startWithStandIn, cam, waitFor, WebSocket, GO2RTC_KINDS } from './lib/go2rtc.mjs';
import { startGstCam } from './cameras_common.mjs';
import { loadPlaywright, CHROMIUM } from './lib/browser.mjs';
import { inOwnNamespace } from './lib/netns.mjs';
import { startFakeCloud } from '../fakes/cloud/cloud.mjs';

const SELF = fileURLToPath(import.meta.url);

// The sender's address, and the page's (the default route's source).
const SENDER_ADDR = '10.77.0.1';
const PAGE_ADDR = '10.77.0.2';
const NETWORK = ['ip link set lo up', 'ip link add krvv0 type veth peer name krvv1',
  `ip addr add ${SENDER_ADDR}/24 dev krvv0`, `ip addr add ${PAGE_ADDR}/24 dev krvv1`,
  'ip link set krvv0 up', 'ip link set krvv1 up', `ip route add default dev krvv1 src ${PAGE_ADDR}`].join(' && ');

inOwnNamespace({
  file: SELF, network: NETWORK, missing: 'unshare -n, ip link add type veth', passes: GO2RTC_KINDS.length, timeout: 100000 * GO2RTC_KINDS.length, suite,
  skip: () => (loadPlaywright() ? false : `playwright-core or ${CHROMIUM} is missing`),
});

// The page's side of one session, run inside Chromium: the hub's envelope carries {type, value}
// both ways; the offer waits for "opened" (the host drops what comes before it), local
// candidates wait for the offer and remote ones for the answer.
function viewerPage(url) {
  const st = { types: [], errors: [], closed: null, rvfc: 0, offered: false, sent: [] };
  window.view = st;
  const video = document.getElementById('v');
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.pc = pc;
  const ws = new WebSocket(url);
  const mine = [];
  const theirs = [];
  const sendMine = () => {
    while (st.offered && mine.length) {
      st.sent.push(mine.shift());
      ws.send(JSON.stringify({ type: 'webrtc/candidate', value: st.sent[st.sent.length - 1] }));
    }
  };
  const addTheirs = async () => {
    while (pc.remoteDescription && theirs.length) await pc.addIceCandidate({ candidate: theirs.shift(), sdpMLineIndex: 0 });
  };
  pc.addTransceiver('video', { direction: 'recvonly' });
  pc.ontrack = (e) => {
    video.srcObject = e.streams[0] || new MediaStream([e.track]);
    video.play().catch((err) => st.errors.push(`play: ${err.message}`));
  };
  // As the stand-in's player does: the end of gathering goes out as an empty candidate.
  pc.onicecandidate = (e) => {
    mine.push(e.candidate ? e.candidate.candidate : '');
    sendMine();
  };
  const onFrame = () => { st.rvfc++; video.requestVideoFrameCallback(onFrame); };
  video.requestVideoFrameCallback(onFrame);
  ws.onmessage = async (ev) => {
    let m;
    try { m = JSON.parse(ev.data); } catch { st.errors.push(`not JSON: ${ev.data}`); return; }
    st.types.push(m.type);
    try {
      if (m.type === 'opened') {
        const offer = await pc.createOffer();
        await pc.setLocalDescription(offer);
        ws.send(JSON.stringify({ type: 'webrtc/offer', value: offer.sdp }));
        st.offered = true;
        sendMine();
      } else if (m.type === 'webrtc/answer') {
        await pc.setRemoteDescription({ type: 'answer', sdp: m.value });
        await addTheirs();
      } else if (m.type === 'webrtc/candidate') {
        theirs.push(m.value);
        await addTheirs();
      } else if (m.type === 'error') {
        st.errors.push(m.value);
      }
    } catch (err) {
      st.errors.push(`${m.type}: ${err.message}`);
    }
  };
  ws.onclose = (e) => { st.closed = { code: e.code, reason: e.reason }; };
}

// What the picture holds now: its size, and how bright its brightest and darkest pixels are
// (the sender's test pattern is a white ball on black, so a decoded frame spans both).
function pictureNow() {
  const v = document.getElementById('v');
  const out = { t: v.currentTime, w: v.videoWidth, h: v.videoHeight, rvfc: window.view.rvfc, min: 255, max: 0 };
  if (!v.videoWidth) return out;
  const c = document.createElement('canvas');
  c.width = v.videoWidth;
  c.height = v.videoHeight;
  const g = c.getContext('2d', { willReadFrequently: true });
  g.drawImage(v, 0, 0);
  const px = g.getImageData(0, 0, c.width, c.height).data;
  for (let i = 0; i < px.length; i += 4) {
    const y = (px[i] * 299 + px[i + 1] * 587 + px[i + 2] * 114) / 1000;
    if (y < out.min) out.min = y;
    if (y > out.max) out.max = y;
  }
  return out;
}

function suite() {
  let fake, h, context, root, gst;

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'krv-viewer-'));
    fake = await startFakeCloud();
  });

  after(async () => {
    await context?.close().catch(() => {});
    await h?.stop();
    await gst?.stop();
    await fake?.close();
    fs.rmSync(root, { recursive: true, force: true });
  });

  const ctl = async (p, body = {}) => {
    const r = await fetch(`${fake.url}/__fake/${p}`, { method: 'POST', body: JSON.stringify(body) });
    return r.json();
  };
  const hubConn = async () => {
    const st = await ctl('hub/state');
    return st.conns[st.conns.length - 1];
  };
  const envs = (texts) => texts.map((t) => JSON.parse(t));
  // Envelopes about one session: what the host sent the hub, and what the hub sent the host.
  const about = async (sid) => {
    const c = await hubConn();
    if (!c) return { fromHost: [], toHost: [] };
    return { fromHost: envs(c.recv).filter((e) => e.sid === sid), toHost: envs(c.sent).filter((e) => e.sid === sid) };
  };
  const viewerURL = (sid, cameraId) => `${fake.url.replace(/^http/, 'ws')}/viewer?sid=${sid}&camera_id=${cameraId}&quality=main`;

  // A second page's socket, from node: it only waits for the session's first answer.
  const firstWord = (url) => new Promise((resolve) => {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    const done = (v) => { clearTimeout(timer); resolve({ ws, ...v }); };
    const timer = setTimeout(() => done({ timeout: true }), 10000);
    ws.on('message', (d) => done({ msg: JSON.parse(d.toString()) }));
    ws.on('close', (code, reason) => done({ code, reason: reason.toString() }));
    ws.on('error', (e) => done({ error: e.message }));
  });

  for (const kind of GO2RTC_KINDS) test(`a page plays the ${kind.name}'s video through the hub and its close frees the view`, { timeout: 90000 }, async () => {
    await context?.close().catch(() => {});
    await h?.stop();
    const c = cam('cam-1');
    if (kind.real) {
      gst ??= await startGstCam({ ip: '127.0.0.1', auth: 'none', sub: '' });
      Object.assign(c, { port: gst.port, path: '/11', rtsp_url: `rtsp://127.0.0.1:${gst.port}/11` });
    }
    h = await startWithStandIn({
      cameras: [c],
      args: ['--web', '--no-browser', '--print-session-url', '--api-base', fake.url],
      env: kind.real ? {} : { KRV_FAKE_GO2RTC: 'webrtc', KRV_FAKE_GO2RTC_WEBRTC_ADDRS: SENDER_ADDR },
      go2rtc: kind,
    });
    h.cookie = await h.redeem(await h.sessionURL());
    const res = await h.request({ method: 'POST', path: '/api/account/pair', body: '',
      headers: { Cookie: h.cookie, Origin: `http://127.0.0.1:${h.port}` } });
    assert.equal(res.status, 200, res.body);
    const { hostId } = fake.approve(JSON.parse(res.body).user_code);
    assert.ok(await waitFor(async () => (await hubConn())?.recv.length >= 1, 20000), 'no hello reached the hub');
    assert.ok(await waitFor(() => fake.sync.hosts.get(hostId)?.ids.has('cam-1'), 20000), 'the camera list was not synced');
    const cloudId = fake.sync.hosts.get(hostId).ids.get('cam-1');

    const pw = loadPlaywright();
    context = await pw.chromium.launchPersistentContext(fs.mkdtempSync(path.join(root, 'chromium-')), {
      executablePath: CHROMIUM,
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--no-first-run', '--autoplay-policy=no-user-gesture-required',
        '--disable-features=WebRtcHideLocalIpsWithMdns'],
    });
    const page = await context.newPage();
    await page.setContent('<video id="v" muted autoplay playsinline></video>');
    const sid = 'view-1';
    await page.evaluate(viewerPage, viewerURL(sid, cloudId));

    // The video plays: frames reach the element, its clock runs, and a frame holds the pattern.
    let first;
    const started = await waitFor(async () => {
      first = await page.evaluate(pictureNow);
      return first.rvfc >= 3 && first.t > 0;
    }, 40000, 250);
    const trace = async () => JSON.stringify({ page: await page.evaluate(() => window.view), hub: await about(sid) });
    assert.ok(started, `the video did not start: ${JSON.stringify(first)} ${await trace()}`);
    let later;
    const ran = await waitFor(async () => {
      later = await page.evaluate(pictureNow);
      return later.t >= first.t + 1 && later.rvfc >= first.rvfc + 5;
    }, 15000, 250);
    assert.ok(ran, `the video stalled: ${JSON.stringify(first)} then ${JSON.stringify(later)}`);
    assert.deepEqual([later.w, later.h], [320, 240]);
    assert.ok(later.max > 150 && later.min < 60, `a blank frame: ${JSON.stringify(later)}`);

    // The relay's order: "opened" before anything of go2rtc's, one answer, no error; go2rtc got
    // the page's offer and candidates on the camera's main stream.
    const pageState = await page.evaluate(() => window.view);
    assert.deepEqual(pageState.errors, []);
    assert.equal(pageState.types[0], 'opened');
    assert.equal(pageState.types.filter((t) => t === 'webrtc/answer').length, 1, pageState.types.join(','));
    assert.ok(pageState.sent.some((x) => x.includes(` ${PAGE_ADDR} `)), `the page gathered no candidate: ${await trace()}`);
    assert.equal(pageState.sent[pageState.sent.length - 1], '');
    if (!kind.real) { // what reached go2rtc is seen in the stand-in's log
      const toGo2rtc = h.standInLines().filter((l) => l.event === 'ws').map((l) => ({ src: l.src, ...JSON.parse(l.text) }));
      assert.deepEqual(toGo2rtc.map((m) => m.src), toGo2rtc.map(() => 'cam-1'));
      assert.equal(toGo2rtc[0].type, 'webrtc/offer');
      assert.deepEqual(toGo2rtc.slice(1), pageState.sent.map((value) => ({ src: 'cam-1', type: 'webrtc/candidate', value })));
    }

    // The session holds the connection's one main view: a second page for the main stream is refused.
    const second = await firstWord(viewerURL('view-2', cloudId));
    assert.equal(second.code, 4000, JSON.stringify(second));
    assert.equal(second.reason, 'main_limit');
    assert.equal((await hubConn()).views, 1);

    // Closing the page: the hub tells the host once, the host lets go of go2rtc's socket, and the
    // view is free again for the next main session.
    await page.close();
    assert.ok(await waitFor(async () => (await about(sid)).toHost.some((e) => e.t === 'close'), 10000), 'the hub sent no close');
    if (!kind.real) {
      assert.ok(await waitFor(() => h.standInLines().some((l) => l.event === 'ws_close' && l.src === 'cam-1'), 10000),
        'the host kept its go2rtc socket');
    }
    await new Promise((r) => setTimeout(r, 500));
    const ended = await about(sid);
    const types = ended.toHost.map((e) => e.t);
    assert.equal(types[0], 'open', types.join(','));
    assert.equal(types[types.length - 1], 'close', types.join(','));
    assert.ok(types.slice(1, -1).every((t) => t === 'msg'), types.join(','));
    // The host never answers the hub's own close with one of its own.
    assert.deepEqual(ended.fromHost.filter((e) => e.t === 'close'), []);
    assert.equal((await hubConn()).views, 0);
    // The host counted the view down too: its one main view opens again.
    const third = await firstWord(viewerURL('view-3', cloudId));
    assert.deepEqual(third.msg, { type: 'opened' }, JSON.stringify({ ...third, ws: undefined }));
    third.ws.close();
    assert.ok(await waitFor(async () => (await about('view-3')).toHost.some((e) => e.t === 'close'), 10000));
    assert.equal((await hubConn()).views, 0);
  });
}
