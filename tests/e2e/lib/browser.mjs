// Browser test helpers: Chromium through playwright-core, a static server
// for ui/, and small waits. Everything listens on 127.0.0.1 only.
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { scaled } from './bounds.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.KRV_SOURCE_DIR || path.resolve(here, '../../..');
export const UI_DIR = path.join(SOURCE_DIR, 'ui');
export const ARTIFACTS = process.env.KRV_BINARY_DIR
  ? path.join(process.env.KRV_BINARY_DIR, 'artifacts', 'ui')
  : path.join(SOURCE_DIR, 'tests', 'artifacts', 'ui');
// The two viewports the interface is laid out for.
export const SIZES = [
  { name: 'desktop', width: 1280, height: 800 },
  { name: 'phone', width: 390, height: 844 },
];

export const CHROMIUM = process.env.KRV_CHROMIUM || '/usr/bin/chromium';

const require = createRequire(path.join(SOURCE_DIR, 'package.json'));

// null when playwright-core or Chromium is missing (tests then skip).
export function loadPlaywright() {
  try {
    if (!fs.existsSync(CHROMIUM)) return null;
    return require('playwright-core');
  } catch {
    return null;
  }
}

export const missingBrowser = () => (loadPlaywright() ? false : 'playwright-core (node_modules) or ' + CHROMIUM + ' is missing');

// A fresh Chromium with its own profile directory; `timezoneId` fixes the
// page's local time for suites that show it.
export async function launch({ timezoneId } = {}) {
  const pw = loadPlaywright();
  const profile = await fsp.mkdtemp(path.join(os.tmpdir(), 'krv-ui-'));
  const context = await pw.chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run',
      '--autoplay-policy=no-user-gesture-required', '--lang=en-US',
      // A peer connection otherwise announces an mDNS name on every interface; loopback
      // candidates let it meet the go2rtc stand-in's WebRTC in a namespace with "lo" alone.
      '--disable-features=WebRtcHideLocalIpsWithMdns', '--allow-loopback-in-peer-connection'],
    locale: 'en-US',
    ...(timezoneId ? { timezoneId } : {}),
  });
  return {
    context,
    async newPage() {
      const page = await context.newPage();
      page.on('pageerror', (e) => console.log('[page error]', e.message));
      return page;
    },
    async close() {
      await context.close().catch(() => {});
      await fsp.rm(profile, { recursive: true, force: true }).catch(() => {});
    },
  };
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml', '.json': 'application/json', '.png': 'image/png' };

// Serve files of `root` under "/"; `extra(req, res)` may answer first
// (returns true when it did).
export function serveStatic(root, extra) {
  const server = http.createServer(async (req, res) => {
    try {
      if (extra && (await extra(req, res))) return;
      const u = new URL(req.url, 'http://x');
      let p = decodeURIComponent(u.pathname);
      if (p.endsWith('/')) p += 'index.html';
      const file = path.normalize(path.join(root, p));
      if (!file.startsWith(root + path.sep)) { res.writeHead(403).end(); return; }
      const data = await fsp.readFile(file);
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store' });
      res.end(data);
    } catch {
      if (!res.headersSent) res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}/`,
        port,
        server,
        close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(() => r()); }),
      });
    });
  });
}

export async function screenshot(page, name) {
  await fsp.mkdir(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name);
  await page.screenshot({ path: file });
  return file;
}

// Why a suite over the built host with a GStreamer RTSP camera and the go2rtc stand-in cannot
// run here, or false.
export function missingHostWithCamera() {
  const b = missingBrowser();
  if (b) return b;
  const bin = process.env.KRV_HOST_BIN;
  if (!bin || !fs.existsSync(bin)) return 'KRV_HOST_BIN (the built korvane-host) is not set or missing';
  if (!fs.existsSync(path.join(SOURCE_DIR, 'tests/fakes/go2rtc/go2rtc'))) return 'the go2rtc stand-in is missing';
  const gi = spawnSync('/usr/bin/python3', ['-c', 'import gi; gi.require_version("GstRtspServer", "1.0"); from gi.repository import GstRtspServer'], { timeout: 20000 });
  if (gi.status !== 0) return 'GStreamer RTSP server for python is missing';
  return false;
}

// What a person would see as broken in the page as it stands: text boxes that overlap one
// another, links and primary buttons whose text has less than 4.5:1 contrast with what is
// behind it, and (with `targets`) controls smaller than 44 × 44 px. Only what is visible counts:
// boxes are clipped by their scrolling or clipping ancestors, and a box covered by another layer
// (a dialog's backdrop) is left out. Each fault is a short text naming the elements.
export async function layoutFaults(page, { targets = false } = {}) {
  return page.evaluate((targets) => {
    const MIN = 44;
    const name = (n) => {
      const e = n.nodeType === 1 ? n : n.parentElement;
      const cls = typeof e.className === 'string' && e.className ? '.' + e.className.trim().split(/\s+/).join('.') : '';
      const text = (e.textContent || e.value || e.getAttribute('aria-label') || '').trim().replace(/\s+/g, ' ').slice(0, 40);
      return `${e.tagName.toLowerCase()}${cls} "${text}"`;
    };
    const shown = (e) => {
      for (let x = e; x; x = x.parentElement) {
        const cs = getComputedStyle(x);
        if (cs.display === 'none' || cs.visibility === 'hidden' || Number(cs.opacity) === 0) return false;
        if (x.classList.contains('sr-only')) return false;
      }
      return true;
    };
    // The part of a rectangle that clipping ancestors let through, or null.
    const clip = (e, r) => {
      let { left, top, right, bottom } = r;
      for (let x = e.parentElement; x; x = x.parentElement) {
        const cs = getComputedStyle(x);
        if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;
        const c = x.getBoundingClientRect();
        left = Math.max(left, c.left); top = Math.max(top, c.top);
        right = Math.min(right, c.right); bottom = Math.min(bottom, c.bottom);
      }
      left = Math.max(left, 0); top = Math.max(top, 0);
      right = Math.min(right, innerWidth); bottom = Math.min(bottom, innerHeight);
      return right - left >= 1 && bottom - top >= 1 ? { left, top, right, bottom } : null;
    };
    // On top at its centre: the element itself, something inside it, or something it is inside.
    const onTop = (e, r) => {
      const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
      return Boolean(hit) && (hit === e || e.contains(hit) || hit.contains(e) || hit.closest('label')?.contains(e));
    };
    const faults = [];

    // Text: every line box of every text node.
    const boxes = [];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const e = n.parentElement;
      if (!n.textContent.trim() || !e || e.closest('select, script, style, noscript') || !shown(e)) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) {
        const c = clip(e, r);
        if (c && onTop(e, c)) boxes.push({ n, c });
      }
    }
    for (let i = 0; i < boxes.length; i++) {
      for (let j = i + 1; j < boxes.length; j++) {
        const a = boxes[i], b = boxes[j];
        if (a.n === b.n) continue;
        const w = Math.min(a.c.right, b.c.right) - Math.max(a.c.left, b.c.left);
        const h = Math.min(a.c.bottom, b.c.bottom) - Math.max(a.c.top, b.c.top);
        if (w > 2 && h > 2) faults.push(`text overlaps: ${name(a.n)} and ${name(b.n)}`);
      }
    }

    // Controls: a check box or radio button counts by its label, which takes the touch.
    if (targets) {
      const seen = new Set();
      for (let e of document.querySelectorAll('a[href], button, input:not([type=hidden]), select, textarea, summary, [role=button], [role=switch]')) {
        if ((e.type === 'checkbox' || e.type === 'radio') && e.closest('label')) e = e.closest('label');
        if (seen.has(e) || !shown(e)) continue;
        seen.add(e);
        const r = e.getBoundingClientRect();
        const c = clip(e, r);
        if (!c || !onTop(e, c)) continue;
        if (r.width < MIN - 0.5 || r.height < MIN - 0.5) faults.push(`control under ${MIN} px: ${name(e)} ${Math.round(r.width)}×${Math.round(r.height)}`);
      }
    }
    // Contrast: the text colour against the first opaque background behind it.
    const rgb = (c) => { const m = c.match(/rgba?\(([^)]+)\)/); if (!m) return null; const v = m[1].split(/[ ,/]+/).filter(Boolean).map(Number); return { r: v[0], g: v[1], b: v[2], a: v.length > 3 ? v[3] : 1 }; };
    const lum = ({ r, g, b }) => [r, g, b].map((x) => { x /= 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; }).reduce((s, x, i) => s + x * [0.2126, 0.7152, 0.0722][i], 0);
    const behind = (e) => {
      for (let x = e; x; x = x.parentElement) {
        const c = rgb(getComputedStyle(x).backgroundColor);
        if (c && c.a >= 0.99) return c;
      }
      return rgb(getComputedStyle(document.documentElement).backgroundColor) || { r: 255, g: 255, b: 255, a: 1 };
    };
    for (const e of document.querySelectorAll('a[href], .btn.link, .btn.primary')) {
      if (!shown(e) || !e.textContent.trim() || e.matches(':disabled, .btn:not(.primary):not(.link)')) continue;
      const r = e.getBoundingClientRect();
      const c = clip(e, r);
      if (!c || !onTop(e, c)) continue;
      const [hi, lo] = [lum(rgb(getComputedStyle(e).color)), lum(behind(e))].sort((x, y) => y - x);
      const ratio = (hi + 0.05) / (lo + 0.05);
      if (ratio < 4.5) faults.push(`contrast ${ratio.toFixed(2)}:1: ${name(e)}`);
    }
    return [...new Set(faults)];
  }, targets);
}

// While the host keeps no consent answer the question comes first at every start: answer it
// ("denied") and wait until the gate is gone. A press that lands before the form listens is
// pressed again once.
export async function passConsent(page) {
  const form = await page.waitForSelector('body[data-gate="stats"] .stats-form, .screen', { timeout: scaled(15000) });
  if (!(await form.evaluate((n) => n.matches('.stats-form')))) return;
  await page.click('input[value=denied]');
  for (let i = 0; i < 2 && (await page.locator('body[data-gate="stats"]').count()); i++) {
    await page.click('.stats-form button[type=submit]');
    await page.waitForSelector('body:not([data-gate="stats"])', { timeout: scaled(2000) }).catch(() => {});
  }
  await page.waitForSelector('body:not([data-gate])', { timeout: scaled(10000) });
}
