// The clip storage screen against a stub of the host's detection routes and,
// in service mode, a fake window host: the delayed folder check, what the
// retention form sends, apply/reset, and the window's preparation outcomes.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launch, layoutFaults, missingBrowser, screenshot, SIZES } from './lib/browser.mjs';
import { startHostStub } from './lib/ui_hoststub.mjs';

const why = missingBrowser() || false;
let browser;
test.before(async () => { if (!why) browser = await launch({ timezoneId: 'Europe/Berlin' }); });
test.after(async () => { await browser?.close(); });

const GiB = 2 ** 30;
const CAM = { name: 'cam-1', label: 'Двор', ip: '127.0.0.1', port: 8554, path: '/live', has_sub: false, sub_path: '' };

function clips(over = {}) {
  return {
    retain_days: 10, max_bytes: 5 * GiB, used_bytes: 1.5 * GiB, count: 12, free_bytes: 0, limit_cameras: 8,
    dir: '', dir_path: '/var/lib/korvane/events/clips', dir_default: true, dir_state: 'ok', owner_reset: false, prepare: 'host',
    roots: [
      { key: '', path: '/var/lib/korvane/events/clips', subdir: '/var/lib/korvane/events/clips', state: 'ok', active: true, default: true, count: 12, used_bytes: 1.5 * GiB },
      { key: 'old1', path: '/mnt/old', subdir: '/mnt/old/Korvane-Clips', state: 'gone', active: false, default: false, count: 3, used_bytes: 20 * 2 ** 20 },
    ],
    ...over,
  };
}

function routes(s) {
  const json = (res, status, body) => { res.writeHead(status, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(body)); };
  const readBody = (req) => new Promise((r) => { let b = ''; req.on('data', (d) => { b += d; }); req.on('end', () => r(b ? JSON.parse(b) : null)); });
  return async (req, res, u) => {
    const p = u.pathname;
    if (p === '/api/detection' && req.method === 'GET') return json(res, 200, { cloud_upload: false, cloud_available: false, cameras: [], clips: s.clips }), true;
    if (p === '/api/detection/clips-dir/check' && req.method === 'POST') {
      const b = await readBody(req);
      s.checks.push(b.path);
      const [st, body] = s.check(b.path);
      return json(res, st, body), true;
    }
    if (p === '/api/detection/settings' && req.method === 'PUT') {
      const b = await readBody(req);
      s.puts.push(b);
      const [st, body] = s.put(b);
      if (st === 200) return json(res, 200, { cloud_upload: false, cloud_available: false, cameras: [], clips: s.clips }), true;
      return json(res, st, body), true;
    }
    return false;
  };
}

function state(over = {}) {
  const s = {
    clips: clips(over.clips || {}),
    checks: [],
    puts: [],
    check: (path) => [200, { path: path.replace(/\/+$/, ''), subdir: path.replace(/\/+$/, '') + '/Korvane-Clips', free_bytes: 40 * GiB, warn: '' }],
    put: (b) => {
      if ('clips_dir' in b) Object.assign(s.clips, b.clips_dir ? { dir: b.clips_dir, dir_path: b.clips_dir + '/Korvane-Clips', dir_default: false } : { dir: '', dir_default: true, dir_path: '/var/lib/korvane/events/clips' });
      if (b.clips_retain_days) s.clips.retain_days = b.clips_retain_days;
      if (b.clips_max_bytes) s.clips.max_bytes = b.clips_max_bytes;
      return [200, null];
    },
  };
  delete over.clips;
  return Object.assign(s, over);
}

// A window host answering from window.__winReplies (a value, a function of
// the params, or "never" for a call that is not answered).
const FAKE_WINDOW = () => {
  window.__winCalls = [];
  window.webkit = { messageHandlers: { kx: { postMessage(str) {
    const m = JSON.parse(str);
    window.__winCalls.push(m);
    const r = window.__winReplies?.[m.method];
    if (r === 'never') return;
    const v = typeof r === 'function' ? r(m.params) : r;
    Promise.resolve().then(() => window.__kxResolve(m.id, v === undefined ? null : v));
  } } } };
};

async function open(s, { window: win } = {}) {
  const stub = await startHostStub({ cameras: [CAM], consent: 'granted', extra: routes(s) });
  const page = await browser.newPage();
  await page.addInitScript(() => { localStorage.setItem('korvane.lang', 'en'); });
  if (win) await page.addInitScript(`(${FAKE_WINDOW})(); window.__winReplies = ${JSON.stringify(win)};`);
  await page.clock.install({ time: Date.parse('2026-12-15T10:00:00Z') });
  await page.goto(stub.url + '#/events/storage');
  await page.waitForSelector('.store-summary:not([hidden])');
  // From here on the page's time moves only when the test moves it.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  return { stub, page, async close() { await page.close(); await stub.close(); } };
}

async function advanceUntil(page, fn, steps = 200) {
  for (let i = 0; i < steps && !(await fn()); i++) {
    await page.clock.runFor(100);
    await new Promise((r) => setTimeout(r, 10));
  }
  assert.ok(await fn(), 'condition not met: ' + fn);
}
const toasts = (page) => page.locator('#toasts').innerText();

test('host mode: one check for the last of two quick paths, its warning, apply with the checked path, reset', { skip: why }, async () => {
  const s = state();
  s.check = (path) => (path === '/mnt/bad'
    ? [422, { error: 'x', code: 'CLIPS_DIR_NETWORK', field: 'path' }]
    : [200, { path: '/mnt/video', subdir: '/mnt/video/Korvane-Clips', free_bytes: 3.2 * GiB, warn: 'LOW_FOR_QUOTA' }]);
  const v = await open(s);
  const { page } = v;
  try {
    assert.match(await page.locator('.store-summary').innerText(), /^Used: 1\.5 GB of 5 GB · clips: 12$/m);
    assert.equal(await page.locator('.store-free').count(), 0, 'free space 0 is unknown and not shown');
    // The summary's first line starts at the card's padding: no empty line above "Used".
    const gap = await page.locator('.store-summary').evaluate((b) => b.firstElementChild.getBoundingClientRect().top - b.getBoundingClientRect().top - b.clientTop - parseFloat(getComputedStyle(b).paddingTop));
    assert.ok(Math.abs(gap) < 1, `${gap} px above the first line`);
    assert.match(await page.locator('.store-old').innerText(), /\/mnt\/old: 3 clips/);
    assert.match(await page.locator('.store-old').innerText(), /no longer exists/);
    assert.equal(await page.locator('.store-reset').isHidden(), true, 'no reset while the default is active');
    await page.fill('.store-path', '/mnt/first');
    await page.clock.runFor(300);
    await page.fill('.store-path', '/mnt/video/');
    await page.clock.runFor(399);
    assert.deepEqual(s.checks, []);
    await advanceUntil(page, () => s.checks.length === 1);
    await page.waitForSelector('.store-low');
    assert.deepEqual(s.checks, ['/mnt/video/']);
    assert.match(await page.locator('.store-check').innerText(), /Clips will be stored in \/mnt\/video\/Korvane-Clips/);
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await screenshot(page, `clipstore-check-${size.name}.png`);
      assert.deepEqual(await layoutFaults(page, { targets: size.name === 'phone' }), [], size.name);
    }
    await page.setViewportSize(SIZES[0]);
    // A refused check disables Apply and shows its text.
    await page.fill('.store-path', '/mnt/bad');
    await advanceUntil(page, () => s.checks.length === 2);
    await page.waitForSelector('.store-check-err');
    assert.match(await page.locator('.store-check-err').innerText(), /Network folders are not supported/);
    assert.equal(await page.locator('.store-apply').isDisabled(), true);
    // Apply puts the path the check returned.
    await page.fill('.store-path', '/mnt/video/');
    await advanceUntil(page, async () => !(await page.locator('.store-apply').isDisabled()));
    await page.click('.store-apply');
    await page.click('.dialog .btn.primary');
    await page.waitForFunction(() => /clips folder has been changed/.test(document.getElementById('toasts').innerText));
    assert.deepEqual(s.puts, [{ clips_dir: '/mnt/video' }]);
    assert.match(await page.locator('.store-current').innerText(), /Current folder: \/mnt\/video\/Korvane-Clips/);
    // Reset puts an empty folder.
    await page.click('.store-reset');
    await page.click('.dialog .btn.primary');
    await advanceUntil(page, () => s.puts.length === 2);
    assert.deepEqual(s.puts[1], { clips_dir: '' });
  } finally {
    await v.close();
  }
});

test('retention: 7 days with GB untouched sends the days alone; GB only when edited and different; bounds', { skip: why }, async () => {
  const s = state();
  const v = await open(s);
  const { page } = v;
  try {
    assert.equal(await page.inputValue('.store-gb'), '5');
    await page.fill('.store-days', '7');
    await page.click('.store-save');
    await advanceUntil(page, () => s.puts.length === 1);
    assert.deepEqual(s.puts[0], { clips_retain_days: 7 });
    // The same GB typed again sends nothing; another value sends its bytes.
    await page.fill('.store-gb', '5');
    await page.click('.store-save');
    await page.clock.runFor(200);
    assert.equal(s.puts.length, 1);
    await page.fill('.store-gb', '2.5');
    await page.click('.store-save');
    await advanceUntil(page, () => s.puts.length === 2);
    assert.deepEqual(s.puts[1], { clips_max_bytes: Math.round(2.5 * GiB) });
    for (const [d, g] of [['31', '5'], ['0', '5'], ['1.5', '5'], ['7', '101'], ['7', '0.5'], ['7', '']]) {
      await page.fill('.store-days', d);
      await page.fill('.store-gb', g);
      await page.click('.store-save');
      assert.match(await page.locator('.store-retention .form-error').innerText(), /Days must be 1 to 30/, d + ' ' + g);
    }
    assert.equal(s.puts.length, 2);
  } finally {
    await v.close();
  }
});

const BRIDGES = { pick: true, prepare: true, remove: true, reveal: true, v: 2 };
const SERVICE = { clips: { prepare: 'window' } };

test('service mode: a refused apply after the window created the subfolder removes it; a 5xx does not', { skip: why }, async () => {
  for (const [status, removed] of [[422, true], [500, false]]) {
    const s = state(structuredClone(SERVICE));
    s.put = () => [status, { error: 'x', code: status === 422 ? 'CLIPS_DIR_FOREIGN' : 'DETECTION_FAILED', field: 'clips_dir' }];
    const v = await open(s, { window: { clipBridges: BRIDGES, prepareClipsDir: { subdir: '/mnt/video/Korvane-Clips', created: true }, removeEmptyClipsDir: { created: false } } });
    const { page } = v;
    try {
      assert.match(await page.locator('.store-dir').innerText(), /visible only to your account/);
      await page.fill('.store-path', '/mnt/video');
      await advanceUntil(page, async () => !(await page.locator('.store-apply').isDisabled()));
      await page.click('.store-apply');
      await page.click('.dialog .btn.primary');
      await advanceUntil(page, () => s.puts.length === 1);
      await page.waitForFunction(() => document.getElementById('toasts').innerText.length > 0);
      await page.clock.runFor(100);
      const calls = await page.evaluate(() => window.__winCalls.map((c) => c.method + ' ' + (c.params.path || '')));
      assert.ok(calls.includes('prepareClipsDir /mnt/video'), calls.join());
      assert.equal(calls.includes('removeEmptyClipsDir /mnt/video'), removed, status + ': ' + calls.join());
      assert.match(await toasts(page), status === 422 ? /files that are not clips/ : /Could not change the detection settings|Something went wrong/);
    } finally {
      await v.close();
    }
  }
});

test('service mode: preparation answering null, an error, a time-out, and a window without the bridge', { skip: why }, async () => {
  const cases = [
    { name: 'null', reply: null, text: /works only in the Korvane window/ },
    { name: 'error', reply: { created: false, error: 'CLIPS_DIR_REPARSE', reason: 'cloud_sync' }, text: /Cloud-synced folders are not supported/ },
    { name: 'timeout', reply: 'never', text: /Could not save the detection settings/ },
  ];
  for (const c of cases) {
    const s = state(structuredClone(SERVICE));
    const v = await open(s, { window: { clipBridges: BRIDGES, prepareClipsDir: c.reply } });
    const { page } = v;
    try {
      await page.fill('.store-path', '/mnt/video');
      await advanceUntil(page, async () => !(await page.locator('.store-apply').isDisabled()));
      await page.click('.store-apply');
      await page.click('.dialog .btn.primary');
      if (c.name === 'null') await page.waitForSelector('.store-need-window');
      else await advanceUntil(page, async () => c.text.test(await toasts(page)), 200);
      if (c.name === 'null') {
        assert.match(await page.locator('.store-dir').innerText(), c.text);
        assert.equal(await page.locator('.store-apply').isDisabled(), true, 'the bridges are dropped');
      }
      assert.deepEqual(s.puts, [], c.name + ': nothing is saved');
    } finally {
      await v.close();
    }
  }
  // A window without the prepare bridge: Apply stays off with the note.
  const s = state(structuredClone(SERVICE));
  const v = await open(s, { window: { clipBridges: { ...BRIDGES, prepare: false } } });
  try {
    await v.page.waitForSelector('.store-need-window');
    await v.page.fill('.store-path', '/mnt/video');
    await advanceUntil(v.page, () => s.checks.length === 1);
    await v.page.clock.runFor(100);
    assert.equal(await v.page.locator('.store-apply').isDisabled(), true);
  } finally {
    await v.close();
  }
});

test('browse fills the field from the window folder dialog and checks it; a cancel is silent', { skip: why }, async () => {
  const s = state();
  const v = await open(s, { window: { clipBridges: BRIDGES, pickFolder: true } });
  const { page } = v;
  try {
    await page.waitForSelector('.store-browse:not([hidden])');
    await page.click('.store-browse');
    await page.waitForFunction(() => typeof window.__kxFolderPicked === 'function');
    await page.evaluate(() => window.__kxFolderPicked({ path: '/media/stick' }));
    await advanceUntil(page, () => s.checks.length === 1);
    assert.equal(await page.inputValue('.store-path'), '/media/stick');
    assert.deepEqual(s.checks, ['/media/stick']);
    await page.click('.store-browse');
    await page.waitForFunction(() => typeof window.__kxFolderPicked === 'function');
    await page.evaluate(() => window.__kxFolderPicked({ cancel: true }));
    await page.clock.runFor(500);
    assert.equal(await page.locator('#toasts .toast').count(), 0);
    assert.equal(await page.inputValue('.store-path'), '/media/stick');
  } finally {
    await v.close();
  }
});
