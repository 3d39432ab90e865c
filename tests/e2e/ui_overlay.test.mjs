// The object overlay on the camera screen with the real WebAssembly runtime and the stand-in
// models, served with the isolation headers the host sends: the worker's ready report, boxes
// in class colours where the content rectangle puts them (contain and cover), the input's blue
// channel reaching the model, the transferred frame buffer, the MSE fall-back's new element,
// no worker before the switch, a missing model, and a stub worker's three ways to fail.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch, missingBrowser, screenshot, SIZES, SOURCE_DIR, UI_DIR } from './lib/browser.mjs';
import { startHostStub } from './lib/ui_hoststub.mjs';
import { modelA, modelB, A_BOXES, B_BOX } from '../fakes/onnx_models.mjs';

const ORT_DIR = process.env.KRV_ORT_DIR || path.join(SOURCE_DIR, 'node_modules/onnxruntime-web/dist');
const why = missingBrowser() || (fs.existsSync(path.join(ORT_DIR, 'ort.wasm.min.mjs')) ? false : 'onnxruntime-web is not installed (npm ci) at ' + ORT_DIR);
let browser;
test.before(async () => { if (!why) browser = await launch({ timezoneId: 'Europe/Berlin' }); });
test.after(async () => { await browser?.close(); });

const CAM = { name: 'cam-1', label: 'Двор', ip: '127.0.0.1', port: 8554, path: '/live', has_sub: false, sub_path: '' };
const ISOLATE = { 'Cross-Origin-Opener-Policy': 'same-origin', 'Cross-Origin-Embedder-Policy': 'require-corp', 'Cache-Control': 'no-store' };
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.wasm': 'application/wasm' };

// A 1280 × 720 picture in one colour (window.__fill), in the modes window.__fakeModes allows.
const COMPONENT = `
class FakeVideoStream extends HTMLElement {
  constructor() { super(); this.mode = 'webrtc'; this.wsState = 3; this.pcState = 3; }
  set src(v) { this._src = v; } get src() { return this._src; }
  connectedCallback() {
    this.video = document.createElement('video'); this.video.muted = true; this.video.playsInline = true; this.appendChild(this.video);
    if (!(window.__fakeModes || ['webrtc', 'mse']).includes(this.mode)) return;
    const c = document.createElement('canvas'); c.width = 1280; c.height = 720; const g = c.getContext('2d'); let n = 0;
    this._t = setInterval(() => { g.fillStyle = window.__fill || '#0000ff'; g.fillRect(0, 0, 1280, 720); g.fillStyle = (n++ % 2) ? '#000001' : '#000002'; g.fillRect(0, 0, 1, 1); }, 40);
    this.video.srcObject = c.captureStream(25); this.video.play().catch(() => {}); this.wsState = 1;
  }
  ondisconnect() { clearInterval(this._t); }
  disconnectedCallback() { this.ondisconnect(); }
}
customElements.define('video-stream', FakeVideoStream);`;

// Stub workers: "silent" never reports ready, "stall" never answers a frame, "errors" fails each.
const STUB_WORKER = (how) => `
self.onmessage = (e) => {
  const m = e.data;
  if (m.type === 'init' && ${JSON.stringify(how)} !== 'silent') self.postMessage({ type: 'ready', threads: 1, isolated: false, ms: 1 });
  if (m.type === 'frame' && ${JSON.stringify(how)} === 'errors') self.postMessage({ type: 'error', id: m.id, message: 'сбой кадра ' + m.id });
};`;

function routes(s) {
  return async (req, res, u) => {
    const p = decodeURIComponent(u.pathname);
    if (p.startsWith('/api/')) return false;
    const send = (status, body, type) => { res.writeHead(status, { ...ISOLATE, 'Content-Type': type }); res.end(body); };
    if (p === '/go2rtc/video-stream.js') return send(200, COMPONENT, 'text/javascript'), true;
    if (p === '/vendor/models/yolox_tiny.onnx') {
      s.modelGets++;
      return s.model ? send(200, s.model, 'application/octet-stream') : send(404, 'not found', 'text/plain'), true;
    }
    if (p === '/detect/worker.js' && s.stubWorker) return send(200, STUB_WORKER(s.stubWorker), 'text/javascript'), true;
    let file;
    if (p.startsWith('/vendor/onnxruntime-web/')) {
      s.runtimeGets++;
      file = path.join(ORT_DIR, path.basename(p));
    } else {
      file = path.join(UI_DIR, p.endsWith('/') ? p + 'index.html' : p);
      if (!file.startsWith(UI_DIR + path.sep)) return send(403, '', 'text/plain'), true;
    }
    try {
      send(200, fs.readFileSync(file), TYPES[path.extname(file)] || 'application/octet-stream');
    } catch {
      send(404, 'not found', 'text/plain');
    }
    return true;
  };
}

// Counts workers and messages of the page, and the size of each frame buffer after posting.
const SPY = () => {
  const W = window.Worker;
  window.__workers = 0;
  window.__msgs = [];
  window.__posted = [];
  window.Worker = class extends W {
    constructor(u, o) { super(u, o); window.__workers++; this.addEventListener('message', (e) => window.__msgs.push(e.data)); }
    postMessage(m, t) { super.postMessage(m, t); if (m && m.type === 'frame') window.__posted.push(m.rgba.byteLength); }
  };
};

async function open(s, { on = true, modes, clock = false } = {}) {
  const stub = await startHostStub({ cameras: [CAM], consent: 'granted', extra: routes(s) });
  const page = await browser.newPage();
  await page.addInitScript(([o, m]) => {
    localStorage.setItem('korvane.lang', 'en');
    localStorage.setItem('korvane.detect', o ? '1' : '0');
    if (m) window.__fakeModes = m;
  }, [on, modes]);
  await page.addInitScript(SPY);
  if (clock) await page.clock.install();
  await page.goto(stub.url + '#/camera/cam-1');
  await page.waitForSelector('.player-full');
  return { stub, page, async close() { await page.close(); await stub.close(); } };
}
const state = (over = {}) => ({ model: modelA(), modelGets: 0, runtimeGets: 0, stubWorker: '', ...over });

// The colour drawn on the overlay canvas at a point of a box given in the square, under the
// video's current fit: [r, g, b] at the middle of the box's left edge.
async function edgeColour(page, box) {
  return page.evaluate(async (b) => {
    const { contentRect, letterbox } = await import('/detect/yolox.js');
    const v = document.querySelector('.player-stage video');
    const c = document.querySelector('.detect-canvas');
    const lb = letterbox(v.videoWidth, v.videoHeight);
    const fx = (b.cx - b.w / 2) / lb.r / v.videoWidth;
    const fy = b.cy / lb.r / v.videoHeight;
    const cs = getComputedStyle(v);
    const vr = v.getBoundingClientRect();
    const cr = c.getBoundingClientRect();
    const r = contentRect(vr.width, vr.height, v.videoWidth, v.videoHeight, cs.objectFit, cs.objectPosition);
    const x = Math.round((vr.left - cr.left + r.x + fx * r.w) * devicePixelRatio);
    const y = Math.round((vr.top - cr.top + r.y + fy * r.h) * devicePixelRatio);
    return Array.from(c.getContext('2d').getImageData(x, y, 1, 1).data.slice(0, 3));
  }, box);
}
const hex = (h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16));
const close = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 8);

test('real runtime: ready with 4 threads and isolated; boxes in class colours under contain and cover; the frame buffer is transferred', { skip: why, timeout: 180000 }, async () => {
  const s = state();
  const v = await open(s);
  const { page } = v;
  try {
    await page.waitForFunction(() => window.__msgs.some((m) => m.type === 'ready'), null, { timeout: 90000 });
    const ready = await page.evaluate(() => window.__msgs.find((m) => m.type === 'ready'));
    assert.equal(ready.threads, 4);
    assert.equal(ready.isolated, true);
    await page.waitForFunction(() => window.__msgs.filter((m) => m.type === 'result' && m.objects.length).length >= 2, null, { timeout: 30000 });
    const res = await page.evaluate(() => window.__msgs.find((m) => m.type === 'result' && m.objects.length));
    assert.deepEqual(res.objects.map((o) => o.cls).sort(), ['dog', 'person']);
    for (const k of ['tPre', 'tRun', 'tPost']) assert.ok(res[k] >= 0, k);
    assert.ok((await page.evaluate(() => window.__posted)).every((n) => n === 0), 'each frame buffer is detached after posting');
    assert.equal(await page.getAttribute('.player-tools button[aria-pressed]', 'aria-pressed'), 'true');
    await page.waitForTimeout(400);
    assert.ok(close(await edgeColour(page, A_BOXES[0]), hex('#ffd400')), 'a yellow person box under contain');
    assert.ok(close(await edgeColour(page, A_BOXES[1]), hex('#4c7dff')), 'a blue dog box under contain');
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await page.waitForTimeout(500);
      await screenshot(page, `overlay-contain-${size.name}.png`);
    }
    await page.setViewportSize(SIZES[0]);
    await page.addStyleTag({ content: '.player-stage video { object-fit: cover !important; }' });
    // A portrait element makes cover crop the sides.
    await page.addStyleTag({ content: '.player-full { aspect-ratio: 3 / 4 !important; max-height: 700px; }' });
    await page.waitForTimeout(800);
    assert.ok(close(await edgeColour(page, A_BOXES[0]), hex('#ffd400')), 'the person box under cover');
    await screenshot(page, 'overlay-cover-desktop.png');
    assert.equal(s.modelGets, 1);
  } finally {
    await v.close();
  }
});

test('model B boxes a blue frame and not a red one', { skip: why, timeout: 180000 }, async () => {
  const s = state({ model: modelB() });
  const v = await open(s);
  const { page } = v;
  try {
    await page.waitForFunction(() => window.__msgs.filter((m) => m.type === 'result').length >= 2, null, { timeout: 90000 });
    await page.waitForFunction(() => window.__msgs.at(-1)?.type === 'result' && window.__msgs.at(-1).objects.length === 1, null, { timeout: 20000 });
    assert.equal((await page.evaluate(() => window.__msgs.at(-1).objects[0].cls)), 'car');
    await page.waitForTimeout(300);
    assert.ok(close(await edgeColour(page, B_BOX), hex('#ff5a3c')), 'a red-orange car box over the blue frame');
    await page.evaluate(() => { window.__fill = '#ff0000'; window.__msgs.length = 0; });
    await page.waitForFunction(() => window.__msgs.filter((m) => m.type === 'result' && m.objects.length === 0).length >= 2, null, { timeout: 20000 });
    await page.waitForTimeout(300);
    assert.ok(close(await edgeColour(page, B_BOX), [0, 0, 0]), 'no box over the red frame');
  } finally {
    await v.close();
  }
});

test('after the MSE fall-back the overlay follows the new video element', { skip: why, timeout: 180000 }, async () => {
  const s = state();
  const v = await open(s, { modes: ['mse'] });
  const { page } = v;
  try {
    await page.evaluate(() => { window.__first = document.querySelector('.player-stage video'); });
    await page.waitForFunction(() => window.__msgs.some((m) => m.type === 'result' && m.objects.length), null, { timeout: 90000 });
    assert.equal(await page.evaluate(() => document.querySelector('.player-stage video') !== window.__first), true, 'the picture came on a new element');
    await page.waitForTimeout(400);
    assert.ok(close(await edgeColour(page, A_BOXES[0]), hex('#ffd400')));
  } finally {
    await v.close();
  }
});

test('no worker before the switch; a missing model turns it off with one toast and no canvas', { skip: why, timeout: 120000 }, async () => {
  const s = state({ model: null });
  const v = await open(s, { on: false });
  const { page } = v;
  try {
    await page.waitForSelector('.player-full[data-state="live"]', { timeout: 20000 });
    assert.equal(await page.evaluate(() => window.__workers), 0);
    assert.equal(s.runtimeGets + s.modelGets, 0, 'nothing of the runtime is loaded before the switch');
    await page.click('.player-tools button[aria-pressed]');
    await page.waitForFunction(() => document.querySelector('.player-tools button[aria-pressed]').getAttribute('aria-pressed') === 'false' && document.querySelectorAll('#toasts .toast').length > 0, null, { timeout: 60000 });
    assert.equal(await page.evaluate(() => window.__workers), 1);
    assert.equal(await page.locator('#toasts .toast').count(), 1);
    assert.match(await page.locator('#toasts').innerText(), /Object boxes could not be turned on: yolox_tiny\.onnx: HTTP 404/);
    assert.equal(await page.locator('.detect-canvas').count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('korvane.detect')), '0');
  } finally {
    await v.close();
  }
});

test('a stub worker: no ready in 60 s, no answer in 20 s, and five frame errors each stop the overlay', { skip: why, timeout: 180000 }, async () => {
  const cases = [
    ['silent', async (page) => { await page.clock.fastForward(60500); }, /модель не загрузилась за 60 с/],
    ['stall', async (page) => {
      await page.waitForFunction(() => window.__posted.length >= 1, null, { timeout: 20000 });
      await page.clock.fastForward(20500);
    }, /детектор не отвечает/],
    ['errors', async () => {}, /сбой кадра 5/],
  ];
  for (const [how, act, text] of cases) {
    const s = state({ stubWorker: how });
    const v = await open(s, { clock: true });
    const { page } = v;
    try {
      await page.waitForFunction(() => window.__workers === 1, null, { timeout: 20000 });
      await page.waitForSelector('.detect-canvas', { state: 'attached' });
      await act(page);
      await page.waitForFunction(() => document.querySelectorAll('#toasts .toast').length > 0, null, { timeout: 30000 });
      assert.match(await page.locator('#toasts').innerText(), text, how);
      assert.equal(await page.locator('#toasts .toast').count(), 1, how);
      assert.equal(await page.locator('.detect-canvas').count(), 0, how);
      assert.equal(await page.getAttribute('.player-tools button[aria-pressed]', 'aria-pressed'), 'false', how);
      if (how === 'errors') assert.equal(await page.evaluate(() => window.__posted.length), 5);
    } finally {
      await v.close();
    }
  }
});
