// Password sign-in in Chromium against the built host and the fake cloud: sign in with e-mail
// and password, enroll into one of the account's homes, see "linked", the subscription
// figures, and a remote camera of another computer asking for its view ticket. The fake's
// ticket has no signalling address, so the page never makes a peer connection. Only 127.0.0.1.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch, missingBrowser, passConsent } from './lib/browser.mjs';
import { startHost, tempDir, sleep } from './lib/host.mjs';
import { startFakeCloud } from '../fakes/cloud/cloud.mjs';

function missing() {
  const b = missingBrowser();
  if (b) return b;
  const bin = process.env.KRV_HOST_BIN;
  if (!bin || !fs.existsSync(bin)) return 'KRV_HOST_BIN (the built korvane-host) is not set or missing';
  return false;
}
const why = missing();
const GATE = '6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b';

let fake, h, browser;
test.before(async () => {
  if (why) return;
  fake = await startFakeCloud();
  const ctl = (what, body) => fetch(`${fake.url}/__fake/${what}`, { method: 'POST', body: JSON.stringify(body) });
  await ctl('user', { email: 'anna@example.com', password: 'Pa55-word', verified: true });
  await ctl('sites', { email: 'anna@example.com', sites: [{ id: 'site-dacha', name: 'Дача', hosts: [
    { id: 'laptop', name: 'Laptop', online: true,
      cameras: [{ id: GATE, label: 'Калитка', model: 'IPC', capabilities: [], status: 'online' }] },
  ] }] });
  const root = tempDir();
  h = await startHost({ root, dataDir: path.join(root, 'data'),
    args: ['--web', '--no-browser', '--print-session-url', '--password-login', '--api-base', fake.url] });
  browser = await launch();
});
test.after(async () => {
  await browser?.close();
  await h?.stop();
  await fake?.close();
});

test('sign in with a password, enroll into a home, linked; subscription; a remote ticket', { skip: why, timeout: 120000 }, async () => {
  const page = await browser.newPage();
  await page.addInitScript(() => {
    localStorage.setItem('korvane.lang', 'en');
    window.__kxOpenExternal = () => {};
    window.__peers = 0;
    const PC = window.RTCPeerConnection;
    window.RTCPeerConnection = function (...a) { window.__peers++; return new PC(...a); };
  });
  try {
    await page.goto(await h.sessionURL());
    await passConsent(page);
    await page.evaluate(() => { location.hash = '#/account'; });
    const body = page.locator('.account-body');
    await page.waitForSelector('.account-body[data-state="signin"] form.account-password');
    // The site's pages open through the host; the configuration names no site here.
    await body.getByRole('button', { name: 'I already have an account' }).click();
    await body.getByRole('button', { name: 'Forgot your password?' }).click();
    await page.waitForSelector('.account-action-error', { timeout: 10000 });
    assert.equal(await page.locator('.account-action-error').innerText(), 'The website address is unknown: open the website in your browser yourself.');
    await page.fill('form.account-password input[name=email]', '  anna@example.com ');
    await page.fill('form.account-password input[name=password]', 'Pa55-word');
    await body.getByRole('button', { name: 'Sign in with a password' }).click();

    await page.waitForSelector('.account-body[data-state="enrolling"] form.account-enroll', { timeout: 20000 });
    const sent = JSON.parse(fake.requests('/api/auth/login').at(-1).body);
    assert.deepEqual(sent, { email: 'anna@example.com', password: 'Pa55-word' });
    assert.equal(await page.locator('form.account-enroll input[name=site][value="site-dacha"]').isChecked(), true);
    await page.fill('form.account-enroll input[name=hostName]', 'Офис');
    await body.getByRole('button', { name: 'Connect' }).click();
    // Once linked the shell says so and leaves the account screen.
    await page.waitForSelector('#toasts :text("Дача")', { timeout: 30000 });
    const approve = fake.requests().find((e) => e.path.endsWith('/approve'));
    assert.deepEqual(JSON.parse(Buffer.from(approve.body, 'latin1').toString('utf8')),
      { allow_view: true, host_name: 'Офис', site_id: 'site-dacha' });

    await page.evaluate(() => { location.hash = '#/subscription'; });
    await page.waitForSelector('.subscription-body[data-state="active"]', { timeout: 20000 });
    assert.match(await page.locator('.subscription-body').innerText(), /Cameras in the plan: 3 of 8\./);
    assert.match(await page.locator('.subscription-body').innerText(), /Семейный/);

    await page.evaluate(() => { location.hash = '#/cameras'; });
    await page.waitForSelector(`a.tile[data-remote="${GATE}"]`, { timeout: 30000 });
    for (let i = 0; i < 200 && !fake.state.acc.tickets.length; i++) await sleep(100);
    assert.deepEqual(fake.state.acc.tickets[0], { camera_id: GATE, quality: 'sub' });
    assert.equal(await page.evaluate(() => window.__peers), 0, 'no peer connection without a signalling address');
  } finally {
    await page.close();
  }
});
