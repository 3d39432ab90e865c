// The detector's arithmetic: decoding raw rows, the score threshold,
// suppression per class, the candidate cap, the letterbox and the rectangle
// a video occupies under each object-fit.
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const UI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui');
const Y = await import(path.join(UI, 'detect/yolox.js'));

// Raw output with boxes given in the square's pixels, placed on the stride-8 grid.
function raw(boxes) {
  const d = new Float32Array(Y.ROWS * Y.ROW_LEN);
  boxes.forEach((b, i) => {
    const gx = i % 52;
    const gy = Math.floor(i / 52);
    const o = (gy * 52 + gx) * Y.ROW_LEN;
    d[o] = b.cx / 8 - gx;
    d[o + 1] = b.cy / 8 - gy;
    d[o + 2] = Math.log(b.w / 8);
    d[o + 3] = Math.log(b.h / 8);
    d[o + 4] = b.obj ?? 1;
    d[o + 5 + b.cls] = b.score;
  });
  return d;
}
const near = (a, b, eps = 1e-4) => Math.abs(a - b) < eps;

test('rows decode to centred boxes on each stride grid', () => {
  assert.equal(Y.ROWS, 3549);
  const d = new Float32Array(Y.ROWS * Y.ROW_LEN);
  // The first row of the stride-32 grid, cell (1, 0): offset 0.5 → centre 48.
  const row = 52 * 52 + 26 * 26 + 1;
  const o = row * Y.ROW_LEN;
  d[o] = 0.5; d[o + 1] = 0.5; d[o + 2] = Math.log(2); d[o + 3] = 0; d[o + 4] = 0.9; d[o + 5 + 16] = 0.9;
  const [c] = Y.decode(d);
  assert.equal(c.id, 16);
  assert.ok(near(c.score, 0.81));
  assert.ok(near(c.x1, 48 - 32) && near(c.x2, 48 + 32) && near(c.y1, 16 - 16) && near(c.y2, 16 + 16), JSON.stringify(c));
});

test('threshold: a person at 0.64 is dropped, at 0.66 kept; hidden classes never show', () => {
  const rows = [
    [{ cx: 100, cy: 100, w: 40, h: 80, cls: 0, score: 0.64 }], 0,
    [{ cx: 100, cy: 100, w: 40, h: 80, cls: 0, score: 0.66 }], 1,
    [{ cx: 100, cy: 100, w: 40, h: 80, cls: 4, score: 0.99 }], 0, // airplane
    [{ cx: 100, cy: 100, w: 40, h: 80, cls: 0, score: 0.99, obj: 0.6 }], 0, // objectness below
  ];
  for (let i = 0; i < rows.length; i += 2) {
    const objs = Y.detect(raw(rows[i]), { srcW: 416, srcH: 416 });
    assert.equal(objs.length, rows[i + 1], JSON.stringify(rows[i]));
  }
  const [p] = Y.detect(raw([{ cx: 100, cy: 100, w: 40, h: 80, cls: 0, score: 0.66 }]), { srcW: 416, srcH: 416, ts: 5 });
  assert.equal(p.cls, 'person');
  assert.ok(near(p.x, 80 / 416) && near(p.y, 60 / 416) && near(p.w, 40 / 416) && near(p.h, 80 / 416));
  assert.equal(p.ts, 5);
});

test('suppression is per class: two cars at IoU 0.5 give one box, a car and a truck two', () => {
  // 30 × 30 boxes shifted by 10: overlap 600 of a union of 1200.
  const a = { cx: 115, cy: 115, w: 30, h: 30, cls: 2, score: 0.9 };
  const b = { cx: 125, cy: 115, w: 30, h: 30, cls: 2, score: 0.8 };
  assert.ok(near(Y.iou({ x1: 100, y1: 100, x2: 130, y2: 130 }, { x1: 110, y1: 100, x2: 140, y2: 130 }), 0.5));
  const cars = Y.detect(raw([a, b]), { srcW: 416, srcH: 416 });
  assert.deepEqual(cars.map((o) => [o.cls, Math.round(o.score * 10)]), [['car', 9]]);
  const mixed = Y.detect(raw([a, { ...b, cls: 7 }]), { srcW: 416, srcH: 416 });
  assert.deepEqual(mixed.map((o) => o.cls).sort(), ['car', 'truck']);
  // Just under the limit both stay: IoU 0.4 (shift 30·(1-0.4·2/1.4)).
  const far = { ...b, cx: 115 + 30 * (1 - 0.8 / 1.4) };
  assert.equal(Y.detect(raw([a, far]), { srcW: 416, srcH: 416 }).length, 2);
});

test('more than 600 candidates keep the 600 best', () => {
  const cands = [];
  for (let i = 0; i < 601; i++) cands.push({ id: 0, score: 0.7 + i / 10000, x1: i * 20, y1: 0, x2: i * 20 + 10, y2: 10 });
  const kept = Y.nms(cands);
  assert.equal(kept.length, 600);
  assert.ok(!kept.some((k) => k.x1 === 0), 'the weakest is cut');
});

test('letterbox: a 720 × 1280 portrait frame is scaled by 416/1280 and padded on the right', () => {
  const lb = Y.letterbox(720, 1280);
  assert.equal(lb.r, 416 / 1280);
  assert.deepEqual([lb.w, lb.h], [234, 416]);
  assert.deepEqual(Y.letterbox(1280, 720), { r: 416 / 1280, w: 416, h: 234 });
  // A box in the square maps back to the whole frame.
  const [o] = Y.toObjects([{ id: 1, score: 0.9, x1: 0, y1: 0, x2: 234, y2: 416 }], lb.r, 720, 1280, 0);
  assert.ok(near(o.x, 0) && near(o.w, 1) && near(o.h, 1), JSON.stringify(o));
  // Outside the frame clamps; nothing left drops.
  assert.equal(Y.toObjects([{ id: 1, score: 0.9, x1: 300, y1: 0, x2: 400, y2: 10 }], lb.r, 720, 1280, 0).length, 0);
});

test('planar input is B, G, R in that order', () => {
  const px = new Uint8ClampedArray(416 * 416 * 4);
  px.set([10, 20, 30, 255], 0);
  const t = Y.toPlanarBGR(px);
  const n = 416 * 416;
  assert.deepEqual([t[0], t[n], t[2 * n]], [30, 20, 10]);
});

test('content rectangle per object-fit and position', () => {
  // A 1600 × 900 video in an 800 × 600 element.
  const rows = [
    ['contain', '50% 50%', { x: 0, y: 75, w: 800, h: 450 }],
    ['contain', 'top', { x: 0, y: 0, w: 800, h: 450 }],
    ['contain', 'left bottom', { x: 0, y: 150, w: 800, h: 450 }],
    ['cover', '50% 50%', { x: -133.333, y: 0, w: 1066.667, h: 600 }],
    ['cover', '0% 0%', { x: 0, y: 0, w: 1066.667, h: 600 }],
    ['fill', '50% 50%', { x: 0, y: 0, w: 800, h: 600 }],
    ['none', '50% 50%', { x: -400, y: -150, w: 1600, h: 900 }],
    ['none', '10px 20px', { x: 10, y: 20, w: 1600, h: 900 }],
    ['scale-down', '50% 50%', { x: 0, y: 75, w: 800, h: 450 }],
  ];
  for (const [fit, pos, want] of rows) {
    const r = Y.contentRect(800, 600, 1600, 900, fit, pos);
    for (const k of ['x', 'y', 'w', 'h']) assert.ok(near(r[k], want[k], 1e-3), `${fit} ${pos} ${k}: ${r[k]}`);
  }
  // scale-down of a small video is its own size.
  assert.deepEqual(Y.contentRect(800, 600, 320, 180, 'scale-down', '50% 50%'), { x: 240, y: 210, w: 320, h: 180 });
});
