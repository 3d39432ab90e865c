// The clip storage screen on the built host over file systems this test loop-mounts: a ~3.2 GiB
// ext4 image under the 5 GiB limit (the check warns that space is low for the limit, then apply
// and reset), a ~1 GiB one (apply is refused for low space), a tmpfs (refused by its drive
// type) and a folder that does not exist (the check says so). Skipped with a message where loop devices cannot be made. Only 127.0.0.1.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { camRoot, startCamHost } from './cameras_common.mjs';
import { launch, missingBrowser, screenshot } from './lib/browser.mjs';

const mounts = [];
function sh(cmd, args) {
  return spawnSync(cmd, args, { timeout: 120000 }).status === 0;
}
// A mounted file system under a fresh folder: { point, base } or a reason string.
function mount(kind, mib) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'krv-ui-store-'));
  fs.chmodSync(base, 0o755);
  const point = path.join(base, 'mnt');
  fs.mkdirSync(point);
  if (kind === 'tmpfs') {
    if (!sh('mount', ['-t', 'tmpfs', '-o', 'size=64m', 'tmpfs', point])) return 'tmpfs could not be mounted';
  } else {
    const img = path.join(base, 'img');
    if (!sh('truncate', ['-s', `${mib}M`, img]) || !sh('mkfs.ext4', ['-q', '-F', img])) return 'mkfs.ext4 is not available';
    if (!sh('mount', ['-o', 'loop', '-t', 'ext4', img, point])) return 'no loop device could be made';
  }
  // A folder inside the volume: the volume's own root is not a place for clips.
  const dir = path.join(point, 'video');
  fs.mkdirSync(dir);
  const m = { point, base, dir };
  mounts.push(m);
  return m;
}

let why = missingBrowser() || (!process.env.KRV_HOST_BIN ? 'KRV_HOST_BIN is not set' : process.geteuid?.() !== 0 ? 'loop mounts need root' : false);
let h, root, browser, origin, big, small, tmp;

before(async () => {
  if (why) return;
  big = mount('ext4', 3300);
  small = mount('ext4', 1100);
  tmp = mount('tmpfs');
  const bad = [big, small, tmp].find((m) => typeof m === 'string');
  if (bad) { why = bad; return; }
  root = camRoot('krv-ui-store-host-');
  h = await startCamHost(root);
  origin = `http://127.0.0.1:${h.port}`;
  browser = await launch({ timezoneId: 'Europe/Berlin' });
  const [cn, cv] = h.cookie.split('=');
  await browser.context.addCookies([{ name: cn, value: cv, url: origin }]);
});

after(async () => {
  await browser?.close();
  await h?.stop();
  for (const m of mounts) {
    if (!sh('umount', [m.point])) sh('umount', ['-l', m.point]);
    fs.rmSync(m.base, { recursive: true, force: true });
  }
  if (root) fs.rmSync(root.root, { recursive: true, force: true });
});

async function open() {
  const page = await browser.newPage();
  await page.addInitScript(() => { localStorage.setItem('korvane.lang', 'en'); });
  const checks = [];
  const puts = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/detection/clips-dir/check')) checks.push(JSON.parse(r.postData()).path);
    if (r.method() === 'PUT' && r.url().endsWith('/api/detection/settings')) puts.push(JSON.parse(r.postData()));
  });
  await page.goto(origin + '/#/events/storage');
  const gate = await page.waitForSelector('body[data-gate="stats"] .stats-form, .store-summary:not([hidden])', { timeout: 15000 });
  if (await gate.evaluate((n) => n.matches('.stats-form'))) {
    await page.click('input[value=denied]');
    await page.click('.stats-form button[type=submit]');
    await page.waitForSelector('.store-summary:not([hidden])');
  }
  await page.waitForSelector('.store-dir:not([hidden])', { timeout: 10000 });
  return { page, checks, puts };
}

test('check warns of low space for the limit; two quick paths send one check; apply, then reset', { skip: why, timeout: 120000 }, async (t) => {
  if (why) return t.skip(why);
  const { page, checks, puts } = await open();
  try {
    await page.fill('.store-path', small.dir);
    await page.fill('.store-path', big.dir);
    await page.waitForSelector('.store-will, .store-check-err', { timeout: 20000 });
    assert.deepEqual(checks, [big.dir]);
    assert.equal(await page.locator('.store-check-err').count(), 0, await page.locator('.store-check').innerText());
    assert.match(await page.locator('.store-check').innerText(), /less free space than the clip limit/);
    await screenshot(page, 'clipstore-host-check.png');
    await page.click('.store-apply');
    await page.click('.dialog .btn.primary');
    await page.waitForFunction(() => /clips folder has been changed|Could not|not/.test(document.getElementById('toasts').innerText), null, { timeout: 20000 });
    assert.match(await page.locator('#toasts').innerText(), /clips folder has been changed/);
    assert.deepEqual(puts, [{ clips_dir: big.dir }]);
    assert.ok(fs.existsSync(path.join(big.dir, 'Korvane-Clips')), 'the subfolder was made');
    await page.click('.store-reset');
    await page.click('.dialog .btn.primary');
    await page.waitForFunction(() => document.querySelector('.store-current')?.innerText === 'Default folder', null, { timeout: 20000 });
    assert.deepEqual(puts.at(-1), { clips_dir: '' });
  } finally {
    await page.close();
  }
});

test('a ~1 GiB volume is refused on apply for low space; a tmpfs by its type; a missing folder by the check; 7 days send only the days', { skip: why, timeout: 120000 }, async (t) => {
  if (why) return t.skip(why);
  const { page, puts } = await open();
  try {
    await page.fill('.store-path', small.dir);
    await page.waitForSelector('.store-will, .store-check-err', { timeout: 20000 });
    if (await page.locator('.store-check-err').count()) {
      assert.match(await page.locator('.store-check-err').innerText(), /too little free space/);
    } else {
      await page.click('.store-apply');
      await page.click('.dialog .btn.primary');
      await page.waitForFunction(() => document.getElementById('toasts').innerText.length > 0, null, { timeout: 20000 });
      assert.match(await page.locator('#toasts').innerText(), /too little free space/);
    }
    await page.fill('.store-path', tmp.dir);
    await page.waitForSelector('.store-check-err', { timeout: 20000 });
    assert.match(await page.locator('.store-check-err').innerText(), /cannot be used|not supported/);
    assert.equal(await page.locator('.store-apply').isDisabled(), true);
    // A folder that does not exist: the check says so instead of promising a place that Apply
    // would refuse, and Apply stays off.
    await page.fill('.store-path', path.join(big.dir, 'missing'));
    await page.waitForSelector('.store-will, .store-check-err', { timeout: 20000 });
    assert.equal(await page.locator('.store-will').count(), 0, await page.locator('.store-check').innerText());
    assert.match(await page.locator('.store-check-err').innerText(), /The folder was not found\./);
    assert.equal(await page.locator('.store-apply').isDisabled(), true);
    // The host starts at 7 days: go to 6, then back to 7, the GB field never touched.
    puts.length = 0;
    for (const d of ['6', '7']) {
      await page.evaluate(() => document.getElementById('toasts').replaceChildren());
      await page.fill('.store-days', d);
      await page.click('.store-save');
      await page.waitForFunction(() => /Saved/.test(document.getElementById('toasts').innerText), null, { timeout: 10000 });
    }
    assert.deepEqual(puts, [{ clips_retain_days: 6 }, { clips_retain_days: 7 }]);
  } finally {
    await page.close();
  }
});
