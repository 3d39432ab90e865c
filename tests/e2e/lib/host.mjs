// Starting the built host for black-box tests, and talking to it.
//
//   import { startHost, freePort, request } from './lib/host.mjs';
//   const h = await startHost({ args: ['--web', '--no-browser', '--print-session-url'] });
//   const url = await h.sessionURL();            // the line --print-session-url printed
//   const cookie = await h.redeem(url);          // "krv_session_<port>=<id>"
//   const r = await h.get('/api/health', { cookie });
//   await h.stop();                              // SIGTERM, resolves with the exit code
//
// Each host gets its own temporary data directory, runtime folder (XDG_RUNTIME_DIR), state
// folder (sealing key) and free loopback ports for the server, go2rtc's API and WebRTC. go2rtc
// itself is not needed: without bin/go2rtc the host starts and serves, logging the failure.
// Only 127.0.0.1 is ever contacted. The binary comes from KRV_HOST_BIN. Every time bound here
// is scaled to the machine (bounds.mjs).
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { scaled, TIME_FACTOR } from './bounds.mjs';

export const HOST_BIN = process.env.KRV_HOST_BIN;

// The kernel hands out ports for outgoing connections and unbound UDP sockets (RTP, ICE) from
// its ephemeral range; a port taken from there may be gone again before the host binds it on a
// busy machine. Ports are therefore picked at random below that range and checked free.
function ephemeralLow() {
  try {
    const low = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
    return Number.isInteger(low) ? low : 0;
  } catch { return 0; }
}
const PICK_FROM = 20000;
const PICK_TO = Math.min(ephemeralLow(), 32768);

function bindsFree(port, kind, host) {
  return new Promise((resolve) => {
    if (kind === 'udp') {
      const u = dgram.createSocket('udp4');
      u.once('error', () => { u.close(); resolve(false); });
      u.bind(port, host, () => u.close(() => resolve(true)));
      return;
    }
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, host, () => s.close(() => resolve(true)));
  });
}

// A port that was free a moment ago for TCP on 127.0.0.1; with `udp`, for TCP and UDP on every
// address as well, which is what the host's WebRTC port check asks.
export async function freePort({ udp = false } = {}) {
  for (let i = 0; PICK_TO - PICK_FROM > 1000 && i < 50; i++) {
    const port = PICK_FROM + Math.floor(Math.random() * (PICK_TO - PICK_FROM));
    if (!(await bindsFree(port, 'tcp', '127.0.0.1'))) continue;
    if (udp && !((await bindsFree(port, 'tcp', '0.0.0.0')) && (await bindsFree(port, 'udp', '0.0.0.0')))) continue;
    return port;
  }
  // No range below the ephemeral one: the kernel's pick.
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function tempDir(prefix = 'krv-e2e-') {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.chmodSync(d, 0o700);
  return d;
}

// One HTTP request with full control of the headers (Host included). Resolves with
// { status, headers, body } (body as a string).
export function request(port, { method = 'GET', path: p = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port, method, path: p, headers: { Host: `127.0.0.1:${port}`, ...headers }, agent: false },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
      },
    );
    req.setTimeout(scaled(10000), () => req.destroy(new Error('request timed out')));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// Runs the binary to its end (for launches that must refuse to start). Resolves with
// { code, stdout, stderr }.
export function runToEnd(args, { env = {}, timeoutMs = 30000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(HOST_BIN, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '', stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const t = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`timed out: ${args.join(' ')}`)); }, scaled(timeoutMs));
    child.on('exit', (code, signal) => { clearTimeout(t); resolve({ code, signal, stdout, stderr }); });
  });
}

// The environment of an isolated host: runtime, state and config folders of its own.
export function isolatedEnv(root, extra = {}) {
  const runtime = path.join(root, 'run');
  const state = path.join(root, 'state');
  for (const d of [runtime, state]) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  return { XDG_RUNTIME_DIR: runtime, XDG_STATE_HOME: state, XDG_CONFIG_HOME: path.join(root, 'config'), ...extra };
}

// Starts the binary as startHost does, without waiting for it to serve (a test that signals a
// host at a given moment of its start). Resolves with the host record.
export async function spawnHost({ args = [], env = {}, root, dataDir } = {}) {
  root ??= tempDir();
  dataDir ??= path.join(root, 'data');
  const port = await freePort();
  const fullArgs = [
    '--data-dir', dataDir,
    '--addr', `127.0.0.1:${port}`,
    '--webrtc-port', String(await freePort({ udp: true })),
    '--api-base', 'http://127.0.0.1:9',
    '--update-base', 'http://127.0.0.1:9',
    '--stun-url=',  // the default names the maker's STUN server
    ...args,
  ];
  const childEnv = { ...process.env, ...isolatedEnv(root), ...env };
  const child = spawn(HOST_BIN, fullArgs, { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const host = {
    child, port, root, dataDir, env: childEnv, args: fullArgs,
    stdout: '', stderr: '',
    exited: new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal }))),
    logPath: path.join(dataDir, 'logs', 'host.log'),
    log() { try { return fs.readFileSync(this.logPath, 'utf8'); } catch { return ''; } },
    request(opts) { return request(port, opts); },
    // One call of the host's API with the session in `cookie` (set it from redeem) and the
    // page's origin; a body that is not a string goes as JSON. The reply's JSON as `json`.
    async call(method, p, body) {
      const res = await request(port, {
        method, path: p, body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
        headers: {
          ...(this.cookie ? { Cookie: this.cookie } : {}), Origin: `http://127.0.0.1:${port}`,
          ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
        },
      });
      let json;
      try { json = JSON.parse(res.body); } catch { json = undefined; }
      return { ...res, json };
    },
    get(p, { cookie, headers = {} } = {}) {
      return request(port, { path: p, headers: { ...(cookie ? { Cookie: cookie } : {}), ...headers } });
    },
    post(p, body, { cookie, headers = {} } = {}) {
      return request(port, {
        method: 'POST', path: p, body,
        headers: { 'Content-Type': 'application/json', ...(cookie ? { Cookie: cookie } : {}), ...headers },
      });
    },
    // The first line printed by --print-session-url.
    async sessionURL(timeoutMs = 10000) {
      const end = Date.now() + scaled(timeoutMs);
      while (Date.now() < end) {
        const nl = this.stdout.indexOf('\n');
        if (nl >= 0) return this.stdout.slice(0, nl);
        await sleep(20);
      }
      throw new Error(`no session address on stdout; stderr:\n${this.stderr}`);
    },
    // Opens a session address; resolves with the "name=value" of the cookie it set.
    async redeem(url) {
      const u = new URL(url);
      const r = await request(port, { path: u.pathname + u.search });
      if (r.status !== 303) throw new Error(`session: ${r.status} ${r.body}`);
      return String(r.headers['set-cookie'][0]).split(';')[0];
    },
    // SIGTERM (or another signal), then the exit; SIGKILL after timeoutMs.
    async stop(signal = 'SIGTERM', timeoutMs = 20000) {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      const t = setTimeout(() => child.kill('SIGKILL'), scaled(timeoutMs));
      const r = await host.exited;
      clearTimeout(t);
      return r;
    },
  };
  child.stdout.on('data', (d) => (host.stdout += d));
  child.stderr.on('data', (d) => (host.stderr += d));
  // The test build's watchdog found a hang (a request unanswered for 30 s, a stop not ended in
  // 10 s): its lines and every thread's stack are in the host's standard error, which goes to
  // the suite's output, and the suite fails whatever its tests saw.
  child.on('close', () => {
    if (!host.stderr.includes('watchdog: ')) return;
    process.stderr.write(`korvane-host ${fullArgs.join(' ')} hung; its standard error:\n${host.stderr}\n`);
    process.exitCode = 1;
  });
  return host;
}

export async function startHost({ readyTimeoutMs = 20000, ...opts } = {}) {
  const host = await spawnHost(opts);
  const { child, port } = host;
  // Ready once the server answers.
  const readyMs = scaled(readyTimeoutMs);
  const end = Date.now() + readyMs;
  while (Date.now() < end) {
    if (child.exitCode !== null) throw new Error(`host exited ${child.exitCode}; stderr:\n${host.stderr}`);
    try {
      await request(port, { path: '/' });
      return host;
    } catch {
      await sleep(50);
    }
  }
  child.kill('SIGKILL');
  throw new Error(`host did not serve within ${readyMs} ms (bounds × ${TIME_FACTOR.toFixed(2)}); stderr:\n${host.stderr}`);
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}
