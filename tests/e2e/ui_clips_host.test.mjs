// The events screen on the built host over a clip it really recorded: the go2rtc stand-in's
// test pattern for a GStreamer RTSP camera, motion from the fake ONVIF device on 127.0.0.20.
// In Chromium: a filter naming a removed camera, play (the time advances), closing ends the
// file request, a copy into a picker stubbed with an OPFS handle (the same bytes), the fallback
// download named like the copy, and delete (file gone, row "deleted"). Only 127.0.0.0/8.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { startGstCam, camRoot, startCamHost, waitFor, startOnvif } from './cameras_common.mjs';
import { launch, missingBrowser, screenshot } from './lib/browser.mjs';

const BINARY_DIR = process.env.KRV_BINARY_DIR ?? '';
const ONVIF_CAMERA = path.join(BINARY_DIR, 'tests/fakes/onvif_camera');
const USER = 'admin';
const PASS = 'clip-Secret8';
const IP = '127.0.0.20';
const CAM = `cam-${IP.replaceAll('.', '-')}`;
const why = missingBrowser() || (!process.env.KRV_HOST_BIN || !fs.existsSync(ONVIF_CAMERA) ? 'the built host or tests/fakes/onvif_camera is missing' : false);

let h, root, cam, onvif, clip, clipFile, browser, origin;

const call = (method, p, body) => h.call(method, p, body);
const eventsOf = async () => (await call('GET', `/api/detection/events?camera=${CAM}`)).json?.events ?? [];

before(async () => {
  if (why) return;
  cam = await startGstCam({ ip: IP, auth: 'digest', user: USER, password: PASS, main: '/11', sub: '' });
  onvif = await startOnvif(IP, ['--hold-ms', '1000', '--stream', `rtsp://${IP}:${cam.port}/11`], { user: USER, pass: PASS });
  root = camRoot('krv-ui-clips-');
  h = await startCamHost(root, { env: { KRV_FAKE_GO2RTC_MEDIA: 'testsrc' } });
  origin = `http://127.0.0.1:${h.port}`;
  const r = await h.api.add({ ip: IP, port: cam.port, user: USER, pass: PASS, name: 'Калитка' });
  assert.equal(r.status, 201, r.body);
  const p = await call('PUT', `/api/detection/cameras/${CAM}`, { mode: 'motion', source: 'auto', clip: true, clip_audio: false });
  assert.equal(p.status, 200, p.body);
  const ready = await waitFor(async () => {
    const c = (await call('GET', '/api/detection')).json?.cameras?.find((x) => x.name === CAM);
    return c?.clip_state?.status === 'ready' && c?.state?.status === 'running';
  }, 40000, 200);
  assert.ok(ready, h.log().slice(-2000));
  await new Promise((res) => setTimeout(res, 7500));
  const seen = new Set((await eventsOf()).map((e) => e.id));
  onvif.stdin.write('motion on\n');
  const open = await waitFor(async () => (await eventsOf()).find((e) => !seen.has(e.id)), 15000, 100);
  assert.ok(open, h.log().slice(-2000));
  await new Promise((res) => setTimeout(res, 2000));
  onvif.stdin.write('motion off\n');
  clip = await waitFor(async () => {
    const e = (await eventsOf()).find((x) => x.id === open.id);
    return e?.clip && e.clip.state !== 'recording' && e;
  }, 40000, 250);
  assert.equal(clip?.clip?.state, 'ready', JSON.stringify(clip));
  clipFile = path.join(root.dataDir, 'events', 'clips', `${clip.id}.mp4`);
  browser = await launch({ timezoneId: 'Europe/Berlin' });
  const [cn, cv] = h.cookie.split('=');
  await browser.context.addCookies([{ name: cn, value: cv, url: origin }]);
});

after(async () => {
  await browser?.close();
  await h?.stop();
  await onvif?.kill9();
  await cam?.stop();
  if (root) fs.rmSync(root.root, { recursive: true, force: true });
});

async function page0(hash, init) {
  const page = await browser.newPage();
  await page.addInitScript(() => { localStorage.setItem('korvane.lang', 'en'); });
  if (init) await page.addInitScript(init);
  await page.goto(origin + '/' + hash);
  const gate = await page.waitForSelector('body[data-gate="stats"] .stats-form, .events-list', { timeout: 15000 });
  if (await gate.evaluate((n) => n.matches('.stats-form'))) {
    await page.click('input[value=denied]');
    await page.click('.stats-form button[type=submit]');
  }
  return page;
}

const PICKER = () => {
  window.showSaveFilePicker = async () => (await navigator.storage.getDirectory()).getFileHandle('copy.mp4', { create: true });
  window.__copyBytes = async () => {
    const f = await (await (await navigator.storage.getDirectory()).getFileHandle('copy.mp4')).getFile();
    const b = new Uint8Array(await f.arrayBuffer());
    let h = 0;
    for (let i = 0; i < b.length; i++) h = (h * 31 + b[i]) >>> 0;
    return { size: b.length, hash: h };
  };
};

test('a filter naming a removed camera still filters by that name', { skip: why, timeout: 60000 }, async () => {
  const page = await page0('#/events?camera=cam-removed');
  try {
    await page.waitForSelector('.events-msg p');
    assert.equal(await page.locator('.events-filter').inputValue(), 'cam-removed');
    assert.match(await page.locator('.events-msg').innerText(), /No events yet/);
    assert.equal(await page.locator('.event-row').count(), 0);
  } finally {
    await page.close();
  }
});

test('play, close ends the request, copy into a picked file, the fallback download', { skip: why, timeout: 120000 }, async () => {
  const page = await page0('#/events', `(${PICKER})();`);
  try {
    const row = `.event-row[data-id="${clip.id}"]`;
    await page.waitForSelector(`${row} .clip-watch`);
    const clipReqs = [];
    page.on('request', (r) => { if (r.url().includes('/api/detection/clips/')) clipReqs.push(r); });
    await page.click(`${row} .clip-watch`);
    await page.waitForFunction(() => { const v = document.querySelector('.clip-video'); return v && v.currentTime > 1; }, null, { timeout: 30000 });
    await screenshot(page, 'events-host-playing.png');
    await page.click(`${row} .clip-watch`);
    assert.equal(await page.locator('.clip-video').count(), 0);
    // Every request of the player has ended (finished or cancelled) once it closed.
    const settled = (r) => new Promise((res) => {
      if (r.response === undefined) return res();
      r.response().then(async (resp) => { try { await resp?.finished(); } catch { /* cancelled */ } res(); }, () => res());
    });
    await Promise.race([Promise.all(clipReqs.map(settled)), new Promise((_, rej) => setTimeout(() => rej(new Error('a clip request stayed open')), 10000))]);

    // Save a copy: the same bytes as the file on disk.
    await page.click(`${row} .clip-copy`);
    await page.waitForFunction(() => /Copy saved/.test(document.getElementById('toasts').innerText), null, { timeout: 30000 });
    const disk = fs.readFileSync(clipFile);
    let hash = 0;
    for (const b of disk) hash = (hash * 31 + b) >>> 0;
    assert.deepEqual(await page.evaluate(() => window.__copyBytes()), { size: disk.length, hash });

    // Without the picker: a download under the copy's name.
    await page.evaluate(() => { delete window.showSaveFilePicker; });
    await page.waitForSelector(`${row} .clip-copy:not([aria-disabled])`);
    const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 30000 }), page.click(`${row} .clip-copy`)]);
    // The host names the attachment as the page asks: the copy's name, never "<id>.mp4".
    assert.match(dl.suggestedFilename(), /^Korvane_Калитка_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.mp4$/);
    const saved = await dl.path();
    assert.equal(fs.statSync(saved).size, disk.length);
  } finally {
    await page.close();
  }
});

test('delete removes the file and the row reads "deleted"', { skip: why, timeout: 60000 }, async () => {
  const page = await page0('#/events');
  try {
    const row = `.event-row[data-id="${clip.id}"]`;
    await page.waitForSelector(`${row} .clip-delete`);
    await page.click(`${row} .clip-delete`);
    await page.click('.dialog .btn.danger');
    await page.waitForFunction((sel) => /The clip was deleted/.test(document.querySelector(sel)?.innerText || ''), row, { timeout: 20000 });
    assert.equal(fs.existsSync(clipFile), false);
    const e = (await eventsOf()).find((x) => x.id === clip.id);
    assert.equal(e.clip.state, 'deleted');
  } finally {
    await page.close();
  }
});
