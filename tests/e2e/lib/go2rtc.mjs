// The built host with the go2rtc stand-in (or the real go2rtc) beside it, a sealed camera file
// written before start, the stand-in's request log, go2rtc's own view of its streams, and
// WebSocket helpers for the "/go2rtc/" proxy.
//
//   const h = await startWithStandIn({ cameras: [cam('cam-1', { sub: true })] });
//   h.standInRequests()    // the stand-in's request log (all launches)
//   await h.go2rtcStreams() // GET /api/streams of the go2rtc the host runs (either kind)
//   await h.stop();
//
// The host finds go2rtc as "bin/go2rtc" beside its own executable, so the host binary is
// hard-linked into a private folder whose "bin/go2rtc" is a link to the stand-in or to the real
// go2rtc. Only 127.0.0.1 is contacted.
//
// GO2RTC_KINDS lists the go2rtc programs a suite runs its go2rtc tests against: the stand-in
// always (fault modes, request log, speed), and the real go2rtc when KRV_REAL_GO2RTC names its
// executable. The real one is started only inside a network namespace with no way out (scripts/test
// runs ctest in one): its WebRTC module gathers candidates on every interface it sees.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';

import { scaled } from './bounds.mjs';

const SOURCE_DIR = process.env.KRV_SOURCE_DIR || path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../..');
const require = createRequire(path.join(SOURCE_DIR, 'package.json'));
export const WebSocket = require('ws');
export const STAND_IN = path.join(SOURCE_DIR, 'tests/fakes/go2rtc/go2rtc');

// Whether this process's network holds nothing but loopback and the veth pairs suites make
// (named krvv*): the only place the real go2rtc may run.
export function sealedNetwork() {
  try {
    const names = fs.readFileSync('/proc/net/dev', 'utf8').split('\n').slice(2).map((l) => l.split(':')[0].trim()).filter(Boolean);
    return names.every((n) => n === 'lo' || n.startsWith('krvv'));
  } catch { return false; }
}

// A KRV_REAL_GO2RTC that names no executable fails the suite at once rather than skipping the
// variant without a word; outside a sealed network the variant is left out, and said so.
export const REAL_GO2RTC = process.env.KRV_REAL_GO2RTC && sealedNetwork() ? path.resolve(process.env.KRV_REAL_GO2RTC) : '';
if (REAL_GO2RTC) fs.accessSync(REAL_GO2RTC, fs.constants.X_OK);
if (process.env.KRV_REAL_GO2RTC && !REAL_GO2RTC) {
  process.stderr.write('go2rtc.mjs: KRV_REAL_GO2RTC left unused: this network has interfaces beside loopback\n');
}
export const GO2RTC_KINDS = [
  { name: 'stand-in', bin: STAND_IN, real: false },
  ...(REAL_GO2RTC ? [{ name: 'real go2rtc', bin: REAL_GO2RTC, real: true }] : []),
];
export const STAND_IN_KIND = GO2RTC_KINDS[0];

// A folder with korvane-host (a hard link, or a copy across file systems) and bin/go2rtc (the
// stand-in unless `go2rtc` names another executable).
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

// go2rtc as the host under `root` configured it: the API address (its Unix socket's path, or the
// "host:port" given with --go2rtc-addr) and its Basic authorization, from the newest
// configuration file in the host's runtime folder (XDG_RUNTIME_DIR is root/run); null while there
// is none.
export function go2rtcConfigOf(root) {
  const run = path.join(root, 'run');
  let files = [];
  try {
    files = fs.readdirSync(run).filter((n) => n.startsWith('korvane-go2rtc-')).map((n) => path.join(run, n, 'go2rtc.yaml'))
      .flatMap((f) => { try { return [{ f, t: fs.statSync(f).mtimeMs, text: fs.readFileSync(f, 'utf8') }]; } catch { return []; } });
  } catch { return null; }
  const c = files.sort((a, b) => b.t - a.t)[0];
  const addr = c && (/^api:\n(?:  .*\n)*?  unix_listen: "([^"]+)"/m.exec(c.text) || /^api:\n(?:  .*\n)*?  listen: "([^"]+)"/m.exec(c.text));
  const pass = c && /^  password: "([^"]+)"/m.exec(c.text);
  if (!addr || !pass) return null;
  return { file: c.f, addr: addr[1], auth: 'Basic ' + Buffer.from(`host:${pass[1]}`).toString('base64') };
}

// The options of node's http.request that reach a go2rtc API address: its Unix socket, or a
// loopback "host:port".
export function go2rtcDialOf(addr) {
  if (addr.startsWith('/')) return { socketPath: addr };
  return { host: addr.slice(0, addr.lastIndexOf(':')), port: Number(addr.slice(addr.lastIndexOf(':') + 1)) };
}

// One call of the API of the go2rtc the host under `root` runs, with its password: { status,
// body, json } (json undefined unless the body is JSON), or null when there is no go2rtc to ask.
// It carries "X-Krv-Test: direct", so the stand-in's log tells it from what the host sent.
export async function go2rtcCall(root, method, p) {
  const c = go2rtcConfigOf(root);
  if (!c) return null;
  return new Promise((resolve) => {
    const r = http.request({ ...go2rtcDialOf(c.addr), method, path: p, headers: { Authorization: c.auth, 'X-Krv-Test': 'direct' }, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => {
        const body = Buffer.concat(chunks).toString('utf8');
        let json;
        try { json = JSON.parse(body); } catch { json = undefined; }
        resolve({ status: res.statusCode, body, json });
      });
    });
    r.setTimeout(scaled(5000), () => r.destroy(new Error('go2rtc did not answer')));
    r.on('error', () => resolve(null));
    r.end();
  });
}

// go2rtc's own stream table ({ name: { producers: [{ url }], … } }), or null.
export async function go2rtcStreams(root) {
  const r = await go2rtcCall(root, 'GET', '/api/streams');
  return r && r.status === 200 && r.json && typeof r.json === 'object' ? r.json : null;
}

// The live go2rtc processes of the host under `root` (of either kind): those started with a
// configuration file below it.
export function go2rtcPids(root) {
  const out = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    let argv;
    try { argv = fs.readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0'); } catch { continue; }
    const i = argv.indexOf('-config');
    if (i < 0 || !String(argv[i + 1]).startsWith(root + path.sep)) continue;
    try { if (/\) Z /.test(fs.readFileSync(`/proc/${d}/stat`, 'utf8'))) continue; } catch { continue; }
    out.push(Number(d));
  }
  return out;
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

export async function startWithStandIn({ cameras = [], modes = '', args = ['--web', '--no-browser', '--print-session-url'], env = {}, go2rtc = STAND_IN_KIND } = {}) {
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
  const bin = hostWithStandIn(root, go2rtc.bin);
  const saved = process.env.KRV_HOST_BIN;
  // host.mjs reads the binary once, when first imported: start through a fresh instance of it.
  process.env.KRV_HOST_BIN = bin;
  const fresh = await import(`./host.mjs?standin=${Date.now()}`);
  process.env.KRV_HOST_BIN = saved;
  const h = await fresh.startHost({
    root, dataDir, args,
    env: { KRV_FAKE_GO2RTC_LOG: logPath, KRV_FAKE_GO2RTC: modes, KRV_FAKE_GO2RTC_MEDIA: 'testsrc', KRV_SOURCE_DIR: SOURCE_DIR, ...env },
  });
  h.go2rtcKind = go2rtc;
  h.go2rtcStreams = () => go2rtcStreams(root);
  h.go2rtcCall = (method, p) => go2rtcCall(root, method, p);
  h.go2rtcPids = () => go2rtcPids(root);
  h.standInLog = logPath;
  h.standInLines = () => {
    try { return fs.readFileSync(logPath, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)); } catch { return []; }
  };
  h.standInRequests = () => h.standInLines().filter((l) => l.event === 'request');
  h.standInPids = () => [...new Set(h.standInLines().filter((l) => l.event === 'start').map((l) => l.pid))];
  // The API address go2rtc was configured with (from its configuration file as logged): its Unix
  // socket's path, or the TCP address given with --go2rtc-addr.
  h.go2rtcAddr = () => {
    const c = h.standInLines().filter((l) => l.event === 'config').pop();
    const m = c && (/^api:\n(?:  .*\n)*?  unix_listen: "([^"]+)"/m.exec(c.config) || /^api:\n(?:  .*\n)*?  listen: "([^"]+)"/m.exec(c.config));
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
