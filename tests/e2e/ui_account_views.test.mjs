// The account screen's views and refusals over the host stub: each account state it can get,
// the refusals of pair (rate limit, 409, 426), the expiry countdown, and sign-out warnings.
// The host's own texts never reach the page.
import test from 'node:test';
import assert from 'node:assert/strict';
import { SIZES, launch, layoutFaults, missingBrowser } from './lib/browser.mjs';
import { startHostStub } from './lib/ui_hoststub.mjs';

const why = missingBrowser() || false;
let browser;
let stub;
test.before(async () => {
  if (why) return;
  browser = await launch();
  stub = await startHostStub({ consent: 'granted', cameras: [] });
});
test.after(async () => { await browser?.close(); await stub?.close(); });

const HOST_TEXT = /[а-яё]/i;

async function accountPage(state, routes = {}) {
  stub.state.account = state;
  stub.state.requests.length = 0;
  const page = await browser.newPage();
  await page.addInitScript(() => { localStorage.setItem('korvane.lang', 'en'); });
  for (const [p, answer] of Object.entries(routes)) {
    await page.route('**/api/account/' + p, (r) => r.fulfill({ contentType: 'application/json', ...answer, body: JSON.stringify(answer.body) }));
  }
  await page.goto(stub.url + '#/account');
  await page.waitForSelector('.account-body[data-state]');
  return page;
}
const bodyText = (page) => page.locator('.account-body').innerText();
const reads = () => stub.state.requests.filter((r) => r === 'GET /api/account').length;

test('each state shows its own texts', { skip: why, timeout: 60000 }, async () => {
  const cases = [
    [{ state: 'none', error: 'Время кода истекло. Начните вход заново.', code: 'PAIRING_EXPIRED' }, 'signin',
      ['The code has expired. Get a new one.'], 'Get a new code'],
    [{ state: 'revoked' }, 'signin', ['This computer was removed from your account.'], 'Sign in again'],
    [{ state: 'none', error: 'Данные прежней установки не читаются.', code: 'DATA_LOST' }, 'signin',
      ['Sign in to watch your cameras', 'Saved data could not be read'], 'Sign in'],
    [{ state: 'unavailable', error: 'Хранилище секретов недоступно', code: 'SECRET_STORE_UNAVAILABLE' }, 'unavailable',
      ['The account is unavailable right now.', 'The secure storage of this computer is unavailable.'], null],
    [{ state: 'linked', email_masked: 'a***@example.com', site_name: 'Home', host_name: 'PC', can_view: false,
      warning: 'Облако недоступно', warning_code: 'UNPAIR_CLOUD_FAILED' }, 'linked',
      ['Signed in as a***@example.com. Home “Home”, computer “PC”.', 'cannot be watched from other devices', 'Remove it on the “My homes” page.'], 'Sign out'],
  ];
  for (const [state, kind, texts, button] of cases) {
    const page = await accountPage(state);
    try {
      assert.equal(await page.locator('.account-body').getAttribute('data-state'), kind, state.state);
      const text = await bodyText(page);
      for (const want of texts) assert.ok(text.includes(want), `${JSON.stringify(state)}: ${text}`);
      assert.doesNotMatch(text, HOST_TEXT);
      const buttons = await page.locator('.account-body button').allInnerTexts();
      assert.deepEqual(buttons, button ? [button] : []);
    } finally {
      await page.close();
    }
  }
});

test('pair refusals: the wait in minutes, a re-read after 409, the update request after 426', { skip: why, timeout: 60000 }, async () => {
  const none = { state: 'none' };
  let page = await accountPage(none, { pair: { status: 429, headers: { 'Retry-After': '150' }, body: { error: 'слишком много попыток', code: 'RATE_LIMITED', retry_after: 150 } } });
  try {
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForSelector('.account-action-error');
    assert.equal(await page.locator('.account-action-error').innerText(), 'Too many attempts. Try again in 3 min.');
  } finally { await page.close(); }

  page = await accountPage(none, { pair: { status: 409, body: { error: 'компьютер уже подключён к аккаунту', code: 'ALREADY_LINKED' } } });
  try {
    const before = reads();
    // From the keyboard: the focus stays on the button through the redraws.
    await page.getByRole('button', { name: 'Sign in' }).focus();
    await page.keyboard.press('Enter');
    await page.waitForSelector('.account-action-error');
    assert.equal(await page.locator('.account-action-error').innerText(), 'This computer is already linked to an account.');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Sign in');
    for (let i = 0; i < 50 && reads() === before; i++) await page.waitForTimeout(100);
    assert.equal(reads(), before + 1, 'the state is read again');
  } finally { await page.close(); }

  page = await accountPage(none, { pair: { status: 426, body: { error: 'версия приложения больше не поддерживается', code: 'APP_VERSION_UNSUPPORTED' } } });
  try {
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForSelector('.account-body[data-state="update"]');
    assert.match(await bodyText(page), /An update is required/);
  } finally { await page.close(); }
});

test('the countdown runs out: the code reads expired, and the ended pairing offers a new one', { skip: why, timeout: 30000 }, async () => {
  // Nine seconds: room for a slow page load on a loaded machine, still one digit.
  const at = new Date(Date.now() + 9000).toISOString().replace(/\.\d+Z$/, 'Z');
  const page = await accountPage({ state: 'pairing', user_code: 'AB-12', verification_uri: 'https://korvane.example/pair', expires_at: at });
  try {
    assert.match(await bodyText(page), /The code expires in 0:0\d\./);
    assert.match(await bodyText(page), /Open korvane\.example\/pair and enter the code\./);
    await page.waitForFunction(() => document.querySelector('.account-expiry')?.textContent === 'The code has expired. Get a new one.', null, { timeout: 15000 });
    // The host ends the pairing at the expiry.
    const before = reads();
    stub.state.account = { state: 'none', error: 'Время кода истекло.', code: 'PAIRING_EXPIRED' };
    await page.waitForSelector('.account-body[data-state="signin"]', { timeout: 10000 });
    assert.ok(reads() > before);
    assert.deepEqual(await page.locator('.account-body button').allInnerTexts(), ['Get a new code']);
  } finally { await page.close(); }
});

test('sign-out warnings stay on the screen in the reply’s order', { skip: why, timeout: 30000 }, async () => {
  const page = await accountPage({ state: 'linked', email_masked: 'a***@example.com', site_name: 'Home', host_name: 'PC', can_view: true }, {
    unpair: { status: 200, body: { state: 'none', can_view: false, warning: 'Облако недоступно. Не удалось удалить данные', warning_code: 'UNPAIR_CLOUD_FAILED,UNPAIR_FILE_FAILED' } },
  });
  try {
    stub.state.account = { state: 'none' };
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.locator('.dialog').getByRole('button', { name: 'Sign out' }).click();
    await page.waitForSelector('.account-body[data-state="signin"]');
    const warning = await page.locator('.account-warning').innerText();
    assert.equal(warning, 'The cloud is unreachable: this computer is still listed on the website. Remove it on the “My homes” page. Could not remove the sign-in data from this computer.');
    // The next poll, without the warning, keeps it up.
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('account', { detail: { state: 'none' } })));
    assert.equal(await page.locator('.account-warning').count(), 1);
    assert.doesNotMatch(await bodyText(page), HOST_TEXT);
  } finally { await page.close(); }
});

test('the password form: labelled fields of full width, 44 px targets, the consent sentence with its two pages', { skip: why, timeout: 60000 }, async () => {
  for (const size of SIZES) {
    const opened = [];
    const page = await accountPage({ state: 'none', password_login: true });
    try {
      await page.setViewportSize(size);
      await page.route('**/api/account/open-site', async (r) => {
        opened.push(JSON.parse(r.request().postData()).page);
        await r.fulfill({ status: 502, contentType: 'application/json', body: JSON.stringify({ error: 'Адрес сайта неизвестен', code: 'SITE_UNKNOWN' }) });
      });
      const form = page.locator('form.account-password');
      await form.waitFor();
      // Each field: its label above it, the input across the form.
      const boxes = await form.evaluate((f) => [...f.querySelectorAll('label.field')].map((l) => {
        const t = l.querySelector('.field-label').getBoundingClientRect(), i = l.querySelector('input.input').getBoundingClientRect();
        return { labelBottom: t.bottom, inputTop: i.top, inputW: i.width, inputH: i.height, formW: f.getBoundingClientRect().width };
      }));
      assert.equal(boxes.length, 2, size.name);
      for (const b of boxes) {
        assert.ok(b.labelBottom <= b.inputTop + 1, `${size.name}: the label sits above its input`);
        assert.ok(b.inputW >= b.formW - 1 && b.inputH >= 44, `${size.name}: ${JSON.stringify(b)}`);
      }
      assert.equal(await page.locator('.account-consent').innerText(), 'I accept the terms of use and the privacy policy.');
      // It reads as one sentence: the links flow with its lines (their 44 px reach does not
      // spread them apart) and the stop follows the last word without a gap.
      const flow = await page.locator('.account-consent').evaluate((p) => {
        const rects = (n) => { const r = document.createRange(); r.selectNodeContents(n); return [...r.getClientRects()]; };
        const texts = [];
        const walk = document.createTreeWalker(p, NodeFilter.SHOW_TEXT);
        for (let n = walk.nextNode(); n; n = walk.nextNode()) if (n.textContent.trim()) texts.push(n);
        const bottoms = [...new Set(texts.flatMap((n) => rects(n).map((x) => Math.round(x.bottom))))].sort((x, y) => x - y);
        const lines = bottoms.filter((x, i) => i === 0 || x - bottoms[i - 1] > 4);
        const pitch = Math.max(0, ...lines.slice(1).map((x, i) => x - lines[i]));
        const word = rects(p.querySelectorAll('button')[1].firstChild).at(-1);
        const dot = rects(p.lastChild)[0];
        return { lines: lines.length, pitch, gap: dot.left - word.right, sameLine: Math.abs(dot.bottom - word.bottom) < 4 };
      });
      assert.ok(flow.pitch <= 32, `${size.name}: lines ${flow.pitch} px apart`);
      assert.ok(flow.sameLine && Math.abs(flow.gap) < 1, `${size.name}: ${JSON.stringify(flow)}`);
      assert.deepEqual(await layoutFaults(page, { targets: true }), [], size.name);
      await page.locator('.account-consent').getByRole('button', { name: 'terms of use' }).click();
      await page.waitForSelector('.account-action-error');
      await page.locator('.account-consent').getByRole('button', { name: 'privacy policy' }).click();
      for (let i = 0; i < 50 && opened.length < 2; i++) await page.waitForTimeout(100);
      assert.deepEqual(opened, ['terms', 'privacy']);
      // The sign-in mode: the forgotten-password page instead of the consent.
      await page.getByRole('button', { name: 'I already have an account' }).click();
      await page.waitForSelector('.account-links');
      assert.equal(await page.locator('.account-consent').count(), 0);
      assert.deepEqual(await layoutFaults(page, { targets: true }), [], size.name + ' sign-in');
    } finally {
      await page.close();
    }
  }
});

test('the subscription screen says whether the subscription is active, with or without an end date', { skip: why, timeout: 60000 }, async () => {
  stub.state.account = { state: 'linked', email_masked: 'u***@example.com', site_name: 'Home', host_name: 'PC', can_view: true };
  const cases = [
    // the cloud's document → the state and the texts shown
    [{ active: true, plan: 'basic' }, 'active', ['basic', 'Your subscription is active.'], /until/],
    [{ active: true, plan: 'basic', period_end: '2027-01-31T12:00:00Z', cameras_used: 2, cameras_limit: 4 }, 'active',
      ['basic', 'Your subscription is active until', 'Cameras in the plan: 2 of 4.'], null],
    [{ active: false, plan: 'basic' }, 'none', ['You have no subscription.'], /active/],
  ];
  for (const [doc, kind, texts, absent] of cases) {
    const page = await browser.newPage();
    try {
      await page.addInitScript(() => { localStorage.setItem('korvane.lang', 'en'); });
      await page.route('**/api/cloud/subscription', (r) => r.fulfill({ contentType: 'application/json', body: JSON.stringify(doc) }));
      await page.goto(stub.url + '#/subscription');
      await page.waitForSelector(`.subscription-body[data-state="${kind}"]`);
      const text = await page.locator('.subscription-body').innerText();
      for (const want of texts) assert.ok(text.includes(want), `${JSON.stringify(doc)}: ${text}`);
      if (absent) assert.doesNotMatch(text, absent, JSON.stringify(doc));
    } finally {
      await page.close();
    }
  }
});
