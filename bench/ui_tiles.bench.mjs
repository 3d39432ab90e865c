// Browser bench of the cameras screen: its first showing, and 16 live tiles.
//
//   node bench/ui_tiles.bench.mjs       (PARTS="first live" by default; run inside `unshare --net`)
//
// Part "first": the first screen of the built host (KRV_HOST_BIN, a Release build: build/bench)
// with 16 cameras against a static page of the same size served by nginx on loopback, each load
// in a fresh browser context, host and reference in turns, ROUNDS (15) of each, at desk size
// (1280×800) and as a phone (390×844, touch, CPU throttled 4× through the DevTools protocol).
// The reference is the interface's own files (page, style sheet, every module of app.js's import
// graph, byte for byte) with the navigation and the 16 tiles as the host's page drew them written
// into the page and an entry module that imports what app.js imports and runs nothing: the same
// bytes fetched, compiled and evaluated, no call and no drawing by script. nginx sends the
// host's own reply headers with it: the host must make its page cross-origin isolated, and a
// browser gives such a page a renderer process of its own before it parses a byte (on a busy
// machine a few hundred ms, before any style sheet is asked for). A third page, the same files
// without those headers, shows what the isolation costs. Figures (medians): first paint against
// the reference's first paint (goal <= 1.5×), the frame the tiles are first drawn in against the
// reference's load event (goal <= 3×), with when the page, its style sheet and its last module
// were in, DOMContentLoaded, and when each of the host page's API calls started and ended (how
// they overlap).
//
// Part "live": two runs in one headless Chromium at 1280×800 (BENCH_SECONDS, 60 s each): a
// reference page with 16 demo tiles (static placeholders) and a page with 16 live tiles fed by a
// canvas stream through the player's real path (host adapter against a stub on 127.0.0.1). For
// each it prints the longest task (PerformanceObserver "longtask"), the JS heap after the run,
// and, for the live page, whether the tiles scrolled out of view stopped their streams 5 s after
// leaving and the count of live components afterwards. Results are printed as ratios to the
// reference; the script never fails.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { launch, serveStatic, UI_DIR, missingBrowser, loadPlaywright, CHROMIUM } from '../tests/e2e/lib/browser.mjs';
import { startHostStub } from '../tests/e2e/lib/ui_hoststub.mjs';
import { startWithStandIn, cam } from '../tests/e2e/lib/go2rtc.mjs';
import { freePort, request } from '../tests/e2e/lib/host.mjs';

const SECONDS = Math.max(5, Math.min(600, Number(process.env.BENCH_SECONDS) || 60));
const ROUNDS = Math.max(1, Math.min(100, Number(process.env.ROUNDS) || 15));
const PARTS = (process.env.PARTS || 'first live').split(/\s+/);
const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const median = (a) => { const s = [...a].sort((x, y) => x - y); return s.length ? s[Math.floor(s.length / 2)] : NaN; };

// ---- Part "first" ----

const PROFILES = [
  { name: 'desk', context: { viewport: { width: 1280, height: 800 } }, cpu: 1 },
  { name: 'phone', context: { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true }, cpu: 4 },
];

// Marks, in the page, the first moment a tile is in the document and the animation frame that
// follows it (the frame that draws it).
const markTiles = () => {
  const f = (window.__first = {});
  const seen = () => {
    if (f.tiles !== undefined || !document.querySelector('.tile')) return;
    f.tiles = performance.now();
    requestAnimationFrame(() => { f.tilesFrame = performance.now(); });
  };
  new MutationObserver(seen).observe(document, { childList: true, subtree: true });
};

// One cold load of `url` in a fresh context; resolves with the page's timings.
async function firstLoad(browser, url, profile, cookie) {
  const context = await browser.newContext({ ...profile.context, locale: 'en-US' });
  try {
    if (cookie) await context.addCookies([cookie]);
    await context.addInitScript(() => localStorage.setItem('korvane.lang', 'en'));
    await context.addInitScript(markTiles);
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
    if (profile.cpu > 1) await cdp.send('Emulation.setCPUThrottlingRate', { rate: profile.cpu });
    await page.goto(url, { waitUntil: 'load' });
    await page.waitForFunction(() => window.__first.tilesFrame !== undefined, null, { timeout: 30000 });
    return await page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const paint = Object.fromEntries(performance.getEntriesByType('paint').map((e) => [e.name, e.startTime]));
      const res = performance.getEntriesByType('resource');
      const api = res.filter((e) => new URL(e.name).pathname.startsWith('/api/'))
        .map((e) => ({ path: new URL(e.name).pathname, start: e.startTime, end: e.responseEnd }));
      // The page's own files: not the players' component, which the tiles load once drawn.
      const ends = (re) => Math.max(0, ...res.filter((e) => re.test(new URL(e.name).pathname) && !e.name.includes('/go2rtc/')).map((e) => e.responseEnd));
      return {
        html: nav.responseEnd, css: ends(/\.css$/), js: ends(/\.js$/),
        fp: paint['first-paint'], fcp: paint['first-contentful-paint'], dcl: nav.domContentLoadedEventEnd, load: nav.loadEventEnd,
        tiles: window.__first.tilesFrame, tileCount: document.querySelectorAll('.tile').length, api,
      };
    });
  } finally {
    await context.close();
  }
}

// The reference's folder: the interface's files, the page with the host's navigation and tiles
// written in, and an entry module with app.js's imports alone.
async function makeReference(dir, drawn) {
  await fsp.cp(UI_DIR, dir, { recursive: true });
  let html = await fsp.readFile(path.join(UI_DIR, 'index.html'), 'utf8');
  html = html.replace(/<nav id="nav"[\s\S]*?<\/nav>/, drawn.nav).replace('<main id="view" class="view"></main>', drawn.view)
    .replace('<script type="module" src="app.js">', '<script type="module" src="ref.js">');
  await fsp.writeFile(path.join(dir, 'index.html'), html);
  const app = await fsp.readFile(path.join(UI_DIR, 'app.js'), 'utf8');
  const imports = [...app.matchAll(/^import\s+(?:[^'";]*?\s+from\s+)?['"](\.\/[^'"]+)['"]/gm)].map((m) => `import '${m[1]}';`);
  await fsp.writeFile(path.join(dir, 'ref.js'), imports.join('\n') + '\n');
}

// nginx on two ports over the same files: one with the host's own reply headers (the page is
// cross-origin isolated, which the browser answers with a renderer process of its own before it
// parses a byte), one with none of them.
async function startNginx(root, dir) {
  const port = await freePort();
  const plainPort = await freePort();
  const conf = path.join(dir, 'nginx.conf');
  await fsp.writeFile(conf, `worker_processes 2;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events { worker_connections 256; }
http {
  access_log off;
  server_tokens off;
  sendfile on;
  tcp_nopush on;
  include /etc/nginx/mime.types;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  server {
    listen 127.0.0.1:${port};
    root ${root};
    add_header X-Frame-Options DENY;
    add_header Content-Security-Policy "frame-ancestors 'none'";
    add_header Cross-Origin-Opener-Policy same-origin;
    add_header Cross-Origin-Embedder-Policy require-corp;
    add_header Cache-Control no-store;
    add_header X-Content-Type-Options nosniff;
  }
  server {
    listen 127.0.0.1:${plainPort};
    root ${root};
    add_header Cache-Control no-store;
  }
}
`);
  const bin = fs.existsSync('/usr/sbin/nginx') ? '/usr/sbin/nginx' : 'nginx';
  const child = spawn(bin, ['-p', dir, '-c', conf, '-g', 'daemon off;'], { stdio: 'ignore' });
  for (let i = 0; i < 200; i++) {
    try { if ((await request(port, { path: '/index.html' })).status === 200) break; } catch { /* not yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  return { url: `http://127.0.0.1:${port}/`, plainUrl: `http://127.0.0.1:${plainPort}/`, close: () => new Promise((r) => { child.once('exit', r); child.kill('SIGTERM'); }) };
}

const fmtApi = (runs) => {
  // The median start and end of each call, by path, in the order they started.
  const by = new Map();
  for (const r of runs) for (const a of r.api) {
    if (!by.has(a.path)) by.set(a.path, { starts: [], ends: [] });
    if (by.get(a.path).starts.length < runs.indexOf(r) + 1) { by.get(a.path).starts.push(a.start); by.get(a.path).ends.push(a.end); }
  }
  return [...by].map(([p, v]) => ({ p, s: median(v.starts), e: median(v.ends) })).sort((a, b) => a.s - b.s)
    .map((x) => `${x.p} ${x.s.toFixed(0)}–${x.e.toFixed(0)}`).join(', ');
};

async function firstPart() {
  const bin = process.env.KRV_HOST_BIN;
  if (!bin || !fs.existsSync(bin)) { console.log('ui_tiles first: skipped: KRV_HOST_BIN (a Release korvane-host) is not set'); return; }
  const work = await fsp.mkdtemp(path.join(os.tmpdir(), 'krv-first-'));
  const cams = Array.from({ length: 16 }, (_, i) => cam('cam-' + String(i + 1).padStart(2, '0')));
  let h, ng, browser;
  try {
    // The stand-in plays no test pattern (the cameras' sources answer nobody): a host page's
    // tiles would otherwise start 16 encoders that the next load shares the machine with.
    h = await startWithStandIn({ cameras: cams, env: { KRV_FAKE_GO2RTC_MEDIA: '' } });
    const cookieText = await h.redeem(await h.sessionURL());
    const [name, value] = cookieText.split('=');
    const base = `http://127.0.0.1:${h.port}/`;
    const cookie = { name, value, url: base };
    // The consent question is answered: the cameras screen is the first screen.
    const answered = await request(h.port, { method: 'POST', path: '/api/consent', body: JSON.stringify({ answer: 'denied', source: 'screen' }),
      headers: { Cookie: cookieText, Origin: `http://127.0.0.1:${h.port}`, 'Content-Type': 'application/json' } });
    if (answered.status !== 204) throw new Error(`consent: ${answered.status} ${answered.body}`);
    const pw = loadPlaywright();
    browser = await pw.chromium.launch({ executablePath: CHROMIUM, headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--lang=en-US'] });

    // What the host's page drew, with every tile's stage back to its pause card (the reference
    // draws no player).
    const ctx = await browser.newContext({ viewport: PROFILES[0].context.viewport, locale: 'en-US' });
    await ctx.addCookies([cookie]);
    await ctx.addInitScript(() => localStorage.setItem('korvane.lang', 'en'));
    const p = await ctx.newPage();
    await p.goto(base);
    await p.waitForSelector('.tile');
    const drawn = await p.evaluate(() => {
      const view = document.getElementById('view').cloneNode(true);
      for (const s of view.querySelectorAll('.tile-stage')) {
        const label = s.closest('.tile').querySelector('.tile-label').textContent;
        s.innerHTML = `<div class="tile-pause"><span class="tile-pause-label"></span><span class="muted">Paused</span></div>`;
        s.querySelector('.tile-pause-label').textContent = label;
      }
      return { nav: document.getElementById('nav').outerHTML, view: view.outerHTML };
    });
    await ctx.close();
    const www = path.join(work, 'www');
    await makeReference(www, drawn);
    await fsp.chmod(work, 0o755);
    ng = await startNginx(www, work);

    console.log(`ui_tiles first: host against a static page of the same size from nginx, ${ROUNDS} cold loads each, in turns (load ${load()})`);
    for (const profile of PROFILES) {
      const host = [], ref = [], plain = [];
      for (let i = 0; i < ROUNDS; i++) {
        host.push(await firstLoad(browser, base, profile, cookie));
        ref.push(await firstLoad(browser, ng.url, profile));
        plain.push(await firstLoad(browser, ng.plainUrl, profile));
      }
      const m = (runs, k) => median(runs.map((r) => r[k]));
      const fp = m(host, 'fp'), fpRef = m(ref, 'fp'), tiles = m(host, 'tiles'), loadRef = m(ref, 'load');
      console.log(`  ${profile.name}${profile.cpu > 1 ? ` (CPU ${profile.cpu}× slower)` : ''}: ${host[0].tileCount} tiles`);
      const got = (runs) => `page in ${m(runs, 'html').toFixed(0)} ms, style sheet ${m(runs, 'css').toFixed(0)} ms, last module ${m(runs, 'js').toFixed(0)} ms`;
      console.log(`    host:      ${got(host)}`);
      console.log(`    reference: ${got(ref)}`);
      console.log(`    plain:     ${got(plain)}`);
      console.log(`    host:      first paint ${fp.toFixed(0)} ms, first contentful ${m(host, 'fcp').toFixed(0)} ms, DOMContentLoaded ${m(host, 'dcl').toFixed(0)} ms, tiles drawn ${tiles.toFixed(0)} ms, load ${m(host, 'load').toFixed(0)} ms`);
      console.log(`    reference: first paint ${fpRef.toFixed(0)} ms, first contentful ${m(ref, 'fcp').toFixed(0)} ms, DOMContentLoaded ${m(ref, 'dcl').toFixed(0)} ms, load ${loadRef.toFixed(0)} ms`);
      console.log(`    plain:     first paint ${m(plain, 'fp').toFixed(0)} ms, first contentful ${m(plain, 'fcp').toFixed(0)} ms, DOMContentLoaded ${m(plain, 'dcl').toFixed(0)} ms, load ${m(plain, 'load').toFixed(0)} ms`);
      console.log(`    calls (ms from navigation): ${fmtApi(host)}`);
      console.log(`    ratio: first paint ${ratio(fp, fpRef)} (goal <= 1.5), tiles drawn / reference load ${ratio(tiles, loadRef)} (goal <= 3) (load ${load()})`);
      console.log(`    against the plain reference: first paint ${ratio(fp, m(plain, 'fp'))}, tiles drawn / load ${ratio(tiles, m(plain, 'load'))}`);
    }
  } finally {
    await browser?.close();
    await ng?.close();
    await h?.stop();
    await fsp.rm(work, { recursive: true, force: true });
  }
}

// ---- Part "live" ----

const observe = () => {
  window.__long = 0;
  window.__longCount = 0;
  try {
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) { window.__longCount++; window.__long = Math.max(window.__long, e.duration); }
    }).observe({ type: 'longtask', buffered: true });
  } catch { /* no longtask support */ }
};

async function measure(page, url, seconds) {
  await page.addInitScript(observe);
  await page.goto(url);
  await page.waitForSelector('.tile');
  await page.waitForTimeout(seconds * 1000);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage').catch(() => {});
  const heap = await page.evaluate(() => (performance.memory ? performance.memory.usedJSHeapSize : 0));
  const r = await page.evaluate(() => ({ long: window.__long, count: window.__longCount, tiles: document.querySelectorAll('.tile').length, live: document.querySelectorAll('.tile .player[data-state="live"]').length }));
  return { ...r, heap };
}

const mb = (b) => (b / 1048576).toFixed(1) + ' MB';
const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : 'n/a');

async function livePart() {
  const cams = Array.from({ length: 16 }, (_, i) => ({ name: 'cam-10-0-0-' + (i + 1), label: 'Tile ' + (i + 1), ip: '10.0.0.' + (i + 1), port: 554, path: '/live', has_sub: false, sub_path: '' }));
  const stat = await serveStatic(UI_DIR);
  const stub = await startHostStub({ cameras: cams, consent: 'granted' });
  const browser = await launch();
  try {
    const p1 = await browser.newPage();
    await p1.addInitScript(() => localStorage.setItem('korvane.lang', 'en'));
    const ref = await measure(p1, stat.url + '?demo=16', SECONDS);
    await p1.close();

    const p2 = await browser.newPage();
    await p2.addInitScript(() => localStorage.setItem('korvane.lang', 'en'));
    const live = await measure(p2, stub.url, SECONDS);
    // Lazy players: shrink the window, scroll to the end, wait past the 5 s leave delay, count components.
    // A small window makes the grid scroll (the fit falls back under 240 px tiles).
    await p2.setViewportSize({ width: 640, height: 480 });
    await p2.waitForTimeout(500);
    const before = await p2.evaluate(() => document.querySelectorAll('video-stream').length);
    await p2.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await p2.waitForTimeout(6000);
    const after = await p2.evaluate(() => ({
      comps: document.querySelectorAll('video-stream').length,
      gone: (window.__fakeGone || []).length,
      offscreenWithPlayer: [...document.querySelectorAll('.tile')].filter((t) => {
        const r = t.getBoundingClientRect();
        return (r.bottom < -200 || r.top > innerHeight + 200) && t.querySelector('.player');
      }).length,
    }));
    await p2.close();

    console.log(`ui_tiles: ${SECONDS} s per run, 16 tiles, 1280x800`);
    console.log(`  reference (demo placeholders): longest task ${ref.long.toFixed(0)} ms (${ref.count} long tasks), heap ${mb(ref.heap)}`);
    console.log(`  live tiles (canvas streams):   longest task ${live.long.toFixed(0)} ms (${live.count} long tasks), heap ${mb(live.heap)}, live ${live.live}/${live.tiles}`);
    console.log(`  ratio live/reference: longest task ${ratio(live.long, ref.long)}, heap ${ratio(live.heap, ref.heap)}`);
    console.log(`  lazy players: ${before} components before scrolling, ${after.comps} after (${after.gone} stopped); off-screen tiles still holding a player: ${after.offscreenWithPlayer}`);
    console.log(`  off-screen streams stopped: ${after.offscreenWithPlayer === 0 ? 'yes' : 'NO'}`);
  } finally {
    await browser.close();
    await stub.close();
    await stat.close();
  }
}

async function main() {
  const why = missingBrowser();
  if (why) { console.log('ui_tiles: skipped:', why); return; }
  if (PARTS.includes('first')) await firstPart();
  if (PARTS.includes('live')) await livePart();
}

main().catch((e) => { console.log('ui_tiles: bench error (not a failure):', e?.message || e); });
