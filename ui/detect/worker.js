// The detector's worker: loads the WebAssembly runtime and the model from
// the interface's vendor folder, then answers one frame at a time. Nothing
// leaves the page.
import { SIZE, toPlanarBGR, detect } from './yolox.js';

const VENDOR = new URL('../vendor/', import.meta.url);
let ort = null;
let session = null;
let inName = '';
let outName = '';
const input = new Float32Array(3 * SIZE * SIZE);

const say = (m, transfer) => self.postMessage(m, transfer || []);
const text = (e) => String((e && e.message) || e || 'error');

const NO_ANSWER = 'нет ответа';

// The runtime module; a failure names the file and its HTTP status, not the browser's text
// (which would show the page's address).
async function load(url) {
  try {
    return await import(url.href);
  } catch {
    const r = await fetch(url, { method: 'HEAD', credentials: 'same-origin' }).catch(() => null);
    throw new Error('ort.wasm.min.mjs: ' + (r ? 'HTTP ' + r.status : NO_ANSWER));
  }
}

async function init(numThreads) {
  const t0 = performance.now();
  ort = await load(new URL('onnxruntime-web/ort.wasm.min.mjs', VENDOR));
  ort.env.wasm.proxy = false;
  ort.env.wasm.numThreads = numThreads;
  ort.env.wasm.wasmPaths = new URL('onnxruntime-web/', VENDOR).href;
  const res = await fetch(new URL('models/yolox_tiny.onnx', VENDOR), { credentials: 'same-origin' }).catch(() => null);
  if (!res) throw new Error('yolox_tiny.onnx: ' + NO_ANSWER);
  if (!res.ok) throw new Error('yolox_tiny.onnx: HTTP ' + res.status);
  const model = new Uint8Array(await res.arrayBuffer());
  session = await ort.InferenceSession.create(model, { executionProviders: ['wasm'], graphOptimizationLevel: 'all' });
  inName = session.inputNames[0];
  outName = session.outputNames[0];
  // One inference on an empty square, so that the first frame is not the slow one.
  await session.run({ [inName]: new ort.Tensor('float32', new Float32Array(3 * SIZE * SIZE), [1, 3, SIZE, SIZE]) });
  say({ type: 'ready', threads: ort.env.wasm.numThreads, isolated: self.crossOriginIsolated === true, ms: performance.now() - t0 });
}

async function frame(m) {
  const t0 = performance.now();
  toPlanarBGR(new Uint8ClampedArray(m.rgba), input);
  const tensor = new ort.Tensor('float32', input, [1, 3, SIZE, SIZE]);
  const t1 = performance.now();
  const out = await session.run({ [inName]: tensor });
  const t2 = performance.now();
  const objects = detect(out[outName].data, { srcW: m.srcW, srcH: m.srcH, scoreThr: m.scoreThr, nmsIou: m.nmsIou, ts: m.ts });
  const t3 = performance.now();
  say({ type: 'result', id: m.id, objects, tPre: t1 - t0, tRun: t2 - t1, tPost: t3 - t2 });
}

self.onmessage = async (e) => {
  const m = e.data || {};
  if (m.type === 'init') {
    try {
      await init(Number(m.numThreads) || 1);
    } catch (err) {
      say({ type: 'error', id: null, message: text(err) });
    }
  } else if (m.type === 'frame') {
    if (!session) { say({ type: 'error', id: m.id, message: 'not ready' }); return; }
    try {
      await frame(m);
    } catch (err) {
      say({ type: 'error', id: m.id, message: text(err) });
    }
  }
};
