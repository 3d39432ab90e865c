// Stand-in detection models in the ONNX format, written by our own protobuf encoder (field
// numbers of onnx.proto). Both take `images` float32 [1, 3, 416, 416] and give [1, 3549, 85],
// the shape of the real model:
//   A: constant rows (a person and a dog at known places) plus 0 × ReduceSum(images), so the
//      output depends on the input only formally;
//   B: one row whose objectness is the mean of input channel 0 (blue, as the input is B, G, R)
//      divided by 200: a blue frame gives a box, a red one none.
// Usage: node onnx_models.mjs OUT_DIR  (writes a.onnx and b.onnx)
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROWS = 3549;
export const ROW_LEN = 85;

// ---- protobuf wire format ----
function varint(n) {
  let v = BigInt(n);
  const out = [];
  do {
    let b = Number(v & 0x7fn);
    v >>= 7n;
    if (v) b |= 0x80;
    out.push(b);
  } while (v);
  return Buffer.from(out);
}
const key = (field, wire) => varint((field << 3) | wire);
const vint = (field, n) => Buffer.concat([key(field, 0), varint(n)]);
const bytes = (field, b) => {
  const buf = Buffer.isBuffer(b) ? b : Buffer.from(b, 'utf8');
  return Buffer.concat([key(field, 2), varint(buf.length), buf]);
};
const cat = (...parts) => Buffer.concat(parts.flat());

// ---- onnx.proto messages ----
const FLOAT = 1;
const INT64 = 7;
const ATTR_INT = 2;

function tensor(name, dims, type, raw) {
  // TensorProto: dims 1, data_type 2, name 8, raw_data 9.
  return cat(dims.map((d) => vint(1, d)), vint(2, type), bytes(8, name), bytes(9, raw));
}
const floats = (arr) => Buffer.from(new Float32Array(arr).buffer);
const int64s = (arr) => Buffer.from(new BigInt64Array(arr.map(BigInt)).buffer);

function attrInt(name, i) {
  // AttributeProto: name 1, i 3, type 20.
  return cat(bytes(1, name), vint(3, i), vint(20, ATTR_INT));
}
function node(op, inputs, outputs, attrs = []) {
  // NodeProto: input 1, output 2, name 3, op_type 4, attribute 5.
  return cat(inputs.map((s) => bytes(1, s)), outputs.map((s) => bytes(2, s)), bytes(3, op + '_' + outputs[0]), bytes(4, op), attrs.map((a) => bytes(5, a)));
}
function valueInfo(name, dims) {
  // ValueInfoProto: name 1, type 2 → TypeProto.tensor_type 1 → elem_type 1, shape 2 → dim 1 → dim_value 1.
  const shape = cat(dims.map((d) => bytes(1, vint(1, d))));
  return cat(bytes(1, name), bytes(2, bytes(1, cat(vint(1, FLOAT), bytes(2, shape)))));
}
function model(nodes, initializers, name) {
  // GraphProto: node 1, name 2, initializer 5, input 11, output 12.
  const graph = cat(nodes.map((n) => bytes(1, n)), bytes(2, name), initializers.map((t) => bytes(5, t)),
    bytes(11, valueInfo('images', [1, 3, 416, 416])), bytes(12, valueInfo('output', [1, ROWS, ROW_LEN])));
  // ModelProto: ir_version 1, producer_name 2, graph 7, opset_import 8 (domain 1, version 2).
  return cat(vint(1, 7), bytes(2, 'korvane-tests'), bytes(7, graph), bytes(8, cat(bytes(1, ''), vint(2, 13))));
}

// A row on the stride-8 grid for a box given in the square's pixels (centre, size).
export function setBox(rows, index, { cx, cy, w, h, obj = 1, cls, score = 1 }) {
  const gx = index % 52;
  const gy = Math.floor(index / 52);
  const o = (gy * 52 + gx) * ROW_LEN;
  rows[o] = cx / 8 - gx;
  rows[o + 1] = cy / 8 - gy;
  rows[o + 2] = Math.log(w / 8);
  rows[o + 3] = Math.log(h / 8);
  rows[o + 4] = obj;
  rows[o + 5 + cls] = score;
  return o;
}

// The boxes of model A in the square: a person in the middle of a 16:9 frame and a dog in
// its top-left quarter.
export const A_BOXES = [
  { cx: 208, cy: 117, w: 120, h: 90, cls: 0, score: 0.9 },
  { cx: 80, cy: 50, w: 60, h: 40, cls: 16, score: 0.95 },
];
export const B_BOX = { cx: 208, cy: 117, w: 160, h: 100, cls: 2, score: 1 };

export function modelA() {
  const rows = new Float32Array(ROWS * ROW_LEN);
  A_BOXES.forEach((b, i) => setBox(rows, 100 + i, b));
  return model([
    node('ReduceSum', ['images'], ['sum'], [attrInt('keepdims', 0)]),
    node('Mul', ['sum', 'zero'], ['nothing']),
    node('Add', ['rows', 'nothing'], ['output']),
  ], [tensor('rows', [1, ROWS, ROW_LEN], FLOAT, floats(rows)), tensor('zero', [], FLOAT, floats([0]))], 'standin_a');
}

export function modelB() {
  const rows = new Float32Array(ROWS * ROW_LEN);
  const o = setBox(rows, 200, B_BOX);
  rows[o + 4] = 0;
  const mask = new Float32Array(ROWS * ROW_LEN);
  mask[o + 4] = 1 / 200;
  return model([
    node('Slice', ['images', 'starts', 'ends', 'axes'], ['blue']),
    node('ReduceMean', ['blue'], ['mean'], [attrInt('keepdims', 0)]),
    node('Mul', ['mask', 'mean'], ['objectness']),
    node('Add', ['rows', 'objectness'], ['output']),
  ], [
    tensor('rows', [1, ROWS, ROW_LEN], FLOAT, floats(rows)),
    tensor('mask', [1, ROWS, ROW_LEN], FLOAT, floats(mask)),
    tensor('starts', [1], INT64, int64s([0])),
    tensor('ends', [1], INT64, int64s([1])),
    tensor('axes', [1], INT64, int64s([1])),
  ], 'standin_b');
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const out = process.argv[2] || '.';
  fs.mkdirSync(out, { recursive: true });
  fs.writeFileSync(path.join(out, 'a.onnx'), modelA());
  fs.writeFileSync(path.join(out, 'b.onnx'), modelB());
}
