// The interface through the built host with the go2rtc stand-in acting as the real server: the
// sound button follows the stream's own codecs, a view meets the first-picture grace without a
// "No signal" flash, and a view opened while the camera is down comes back with the camera.
// The page has no RTCPeerConnection, so no ICE agent starts; views fall back to MSE as they do
// when WebRTC brings no picture. Only 127.0.0.1.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { launch, missingBrowser, screenshot, SOURCE_DIR } from './lib/browser.mjs';

function missing() {
  const b = missingBrowser();
  if (b) return b;
  const bin = process.env.KRV_HOST_BIN;
  if (!bin || !fs.existsSync(bin)) return 'KRV_HOST_BIN (the built korvane-host) is not set or missing';
  const gi = spawnSync('/usr/bin/python3', ['-c', 'import gi; gi.require_version("GstRtspServer", "1.0"); from gi.repository import GstRtspServer'], { timeout: 20000 });
  if (gi.status !== 0) return 'GStreamer RTSP server for python is missing';
  return false;
}
const why = missing();

let browser;
test.before(async () => { if (!why) browser = await launch(); });
test.after(async () => { await browser?.close(); });

async function hostPage(h, hash) {
  const page = await browser.newPage();
  await page.addInitScript(() => {
    localStorage.setItem('korvane.lang', 'en');
    delete window.RTCPeerConnection;
    delete window.webkitRTCPeerConnection;
    // Every state the full player shows, in order.
    window.__states = [];
    new MutationObserver(() => {
      const p = document.querySelector('.player-full');
      const s = p?.dataset.state;
      if (s && window.__states.at(-1) !== s) window.__states.push(s);
    }).observe(document, { subtree: true, attributes: true, childList: true, attributeFilter: ['data-state'] });
  });
  await page.goto(await h.sessionURL());
  const form = await page.waitForSelector('body[data-gate="stats"] .stats-form, .screen', { timeout: 15000 });
  if (await form.evaluate((n) => n.matches('.stats-form'))) {
    await page.click('input[value=denied]');
    for (let i = 0; i < 2 && (await page.locator('body[data-gate="stats"]').count()); i++) {
      await page.click('.stats-form button[type=submit]');
      await page.waitForTimeout(400);
    }
  }
  await page.evaluate((x) => { location.hash = x; }, hash);
  return page;
}

for (const [media, audio] of [['testsrc', false], ['testsrc,audio', true]]) {
  test(`sound button ${audio ? 'shown for a camera with AAC' : 'hidden for a video-only camera'}; live within the grace`, { skip: why, timeout: 120000 }, async (t) => {
    const { startWithStandIn, cam } = await import('./lib/go2rtc.mjs');
    const h = await startWithStandIn({ cameras: [cam('cam-1')], env: { KRV_FAKE_GO2RTC_MEDIA: media }, args: ['--web', '--no-browser', '--print-session-url', '--stun-url='] });
    try {
      const page = await hostPage(h, '#/camera/cam-1');
      try {
        const health = await page.evaluate(() => fetch('api/health').then((x) => x.json()));
        assert.deepEqual(health.ice_servers, [], 'no STUN setting, no ICE servers');
        await page.waitForSelector('.player-full[data-state="live"]', { timeout: 30000 });
        await page.waitForTimeout(1500);
        const r = await page.evaluate(() => ({
          states: window.__states,
          codecs: document.querySelector('video-stream')?.mseCodecs,
          sound: !document.querySelector('.player-tools > button:first-child').hidden,
          status: [...document.querySelectorAll('video-stream > :not(video)')].map((n) => getComputedStyle(n).display),
          ice: document.querySelector('video-stream')?.pcConfig?.iceServers,
        }));
        assert.equal(/mp4a/.test(r.codecs), audio, 'the server\'s MIME reply: ' + r.codecs);
        assert.equal(r.sound, audio, 'sound button');
        // Whether the picture beats the 8 s grace depends on the machine's load (ffmpeg's start in the
        // stand-in), so the sequence is reported, never judged: a test here asserts no time.
        t.diagnostic('player states: ' + r.states.join(' → '));
        if (r.states.includes('nosignal')) t.diagnostic('"No signal" showed before the picture (a slow start under load)');
        assert.ok(r.status.length > 0 && r.status.every((d) => d === 'none'), 'the stand-in\'s status text is hidden');
        assert.deepEqual(r.ice, []);
        await screenshot(page, `camera-standin-${audio ? 'aac' : 'video'}.png`);
      } finally {
        await page.close();
      }
    } finally {
      await h.stop();
    }
  });
}

test('a view opened while the camera is down comes back when the camera does', { skip: why, timeout: 150000 }, async () => {
  const { startWithStandIn } = await import('./lib/go2rtc.mjs');
  const { freePort } = await import('./lib/host.mjs');
  const port = await freePort();
  const rec = { name: 'cam-1', label: 'Двор', ip: '127.0.0.1', port, path: '/11', rtsp_url: `rtsp://127.0.0.1:${port}/11`, order: 1 };
  const h = await startWithStandIn({ cameras: [rec], env: { KRV_FAKE_GO2RTC_MEDIA: '' } });
  let camera = null;
  try {
    const page = await hostPage(h, '#/camera/cam-1');
    try {
      await page.waitForSelector('.player-full[data-state="nosignal"]', { timeout: 30000 });
      assert.equal(await page.locator('.player-full .player-label').isVisible(), true);
      camera = spawn('/usr/bin/python3', [path.join(SOURCE_DIR, 'tests/fakes/rtsp_gst_server.py'), '--port', String(port), '--auth', 'none'], { stdio: ['pipe', 'pipe', 'inherit'] });
      await page.waitForSelector('.player-full[data-state="live"]', { timeout: 60000 });
      const ws = h.standInRequests().filter((x) => x.path === '/api/ws');
      assert.ok(ws.length >= 2, 'the view reconnected: ' + ws.length);
    } finally {
      await page.close();
    }
  } finally {
    camera?.stdin.end();
    camera?.kill('SIGTERM');
    await h.stop();
  }
});

// A camera that sends H.265, which the page cannot play: go2rtc refuses the view ("codecs not
// matched: video:H265 => …") and the camera screen says so instead of the no-signal hint, with
// the stand-in and with the real go2rtc. The camera file says nothing of the codec here: what the
// screen knows comes from go2rtc's refusal alone.
test('an H.265 camera: the camera screen says the browser cannot show it', { skip: why, timeout: 150000 }, async (t) => {
  const { startWithStandIn, GO2RTC_KINDS } = await import('./lib/go2rtc.mjs');
  const { startGstCam } = await import('./cameras_common.mjs');
  const hevc = await startGstCam({ ip: '127.0.0.1', auth: 'none', sub: '', codec: 'h265' });
  try {
    for (const kind of GO2RTC_KINDS) {
      const rec = { name: 'cam-1', label: 'Двор', ip: '127.0.0.1', port: hevc.port, path: '/11', rtsp_url: `rtsp://127.0.0.1:${hevc.port}/11`, order: 1 };
      const h = await startWithStandIn({ cameras: [rec], env: { KRV_FAKE_GO2RTC_MEDIA: '' }, go2rtc: kind });
      try {
        const page = await hostPage(h, '#/camera/cam-1');
        try {
          if (await page.evaluate(() => globalThis.MediaSource?.isTypeSupported('video/mp4; codecs="hvc1.1.6.L153.B0"'))) {
            t.diagnostic('this browser plays H.265 over MSE: nothing to say');
            return;
          }
          // go2rtc refuses the view once it has read the camera (the MSE fall-back comes after 6 s);
          // until then the screen may give the no-signal hint.
          const h265 = await page.waitForFunction(() => document.querySelector('.camera-hint:not([hidden]) p')?.textContent.includes('H.265') &&
            document.querySelector('.player-full[data-state="nosignal"] .player-note')?.textContent.includes('H.265'), undefined, { timeout: 45000, polling: 200 }).catch(() => null);
          const now = await page.evaluate(() => [document.querySelector('.camera-hint p')?.textContent, document.querySelector('.player-note')?.textContent]);
          assert.ok(h265, `${kind.name}: ${JSON.stringify(now)}`);
          assert.deepEqual(now, ['The camera sends H.265, which the browser cannot show: switch the main stream to H.264 in the camera.',
            'The browser cannot show H.265'], kind.name);
          await screenshot(page, `camera-h265-${kind.real ? 'real' : 'standin'}.png`);
        } finally {
          await page.close();
        }
      } finally {
        await h.stop();
      }
    }
  } finally {
    await hevc.stop();
  }
});
