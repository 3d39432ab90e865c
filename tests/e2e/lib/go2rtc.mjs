// The built host with the go2rtc stand-in beside it, a sealed camera file written before start,
// the stand-in's request log, and WebSocket helpers for the "/go2rtc/" proxy.
//
//   const h = await startWithStandIn({ cameras: [cam('cam-1', { sub: true })] });
//   h.standInRequests()    // the stand-in's request log (all launches)
//   await h.stop();
//
// The host finds go2rtc as "bin/go2rtc" beside its own executable, so the host binary is
// hard-linked into a private folder whose "bin/go2rtc" is a link to the stand-in. Only 127.0.0.1
// is contacted.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

import { scaled } from './bounds.mjs';

const SOURCE_DIR = process.env.KRV_SOURCE_DIR || path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../..');
const require = createRequire(path.join(SOURCE_DIR, 'package.json'));
export const WebSocket = require('ws');
export const STAND_IN = path.join(SOURCE_DIR, 'tests/fakes/go2rtc/go2rtc');

// A folder with korvane-host (a hard link, or a copy across file systems) and bin/go2rtc, a link
// to the stand-in or to the go2rtc given.
export function hostWithStandIn(root, go2rtc = STAND_IN) {
  const dir = path.join(root, 'prog');
  fs.mkdirSync(path.join(dir, 'bin'), { recursive: true });
  const bin = path.join(dir, 'korvane-host');
  // The executable and its companions beside it (the window process, the WebRTC module).
  const from = path.dirname(process.env.KRV_HOST_BIN);
  for (const [src, dst] of [[process.env.KRV_HOST_BIN, bin], ...['korvane-window', 'korvane-webrtc.so'].map((f) => [path.join(from, f), path.join(dir, f)])]) {
    if (src !== process.env.KRV_HOST_BIN && !fs.existsSync(src)) continue;
    try { fs.linkSync(src, dst); } catch { fs.copyFileSync(src, dst); fs.chmodSync(dst, 0o755); }
  }
  fs.symlinkSync(go2rtc, path.join(dir, 'bin', 'go2rtc'));
  return bin;
}

// The sealing layer's file format, so a test can prepare "cameras.dat" for a fresh account:
// "KRV1" | version 1 | 3 reserved | key id (16) | nonce (12) | tag (16) | AES-256-GCM ciphertext,
// with the first 20 bytes and the label as associated data.
export function sealFor(stateHome, plaintext, label) {
  const keyDir = path.join(stateHome, 'korvane-seal');
  const keyPath = path.join(keyDir, 'key');
  fs.mkdirSync(keyDir, { recursive: true, mode: 0o700 });
  let key;
  try { key = fs.readFileSync(keyPath); } catch {
    key = crypto.randomBytes(32);
    fs.writeFileSync(keyPath, key, { mode: 0o600, flag: 'wx' });
  }
  const id = crypto.createHash('sha256').update(Buffer.concat([Buffer.from('korvane-seal key id\0'), key])).digest().subarray(0, 16);
  const header = Buffer.concat([Buffer.from([1, 0, 0, 0]), id]);
  const nonce = crypto.randomBytes(12);
  const c = crypto.createCipheriv('aes-256-gcm', key, nonce);
  c.setAAD(Buffer.concat([header, Buffer.from(label)]));
  const ct = Buffer.concat([c.update(Buffer.from(plaintext)), c.final()]);
  return Buffer.concat([Buffer.from('KRV1'), header, nonce, c.getAuthTag(), ct]);
}

export function cam(name, { sub = false, order = 1 } = {}) {
  const r = { name, label: name, ip: '127.0.0.1', port: 554, path: '/live', rtsp_url: `rtsp://127.0.0.1:9/${name}`, order };
  if (sub) Object.assign(r, { sub_path: '/sub', sub_rtsp_url: `rtsp://127.0.0.1:9/${name}-sub` });
  return r;
}

export async function startWithStandIn({ cameras = [], modes = '', args = ['--web', '--no-browser', '--print-session-url'], env = {}, go2rtc = STAND_IN } = {}) {
  const hostLib = await import('./host.mjs');
  const root = hostLib.tempDir('krv-g2-');
  const logPath = path.join(root, 'standin.jsonl');
  const dataDir = path.join(root, 'data');
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  const iso = hostLib.isolatedEnv(root);
  if (cameras.length) {
    const doc = JSON.stringify({ version: 1, cameras });
    fs.writeFileSync(path.join(dataDir, 'cameras.dat'), sealFor(iso.XDG_STATE_HOME, doc, 'brimvale-node/roster/v2'), { mode: 0o600 });
  }
  const bin = hostWithStandIn(root, go2rtc);
  const saved = process.env.KRV_HOST_BIN;
  // host.mjs reads the binary once, when first imported: start through a fresh instance of it.
  process.env.KRV_HOST_BIN = bin;
  const fresh = await import(`./host.mjs?standin=${Date.now()}`);
  process.env.KRV_HOST_BIN = saved;
  const h = await fresh.startHost({
    root, dataDir, args,
    env: { KRV_FAKE_GO2RTC_LOG: logPath, KRV_FAKE_GO2RTC: modes, KRV_FAKE_GO2RTC_MEDIA: 'testsrc', KRV_SOURCE_DIR: SOURCE_DIR, ...env },
  });
  h.standInLog = logPath;
  h.standInLines = () => {
    try { return fs.readFileSync(logPath, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)); } catch { return []; }
  };
  h.standInRequests = () => h.standInLines().filter((l) => l.event === 'request');
  h.standInPids = () => [...new Set(h.standInLines().filter((l) => l.event === 'start').map((l) => l.pid))];
  // The API address go2rtc was configured with (from its configuration file as logged).
  h.go2rtcAddr = () => {
    const c = h.standInLines().filter((l) => l.event === 'config').pop();
    const m = c && /listen: "([^"]+)"/.exec(c.config);
    return m ? m[1] : '';
  };
  return h;
}

// Opens a WebSocket through the proxy. Resolves with { status } for a refused upgrade or
// { ws } once open.
export function openWS(port, pathAndQuery, { origin, cookie } = {}) {
  return new Promise((resolve) => {
    const headers = {};
    if (origin) headers.Origin = origin;
    if (cookie) headers.Cookie = cookie;
    const ws = new WebSocket(`ws://127.0.0.1:${port}${pathAndQuery}`, { headers, handshakeTimeout: scaled(10000), perMessageDeflate: false });
    ws.on('unexpected-response', (req, res) => { resolve({ status: res.statusCode }); res.resume(); });
    ws.on('open', () => resolve({ ws, status: 101 }));
    ws.on('error', (e) => resolve({ error: e.message }));
  });
}

// Polls until pred gives a true value (returned), or gives its last value after the bound.
export async function waitFor(pred, ms = 10000, step = 50) {
  const end = Date.now() + scaled(ms);
  while (Date.now() < end) {
    const v = await pred();
    if (v) return v;
    await new Promise((r) => setTimeout(r, step));
  }
  return pred();
}
