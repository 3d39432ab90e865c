// An own camera that is down when its view opens: go2rtc answers the stream
// request with {"type":"error"} and keeps the socket open, and its component
// reconnects only when the socket closes. The view must come back once the
// camera does. Driven against the host stub with a component that behaves as
// go2rtc's does on these points (handler map, reconnect only on a close, no
// sooner than 15 s after its previous try, its own status text over the
// picture); no peer connection is made.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { launch, missingBrowser, SOURCE_DIR } from './lib/browser.mjs';
import { startHostStub } from './lib/ui_hoststub.mjs';

const why = missingBrowser() || false;
let browser;
test.before(async () => { if (!why) browser = await launch(); });
test.after(async () => { await browser?.close(); });

const COMPONENT = `
const RECONNECT = 15000;
class Stream extends HTMLElement {
  constructor() { super(); this.mode = 'webrtc,mse'; this.wsState = 3; this.pcState = 3; this.ws = null; this.pc = null; this.mseCodecs = ''; this.onmessage = {}; this.connectTS = 0; this.pcConfig = { bundlePolicy: 'max-bundle', iceServers: [{ urls: ['stun:192.0.2.1:3478'] }] }; }
  set src(v) { this.wsURL = String(v); }
  get src() { return this.wsURL; }
  connectedCallback() {
    this.video = document.createElement('video'); this.video.muted = true; this.appendChild(this.video);
    this.status = document.createElement('div'); this.status.className = 'info'; this.status.textContent = 'loading'; this.appendChild(this.status);
    this.onconnect();
  }
  disconnectedCallback() { this.ondisconnect(); }
  onconnect() {
    if (!this.isConnected || this.ws) return false;
    this.connectTS = Date.now();
    (window.__connects ||= []).push(this.mode);
    this.wsState = 0;
    this.ws = new WebSocket(this.wsURL);
    this.ws.addEventListener('open', () => this.onopen());
    this.ws.addEventListener('close', () => this.onclose());
    return true;
  }
  ondisconnect() { this.wsState = 3; if (this.ws) { this.ws.close(); this.ws = null; } clearInterval(this.timer); }
  onopen() {
    this.wsState = 1;
    this.onmessage = {};
    this.ws.addEventListener('message', (ev) => { const msg = JSON.parse(ev.data); for (const k in this.onmessage) this.onmessage[k](msg); });
    this.onmessage.stream = (msg) => {
      if (msg.type === 'error') this.status.textContent = 'error ' + msg.value;
      if (msg.type === 'mse') { this.mseCodecs = msg.value; this.status.textContent = 'MSE'; this.play(); }
    };
    if (this.mode.includes('webrtc')) this.ws.send(JSON.stringify({ type: 'webrtc/offer', value: 'v=0' }));
    else this.ws.send(JSON.stringify({ type: 'mse', value: 'avc1.640029,mp4a.40.2' }));
  }
  onclose() {
    if (this.wsState === 3) return false;
    this.wsState = 3; this.ws = null;
    setTimeout(() => this.onconnect(), Math.max(RECONNECT - (Date.now() - this.connectTS), 0));
    return true;
  }
  play() {
    const c = document.createElement('canvas'); c.width = 320; c.height = 180; const g = c.getContext('2d'); let n = 0;
    this.timer = setInterval(() => { g.fillStyle = 'hsl(' + (n++ * 7 % 360) + ',60%,40%)'; g.fillRect(0, 0, 320, 180); }, 50);
    this.video.srcObject = c.captureStream(20); this.video.play().catch(() => {});
  }
}
customElements.define('video-stream', Stream);
`;

test('a view opened while the camera is down comes back when the camera does', { skip: why, timeout: 90000 }, async () => {
  const stub = await startHostStub({ cameras: [{ name: 'cam-10-0-0-1', label: 'Двор', ip: '10.0.0.1', port: 554, path: '/live', has_sub: false, sub_path: '' }], consent: 'granted' });
  const { WebSocketServer } = createRequire(path.join(SOURCE_DIR, 'package.json'))('ws');
  const wss = new WebSocketServer({ noServer: true });
  let cameraUp = false;
  const asked = [];
  stub.server.on('upgrade', (req, sock, head) => {
    if (!req.url.startsWith('/go2rtc/api/ws')) { sock.destroy(); return; }
    wss.handleUpgrade(req, sock, head, (ws) => {
      ws.on('message', (d) => {
        const msg = JSON.parse(String(d));
        asked.push(msg.type);
        if (!cameraUp) ws.send(JSON.stringify({ type: 'error', value: msg.type + ': dial tcp 10.0.0.1:554: connect: connection refused' }));
        else if (msg.type === 'mse') ws.send(JSON.stringify({ type: 'mse', value: 'video/mp4; codecs="avc1.640029"' }));
        // Nothing else: the socket stays open, as go2rtc's does.
      });
    });
  });
  const page = await browser.newPage();
  await page.route('**/go2rtc/video-stream.js', (r) => r.fulfill({ contentType: 'text/javascript', body: COMPONENT }));
  await page.addInitScript(() => localStorage.setItem('korvane.lang', 'en'));
  try {
    await page.goto(stub.url + '#/camera/cam-10-0-0-1');
    await page.waitForSelector('.player-full[data-state="nosignal"]', { timeout: 15000 });
    const seen = await page.evaluate(() => ({
      info: getComputedStyle(document.querySelector('video-stream .info')).display,
      ice: document.querySelector('video-stream').pcConfig.iceServers,
      badge: getComputedStyle(document.querySelector('.player-label')).display,
    }));
    assert.equal(seen.info, 'none', 'the component\'s own status text is hidden');
    assert.notEqual(seen.badge, 'none', 'the label stays visible');
    assert.deepEqual(seen.ice, [], 'no public STUN server in an own view');
    cameraUp = true;
    await page.waitForSelector('.player-full[data-state="live"]', { timeout: 40000 });
    const connects = await page.evaluate(() => window.__connects);
    assert.ok(connects.filter((m) => m.includes('mse')).length >= 2, 'the MSE view reconnected: ' + connects.join(','));
    assert.ok(asked.includes('webrtc/offer') && asked.filter((x) => x === 'mse').length >= 2, asked.join(','));
  } finally {
    await page.close();
    for (const c of wss.clients) c.terminate();
    wss.close();
    await stub.close();
  }
});
