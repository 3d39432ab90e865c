// Object boxes over the camera screen's player. Frames come from the
// player's own video element; the model runs in a worker of the page.
import { SIZE, PAD, SCORE_THR, NMS_IOU, COLOURS, letterbox, contentRect } from './yolox.js';

export const READY_MS = 60000;
export const FRAME_MS = 20000;
export const MAX_ERRORS = 5;
export const LOOKUP_MS = 500;
export const FRAME_GAP_MS = 1000 / 3;
export const THREADS = 4;

const readyText = () => 'модель не загрузилась за ' + READY_MS / 1000 + ' с';
const STALL_TEXT = 'детектор не отвечает';

// attachDetection(player, onFail) → {destroy}. `onFail(error)` is called
// once, after the overlay has stopped completely. Options are for tests:
// `workerURL` replaces the worker script.
export function attachDetection(player, onFail, { workerURL } = {}) {
  if (typeof HTMLVideoElement === 'undefined' || !('requestVideoFrameCallback' in HTMLVideoElement.prototype)) {
    throw new Error('requestVideoFrameCallback');
  }
  const card = player.element;
  const canvas = document.createElement('canvas');
  canvas.className = 'detect-canvas';
  canvas.setAttribute('aria-hidden', 'true');
  Object.assign(canvas.style, { position: 'absolute', inset: '0', width: '100%', height: '100%', pointerEvents: 'none' });
  // Over the video, under the player's buttons (which come later in the card).
  const stage = card.querySelector('.player-stage');
  if (stage) stage.after(canvas);
  else card.prepend(canvas);
  const square = document.createElement('canvas');
  square.width = SIZE;
  square.height = SIZE;
  const sq = square.getContext('2d', { willReadFrequently: true });

  const worker = new Worker(workerURL || new URL('./worker.js', import.meta.url), { type: 'module' });
  let stopped = false;
  let ready = false;
  let video = null;
  let rvfc = 0;
  let pending = null; // {id, video}
  let seq = 0;
  let last = -Infinity;
  let errors = 0;
  let boxes = [];
  let frameTimer = null;

  const onResize = () => draw();
  const readyTimer = setTimeout(() => stop(new Error(readyText())), READY_MS);
  const lookup = setInterval(follow, LOOKUP_MS);

  function stop(err) {
    if (stopped) return;
    stopped = true;
    clearTimeout(readyTimer);
    clearTimeout(frameTimer);
    clearInterval(lookup);
    if (video && rvfc) video.cancelVideoFrameCallback(rvfc);
    canvas.remove();
    worker.terminate();
    window.removeEventListener('resize', onResize);
    if (err) onFail?.(err);
  }

  function follow() {
    const v = player.video?.() || null;
    if (v === video) return;
    if (video && rvfc) video.cancelVideoFrameCallback(rvfc);
    rvfc = 0;
    video = v;
    // A new element (the MSE fall-back) starts without the old boxes.
    boxes = [];
    draw();
    if (video) rvfc = video.requestVideoFrameCallback(onFrame);
  }

  function onFrame(now, meta) {
    if (stopped) return;
    const v = video;
    rvfc = v.requestVideoFrameCallback(onFrame);
    if (!ready || pending || !v.videoWidth || !v.videoHeight || now - last < FRAME_GAP_MS) return;
    last = now;
    const srcW = v.videoWidth;
    const srcH = v.videoHeight;
    const lb = letterbox(srcW, srcH);
    sq.fillStyle = `rgb(${PAD},${PAD},${PAD})`;
    sq.fillRect(0, 0, SIZE, SIZE);
    try {
      sq.drawImage(v, 0, 0, lb.w, lb.h);
    } catch {
      return;
    }
    const img = sq.getImageData(0, 0, SIZE, SIZE);
    const id = ++seq;
    pending = { id, video: v };
    const ts = meta && Number.isFinite(meta.mediaTime) ? meta.mediaTime * 1000 : now;
    const buf = img.data.buffer;
    worker.postMessage({ type: 'frame', id, rgba: buf, srcW, srcH, scoreThr: SCORE_THR, nmsIou: NMS_IOU, ts }, [buf]);
    clearTimeout(frameTimer);
    frameTimer = setTimeout(() => stop(new Error(STALL_TEXT)), FRAME_MS);
  }

  function draw() {
    const w = card.clientWidth;
    const h = card.clientHeight;
    const dpr = globalThis.devicePixelRatio || 1;
    if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
      canvas.width = Math.round(w * dpr);
      canvas.height = Math.round(h * dpr);
    }
    const g = canvas.getContext('2d');
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, w, h);
    if (!video || !boxes.length || !video.videoWidth) return;
    const cr = card.getBoundingClientRect();
    const vr = video.getBoundingClientRect();
    const cs = getComputedStyle(video);
    const r = contentRect(vr.width, vr.height, video.videoWidth, video.videoHeight, cs.objectFit, cs.objectPosition);
    const ox = vr.left - cr.left + r.x;
    const oy = vr.top - cr.top + r.y;
    g.save();
    g.beginPath();
    g.rect(vr.left - cr.left, vr.top - cr.top, vr.width, vr.height);
    g.clip();
    g.lineWidth = 3;
    g.font = '600 13px system-ui, sans-serif';
    g.textBaseline = 'bottom';
    for (const b of boxes) {
      const colour = COLOURS.get(b.cls) || '#ffffff';
      const x = ox + b.x * r.w;
      const y = oy + b.y * r.h;
      g.strokeStyle = colour;
      g.strokeRect(x, y, b.w * r.w, b.h * r.h);
      const label = b.cls + ' ' + Math.round(b.score * 100) + '%';
      const tw = g.measureText(label).width + 8;
      const ly = y >= 18 ? y : y + 18;
      g.fillStyle = colour;
      g.fillRect(x - 1.5, ly - 18, tw, 18);
      g.fillStyle = '#000';
      g.fillText(label, x + 3, ly - 3);
    }
    g.restore();
  }

  worker.onmessage = (e) => {
    if (stopped) return;
    const m = e.data || {};
    if (m.type === 'ready') {
      ready = true;
      clearTimeout(readyTimer);
      return;
    }
    if (m.type === 'result') {
      if (!pending || m.id !== pending.id) return;
      clearTimeout(frameTimer);
      const p = pending;
      pending = null;
      errors = 0;
      // An answer for a replaced element is not drawn over the new one.
      if (p.video !== video) return;
      boxes = Array.isArray(m.objects) ? m.objects : [];
      draw();
      return;
    }
    if (m.type === 'error') {
      if (m.id === null || m.id === undefined) { stop(new Error(String(m.message || 'error'))); return; }
      if (pending && m.id === pending.id) { pending = null; clearTimeout(frameTimer); }
      if (++errors >= MAX_ERRORS) stop(new Error(String(m.message || 'error')));
    }
  };
  worker.onerror = (e) => {
    e.preventDefault?.();
    stop(new Error(e.message || 'worker'));
  };
  worker.postMessage({ type: 'init', numThreads: globalThis.crossOriginIsolated ? THREADS : 1 });
  follow();
  window.addEventListener('resize', onResize);

  return { destroy: () => stop(null) };
}
