// Shared helpers of the camera API and development loader tests (and the add benchmark): the
// built host with the go2rtc stand-in beside it on a data directory that survives restarts,
// GStreamer RTSP cameras on loopback addresses, and the camera file opened with the test
// account's sealing key. Everything listens on and talks to 127.0.0.0/8 only.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { hostWithStandIn, go2rtcCall, go2rtcPids, go2rtcStreams, STAND_IN_KIND, waitFor as waitForAny } from './lib/go2rtc.mjs';
import { scaled } from './lib/bounds.mjs';
import { isolatedEnv, tempDir } from './lib/host.mjs';

const SOURCE_DIR = process.env.KRV_SOURCE_DIR || path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const GST_SERVER = path.join(SOURCE_DIR, 'tests/fakes/rtsp_gst_server.py');

// GStreamer's RTSP server with a test pattern on `main` (and `sub` unless empty), Basic or
// Digest authentication, bound to one loopback address. Resolves with { ip, port, stop }.
export function startGstCam({ ip = '127.0.0.2', auth = 'digest', user = 'admin', password = 'secret', main = '/11', sub = '/12', codec = 'h264', audio = 'none' } = {}) {
  return new Promise((resolve, reject) => {
    const args = [GST_SERVER, '--address', ip, '--port', '0', '--auth', auth, '--user', user, '--password', password,
      '--main', main, '--sub', sub, '--codec', codec, '--audio', audio];
    const child = spawn('/usr/bin/python3', args, { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '', err = '';
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`RTSP server did not start: ${err}`)); }, scaled(15000));
    child.stderr.on('data', (d) => (err += d));
    child.stdout.on('data', (d) => {
      out += d;
      const m = /READY (\d+)/.exec(out);
      if (!m) return;
      clearTimeout(timer);
      resolve({
        ip, port: Number(m[1]),
        stop() {
          return new Promise((r) => {
            if (child.exitCode !== null || child.signalCode !== null) return r();
            child.once('exit', () => r());
            child.kill('SIGKILL');
          });
        },
      });
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`RTSP server exited ${code}: ${err}`)); });
  });
}

// An RTSP camera that takes its time: every request is answered 200 with an SDP after delayMs.
// Resolves with { ip, port, requests (count), close }.
export function startSlowCam({ ip = '127.0.0.6', delayMs = 2500 } = {}) {
  const sdp = `v=0\r\no=- 0 0 IN IP4 ${ip}\r\ns=slow\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n`;
  const socks = new Set();
  const cam = { ip, port: 0, requests: 0 };
  const server = net.createServer((s) => {
    socks.add(s);
    s.on('close', () => socks.delete(s));
    s.on('error', () => {});
    let buf = '';
    s.on('data', (d) => {
      buf += d;
      let end;
      while ((end = buf.indexOf('\r\n\r\n')) >= 0) {
        const head = buf.slice(0, end);
        buf = buf.slice(end + 4);
        cam.requests++;
        const cseq = (/^CSeq:\s*(\d+)/im.exec(head) || [])[1] || '1';
        setTimeout(() => {
          if (s.destroyed) return;
          s.write(`RTSP/1.0 200 OK\r\nCSeq: ${cseq}\r\nContent-Type: application/sdp\r\nContent-Length: ${Buffer.byteLength(sdp)}\r\n\r\n${sdp}`);
        }, delayMs);
      }
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, ip, () => {
      cam.port = server.address().port;
      cam.close = () => { for (const s of socks) s.destroy(); server.close(); };
      resolve(cam);
    });
  });
}

// A test root whose program folder holds the host and bin/go2rtc (the stand-in, or the go2rtc
// kind given); every start on it reuses the same data directory, sealing key and stand-in
// request log.
// A child process whose output is collected (`out`, `err`), with `gone` (its exit) and `kill9`.
export function child(cmd, args, opts = {}) {
  const c = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'], ...opts });
  c.out = '';
  c.err = '';
  c.stdout.on('data', (d) => (c.out += d));
  c.stderr.on('data', (d) => (c.err += d));
  c.gone = new Promise((r) => c.on('exit', r));
  c.kill9 = async () => {
    if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
    await c.gone;
  };
  return c;
}

// The fake ONVIF device (tests/fakes/onvif_camera) as its own process, once it listens. Its port
// may still be held for a moment by the sockets of an earlier run, so an early exit is tried
// again (up to `tries` starts, 2 s apart). `seen(action)` counts the SOAP actions it answered,
// `say(line)` sends it a command ("motion on").
export async function startOnvif(ip, args, { user = 'admin', pass, port = 8000, tries = 6 } = {}) {
  const bin = path.join(process.env.KRV_BINARY_DIR, 'tests/fakes/onvif_camera');
  let c;
  for (let i = 0; i < tries; i++) {
    if (i > 0) await new Promise((r) => setTimeout(r, 2000));
    c = child(bin, ['--addr', ip, '--port', String(port), '--user', user, '--pass', pass, ...args]);
    await waitFor(() => c.out.includes('READY') || c.exitCode !== null, 10000);
    if (c.exitCode === null && c.out.includes('READY')) break;
    await c.kill9();
  }
  if (c.exitCode !== null || !c.out.includes('READY')) throw new Error(`onvif_camera on ${ip} did not start: ${c.err}`);
  c.seen = (action) => c.out.split('\n').filter((l) => l === `SEEN ${action}`).length;
  c.say = (line) => c.stdin.write(`${line}\n`);
  return c;
}

export function camRoot(prefix = 'krv-cam-', go2rtc = STAND_IN_KIND) {
  const root = tempDir(prefix);
  const dataDir = path.join(root, 'data');
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  return { root, dataDir, go2rtc, bin: hostWithStandIn(root, go2rtc.bin), logPath: path.join(root, 'standin.jsonl'), env: isolatedEnv(root) };
}

// Starts the host of a camRoot, redeems a session and returns the host with camera helpers.
export async function startCamHost(r, { modes = '', args = [], env = {} } = {}) {
  const saved = process.env.KRV_HOST_BIN;
  process.env.KRV_HOST_BIN = r.bin;
  // host.mjs reads the binary when first imported: start through a fresh instance of it.
  const lib = await import(`./lib/host.mjs?cam=${Date.now()}-${Math.random()}`);
  process.env.KRV_HOST_BIN = saved;
  const h = await lib.startHost({
    root: r.root, dataDir: r.dataDir,
    args: ['--web', '--no-browser', '--print-session-url', ...args],
    env: { KRV_FAKE_GO2RTC_LOG: r.logPath, KRV_FAKE_GO2RTC: modes, KRV_SOURCE_DIR: SOURCE_DIR, ...env },
  });
  h.cookie = await h.redeem(await h.sessionURL());
  const call = (method, p, body) => h.call(method, p, body);
  h.api = {
    list: () => call('GET', '/api/cameras'),
    add: (body) => call('POST', '/api/cameras', body),
    patch: (name, body) => call('PATCH', `/api/cameras/${encodeURIComponent(name)}`, body),
    del: (name) => call('DELETE', `/api/cameras/${encodeURIComponent(name)}`),
  };
  // The stand-in's request lines of this launch (after `since`, a count of earlier lines).
  h.standIn = (since = 0) => standInRequests(r).slice(since);
  // go2rtc's own view, of either kind.
  h.go2rtcStreams = () => go2rtcStreams(r.root);
  h.go2rtcCall = (method, p) => go2rtcCall(r.root, method, p);
  h.go2rtcPids = () => go2rtcPids(r.root);
  return h;
}

export function standInRequests(r) {
  try {
    return fs.readFileSync(r.logPath, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((l) => l.event === 'request');
  } catch { return []; }
}

// The stream calls among stand-in requests: [method, name-or-src, src] triples.
export function streamCalls(reqs) {
  return reqs.filter((q) => q.path === '/api/streams' && q.method !== 'GET').map((q) =>
    q.method === 'PATCH' ? ['PATCH', q.query.name?.[0], q.query.src?.[0]] : [q.method, q.query.src?.[0]]);
}

// The camera file's document, opened with the test account's key (the layout the sealing layer
// writes: "KRV1" | version 1 | 3 reserved | key id (16) | nonce (12) | tag (16) | ciphertext).
export function readCamFile(r) {
  const blob = fs.readFileSync(path.join(r.dataDir, 'cameras.dat'));
  const key = fs.readFileSync(path.join(r.env.XDG_STATE_HOME, 'korvane-seal', 'key'));
  if (blob.subarray(0, 4).toString() !== 'KRV1') throw new Error('not a sealed file');
  const header = blob.subarray(4, 24);
  const nonce = blob.subarray(24, 36);
  const tag = blob.subarray(36, 52);
  const d = crypto.createDecipheriv('aes-256-gcm', key, nonce);
  d.setAAD(Buffer.concat([header, Buffer.from('brimvale-node/roster/v2')]));
  d.setAuthTag(tag);
  return JSON.parse(Buffer.concat([d.update(blob.subarray(52)), d.final()]).toString('utf8'));
}

// The camera suites' wait: a longer default bound (scaled to the machine like every other).
export const waitFor = (pred, ms = 20000, step = 50) => waitForAny(pred, ms, step);
