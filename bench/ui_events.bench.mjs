// Browser bench of the events screen and the object overlay, one headless Chromium run.
//
//   node bench/ui_events.bench.mjs          (KRV_ORT_DIR: onnxruntime-web's dist folder;
//                                            BENCH_ONLY=overlay|copy|poll, BENCH_CLIP_MB=500,
//                                            BENCH_IDLE_S=30)
//
// 1. Overlay: the worker's `tPre` and `tPost` (median of 30 results, stand-in model A) against a
//    loop in another worker of the same page that turns the same RGBA square into planar floats
//    and reads a 3549 × 85 output once. Goals: ≤ 1.5× and ≤ 2×.
// 2. Copying a 500 MB clip into a picked file: the page's peak heap (V8 plus ArrayBuffer memory)
//    during the copy against the idle page's, sampled alike. Goal: ≤ 1.2×.
// 3. A poll over 2,000 loaded events (after "more") against building that list once (script,
//    style and layout time from the DevTools metrics). Goal: ≤ 0.2×.
// Figures are printed as ratios; the script never fails.
import fs from 'node:fs';
import path from 'node:path';
import { launch, missingBrowser, SOURCE_DIR, UI_DIR } from '../tests/e2e/lib/browser.mjs';
import { startHostStub } from '../tests/e2e/lib/ui_hoststub.mjs';
import { modelA } from '../tests/fakes/onnx_models.mjs';

const ORT_DIR = process.env.KRV_ORT_DIR || path.join(SOURCE_DIR, 'node_modules/onnxruntime-web/dist');
const ISOLATE = { 'Cross-Origin-Opener-Policy': 'same-origin', 'Cross-Origin-Embedder-Policy': 'require-corp', 'Cache-Control': 'no-store' };
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.wasm': 'application/wasm' };
const CLIP_BYTES = (Number(process.env.BENCH_CLIP_MB) || 500) * 1024 * 1024;
const ONLY = process.env.BENCH_ONLY || '';
const CAM = { name: 'cam-1', label: 'Двор', ip: '127.0.0.1', port: 8554, path: '/live', has_sub: false, sub_path: '' };
const T0 = Date.parse('2026-12-15T10:00:00Z');
const READY = { state: 'ready', duration_ms: 6000, pre_ms: 2000, bytes: CLIP_BYTES, codec: 'avc1.42c01e', reason: '', short_preroll: false, capped: false };
const COMPONENT = `
class V extends HTMLElement {
  constructor() { super(); this.mode = 'webrtc'; this.wsState = 3; this.pcState = 3; }
  set src(v) { this._src = v; } get src() { return this._src; }
  connectedCallback() {
    this.video = document.createElement('video'); this.video.muted = true; this.appendChild(this.video);
    const c = document.createElement('canvas'); c.width = 1280; c.height = 720; const g = c.getContext('2d'); let n = 0;
    this._t = setInterval(() => { g.fillStyle = 'hsl(' + (n++ * 7 % 360) + ',60%,40%)'; g.fillRect(0, 0, 1280, 720); }, 40);
    this.video.srcObject = c.captureStream(25); this.video.play().catch(() => {}); this.wsState = 1;
  }
  ondisconnect() { clearInterval(this._t); }
  disconnectedCallback() { this.ondisconnect(); }
}
customElements.define('video-stream', V);`;
const REF_WORKER = `
self.onmessage = (e) => {
  const n = 416 * 416, rgba = new Uint8ClampedArray(n * 4), out = new Float32Array(3 * n), raw = new Float32Array(3549 * 85);
  for (let i = 0; i < rgba.length; i++) rgba[i] = i & 255;
  const pre = [], post = [];
  for (let k = 0; k < e.data.rounds; k++) {
    const t0 = performance.now();
    for (let i = 0, j = 0; i < n; i++, j += 4) { out[i] = rgba[j + 2]; out[n + i] = rgba[j + 1]; out[2 * n + i] = rgba[j]; }
    const t1 = performance.now();
    let s = 0; for (let i = 0; i < raw.length; i++) s += raw[i];
    const t2 = performance.now();
    pre.push(t1 - t0); post.push(t2 - t1 + s * 0);
  }
  self.postMessage({ pre, post });
};`;

function events(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const start = T0 - i * 60000;
    out.push({ id: 'ev' + String(i).padStart(5, '0'), camera: 'cam-1', label: 'Двор', kind: 'motion', source: 'camera', started_at: new Date(start).toISOString(), ended_at: new Date(start + 20000).toISOString(), score: null, cloud: 'local', clip: { ...READY, state: i % 3 === 2 ? 'deleted' : 'ready' } });
  }
  return out;
}

function routes(s) {
  const json = (res, body) => { res.writeHead(200, { ...ISOLATE, 'Content-Type': 'application/json' }); res.end(JSON.stringify(body)); };
  return async (req, res, u) => {
    const p = decodeURIComponent(u.pathname);
    if (p === '/api/detection') return json(res, { cloud_upload: false, cloud_available: false, cameras: [], clips: null }), true;
    if (p === '/api/detection/events') {
      // One page of everything, then an empty second page: the list counts as paged.
      s.reads = (s.reads || 0) + 1;
      if (u.searchParams.get('before')) return json(res, { events: [], next: null }), true;
      return json(res, { events: s.events, next: s.events.length ? s.events.at(-1).id : null }), true;
    }
    if (p.startsWith('/api/detection/clips/')) {
      // The poll run's thumbnails find no file and give up at once.
      if (s.noClips) { res.writeHead(404, ISOLATE); res.end(); return true; }
      const head = { ...ISOLATE, 'Content-Type': 'video/mp4', 'Content-Length': CLIP_BYTES };
      res.writeHead(200, head);
      if (req.method === 'HEAD') { res.end(); return true; }
      const chunk = Buffer.alloc(1 << 20, 7);
      let left = CLIP_BYTES;
      const pump = () => {
        while (left > 0) {
          left -= chunk.length;
          if (!res.write(chunk)) { res.once('drain', pump); return; }
        }
        res.end();
      };
      pump();
      return true;
    }
    if (p.startsWith('/api/')) return false;
    const send = (status, body, type) => { res.writeHead(status, { ...ISOLATE, 'Content-Type': type }); res.end(body); };
    if (p === '/go2rtc/video-stream.js') return send(200, COMPONENT, 'text/javascript'), true;
    if (p === '/bench/ref-worker.js') return send(200, REF_WORKER, 'text/javascript'), true;
    if (p === '/vendor/models/yolox_tiny.onnx') return send(200, s.model, 'application/octet-stream'), true;
    const file = p.startsWith('/vendor/onnxruntime-web/') ? path.join(ORT_DIR, path.basename(p)) : path.join(UI_DIR, p.endsWith('/') ? p + 'index.html' : p);
    try { send(200, fs.readFileSync(file), TYPES[path.extname(file)] || 'application/octet-stream'); } catch { send(404, 'not found', 'text/plain'); }
    return true;
  };
}

const median = (a) => { const s = [...a].sort((x, y) => x - y); return s.length ? s[Math.floor(s.length / 2)] : NaN; };
const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : 'n/a');
const mb = (b) => (b / 1048576).toFixed(1) + ' MB';

async function overlay(browser, stub) {
  const page = await browser.newPage();
  await page.addInitScript(() => {
    localStorage.setItem('korvane.lang', 'en');
    localStorage.setItem('korvane.detect', '1');
    const W = window.Worker;
    window.__msgs = [];
    window.Worker = class extends W { constructor(u, o) { super(u, o); this.addEventListener('message', (e) => window.__msgs.push(e.data)); } };
  });
  await page.goto(stub.url + '#/camera/cam-1');
  await page.waitForFunction(() => window.__msgs.filter((m) => m.type === 'result').length >= 31, null, { timeout: 180000 });
  const res = (await page.evaluate(() => window.__msgs.filter((m) => m.type === 'result'))).slice(1, 31);
  const ref = await page.evaluate(() => new Promise((resolve) => {
    const w = new Worker('/bench/ref-worker.js');
    w.onmessage = (e) => { resolve(e.data); w.terminate(); };
    w.postMessage({ rounds: 30 });
  }));
  await page.close();
  return { tPre: median(res.map((r) => r.tPre)), tPost: median(res.map((r) => r.tPost)), tRun: median(res.map((r) => r.tRun)), refPre: median(ref.pre), refPost: median(ref.post) };
}

// Both heap figures of the copy come from one sampler, run from the same state (a full collection
// a second before): the page's performance.memory.usedJSHeapSize every 50 ms (precise on this
// site-locked, cross-origin isolated page: V8's used heap plus ArrayBuffer memory), its maximum
// kept; beside it CDP's Runtime.getHeapUsage splits the two parts. The idle page is the events
// screen loaded with no copy, sampled for BENCH_IDLE_S seconds (its own polls included).
const IDLE_MS = (Number(process.env.BENCH_IDLE_S) || 30) * 1000;

async function copy(browser, stub) {
  stub.routesState.events = events(1);
  const page = await browser.newPage();
  await page.addInitScript(() => {
    localStorage.setItem('korvane.lang', 'en');
    window.showSaveFilePicker = async () => (await navigator.storage.getDirectory()).getFileHandle('bench-copy.mp4', { create: true });
  });
  await page.goto(stub.url + '#/events');
  await page.waitForSelector('.clip-copy');
  const cdp = await page.context().newCDPSession(page);
  const settle = async () => {
    await cdp.send('HeapProfiler.collectGarbage').catch(() => {});
    await page.waitForTimeout(1000);
  };
  const sampler = async () => {
    await page.evaluate(() => {
      window.__peak = 0;
      window.__sampler = setInterval(() => { window.__peak = Math.max(window.__peak, performance.memory.usedJSHeapSize); }, 50);
    });
    const split = { v8: 0, buffers: 0 };
    let on = true;
    const outside = (async () => {
      while (on) {
        const h = await cdp.send('Runtime.getHeapUsage').catch(() => null);
        if (h) { split.v8 = Math.max(split.v8, h.usedSize); split.buffers = Math.max(split.buffers, h.backingStorageSize ?? 0); }
        await new Promise((r) => setTimeout(r, 50));
      }
    })();
    return async () => {
      on = false;
      await outside;
      return { peak: await page.evaluate(() => { clearInterval(window.__sampler); return window.__peak; }), ...split };
    };
  };

  await settle();
  const afterGc = await page.evaluate(() => performance.memory.usedJSHeapSize);
  let stop = await sampler();
  await page.waitForTimeout(IDLE_MS);
  const idle = await stop();

  await settle();
  stop = await sampler();
  const t0 = Date.now();
  await page.click('.clip-copy');
  await page.waitForFunction(() => /Copy saved|Could not/.test(document.getElementById('toasts').innerText), null, { timeout: 600000, polling: 200 });
  const secs = (Date.now() - t0) / 1000;
  const busy = await stop();
  const r = await page.evaluate(async () => {
    const f = await (await (await navigator.storage.getDirectory()).getFileHandle('bench-copy.mp4')).getFile();
    const size = f.size;
    await (await navigator.storage.getDirectory()).removeEntry('bench-copy.mp4');
    return { size, text: document.getElementById('toasts').innerText };
  });
  await page.close();
  return { idle, busy, afterGc, ...r, secs };
}

async function poll(browser, stub) {
  stub.routesState.events = events(2000);
  stub.routesState.noClips = true;
  const page = await browser.newPage();
  page.on('crash', () => console.log('ui_events: the page crashed'));
  await page.addInitScript(() => { localStorage.setItem('korvane.lang', 'en'); });
  await page.clock.install({ time: T0 + 30000 });
  await page.goto(stub.url + '#/events');
  await page.waitForSelector('.event-row[data-id="ev01999"]', { timeout: 60000 });
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const work = async () => {
    const m = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((x) => [x.name, x.value]));
    return (m.ScriptDuration || 0) + (m.LayoutDuration || 0) + (m.RecalcStyleDuration || 0);
  };
  // Building the list once: the filter set back to all cameras reads and draws every row anew.
  const builds = [];
  for (let i = 0; i < 3; i++) {
    await page.selectOption('.events-filter', 'cam-1');
    await page.waitForSelector('.event-row[data-id="ev01999"]');
    const a = await work();
    await page.selectOption('.events-filter', '');
    await page.waitForSelector('.event-row[data-id="ev01999"]');
    await new Promise((r) => setTimeout(r, 200)); // the page's own timers are paused
    builds.push(await work() - a);
  }
  await page.click('.events-more');
  await page.waitForSelector('.events-more[hidden]', { state: 'attached' });
  const polls = [];
  for (let i = 0; i < 5; i++) {
    const before = stub.routesState.reads;
    const a = await work();
    await page.clock.runFor(5000);
    for (let k = 0; k < 100 && stub.routesState.reads === before; k++) await new Promise((r) => setTimeout(r, 20));
    await new Promise((r) => setTimeout(r, 300));
    polls.push(await work() - a);
    if (process.env.BENCH_DEBUG) console.log("poll", before, stub.routesState.reads, polls.at(-1));
  }
  const rows = await page.locator('.event-row').count();
  await page.close();
  return { build: median(builds) * 1000, poll: Math.max(...polls) * 1000, rows };
}

async function main() {
  const why = missingBrowser() || (fs.existsSync(path.join(ORT_DIR, 'ort.wasm.min.mjs')) ? false : 'onnxruntime-web missing at ' + ORT_DIR);
  if (why) { console.log('ui_events: skipped:', why); return; }
  const s = { model: modelA(), events: [] };
  const stub = await startHostStub({ cameras: [CAM], consent: 'granted', extra: routes(s) });
  stub.routesState = s;
  const browser = await launch({ timezoneId: 'Europe/Berlin' });
  try {
    if (!ONLY || ONLY === 'overlay') {
    const o = await overlay(browser, stub);
    console.log('ui_events: overlay (stand-in model A, 30 frames, medians)');
    console.log(`  tPre ${o.tPre.toFixed(2)} ms vs planar-float loop ${o.refPre.toFixed(2)} ms: ${ratio(o.tPre, o.refPre)}× (goal ≤ 1.5)`);
    console.log(`  tPost ${o.tPost.toFixed(2)} ms vs one read of the output ${o.refPost.toFixed(2)} ms: ${ratio(o.tPost, o.refPost)}× (goal ≤ 2); tRun ${o.tRun.toFixed(2)} ms`);
    }
    if (!ONLY || ONLY === 'copy') {
    const c = await copy(browser, stub);
    console.log(`ui_events: copy of a ${mb(CLIP_BYTES)} clip in ${c.secs.toFixed(1)} s (${mb(c.size)} written, "${c.text.trim()}")`);
    console.log(`  peak heap ${mb(c.busy.peak)} vs the idle page's peak ${mb(c.idle.peak)} over ${IDLE_MS / 1000} s: ${ratio(c.busy.peak, c.idle.peak)}× (goal ≤ 1.2)`);
    console.log(`  (vs the idle page right after a full collection, ${mb(c.afterGc)}: ${ratio(c.busy.peak, c.afterGc)}×)`);
    console.log(`  at most during the copy vs idle: V8 objects ${mb(c.busy.v8)} vs ${mb(c.idle.v8)}, ArrayBuffer memory ${mb(c.busy.buffers)} vs ${mb(c.idle.buffers)}`);
    }
    if (!ONLY || ONLY === 'poll') {
    const p = await poll(browser, stub);
    console.log(`ui_events: ${p.rows} events loaded; the slowest of 5 polls ${p.poll.toFixed(1)} ms vs building the list ${p.build.toFixed(1)} ms: ${ratio(p.poll, p.build)}× (goal ≤ 0.2)`);
    }
  } finally {
    await browser.close();
    await stub.close();
  }
}

main().catch((e) => { console.log('ui_events: bench error (not a failure):', e?.message || e); });
