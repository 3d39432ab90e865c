// The interface's start against a stub of the host's API whose replies the tests hold back: the
// health reply alone comes first (the owner gate), then the update status, account state,
// consent answer and camera list are asked for together, and the cameras screen shows the list
// the start asked for without asking again; the consent question still comes before any tile;
// and a start-up call that fails shows what it always showed.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launch, missingBrowser, passConsent } from './lib/browser.mjs';
import { scaled } from './lib/bounds.mjs';
import { startHostStub } from './lib/ui_hoststub.mjs';

const why = missingBrowser() || false;
let browser;
test.before(async () => { if (!why) browser = await launch(); });
test.after(async () => { await browser?.close(); });

const CAM = { name: 'cam-127-0-0-1', label: 'Гараж', ip: '127.0.0.1', port: 8554, path: '/live', has_sub: false, sub_path: '' };

// A stub whose `rules(key, n)` (key "GET /api/x", n the how-manyth such request) may return a
// promise to wait on before the stub answers, or a function that answers in its place. Every
// request is logged with the time it arrived.
async function holdingStub(opts, rules) {
  const arrived = [];
  const counts = new Map();
  const stub = await startHostStub({
    ...opts,
    async extra(req, res, u) {
      if (!u.pathname.startsWith('/api/')) return false;
      const key = `${req.method} ${u.pathname}`;
      const n = (counts.get(key) || 0) + 1;
      counts.set(key, n);
      arrived.push({ key, n, at: performance.now() });
      const r = rules(key, n);
      if (typeof r === 'function') { r(res); return true; }
      if (r) await r;
      return false;
    },
  });
  return { stub, arrived, count: (key) => counts.get(key) || 0 };
}

function gate() {
  let open;
  const p = new Promise((r) => { open = r; });
  return { p, open };
}

async function open(stub, url = stub.url) {
  const page = await browser.newPage();
  await page.addInitScript(() => localStorage.setItem('korvane.lang', 'en'));
  await page.goto(url);
  return page;
}

test('past the health reply the start-up calls go out together; the tiles show from the start\'s list', { skip: why }, async () => {
  const health = gate(), account = gate(), forever = gate();
  const { stub, arrived } = await holdingStub({ cameras: [CAM], consent: 'granted' }, (key, n) => {
    if (key === 'GET /api/health' && n === 1) return health.p;
    if (key === 'GET /api/account' && n === 1) return account.p;
    // The update status never answers, nor any camera list after the first.
    if (key === 'GET /api/update') return forever.p;
    if (key === 'GET /api/cameras' && n > 1) return forever.p;
    return null;
  });
  const page = await open(stub);
  try {
    // The owner gate: nothing else is asked while the first health reply is out.
    for (let i = 0; i < 250 && !arrived.length; i++) await page.waitForTimeout(20);
    await page.waitForTimeout(300);
    assert.deepEqual(arrived.map((a) => a.key), ['GET /api/health'], 'health alone before its reply');
    health.open();
    // With the account state held, the other calls still go out beside it, well inside the
    // 2 s the page gives the account read (a call sent after that read arrives past it).
    const want = ['GET /api/update', 'GET /api/consent', 'GET /api/cameras'];
    const end = Date.now() + scaled(1000);
    while (Date.now() < end && !(arrived.some((a) => a.key === 'GET /api/account') && want.every((k) => arrived.some((a) => a.key === k)))) await page.waitForTimeout(20);
    const acc = arrived.find((x) => x.key === 'GET /api/account');
    assert.ok(acc, 'the account state asked for');
    for (const k of want) {
      const a = arrived.find((x) => x.key === k);
      assert.ok(a && a.at - acc.at < 1000, `${k} asked for beside the held account read; asked: ${arrived.map((x) => `${x.key} +${(x.at - acc.at).toFixed(0)} ms`).join(', ')}`);
    }
    assert.equal(await page.locator('.tile').count(), 0, 'no screen before the account state');
    account.open();
    // The cameras screen draws the start's list: every later list is held, and so is the update.
    await page.waitForSelector('.tile', { timeout: scaled(5000) });
    assert.equal(await page.locator('.tile .tile-label').innerText(), 'Гараж');
  } finally {
    forever.open();
    await page.close();
    await stub.close();
  }
});

test('a consent question still comes before the camera list, which shows once it is answered', { skip: why }, async () => {
  const consent = gate();
  const { stub, count } = await holdingStub({ cameras: [CAM], consent: 'none' }, (key, n) => (key === 'GET /api/consent' && n === 1 ? consent.p : null));
  const page = await open(stub);
  try {
    const end = Date.now() + scaled(5000);
    while (Date.now() < end && !count('GET /api/cameras')) await page.waitForTimeout(20);
    await page.waitForTimeout(300);
    assert.equal(await page.locator('.tile').count(), 0, 'no tile while the consent answer is out');
    consent.open();
    await page.waitForSelector('body[data-gate="stats"] .stats-form');
    assert.equal(await page.locator('#view .tile').count(), 0, 'no tile under the question');
    await passConsent(page);
    await page.waitForSelector('.tile');
  } finally {
    consent.open();
    await page.close();
    await stub.close();
  }
});

// What a failed start-up call shows, each alone: its key, whether it fails every time or only
// the first time, or (`broken`) until the check mends it, and what the page must show.
const FAILURES = [
  { key: 'GET /api/health', always: true, shows: async (page) => {
    await page.waitForSelector('#banner:not([hidden])');
    assert.match(await page.locator('#banner').innerText(), /Korvane is not responding/);
    await page.waitForSelector('.tile');
  } },
  { key: 'GET /api/update', always: true, shows: async (page) => {
    await page.waitForSelector('.tile');
    assert.equal(await page.locator('.update-banner').isHidden(), true);
  } },
  { key: 'GET /api/account', always: false, shows: async (page) => {
    await page.waitForSelector('.tile');
    assert.equal(await page.locator('a[data-nav="account"]').isVisible(), true);
  } },
  { key: 'GET /api/consent', always: false, shows: async (page) => {
    await page.waitForSelector('.tile');
    assert.equal(await page.locator('body[data-gate]').count(), 0);
  } },
  { key: 'GET /api/cameras', broken: true, shows: async (page, f) => {
    await page.waitForSelector('.cameras-body .form-error');
    assert.equal(await page.locator('.cameras-body .form-error').innerText(), 'The request failed (error 500).');
    assert.equal(await page.locator('.tile').count(), 0);
    f.broken = false;
    await page.click('.cameras-body button');
    await page.waitForSelector('.tile');
  } },
];

test('a start-up call that fails shows what it showed before the calls overlapped', { skip: why }, async () => {
  for (const f of FAILURES) {
    const { stub } = await holdingStub({ cameras: [CAM], consent: 'granted' }, (key, n) => (key === f.key && (f.always || f.broken || (f.broken === undefined && n === 1))
      ? (res) => { res.writeHead(500, { 'Content-Type': 'application/json' }); res.end('{}'); }
      : null));
    const page = await open(stub);
    try {
      await f.shows(page, f);
    } catch (e) {
      e.message = `${f.key} failing: ${e.message}`;
      throw e;
    } finally {
      await page.close();
      await stub.close();
    }
  }
});
