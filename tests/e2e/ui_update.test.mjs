// Self-update in Chromium against the built host and the fake update server (signing with the
// build's test keys): the banner offers the newer release, the button downloads and verifies it
// and asks the host to launch it; an installer that cannot start ends in the launch error while
// the host stays up, and the stand-in installer (a program, and a "#!" script, each recording its
// arguments and the hash of the bytes it runs from) starts with the verified bytes while the host
// quits. A cloud minimum version above the running one puts the update panel in place
// of the account screen. Only 127.0.0.1.
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { launch, missingBrowser } from './lib/browser.mjs';
import { startHost, tempDir, sleep } from './lib/host.mjs';
import { startFakeCloud } from '../fakes/cloud/cloud.mjs';
import { startWithStandIn, cam, openWS } from './lib/go2rtc.mjs';

const KEYS = path.join(process.env.KRV_BINARY_DIR || '', 'update-test-keys');
const SERVER = path.join(process.env.KRV_SOURCE_DIR || '', 'tests/fakes/update-server/server.mjs');
const INSTALLER = path.join(process.env.KRV_BINARY_DIR || '', 'tests/fakes/fake_installer');

function missing() {
  const b = missingBrowser();
  if (b) return b;
  if (!process.env.KRV_HOST_BIN || !fs.existsSync(process.env.KRV_HOST_BIN)) return 'KRV_HOST_BIN is not set or missing';
  if (!fs.existsSync(path.join(KEYS, 'k1.pem'))) return 'no test update keys (a build without KRV_TEST_BUILD)';
  return false;
}
const why = missing();

function startUpdateServer() {
  const child = spawn(process.execPath, [SERVER, '--key', `k1=${path.join(KEYS, 'k1.pem')}`], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    const t = setTimeout(() => reject(new Error('update server did not start')), 10000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /LISTEN (\d+)/.exec(out);
      if (!m) return;
      clearTimeout(t);
      const base = `http://127.0.0.1:${m[1]}`;
      resolve({
        base,
        async ctl(o) { await fetch(`${base}/_ctl`, { method: 'POST', body: JSON.stringify(o) }); },
        async stats() { return (await fetch(`${base}/_stats`)).json(); },
        close() { child.stdin.end(); },
      });
    });
  });
}

async function openPage(browser, h) {
  const page = await browser.newPage();
  await page.addInitScript(() => {
    localStorage.setItem('korvane.lang', 'en');
    window.__opened = [];
    window.__kxOpenExternal = (u) => { window.__opened.push(u); };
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
  return page;
}

let browser;
test.before(async () => { if (!why) browser = await launch(); });
test.after(async () => { await browser?.close(); });

test('banner, download, launch of an installer that cannot start; the host stays up', { skip: why, timeout: 120000 }, async () => {
  const srv = await startUpdateServer();
  const root = tempDir();
  const h = await startHost({ root, args: ['--web', '--no-browser', '--print-session-url', '--update-base', srv.base] });
  try {
    const page = await openPage(browser, h);
    const st = await page.evaluate(async () => (await fetch('api/update/check', { method: 'POST' })).json());
    assert.equal(st.latest, '9.0.0');
    assert.deepEqual(Object.keys(st), ['enabled', 'current', 'latest', 'available', 'required', 'notes_url', 'state', 'error_code', 'reason']);
    await page.reload();
    const banner = page.locator('.update-banner');
    await banner.waitFor({ state: 'visible', timeout: 15000 });
    assert.equal(await banner.locator('.update-text').innerText(), 'Version 9.0.0 is available.');
    // The release notes open outside the page.
    await banner.getByRole('button', { name: 'What’s new' }).click();
    await page.waitForFunction(() => window.__opened.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__opened), ['https://example.invalid/notes']);
    const states = [];
    await page.exposeFunction('__updState', (s) => states.push(s));
    await page.evaluate(() => window.addEventListener('update-state', (e) => window.__updState(e.detail.state)));
    await banner.getByRole('button', { name: 'Update' }).click();
    // Downloaded and verified, then the launch fails: the fake's bytes are no program.
    await page.waitForFunction(() => document.querySelector('.update-banner .update-text')?.textContent === 'Could not start the update.', null, { timeout: 30000 });
    assert.ok(states.includes('ready') || states.includes('downloading'), states.join(','));
    const after = await page.evaluate(async () => (await fetch('api/update')).json());
    assert.equal(after.state, 'error');
    assert.equal(after.error_code, 'UPDATE_LAUNCH_FAILED');
    assert.ok(fs.existsSync(path.join(h.dataDir, 'updates', 'KorvaneSetup-9.0.0.exe')));
    assert.ok(h.log().includes('обновления: версия 9.0.0 загружена и проверена'), h.log());
    const seen = await srv.stats();
    assert.equal(seen.counts['/files/KorvaneSetup-9.0.0.exe'], 1);
    for (const a of seen.agents) assert.equal(a, 'korvane-host/' + st.current);
    // The host still serves.
    assert.equal((await h.get('/api/health')).status !== 0, true);
    assert.equal(h.child.exitCode, null);
    await page.close();
  } finally {
    await h.stop();
    srv.close();
  }
});

test('a cloud minimum version above the running one shows the update panel on the account screen', { skip: why, timeout: 120000 }, async () => {
  const srv = await startUpdateServer();
  const fake = await startFakeCloud();
  fake.state.config = { login_required: false, password_login: false, min_app_version: '99.0.0' };
  const root = tempDir();
  const h = await startHost({ root, args: ['--web', '--no-browser', '--print-session-url', '--api-base', fake.url, '--update-base', srv.base] });
  try {
    const page = await openPage(browser, h);
    let st;
    for (let i = 0; i < 100; i++) {
      st = await page.evaluate(async () => (await fetch('api/update')).json());
      if (st.required) break;
      await sleep(100);
    }
    assert.equal(st.required, true);
    await page.reload();
    await page.evaluate(() => { location.hash = '#/account'; });
    const panel = page.locator('.update-required');
    await panel.waitFor({ state: 'visible', timeout: 15000 });
    assert.match(await panel.innerText(), /An update is required/);
    await page.evaluate(() => { location.hash = '#/subscription'; });
    await page.locator('.update-required').waitFor({ state: 'visible', timeout: 15000 });
    await page.close();
  } finally {
    await h.stop();
    await fake.close();
    srv.close();
  }
});

// Opens the interface with one live view of cam-1 (a plain WebSocket through the stream proxy,
// no WebRTC peer), checks for the offered update and presses Update: the apply asks first, and
// the dialog names the one view. Returns the page, the view and the dialog.
async function askWithOneView(h, applies) {
  const page = await openPage(browser, h);
  const cookie = (await page.context().cookies()).map((c) => `${c.name}=${c.value}`).join('; ');
  const view = await openWS(h.port, '/go2rtc/api/ws?src=cam-1', { origin: `http://127.0.0.1:${h.port}`, cookie });
  assert.equal(view.status, 101, JSON.stringify(view));
  await page.evaluate(async () => (await fetch('api/update/check', { method: 'POST' })).json());
  // The page itself on a screen without live tiles: the cameras screen's own tile would be a
  // second view, counted or not depending on how soon it connects.
  await page.evaluate(() => { location.hash = '#/events'; });
  await page.reload();
  const banner = page.locator('.update-banner');
  await banner.waitFor({ state: 'visible', timeout: 15000 });
  page.on('request', (r) => { if (r.url().endsWith('api/update/apply')) applies.push(r.postData()); });
  await banner.getByRole('button', { name: 'Update' }).click();
  const dialog = page.locator('.dialog');
  await dialog.waitFor({ state: 'visible', timeout: 30000 });
  assert.match(await dialog.innerText(), /watching cameras.*\(1\)/s);
  assert.deepEqual(applies.map((b) => JSON.parse(b)), [{ confirm: false }]);
  return { page, view, dialog };
}

test('one live view: the apply asks first, with the count; confirmed, the host goes on to the launch', { skip: why, timeout: 120000 }, async () => {
  const srv = await startUpdateServer();
  const h = await startWithStandIn({ cameras: [cam('cam-1')],
    args: ['--web', '--no-browser', '--print-session-url', '--update-base', srv.base] });
  let view;
  try {
    const applies = [];
    let page, dialog;
    ({ page, view, dialog } = await askWithOneView(h, applies));
    await dialog.getByRole('button', { name: 'Update anyway' }).click();
    await page.waitForFunction(() => document.querySelector('.update-banner .update-text')?.textContent === 'Could not start the update.', null, { timeout: 30000 });
    assert.deepEqual(applies.map((b) => JSON.parse(b)), [{ confirm: false }, { confirm: true }]);
    await page.close();
  } finally {
    view?.ws?.close();
    await h.stop();
    srv.close();
  }
});

// The stand-in installer's record: its argv and the SHA-256 of the bytes it runs from.
function readRecord(file) {
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  return {
    args: lines.filter((l) => l.startsWith('arg ')).map((l) => l.slice(4)),
    sha256: lines.find((l) => l.startsWith('sha256 '))?.slice(7),
  };
}

// Both forms of installer the host may be handed: a program, and a "#!" script, which the
// kernel hands its interpreter as /dev/fd/N (the sealed copy's descriptor must reach it open).
const INSTALLERS = [
  { form: 'program', file: INSTALLER, args: (held) => [held, '/BACKGROUND=1'] },
  { form: 'script', file: path.join(process.env.KRV_SOURCE_DIR || '', 'tests/fakes/fake_installer.sh'), args: () => [/^\/dev\/fd\/\d+$/, '/BACKGROUND=1'] },
];

for (const inst of INSTALLERS) test(`one live view, confirmed: the verified installer (${inst.form}) really starts and the host quits`, { skip: why || (!fs.existsSync(inst.file) && `the stand-in installer (${inst.form}) is not built`), timeout: 120000 }, async () => {
  const srv = await startUpdateServer();
  await srv.ctl({ installer: inst.file });
  const want = crypto.createHash('sha256').update(fs.readFileSync(inst.file)).digest('hex');
  const record = path.join(tempDir(), 'installer.rec');
  const h = await startWithStandIn({ cameras: [cam('cam-1')],
    args: ['--web', '--no-browser', '--print-session-url', '--update-base', srv.base],
    env: { FAKE_INSTALLER_OUT: record } });
  let view;
  try {
    let page, dialog;
    ({ page, view, dialog } = await askWithOneView(h, []));
    await dialog.getByRole('button', { name: 'Update anyway' }).click();
    const text = await page.waitForFunction(() => {
      const t = document.querySelector('.update-banner .update-text')?.textContent;
      return (t === 'Starting the update…' || t === 'Could not start the update.') && t;
    }, null, { timeout: 30000 });
    assert.equal(await text.jsonValue(), 'Starting the update…', h.log());
    // The installer writes its record through a rename: once there, it is whole.
    for (let i = 0; i < 150 && !fs.existsSync(record); i++) await sleep(100);
    assert.ok(fs.existsSync(record), `no installer record; log:\n${h.log()}`);
    const rec = readRecord(record);
    const held = path.join(fs.realpathSync(h.dataDir), 'updates', 'KorvaneSetup-9.0.0.exe');
    // No window is open in this run, so the installer runs in the background.
    const args = inst.args(held);
    assert.equal(rec.args.length, args.length, rec.args.join(' '));
    args.forEach((a, i) => (a instanceof RegExp ? assert.match(rec.args[i], a) : assert.equal(rec.args[i], a)));
    assert.equal(rec.sha256, want);
    // The desktop host quits once the launch reply went out.
    const end = await Promise.race([h.exited, sleep(15000).then(() => null)]);
    assert.ok(end, 'the host did not quit after the launch');
    assert.deepEqual(end, { code: 0, signal: null });
    const log = h.log();
    assert.ok(log.includes('обновления: установщик версии 9.0.0 запущен'), log);
    assert.ok(log.includes('приложение: завершено'), log);
    await page.close();
  } finally {
    view?.ws?.close();
    await h.stop();
    srv.close();
  }
});
