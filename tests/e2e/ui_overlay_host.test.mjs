// The overlay's files on the built host, from a temporary install folder (the executable
// hard-linked or copied, models/ beside it): the model is served only as a regular file at its
// name, and the camera screen's overlay runs the embedded runtime over it, cross-origin isolated
// with four threads. The camera is GStreamer's RTSP server on its own loopback address.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { launch, missingHostWithCamera, screenshot, SOURCE_DIR } from './lib/browser.mjs';
import { modelA } from '../fakes/onnx_models.mjs';

const CAM_IP = '127.0.0.19';
let why = missingHostWithCamera();

let h, cam, browser, name, models, origin, root;
const get = async (p) => {
  const r = await h.request({ method: 'GET', path: p, headers: { Cookie: h.cookie } });
  return { status: r.status, length: Number(r.headers['content-length']), type: r.headers['content-type'] };
};
test.before(async () => {
  if (why) return;
  const { startGstCam, camRoot, startCamHost } = await import('./cameras_common.mjs');
  root = camRoot('krv-ui-overlay-');
  models = path.join(path.dirname(root.bin), 'models');
  fs.mkdirSync(models);
  cam = await startGstCam({ ip: CAM_IP });
  h = await startCamHost(root);
  origin = `http://127.0.0.1:${h.port}`;
  const add = await h.api.add({ ip: CAM_IP, port: cam.port, user: 'admin', pass: 'secret', main: '/11', sub: '/12', name: 'Сад' });
  assert.equal(add.status, 201, add.body);
  name = add.json.name;
  if ((await get('/vendor/onnxruntime-web/ort.wasm.min.mjs')).status !== 200) {
    why = 'this build has no embedded onnxruntime-web (npm ci, then configure again)';
    return;
  }
  browser = await launch({ timezoneId: 'Europe/Berlin' });
});
test.after(async () => {
  await browser?.close();
  await h?.stop();
  await cam?.stop();
  if (root) fs.rmSync(root.root, { recursive: true, force: true });
});

test('the model is served only as a regular file beside the executable', { skip: why, timeout: 60000 }, async (t) => {
  if (why) return t.skip(why);
  const file = path.join(models, 'yolox_tiny.onnx');
  assert.equal((await get('/vendor/models/yolox_tiny.onnx')).status, 404, 'no model yet');
  const a = modelA();
  fs.writeFileSync(path.join(models, 'elsewhere.onnx'), a);
  fs.symlinkSync(path.join(models, 'elsewhere.onnx'), file);
  assert.equal((await get('/vendor/models/yolox_tiny.onnx')).status, 404, 'a link is not followed');
  fs.unlinkSync(file);
  spawnSync('mkfifo', [file]);
  assert.equal((await get('/vendor/models/yolox_tiny.onnx')).status, 404, 'a FIFO neither hangs nor serves');
  fs.unlinkSync(file);
  fs.writeFileSync(file, a);
  const r = await get('/vendor/models/yolox_tiny.onnx');
  assert.equal(r.status, 200);
  assert.equal(r.length, a.length);
  assert.equal(r.type, 'application/octet-stream');
});

test('the overlay runs the embedded runtime over the installed model, isolated with four threads', { skip: why, timeout: 180000 }, async (t) => {
  if (why) return t.skip(why);
  fs.rmSync(path.join(models, 'yolox_tiny.onnx'), { force: true });
  fs.writeFileSync(path.join(models, 'yolox_tiny.onnx'), modelA());
  const page = await browser.newPage();
  try {
    const [cn, cv] = h.cookie.split('=');
    await browser.context.addCookies([{ name: cn, value: cv, url: origin }]);
    await page.addInitScript(() => {
      localStorage.setItem('korvane.lang', 'en');
      localStorage.setItem('korvane.detect', '1');
      const W = window.Worker;
      window.__msgs = [];
      window.Worker = class extends W {
        constructor(u, o) { super(u, o); this.addEventListener('message', (e) => window.__msgs.push(e.data)); }
      };
    });
    await page.goto(origin + '/#/camera/' + encodeURIComponent(name));
    const gate = await page.waitForSelector('body[data-gate="stats"] .stats-form, .player-full', { timeout: 15000 });
    if (await gate.evaluate((n) => n.matches('.stats-form'))) {
      await page.click('input[value=denied]');
      await page.click('.stats-form button[type=submit]');
    }
    await page.waitForFunction(() => window.__msgs.some((m) => m.type === 'ready' || m.type === 'error'), null, { timeout: 90000 });
    const ready = await page.evaluate(() => window.__msgs.find((m) => m.type === 'ready' || m.type === 'error'));
    assert.equal(ready.type, 'ready', JSON.stringify(ready));
    assert.equal(ready.threads, 4);
    assert.equal(ready.isolated, true);
    await page.waitForFunction(() => window.__msgs.some((m) => m.type === 'result' && m.objects.length), null, { timeout: 60000 });
    const res = await page.evaluate(() => window.__msgs.find((m) => m.type === 'result' && m.objects.length));
    assert.deepEqual(res.objects.map((o) => o.cls).sort(), ['dog', 'person']);
    await page.waitForTimeout(500);
    await screenshot(page, 'overlay-host-desktop.png');
  } finally {
    await page.close();
  }
});
