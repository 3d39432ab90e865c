// The interface against its demo adapter, served as static files: screens,
// lazy tiles, the manual form, language switch. No host, no network beyond
// 127.0.0.1.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launch, serveStatic, UI_DIR, screenshot, missingBrowser } from './lib/browser.mjs';

const why = missingBrowser() || false;
let srv;
let browser;

test.before(async () => {
  if (why) return;
  srv = await serveStatic(UI_DIR);
  browser = await launch();
});
test.after(async () => {
  await browser?.close();
  await srv?.close();
});

const demo = (page) => page.evaluate(() => ({ ...window.__krvDemo }));

test('demo cameras screen shows tiles and the status screen reads well', { skip: why }, async () => {
  const page = await browser.newPage();
  await page.goto(srv.url + '?demo=6');
  await page.waitForSelector('.tile .player');
  assert.equal(await page.locator('.tile').count(), 6);
  assert.equal(await page.locator('#demo-badge').isVisible(), true);
  assert.equal(await page.locator('body').getAttribute('data-route'), 'cameras');
  // Demo stub states: 5 → nosignal, others live.
  const states = await page.$$eval('.tile', (ts) => ts.map((t) => [t.dataset.camera, t.querySelector('.player')?.dataset.state]));
  assert.deepEqual(Object.fromEntries(states)['demo-5'], 'nosignal');
  assert.deepEqual(Object.fromEntries(states)['demo-1'], 'live');
  // The 64-character label is kept whole in the title.
  const title = await page.locator('.tile[data-camera="demo-3"]').getAttribute('title');
  assert.equal(title.split(' — ')[0].length, 64);
  await screenshot(page, 'cameras-demo.png');
  await page.click('a[data-nav="status"]');
  await page.waitForSelector('.status-rows dd');
  const text = await page.locator('.status-rows').innerText();
  assert.match(text, /Demo/);
  assert.match(text, /Running/);
  await screenshot(page, 'status-demo.png');
  await page.close();
});

test('demo=33, demo=-1 and demo=2a start the host adapter; demo=0 has no cameras', { skip: why }, async () => {
  const page = await browser.newPage();
  for (const q of ['?demo=33', '?demo=-1', '?demo=2a']) {
    await page.goto(srv.url + q);
    // The static server has no API: the host adapter reports the host as down.
    await page.waitForSelector('#banner:not([hidden])');
    assert.equal(await page.evaluate(() => window.__krvDemo), undefined, q);
    assert.equal(await page.locator('#demo-badge').isVisible(), false, q);
  }
  await page.goto(srv.url + '?demo=0');
  await page.waitForSelector('.empty');
  assert.equal(await page.locator('.tile').count(), 0);
  assert.equal(await page.locator('.empty a[href="#/add/manual"]').count(), 1);
  await page.close();
});

test('unknown and broken hashes fall back to the cameras screen', { skip: why }, async () => {
  const page = await browser.newPage();
  for (const h of ['#/nope', '#/camera/%E0%A4%A', '#/camera/a/b', '#/events']) {
    await page.goto(srv.url + '?demo=1' + h);
    await page.waitForFunction(() => location.hash === '#/cameras' && document.body.dataset.route === 'cameras');
  }
  await page.close();
});

test('tiles outside the viewport stop their players after 5 s and keep them when back in time', { skip: why }, async () => {
  const page = await browser.newPage();
  await page.goto(srv.url + '?demo=32');
  await page.waitForSelector('.tile .player');
  await page.waitForTimeout(300);
  const first = await demo(page);
  assert.ok(first.playersCreated > 0 && first.playersCreated < 32, `lazy: ${first.playersCreated} of 32 created`);
  // Scroll away and back within 5 s: nothing is recreated.
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  await page.waitForTimeout(1500);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.waitForTimeout(500);
  const back = await demo(page);
  assert.equal(back.playersDestroyed, 0, 'no player destroyed within 5 s');
  // Scroll away for longer than 5 s: the first tiles give their players up.
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  await page.waitForTimeout(6000);
  const gone = await demo(page);
  assert.ok(gone.playersDestroyed > 0, 'players left behind are destroyed');
  const live = await page.locator('.tile .player').count();
  assert.equal(gone.playersCreated - gone.playersDestroyed, live);
  await page.close();
});

test('manual entry: checks before sending, refusal kept in the form, success opens the camera, delete', { skip: why }, async () => {
  const page = await browser.newPage();
  await page.goto(srv.url + '?demo=1#/add/manual');
  await page.waitForSelector('form.manual-form');
  await page.fill('input[name=ip]', '');
  await page.click('form.manual-form button[type=submit]');
  await page.waitForSelector('.form-error:not([hidden])');
  assert.match(await page.locator('.form-error').innerText(), /IP address/);
  assert.equal((await demo(page)).adds, 0, 'nothing sent without an IP');
  await page.fill('input[name=ip]', '192.168.50.20');
  await page.fill('input[name=port]', '70000');
  await page.click('form.manual-form button[type=submit]');
  assert.match(await page.locator('.form-error').innerText(), /65535/);
  // Pasting a full address takes it apart.
  await page.fill('input[name=ip]', '');
  await page.fill('input[name=port]', '554');
  await page.locator('details.advanced summary').click();
  await page.fill('input[name=main]', 'rtsp://admin:pw@192.168.50.99:554/Streaming/Channels/101');
  assert.equal(await page.inputValue('input[name=main]'), '/Streaming/Channels/101');
  assert.equal(await page.inputValue('input[name=ip]'), '192.168.50.99');
  assert.equal(await page.inputValue('input[name=user]'), 'admin');
  await page.click('form.manual-form button[type=submit]');
  assert.match(await page.locator('form.manual-form button[type=submit]').innerText(), /Connecting/);
  await page.waitForSelector('.form-error:not([hidden])', { timeout: 5000 });
  assert.match(await page.locator('.form-error').innerText(), /Demo/);
  assert.equal(await page.inputValue('input[name=ip]'), '192.168.50.99', 'values kept');
  await page.fill('input[name=ip]', '192.168.50.20');
  await page.fill('input[name=name]', 'Porch');
  await page.click('form.manual-form button[type=submit]');
  await page.waitForFunction(() => location.hash === '#/camera/cam-192-168-50-20', null, { timeout: 5000 });
  await page.waitForSelector('.player-full');
  assert.equal(await page.locator('.screen-head h1').innerText(), 'Porch');
  await page.click('.player-tools button.danger');
  await page.waitForSelector('.dialog');
  // Cancel has the focus; Esc answers no.
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.dialog').count(), 0);
  await page.click('.player-tools button.danger');
  await page.click('.dialog .btn.danger');
  await page.waitForFunction(() => location.hash === '#/cameras');
  await page.waitForSelector('.tile');
  assert.equal(await page.locator('.tile[data-camera="cam-192-168-50-20"]').count(), 0);
  await page.close();
});

test('leaving the form during a submission and coming back shows it busy and sends nothing twice', { skip: why }, async () => {
  const page = await browser.newPage();
  await page.goto(srv.url + '?demo=1#/add/manual');
  await page.fill('input[name=ip]', '192.168.50.30');
  await page.click('form.manual-form button[type=submit]');
  await page.evaluate(() => { location.hash = '#/status'; });
  await page.waitForSelector('.status-rows');
  await page.evaluate(() => { location.hash = '#/add/manual'; });
  await page.waitForSelector('form.manual-form');
  const btn = page.locator('form.manual-form button[type=submit]');
  assert.equal(await btn.isDisabled(), true);
  await page.fill('input[name=ip]', '192.168.50.31');
  await btn.click({ force: true });
  // The first add finishes while the screen is open again.
  await page.waitForFunction(() => window.__krvDemo.adds === 1 && !document.querySelector('form.manual-form button[type=submit]')?.disabled, null, { timeout: 5000 }).catch(() => {});
  assert.equal((await demo(page)).adds, 1);
  await page.close();
});

test('language switch changes the texts and survives a reload', { skip: why }, async () => {
  const page = await browser.newPage();
  await page.goto(srv.url + '?demo=2');
  await page.waitForSelector('.tile');
  assert.equal(await page.locator('a[data-nav="cameras"] .nav-label').innerText(), 'Cameras');
  await Promise.all([page.waitForEvent('load'), page.selectOption('select.lang-switch', 'de')]);
  await page.waitForSelector('.tile');
  assert.equal(await page.locator('a[data-nav="cameras"] .nav-label').innerText(), 'Kameras');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'de');
  await page.reload();
  await page.waitForSelector('.tile');
  assert.equal(await page.locator('a[data-nav="add"] .nav-label').innerText(), 'Hinzufügen');
  await page.selectOption('select.lang-switch', 'ru').catch(() => {});
  await page.waitForLoadState('load');
  await page.waitForSelector('.tile');
  assert.equal(await page.locator('a[data-nav="cameras"] .nav-label').innerText(), 'Камеры');
  await page.evaluate(() => localStorage.removeItem('korvane.lang'));
  await page.close();
});

test('toasts: at most three at once', { skip: why }, async () => {
  const page = await browser.newPage();
  await page.goto(srv.url + '?demo=0');
  await page.waitForSelector('.empty');
  const n = await page.evaluate(async () => {
    const { createToaster } = await import('./dom.js');
    const toast = createToaster(document.getElementById('toasts'));
    for (let i = 0; i < 4; i++) toast('t' + i);
    return [...document.querySelectorAll('#toasts .toast')].map((x) => x.textContent);
  });
  assert.deepEqual(n, ['t1', 't2', 't3']);
  await page.close();
});
