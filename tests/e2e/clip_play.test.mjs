// A clip in the writer's file form plays in Chromium: the <video> element loads it from a
// loopback server (with byte ranges, as Chromium asks for them), reports the clip's duration
// and size, and seeks inside it. The clip is written by the clip writer's own test
// (test_clips), which copies its result to the path in KRV_CLIP_OUT.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const binDir = process.env.KRV_BINARY_DIR ?? '';
const testClips = join(binDir, 'tests', 'test_clips');
const browser = '/usr/bin/chromium';

function serve(clipPath) {
  const clip = readFileSync(clipPath);
  const page = '<!doctype html><video id="v" src="/clip.mp4" muted preload="auto"></video>';
  const server = createServer((req, res) => {
    if (req.url === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(page);
      return;
    }
    if (req.url !== '/clip.mp4') {
      res.writeHead(404);
      res.end();
      return;
    }
    const m = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
    if (!m) {
      res.writeHead(200, { 'Content-Type': 'video/mp4', 'Content-Length': clip.length, 'Accept-Ranges': 'bytes' });
      res.end(clip);
      return;
    }
    const start = Number(m[1]);
    const end = m[2] ? Math.min(Number(m[2]), clip.length - 1) : clip.length - 1;
    if (start > end) {
      res.writeHead(416, { 'Content-Range': `bytes */${clip.length}` });
      res.end();
      return;
    }
    res.writeHead(206, {
      'Content-Type': 'video/mp4',
      'Content-Length': end - start + 1,
      'Content-Range': `bytes ${start}-${end}/${clip.length}`,
      'Accept-Ranges': 'bytes',
    });
    res.end(clip.subarray(start, end + 1));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const skip = !existsSync(testClips) ? `${testClips} is not built` : !existsSync(browser) ? 'no chromium' : false;

test('a written clip plays in Chromium with its duration', { skip, timeout: 180_000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'krv-clip-play-'));
  let server;
  let context;
  try {
    const clipPath = join(dir, 'clip.mp4');
    const run = spawnSync(testClips, ['--gtest_filter=ClipWriter.ClipFromKeyFrameStartsAtZeroAndDecodes'], {
      env: { ...process.env, KRV_CLIP_OUT: clipPath },
      encoding: 'utf8',
      timeout: 120_000,
    });
    assert.equal(run.status, 0, run.stdout + run.stderr);
    assert.ok(statSync(clipPath).size > 0);

    server = await serve(clipPath);
    const { port } = server.address();
    context = await chromium.launchPersistentContext(join(dir, 'profile'), {
      executablePath: browser,
      headless: true,
      timeout: 60_000,
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--no-first-run',
        '--disable-features=WebRtcHideLocalIpsWithMdns',
      ],
    });
    const page = context.pages()[0] ?? (await context.newPage());
    await page.goto(`http://127.0.0.1:${port}/`, { timeout: 30_000 });
    const meta = await page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          const v = document.getElementById('v');
          const done = () => resolve({ duration: v.duration, width: v.videoWidth, height: v.videoHeight });
          if (v.readyState >= 1) done();
          v.addEventListener('loadedmetadata', done);
          v.addEventListener('error', () => reject(new Error(`media error ${v.error?.code}: ${v.error?.message}`)));
          setTimeout(() => reject(new Error('no metadata within 20 s')), 20_000);
        }),
    );
    // The clip holds the fixture's fragments from the 4-s key frame on: 8 one-second fragments.
    assert.ok(Math.abs(meta.duration - 8) < 0.2, `duration ${meta.duration}`);
    assert.equal(meta.width, 640);
    assert.equal(meta.height, 360);
    const seeked = await page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          const v = document.getElementById('v');
          v.addEventListener('seeked', () => resolve(v.currentTime));
          setTimeout(() => reject(new Error('no seek within 20 s')), 20_000);
          v.currentTime = 3;
        }),
    );
    assert.ok(Math.abs(seeked - 3) < 0.5, `seeked to ${seeked}`);
  } finally {
    if (context) await context.close();
    if (server) server.close();
    rmSync(dir, { recursive: true, force: true });
  }
});
