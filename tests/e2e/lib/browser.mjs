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
      // A peer connection otherwise announces an mDNS name on every interface.
      '--disable-features=WebRtcHideLocalIpsWithMdns'],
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
