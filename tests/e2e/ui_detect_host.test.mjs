// The detection dialog on the built host with a GStreamer RTSP camera (no ONVIF) on its own
// loopback address: each group writes its one member, a change during a write snaps back,
// the camera without ONVIF shows the reason alone, and clip and clip sound go out only after
// their warnings. Only 127.0.0.0/8.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch, layoutFaults, missingHostWithCamera, screenshot, SIZES, SOURCE_DIR } from './lib/browser.mjs';

const CAM_IP = '127.0.0.18';
const why = missingHostWithCamera();

let h, cam, browser, name, root;
test.before(async () => {
  if (why) return;
  const { startGstCam, camRoot, startCamHost } = await import('./cameras_common.mjs');
  cam = await startGstCam({ ip: CAM_IP });
  root = camRoot('krv-ui-detect-');
  h = await startCamHost(root);
  const add = await h.api.add({ ip: CAM_IP, port: cam.port, user: 'admin', pass: 'secret', main: '/11', sub: '/12', name: 'Ворота' });
  assert.equal(add.status, 201, add.body);
  name = add.json.name;
  browser = await launch({ timezoneId: 'Europe/Berlin' });
});
test.after(async () => {
  await browser?.close();
  await h?.stop();
  await cam?.stop();
  if (root) fs.rmSync(root.root, { recursive: true, force: true });
});

async function openDialog() {
  const page = await browser.newPage();
  await page.addInitScript(() => { localStorage.setItem('korvane.lang', 'en'); });
  // The session the helper redeemed (a session address works once).
  const [cn, cv] = h.cookie.split('=');
  const origin = `http://127.0.0.1:${h.port}`;
  await browser.context.addCookies([{ name: cn, value: cv, url: origin }]);
  await page.goto(origin + '/');
  const gate = await page.waitForSelector('body[data-gate="stats"] .stats-form, .screen', { timeout: 15000 });
  if (await gate.evaluate((n) => n.matches('.stats-form'))) {
    await page.click('input[value=denied]');
    await page.click('.stats-form button[type=submit]');
    await page.waitForFunction(() => !document.body.dataset.gate, null, { timeout: 10000 }).catch(async () => {
      await page.click('.stats-form button[type=submit]');
    });
  }
  await page.evaluate((n) => { location.hash = '#/camera/' + encodeURIComponent(n); }, name);
  await page.waitForSelector('.detect-open', { timeout: 15000 }).catch(async (e) => {
    await screenshot(page, 'detect-dialog-debug.png');
    console.log(await page.evaluate(() => location.hash + ' ' + document.body.innerText.slice(0, 300)));
    throw e;
  });
  await page.click('.detect-open');
  await page.waitForSelector('.detect-dialog input[name="detect-mode"]:checked:not([disabled])', { timeout: 15000 });
  const puts = [];
  page.on('request', (r) => { if (r.method() === 'PUT' && r.url().includes('/api/detection/cameras/')) puts.push(JSON.parse(r.postData())); });
  return { page, puts };
}

const statusLines = (page) => page.$$eval('.detect-status p', (p) => p.map((x) => x.textContent));

test('writes one member per change; a change while a write is pending snaps back; NO_ONVIF alone', { skip: why, timeout: 120000 }, async () => {
  const { page, puts } = await openDialog();
  try {
    assert.equal(await page.isChecked('input[name="detect-mode"][value="off"]'), true);
    assert.deepEqual(await statusLines(page), ['Off']);
    assert.equal(await page.locator('.detect-last').isHidden(), true, 'no last event line while off and nothing happened');
    assert.equal(await page.locator('.detect-clip-input').isDisabled(), true, 'clips need detection');
    assert.equal(await page.locator('.detect-clip-hint').isVisible(), true);
    assert.equal(await page.locator('input[name="detect-mode"][value="person"]').isDisabled(), true);
    // Hold the mode write so that a second change meets it pending.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/detection/cameras/**', async (route) => { await held; await route.continue(); });
    await page.check('input[name="detect-mode"][value="motion"]');
    await page.waitForSelector('input[name="detect-sensitivity"][value="high"][disabled]');
    await page.evaluate(() => {
      const r = document.querySelector('input[name="detect-sensitivity"][value="high"]');
      r.checked = true;
      r.dispatchEvent(new Event('change', { bubbles: true }));
    });
    assert.equal(await page.isChecked('input[name="detect-sensitivity"][value="medium"]'), true, 'snapped back');
    assert.equal(await page.isChecked('input[name="detect-mode"][value="motion"]'), true, 'the pending choice stays shown');
    release();
    await page.waitForSelector('input[name="detect-sensitivity"][value="high"]:not([disabled])');
    await page.check('input[name="detect-source"][value="camera"]');
    await page.waitForSelector('input[name="detect-source"][value="camera"]:checked:not([disabled])');
    await page.check('input[name="detect-sensitivity"][value="low"]');
    await page.waitForSelector('input[name="detect-sensitivity"][value="low"]:checked:not([disabled])');
    assert.deepEqual(puts, [{ mode: 'motion' }, { source: 'camera' }, { sensitivity: 'low' }]);
    // The camera has no ONVIF: "unsupported" shows its reason alone.
    await page.waitForFunction(() => [...document.querySelectorAll('.detect-status p')].map((p) => p.textContent).join('|') === 'The camera does not support ONVIF.', null, { timeout: 60000 });
    assert.deepEqual(await statusLines(page), ['The camera does not support ONVIF.']);
    assert.equal(await page.getAttribute('.detect-events-link', 'href'), '#/events?camera=' + encodeURIComponent(name));
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await screenshot(page, `detect-dialog-${size.name}.png`);
      assert.deepEqual(await layoutFaults(page, { targets: size.name === 'phone' }), [], size.name);
    }
    await page.setViewportSize(SIZES[0]);
    // Following the events link closes the dialog.
    await page.click('.detect-events-link');
    await page.waitForFunction(() => location.hash.startsWith('#/events?camera='));
    assert.equal(await page.locator('.detect-dialog').count(), 0);
  } finally {
    await page.close();
  }
});

test('clip and clip sound go out only after their warning is accepted', { skip: why, timeout: 120000 }, async () => {
  const { page, puts } = await openDialog();
  try {
    if (!(await page.isChecked('input[name="detect-mode"][value="motion"]'))) {
      await page.check('input[name="detect-mode"][value="motion"]');
      await page.waitForSelector('input[name="detect-mode"][value="motion"]:checked:not([disabled])');
    }
    puts.length = 0;
    assert.equal(await page.locator('.detect-audio-input').isDisabled(), true, 'sound needs the clip');
    await page.click('.detect-clip-input');
    await page.waitForSelector('.detect-warn');
    const points = await page.$$eval('.detect-warn li', (l) => l.map((x) => x.textContent));
    assert.equal(points.length, 4);
    assert.match(points[3], /7 days, up to 5 GB/);
    await page.click('.detect-warn .warn-cancel');
    await page.waitForSelector('.detect-warn', { state: 'detached' });
    assert.equal(await page.isChecked('.detect-clip-input'), false);
    assert.deepEqual(puts, [], 'a cancelled warning sends nothing');
    await page.click('.detect-clip-input');
    await page.click('.detect-warn .warn-ok');
    await page.waitForSelector('.detect-clip-input:checked:not([disabled])');
    assert.deepEqual(puts, [{ clip: true }]);
    await page.click('.detect-audio-input');
    await page.waitForSelector('.detect-warn');
    assert.match(await page.locator('.detect-warn').innerText(), /restricted by law/);
    await page.click('.detect-warn .warn-ok');
    await page.waitForSelector('.detect-audio-input:checked:not([disabled])');
    assert.deepEqual(puts, [{ clip: true }, { clip_audio: true }]);
    // Switching off needs no warning.
    await page.click('.detect-clip-input');
    await page.waitForSelector('.detect-clip-input:not(:checked):not([disabled])');
    assert.deepEqual(puts.at(-1), { clip: false });
    const j = await page.evaluate(async () => (await fetch('api/detection')).json());
    assert.equal(j.cameras.find((c) => c.name === name).clip, false);
  } finally {
    await page.close();
  }
});
