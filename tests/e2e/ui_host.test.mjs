// The whole path through the built host: the session address, first run, adding the GStreamer
// RTSP camera through the form, its live tile and full view playing through the go2rtc
// stand-in, the language switch across reloads, and deleting the camera. Only 127.0.0.1.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { launch, missingBrowser, passConsent, screenshot, SOURCE_DIR } from './lib/browser.mjs';

function missing() {
  const b = missingBrowser();
  if (b) return b;
  const bin = process.env.KRV_HOST_BIN;
  if (!bin || !fs.existsSync(bin)) return 'KRV_HOST_BIN (the built korvane-host) is not set or missing';
  if (!fs.existsSync(path.join(SOURCE_DIR, 'tests/fakes/go2rtc/go2rtc'))) return 'the go2rtc stand-in (tests/fakes/go2rtc/go2rtc) is missing';
  const gi = spawnSync('/usr/bin/python3', ['-c', 'import gi; gi.require_version("GstRtspServer", "1.0"); from gi.repository import GstRtspServer'], { timeout: 20000 });
  if (gi.status !== 0) return 'GStreamer RTSP server for python (python3-gi, gir1.2-gst-rtsp-server-1.0) is missing';
  return false;
}
const why = missing();

// The test camera: GStreamer's RTSP server with Digest authentication on 127.0.0.1.
function startCamera() {
  return new Promise((resolve, reject) => {
    const p = spawn('/usr/bin/python3', [path.join(SOURCE_DIR, 'tests/fakes/rtsp_gst_server.py'), '--port', '0', '--auth', 'digest',
      '--user', 'admin', '--password', 'secret', '--realm', 'IP Camera', '--main', '/11', '--sub', '/12'], { stdio: ['pipe', 'pipe', 'inherit'] });
    const timer = setTimeout(() => { p.kill('SIGKILL'); reject(new Error('the RTSP camera did not start')); }, 20000);
    let out = '';
    p.stdout.on('data', (d) => {
      out += d;
      const m = /READY (\d+)/.exec(out);
      if (m) { clearTimeout(timer); resolve({ port: Number(m[1]), stop: () => { p.stdin.end(); p.kill('SIGTERM'); } }); }
    });
    p.on('exit', () => { clearTimeout(timer); reject(new Error('the RTSP camera exited: ' + out)); });
  });
}

let h;
let camera;
let browser;
let sealedNetwork = () => false;
test.before(async () => {
  if (why) return;
  const { startWithStandIn, sealedNetwork: sealed } = await import('./lib/go2rtc.mjs');
  sealedNetwork = sealed;
  camera = await startCamera();
  h = await startWithStandIn({ cameras: [] });
  browser = await launch();
});
test.after(async () => {
  await browser?.close();
  await h?.stop();
  camera?.stop();
});

async function advancing(page, selector, ms = 20000) {
  return page.waitForFunction(async (sel) => {
    const v = document.querySelector(sel);
    if (!v || !(v.readyState >= 2)) return false;
    const t0 = v.currentTime;
    await new Promise((r) => setTimeout(r, 700));
    return v.currentTime > t0;
  }, selector, { timeout: ms, polling: 500 });
}

test('session address → first run → add the camera → live tile and full view → language → delete', { skip: why, timeout: 240000 }, async () => {
  const page = await browser.newPage();
  await page.goto(await h.sessionURL());
  assert.equal(new URL(page.url()).pathname, '/');

  // First run: no language stored, no cameras.
  await page.waitForSelector('body[data-gate="lang"] .lang-choice', { timeout: 15000 });
  await page.click('.lang-choice[lang="en"]');
  const stats = await page.waitForSelector('body[data-gate="stats"] .stats-form', { timeout: 5000 }).catch(() => null);
  if (stats) {
    await page.click('input[value=denied]');
    await page.click('.stats-form button[type=submit]');
    // A host that cannot store the answer refuses it; the second refusal closes the question.
    await page.waitForTimeout(500);
    if (await page.locator('.stats-form .form-error:not([hidden])').count()) await page.click('.stats-form button[type=submit]');
  }
  await page.waitForFunction(() => location.hash === '#/add' && !document.body.dataset.gate, null, { timeout: 10000 });

  // The cameras screen is empty.
  await page.evaluate(() => { location.hash = '#/cameras'; });
  await page.waitForSelector('.empty');

  // Add the camera by hand.
  await page.evaluate(() => { location.hash = '#/add/manual'; });
  await page.waitForSelector('form.manual-form');
  await page.fill('input[name=ip]', '127.0.0.1');
  await page.fill('input[name=port]', String(camera.port));
  await page.fill('input[name=user]', 'admin');
  await page.fill('input[name=pass]', 'secret');
  await page.fill('input[name=name]', 'Test pattern');
  await page.locator('details.advanced summary').click();
  await page.fill('input[name=main]', '/11');
  await page.fill('input[name=sub]', '/12');
  await page.click('form.manual-form button[type=submit]');
  await page.waitForFunction(() => location.hash.startsWith('#/camera/cam-127-0-0-1'), null, { timeout: 60000 });
  await page.waitForSelector('.player-full[data-state="live"]', { timeout: 30000 });
  await advancing(page, '.player-full video');

  // The live tile.
  await page.evaluate(() => { location.hash = '#/cameras'; });
  await page.waitForSelector('.tile .player[data-state="live"]', { timeout: 30000 });
  await advancing(page, '.tile video');
  // In a sealed network the stand-in answers WebRTC as go2rtc does, so the tile plays over it.
  if (sealedNetwork()) {
    assert.ok(await page.evaluate(() => Boolean(document.querySelector('.tile video')?.srcObject)), 'the tile does not play over WebRTC');
  }
  await screenshot(page, 'cameras-host.png');
  await page.evaluate(() => { location.hash = '#/status'; });
  await page.waitForSelector('.status-rows .tone-good', { timeout: 10000 });
  await screenshot(page, 'status-host.png');

  // Full size again from the tile.
  await page.evaluate(() => { location.hash = '#/cameras'; });
  await page.click('.tile');
  await page.waitForSelector('.player-full[data-state="live"]', { timeout: 30000 });

  // Language: switch, reload, still switched.
  await page.evaluate(() => { location.hash = '#/cameras'; });
  await page.waitForSelector('.tile');
  await Promise.all([page.waitForEvent('load'), page.selectOption('select.lang-switch', 'de')]);
  await passConsent(page);
  await page.waitForSelector('.tile');
  assert.equal(await page.locator('a[data-nav="cameras"] .nav-label').innerText(), 'Kameras');
  await page.reload();
  await passConsent(page);
  await page.waitForSelector('.tile');
  assert.equal(await page.locator('a[data-nav="cameras"] .nav-label').innerText(), 'Kameras');
  assert.equal(await page.locator('.screen-head h1').innerText(), 'Kameras');

  // Delete.
  await page.click('.tile');
  await page.waitForSelector('.player-full');
  await page.click('.player-tools button.danger');
  await page.click('.dialog .btn.danger');
  await page.waitForFunction(() => location.hash === '#/cameras');
  await page.waitForSelector('.empty', { timeout: 10000 });
  const list = await page.evaluate(async () => (await fetch('api/cameras')).json());
  assert.deepEqual(list, []);
  await page.close();
});
