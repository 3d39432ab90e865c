// Window bench: the window child against a bare WebKitGTK loader, in one Xvfb.
//
//   node bench/window.bench.mjs        (KRV_HOST_BIN: the host executable, KRV_LOADER_BIN: the
//                                       loader built from bench/window_loader.c; RUNS=5, CALLS=1000)
//
// 1. `Open` to the page's load event: the host's window child (started as procWindow starts it,
//    the address on standard input) against a bare WebKitGTK 4.1 loader (bench/window_loader.c,
//    else the Python one beside it) of the same page; the median of RUNS starts each, as a
//    ratio. Compare a release build of the host (build/bench) with the C loader.
// 2. The median round trip of `clipBridges` through the window's page-call channel against a
//    `fetch` of a small static file from the same page server, CALLS of each, as a ratio.
// Prints figures and ratios; never fails.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const HOST = process.env.KRV_HOST_BIN || path.resolve('build/bench/src/app/korvane-host');
const LOADER = process.env.KRV_LOADER_BIN || path.resolve('build/bench/bench/window_loader');
const RUNS = Math.max(1, Math.min(50, Number(process.env.RUNS) || 5));
const CALLS = Math.max(10, Math.min(100000, Number(process.env.CALLS) || 1000));
const here = path.dirname(new URL(import.meta.url).pathname);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };

for (const bin of ['Xvfb']) {
  try { execFileSync('sh', ['-c', `command -v ${bin}`]); } catch { console.log(`window bench: needs ${bin}`); process.exit(0); }
}
if (!fs.existsSync(HOST)) { console.log(`window bench: no host at ${HOST}`); process.exit(0); }

let display;
for (let n = 150; n < 200; n++) if (!fs.existsSync(`/tmp/.X11-unix/X${n}`)) { display = `:${n}`; break; }
const xvfb = spawn('Xvfb', [display, '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
for (let i = 0; i < 100 && !fs.existsSync(`/tmp/.X11-unix/X${display.slice(1)}`); i++) await sleep(100);

const waiters = [];
const page = `<!doctype html><title>bench</title><script>
window.addEventListener('load', async () => {
  await fetch('/loaded', { method: 'POST' });
  if (!window._rpc) return;
  const n = ${CALLS};
  const rt = [], ft = [];
  for (let i = 0; i < n; i++) { const t = performance.now(); await window.clipBridges(); rt.push(performance.now() - t); }
  for (let i = 0; i < n; i++) { const t = performance.now(); await (await fetch('/small.txt?' + i)).text(); ft.push(performance.now() - t); }
  const med = (a) => a.sort((x, y) => x - y)[Math.floor(a.length / 2)];
  await fetch('/calls', { method: 'POST', body: JSON.stringify({ rpc: med(rt), fetch: med(ft) }) });
});
</script>`;
const srv = http.createServer((req, res) => {
  if (req.method === 'POST') {
    let b = '';
    req.on('data', (d) => (b += d));
    req.on('end', () => {
      res.end('ok');
      const w = waiters.shift();
      if (w) w({ url: req.url, body: b, at: performance.now() });
    });
    return;
  }
  if (req.url.startsWith('/small.txt')) { res.setHeader('Content-Type', 'text/plain'); res.end('ok\n'); return; }
  res.setHeader('Content-Type', 'text/html');
  res.end(page);
});
await new Promise((r) => srv.listen(0, '127.0.0.1', r));
const port = srv.address().port;
const next = () => new Promise((r) => waiters.push(r));
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'krv-winbench-'));
const env = {
  ...process.env, DISPLAY: display, NO_AT_BRIDGE: '1', XDG_RUNTIME_DIR: root, XDG_CACHE_HOME: path.join(root, 'cache'),
  ASAN_OPTIONS: 'detect_leaks=0', UBSAN_OPTIONS: `suppressions=${path.resolve(here, '../tests/desktop/ubsan.supp')}`,
};

async function timed(start) {
  const loaded = next();
  const t0 = performance.now();
  const p = start();
  const r = await Promise.race([loaded, sleep(60000).then(() => null)]);
  return { p, ms: r ? r.at - t0 : NaN };
}

const win = [], bare = [];
let calls = null;
for (let i = 0; i < RUNS; i++) {
  const a = await timed(() => {
    const c = spawn(HOST, ['--window-only', '--data-dir', path.join(root, 'data')], { env, stdio: ['pipe', 'ignore', 'ignore'] });
    c.stdin.end(`http://127.0.0.1:${port}/session?t=bench\n`);
    return c;
  });
  win.push(a.ms);
  if (i === 0) calls = JSON.parse((await Promise.race([next(), sleep(120000).then(() => ({ body: 'null' }))])).body);
  a.p.kill('SIGKILL');
  const target = `http://127.0.0.1:${port}/session?t=bench`;
  const b = await timed(() => (fs.existsSync(LOADER)
    ? spawn(LOADER, [target], { env, stdio: 'ignore' })
    : spawn('/usr/bin/python3', [path.join(here, 'window_loader.py'), target], { env, stdio: 'ignore' })));
  bare.push(b.ms);
  b.p.kill('SIGKILL');
  await sleep(300);
}
const w = median(win), b = median(bare);
console.log(`open to load: window child ${w.toFixed(0)} ms, bare WebKitGTK loader (${fs.existsSync(LOADER) ? 'C' : 'Python'}) ${b.toFixed(0)} ms (median of ${RUNS}); ratio ${(w / b).toFixed(2)} (goal <= 1.2)`);
if (calls) console.log(`clipBridges round trip ${calls.rpc.toFixed(3)} ms, fetch of a small file ${calls.fetch.toFixed(3)} ms (median of ${CALLS}); ratio ${(calls.rpc / calls.fetch).toFixed(2)} (goal <= 1.0)`);
srv.close();
xvfb.kill('SIGKILL');
fs.rmSync(root, { recursive: true, force: true });
process.exit(0);
