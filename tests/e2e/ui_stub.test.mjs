// The interface with its host adapter against a stub of the host's API:
// owner gate, session loss, first run, the player's states and reports.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launch, missingBrowser, screenshot } from './lib/browser.mjs';
import { startHostStub } from './lib/ui_hoststub.mjs';

const why = missingBrowser() || false;
let browser;
test.before(async () => { if (!why) browser = await launch(); });
test.after(async () => { await browser?.close(); });

const CAM = { name: 'cam-127-0-0-1', label: 'Гараж', ip: '127.0.0.1', port: 8554, path: '/live', has_sub: true, sub_path: '/sub' };

async function page0(stub, { lang = 'en', modes } = {}) {
  const page = await browser.newPage();
  await page.addInitScript(([l, m]) => {
    if (l && !sessionStorage.getItem('krv-init')) { localStorage.setItem('korvane.lang', l); sessionStorage.setItem('krv-init', '1'); }
    if (m) window.__fakeModes = m;
  }, [lang, modes]);
  await page.goto(stub.url);
  return page;
}

test('a non-owner sees only the owner screen; it reloads into the app once owner', { skip: why }, async () => {
  const stub = await startHostStub({ cameras: [CAM], consent: 'granted' });
  Object.assign(stub.state.health, { service: true, is_owner: false, owner_name: 'alice', owner_unknown: false, reset_owner_hint: 'korvane-host service reset-owner' });
  for (const k of ['go2rtc', 'data_newer', 'go2rtc_restarts', 'detect_running', 'clip_recorders', 'clip_reconnects']) delete stub.state.health[k];
  const page = await page0(stub);
  try {
    await page.waitForSelector('.owner-screen');
    assert.match(await page.locator('.owner-screen h1').innerText(), /alice/);
    assert.match(await page.locator('.owner-screen').innerText(), /korvane-host service reset-owner/);
    await page.waitForTimeout(600);
    assert.deepEqual([...new Set(stub.state.requests)], ['GET /api/health'], 'no request but health');
    assert.equal(await page.locator('.tile').count(), 0);
    // The owner changes: the re-check reloads the page into the app.
    Object.assign(stub.state.health, { is_owner: true, go2rtc: true });
    await page.waitForSelector('.tile', { timeout: 12000 });
    assert.equal(await page.locator('.owner-screen').count(), 0);
  } finally {
    await page.close();
    await stub.close();
  }
});

test('an expired session shows the session-lost overlay once and leaves it up', { skip: why }, async () => {
  const stub = await startHostStub({ cameras: [CAM], consent: 'granted' });
  const page = await page0(stub);
  try {
    await page.waitForSelector('.tile');
    stub.state.sessionLost = true;
    await page.waitForSelector('.session-lost', { timeout: 8000 });
    assert.match(await page.locator('.session-lost').innerText(), /session has ended/i);
    await page.waitForTimeout(5500);
    assert.equal(await page.locator('.session-lost').count(), 1);
  } finally {
    await page.close();
    await stub.close();
  }
});

test('first run: language screen, consent question, landing on the add screen', { skip: why }, async () => {
  const stub = await startHostStub({ cameras: [], consent: 'none' });
  stub.state.consentFail = 1;
  const page = await page0(stub, { lang: '' });
  try {
    await page.waitForSelector('body[data-gate="lang"] .lang-choice');
    const names = await page.$$eval('.lang-choice', (b) => b.map((x) => x.textContent.replace('✓ ', '')));
    assert.deepEqual(names, ['English', 'Русский', 'Deutsch', 'Español', 'Français', 'Português']);
    // The browser speaks en-US: English is the suggestion and has the focus.
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('lang')), 'en');
    await page.click('.lang-choice[lang="fr"]');
    await page.waitForSelector('body[data-gate="stats"] .stats-form');
    assert.match(await page.locator('.welcome h1').innerText(), /Korvane/);
    assert.equal(await page.locator('.stats-form button[type=submit]').isDisabled(), true, 'Next waits for an answer');
    await page.click('input[value=granted]');
    await page.click('.stats-form button[type=submit]');
    // The first refusal stays on the screen with its text.
    await page.waitForSelector('.stats-form .form-error:not([hidden])');
    await page.click('.stats-form button[type=submit]');
    await page.waitForFunction(() => location.hash === '#/add' && !document.body.dataset.gate);
    assert.equal(stub.state.consent, 'granted');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'fr');
    assert.equal(await page.locator('a[data-nav="add"] .nav-label').innerText(), 'Ajouter');
    const steps = stub.state.funnel.map((e) => [e.step, e.outcome, e.detail].filter(Boolean).join(':'));
    assert.ok(steps.includes('lang_screen:shown:en'), steps.join(' '));
    assert.ok(steps.includes('lang_screen:chosen_other:fr'), steps.join(' '));
    assert.ok(steps.includes('add_screen:shown:first'), steps.join(' '));
    // A novice's cameras entry is disabled.
    assert.equal(await page.locator('a[data-nav="cameras"]').getAttribute('aria-disabled'), 'true');
  } finally {
    await page.close();
    await stub.close();
  }
});

test('own camera: tile plays the sub-stream, full view the main stream, first outcome reported', { skip: why }, async () => {
  const stub = await startHostStub({ cameras: [CAM], consent: 'granted' });
  const page = await page0(stub);
  try {
    await page.waitForSelector('.tile .player[data-state="live"]', { timeout: 10000 });
    const log = await page.evaluate(() => window.__fakeLog);
    assert.match(log[0].src, /\/go2rtc\/api\/ws\?src=cam-127-0-0-1_sub$/);
    assert.match(log[0].src, /^ws:\/\/127\.0\.0\.1:/);
    assert.equal(log[0].mode, 'webrtc');
    await page.click('.tile');
    await page.waitForSelector('.player-full[data-state="live"]', { timeout: 10000 });
    const t0 = await page.evaluate(() => document.querySelector('.player-full video').currentTime);
    await page.waitForTimeout(1200);
    const t1 = await page.evaluate(() => document.querySelector('.player-full video').currentTime);
    assert.ok(t1 > t0, 'currentTime advances');
    const last = (await page.evaluate(() => window.__fakeLog)).at(-1);
    assert.match(last.src, /src=cam-127-0-0-1$/);
    const bound = await page.evaluate(() => { const v = document.querySelector('.player-full video'); return [v.controls, v.muted, v.disablePictureInPicture, v.tabIndex]; });
    assert.deepEqual(bound, [false, true, true, -1]);
    await screenshot(page, 'camera-stub.png');
    assert.deepEqual(stub.state.views.map((v) => v.outcome + ':' + v.detail), ['live:tile', 'live:full']);
    assert.ok(stub.state.views.every((v) => Number.isInteger(v.count) && v.count >= 0 && v.count <= 1024));
  } finally {
    await page.close();
    await stub.close();
  }
});

test('no picture over WebRTC: MSE takes over after 6 s and plays', { skip: why }, async () => {
  const stub = await startHostStub({ cameras: [CAM], consent: 'granted' });
  const page = await page0(stub, { modes: ['mse'] });
  try {
    await page.goto(stub.url + '#/camera/cam-127-0-0-1');
    await page.waitForSelector('.player-full[data-state="connecting"]');
    await page.waitForSelector('.player-full[data-state="live"]', { timeout: 12000 });
    const log = await page.evaluate(() => window.__fakeLog.map((x) => x.mode));
    assert.deepEqual(log.slice(-2), ['webrtc', 'mse']);
    assert.deepEqual(await page.evaluate(() => window.__fakeGone), ['webrtc']);
  } finally {
    await page.close();
    await stub.close();
  }
});

test('a stream that never plays ends in no signal after the grace period, with the hint', { skip: why }, async () => {
  const stub = await startHostStub({ cameras: [CAM], consent: 'granted' });
  const page = await page0(stub, { modes: [] });
  try {
    await page.goto(stub.url + '#/camera/cam-127-0-0-1');
    await page.waitForSelector('.player-full[data-state="nosignal"]', { timeout: 12000 });
    assert.equal(await page.locator('.camera-hint').isVisible(), true);
    await page.waitForTimeout(300);
    assert.deepEqual(stub.state.views.map((v) => v.outcome + ':' + v.detail), ['nosignal:full']);
    assert.equal(stub.state.views[0].count, undefined);
  } finally {
    await page.close();
    await stub.close();
  }
});

test('edit sends only what changed; a user without a password is refused before sending', { skip: why }, async () => {
  const stub = await startHostStub({ cameras: [CAM], consent: 'granted' });
  const page = await page0(stub);
  try {
    await page.goto(stub.url + '#/camera/cam-127-0-0-1');
    await page.waitForSelector('.player-full');
    await page.click('.player-tools button[aria-label="Edit camera"]');
    await page.waitForSelector('form.edit-form');
    await page.click('form.edit-form button[type=submit]');
    assert.match(await page.locator('form.edit-form .form-error').innerText(), /Nothing has changed/);
    await page.fill('form.edit-form input[name=user]', 'admin');
    await page.click('form.edit-form button[type=submit]');
    assert.match(await page.locator('form.edit-form .form-error').innerText(), /password/);
    assert.equal(stub.state.lastPatch, undefined);
    await page.fill('form.edit-form input[name=user]', '');
    await page.fill('form.edit-form input[name=label]', 'Гараж 2');
    await page.fill('form.edit-form input[name=port]', '8555');
    await page.click('form.edit-form button[type=submit]');
    await page.waitForSelector('form.edit-form', { state: 'detached' });
    assert.deepEqual(stub.state.lastPatch, { label: 'Гараж 2', port: 8555 });
    await page.waitForFunction(() => document.querySelector('.screen-head h1').textContent === 'Гараж 2');
  } finally {
    await page.close();
    await stub.close();
  }
});

test('status: the statistics switch posts with source "status" and returns on failure', { skip: why }, async () => {
  const stub = await startHostStub({ cameras: [CAM], consent: 'denied' });
  const page = await page0(stub);
  try {
    await page.evaluate(() => { location.hash = '#/status'; });
    const sw = page.locator('.status-stats input[type=checkbox]');
    await page.waitForFunction(() => document.querySelector('.status-stats input')?.disabled === false);
    assert.equal(await sw.isChecked(), false);
    await sw.click();
    await page.waitForFunction(() => document.querySelector('.status-stats input')?.disabled === false);
    assert.equal(stub.state.consent, 'granted');
    assert.equal(await sw.isChecked(), true);
    stub.state.consentFail = 1;
    await sw.click();
    await page.waitForSelector('.toast-error');
    await page.waitForFunction(() => document.querySelector('.status-stats input')?.disabled === false);
    assert.equal(await sw.isChecked(), true, 'back to its former position');
    assert.equal(stub.state.consent, 'granted');
    assert.match(await page.locator('.status-rows').innerText(), /0\.5\.1/);
  } finally {
    await page.close();
    await stub.close();
  }
});

test('the navigation switch opens the other-languages window without changing the language', { skip: why }, async () => {
  const stub = await startHostStub({ cameras: [CAM], consent: 'granted' });
  const page = await page0(stub);
  try {
    await page.waitForSelector('.tile');
    await page.selectOption('select.lang-switch', '__other');
    await page.waitForSelector('.dialog .lang-other');
    assert.equal(await page.locator('.dialog .lang-other').count(), 37);
    assert.equal(await page.locator('.dialog .lang-other[lang="he"]').getAttribute('dir'), 'rtl');
    await page.click('.dialog .lang-other[lang="it"]');
    assert.match(await page.locator('.dialog').innerText(), /Italiano/);
    await page.click('.dialog .btn.primary');
    assert.equal(await page.locator('.dialog').count(), 0);
    assert.equal(await page.inputValue('select.lang-switch'), 'en');
    const steps = stub.state.funnel.map((e) => [e.step, e.outcome, e.detail].filter(Boolean).join(':'));
    assert.ok(steps.includes('lang_other_open:menu'), steps.join(' '));
    assert.ok(steps.includes('lang_other_select:menu:it'), steps.join(' '));
  } finally {
    await page.close();
    await stub.close();
  }
});
