// The account screen in Chromium against the built host and the fake cloud: sign in by code
// (the code and the address without its scheme), the cloud approves, the linked view; sign out
// with its confirmation, back to "none", and the cloud was told. Only 127.0.0.1.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch, missingBrowser, passConsent } from './lib/browser.mjs';
import { startHost, tempDir } from './lib/host.mjs';
import { startFakeCloud } from '../fakes/cloud/cloud.mjs';

function missing() {
  const b = missingBrowser();
  if (b) return b;
  const bin = process.env.KRV_HOST_BIN;
  if (!bin || !fs.existsSync(bin)) return 'KRV_HOST_BIN (the built korvane-host) is not set or missing';
  return false;
}
const why = missing();

let fake;
let h;
let browser;
let root;
test.before(async () => {
  if (why) return;
  fake = await startFakeCloud();
  root = tempDir();
  h = await startHost({ root, dataDir: path.join(root, 'data'),
    args: ['--web', '--no-browser', '--print-session-url', '--api-base', fake.url] });
  browser = await launch();
});
test.after(async () => {
  await browser?.close();
  await h?.stop();
  await fake?.close();
});

test('pair on the account screen, the cloud approves, linked; sign out, confirmed, none', { skip: why, timeout: 120000 }, async () => {
  const page = await browser.newPage();
  // Links leave through the page's external-link binding; the test keeps them instead.
  await page.addInitScript(() => {
    localStorage.setItem('korvane.lang', 'en');
    window.__opened = [];
    window.__kxOpenExternal = (u) => { window.__opened.push(u); };
  });
  try {
    await page.goto(await h.sessionURL());
    await passConsent(page);
    await page.evaluate(() => { location.hash = '#/account'; });
    const body = page.locator('.screen-account .account-body');
    await page.waitForSelector('.account-body[data-state="signin"]');
    assert.match(await body.innerText(), /Sign in to watch your cameras/);

    await body.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForSelector('.account-body[data-state="pairing"]', { timeout: 20000 });
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Open the website', 'the focus moves into the new view');
    const pairing = [...fake.state.pairings.values()];
    assert.equal(pairing.length, 1);
    const code = pairing[0].userCode;
    assert.equal(await page.locator('.account-code-value').innerText(), code);
    const text = await body.innerText();
    const site = fake.url.replace(/^http:\/\//, '') + '/pair';
    assert.ok(text.includes(`Open ${site} and enter the code.`), text);
    assert.ok(!text.includes('http://'), 'the address is shown without its scheme');
    assert.match(text, /The code expires in \d+:\d\d\./);

    await body.getByRole('button', { name: 'Open the website' }).click();
    await page.waitForFunction(() => window.__opened.length === 1, null, { timeout: 10000 });
    assert.deepEqual(await page.evaluate(() => window.__opened), [`${fake.url}/pair?code=${code}`]);
    assert.equal(await page.locator('.account-body[data-state="pairing"]').count(), 1, 'still pairing after opening the site');

    // The shell's 2 s poll sees the link: a toast, and the account screen is left.
    fake.approve(code);
    await page.waitForSelector('#toasts :text("Signed in as")', { timeout: 20000 });
    await page.waitForFunction(() => location.hash !== '#/account', null, { timeout: 10000 });
    await page.evaluate(() => { location.hash = '#/account'; });
    await page.waitForSelector('.account-body[data-state="linked"]');
    const linked = await body.innerText();
    assert.match(linked, /Signed in as .+@.+\. Home “Дом”, computer “.+”\./);
    assert.match(linked, /Cameras of this computer can be watched from your other devices\./);

    // Sign out asks first; Cancel keeps the link.
    const signOut = body.getByRole('button', { name: 'Sign out' });
    await signOut.click();
    await page.waitForSelector('.dialog[role="alertdialog"]');
    assert.match(await page.locator('.dialog-text').innerText(), /Sign out on this computer\?/);
    await page.locator('.dialog').getByRole('button', { name: 'Cancel' }).click();
    await page.waitForSelector('.dialog', { state: 'detached' });
    assert.equal(await page.locator('.account-body[data-state="linked"]').count(), 1);
    assert.ok(!fake.requests('/api/v1/host/self').length, 'nothing sent before the confirmation');

    await signOut.click();
    await page.locator('.dialog').getByRole('button', { name: 'Sign out' }).click();
    await page.waitForSelector('.account-body[data-state="signin"]', { timeout: 20000 });
    await page.waitForSelector('#toasts :text("You have signed out.")');
    assert.equal(await page.locator('.account-warning').count(), 0, 'the cloud took the sign-out: no warning');
    const gone = fake.requests('/api/v1/host/self');
    assert.deepEqual(gone.map((e) => e.method), ['DELETE']);
    const view = JSON.parse((await h.get('/api/account', { cookie: await cookieOf(page) })).body);
    assert.equal(view.state, 'none');
    assert.ok(!fs.existsSync(path.join(root, 'data', 'account.dat')));
  } finally {
    await page.close();
  }
});

async function cookieOf(page) {
  const c = (await page.context().cookies()).find((x) => x.name.startsWith('krv_session_'));
  return c ? `${c.name}=${c.value}` : '';
}
