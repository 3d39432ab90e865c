// The object detector's arithmetic, without DOM or runtime: the letterbox
// of a frame into the model's square, the planar input, the decoding of the
// raw rows, non-maximum suppression, and the rectangle a video occupies in
// its element. The worker and the overlay share it; unit tests run it
// under node.

export const SIZE = 416;
export const STRIDES = [8, 16, 32];
export const ROWS = STRIDES.reduce((n, s) => n + (SIZE / s) ** 2, 0); // 3549
export const ROW_LEN = 85;
export const SCORE_THR = 0.65;
export const NMS_IOU = 0.45;
export const MAX_CANDIDATES = 600;
export const PAD = 114;

// COCO id → label and box colour; every other class is dropped.
export const CLASSES = new Map([
  [0, ['person', '#ffd400']],
  [1, ['bicycle', '#00e0b0']],
  [2, ['car', '#ff5a3c']],
  [3, ['motorcycle', '#ff8a00']],
  [5, ['bus', '#ff3cac']],
  [7, ['truck', '#c05cff']],
  [14, ['bird', '#4cc3ff']],
  [15, ['cat', '#7dff4c']],
  [16, ['dog', '#4c7dff']],
]);
export const COLOURS = new Map([...CLASSES.values()]);

// The scale of a frame in the square and the size of its scaled picture,
// which sits in the top-left corner.
export function letterbox(srcW, srcH) {
  const r = Math.min(SIZE / srcH, SIZE / srcW);
  return { r, w: Math.round(srcW * r), h: Math.round(srcH * r) };
}

// RGBA pixels of the square → planar float32 B, G, R, values 0 … 255.
export function toPlanarBGR(rgba, out = new Float32Array(3 * SIZE * SIZE)) {
  const n = SIZE * SIZE;
  const px = rgba instanceof Uint8ClampedArray || rgba instanceof Uint8Array ? rgba : new Uint8Array(rgba);
  for (let i = 0, j = 0; i < n; i++, j += 4) {
    out[i] = px[j + 2];
    out[n + i] = px[j + 1];
    out[2 * n + i] = px[j];
  }
  return out;
}

// Raw rows (N × 85: x, y, w, h, objectness, 80 class scores) → candidates
// in the square's pixels. x and y are the box centre.
export function decode(data, scoreThr = SCORE_THR) {
  const out = [];
  let row = 0;
  for (const stride of STRIDES) {
    const g = SIZE / stride;
    for (let gy = 0; gy < g; gy++) {
      for (let gx = 0; gx < g; gx++, row++) {
        const o = row * ROW_LEN;
        if (o + ROW_LEN > data.length) return out;
        const obj = data[o + 4];
        if (!(obj >= scoreThr)) continue;
        let best = -1;
        let bestScore = 0;
        for (const id of CLASSES.keys()) {
          const s = obj * data[o + 5 + id];
          if (s > bestScore) { bestScore = s; best = id; }
        }
        if (best < 0 || !(bestScore >= scoreThr)) continue;
        const cx = (data[o] + gx) * stride;
        const cy = (data[o + 1] + gy) * stride;
        const w = Math.exp(data[o + 2]) * stride;
        const h = Math.exp(data[o + 3]) * stride;
        out.push({ id: best, score: bestScore, x1: cx - w / 2, y1: cy - h / 2, x2: cx + w / 2, y2: cy + h / 2 });
      }
    }
  }
  return out;
}

export function iou(a, b) {
  const w = Math.min(a.x2, b.x2) - Math.max(a.x1, b.x1);
  const h = Math.min(a.y2, b.y2) - Math.max(a.y1, b.y1);
  if (w <= 0 || h <= 0) return 0;
  const inter = w * h;
  const union = (a.x2 - a.x1) * (a.y2 - a.y1) + (b.x2 - b.x1) * (b.y2 - b.y1) - inter;
  return union > 0 ? inter / union : 0;
}

// Best first, at most MAX_CANDIDATES, then per class: a box is dropped when
// it overlaps a kept one of its class by more than `thr`.
export function nms(cands, thr = NMS_IOU, max = MAX_CANDIDATES) {
  const sorted = [...cands].sort((a, b) => b.score - a.score).slice(0, max);
  const kept = [];
  for (const c of sorted) {
    if (kept.some((k) => k.id === c.id && iou(k, c) > thr)) continue;
    kept.push(c);
  }
  return kept;
}

const clamp01 = (v) => Math.min(1, Math.max(0, v));

// Square pixels → objects normalised to the frame; empty boxes go.
export function toObjects(kept, r, srcW, srcH, ts) {
  const out = [];
  for (const k of kept) {
    const x1 = clamp01(k.x1 / r / srcW);
    const y1 = clamp01(k.y1 / r / srcH);
    const x2 = clamp01(k.x2 / r / srcW);
    const y2 = clamp01(k.y2 / r / srcH);
    if (x2 - x1 <= 0 || y2 - y1 <= 0) continue;
    out.push({ cls: CLASSES.get(k.id)[0], score: k.score, x: x1, y: y1, w: x2 - x1, h: y2 - y1, ts });
  }
  return out;
}

// The whole path from raw rows to objects.
export function detect(data, { srcW, srcH, scoreThr = SCORE_THR, nmsIou = NMS_IOU, ts = 0 }) {
  const { r } = letterbox(srcW, srcH);
  return toObjects(nms(decode(data, scoreThr), nmsIou), r, srcW, srcH, ts);
}

function positionOffset(token, free) {
  const s = String(token || '').trim();
  if (s === 'left' || s === 'top') return 0;
  if (s === 'right' || s === 'bottom') return free;
  if (s === 'center' || s === '') return free / 2;
  if (s.endsWith('%')) return (free * parseFloat(s)) / 100;
  if (s.endsWith('px')) return parseFloat(s);
  const n = parseFloat(s);
  return Number.isFinite(n) ? n : free / 2;
}

// The rectangle (element pixels) that a video of vw × vh occupies in an
// element of ew × eh under `fit` and `position` ("x y", CSS values).
export function contentRect(ew, eh, vw, vh, fit = 'contain', position = '50% 50%') {
  if (!(vw > 0 && vh > 0)) return { x: 0, y: 0, w: ew, h: eh };
  let w;
  let h;
  const contain = Math.min(ew / vw, eh / vh);
  switch (fit) {
    case 'fill': w = ew; h = eh; break;
    case 'cover': { const s = Math.max(ew / vw, eh / vh); w = vw * s; h = vh * s; break; }
    case 'none': w = vw; h = vh; break;
    case 'scale-down': { const s = Math.min(1, contain); w = vw * s; h = vh * s; break; }
    default: w = vw * contain; h = vh * contain;
  }
  let [px, py] = String(position || '').trim().split(/\s+/);
  // A vertical keyword alone or first names the other axis.
  if (px === 'top' || px === 'bottom') [px, py] = [py || 'center', px];
  return { x: positionOffset(px, ew - w), y: positionOffset(py ?? 'center', eh - h), w, h };
}
