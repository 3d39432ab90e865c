// The player's remote-view rules, driven in the page with a scripted component: the
// component's own hand-over to WebRTC is no lost link, unexpected closes retry 2/5/10 s and then
// give up, and refusals of the view ticket map to their texts.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launch, missingBrowser } from './lib/browser.mjs';
import { startHostStub } from './lib/ui_hoststub.mjs';

const why = missingBrowser() || false;
let browser;
let stub;
test.before(async () => {
  if (why) return;
  browser = await launch();
  stub = await startHostStub({ cameras: [], consent: 'granted' });
});
test.after(async () => { await browser?.close(); await stub?.close(); });

async function remotePage(behaviour) {
  const page = await browser.newPage();
  await page.addInitScript((b) => { localStorage.setItem('korvane.lang', 'en'); window.__remote = b; }, behaviour);
  await page.goto(stub.url);
  await page.waitForSelector('.screen');
  return page;
}

// Creates a full-mode remote player; `fail` lists ticket refusals for the first opens.
const startRemote = (page, fail = []) => page.evaluate(async (failures) => {
  const { createPlayer } = await import('/player.js');
  window.__opens = [];
  const source = {
    kind: 'remote',
    async open(quality) {
      window.__opens.push({ quality, at: performance.now() });
      const f = failures.shift();
      if (f) { const e = new Error(f.message || 'refused'); e.status = f.status; e.code = f.code || ''; throw e; }
      return { url: 'ws://127.0.0.1:9/view', pcConfig: { iceServers: [] }, module: '/fake/remote.js' };
    },
  };
  window.__states = [];
  const p = createPlayer({ id: 'r1', label: 'Far away', site_name: 'Дача', host_name: 'PC' }, null,
    { mode: 'full', remote: true, source, onState: (s) => window.__states.push(s) });
  document.querySelector('#view').append(p.element);
  window.__player = p;
}, fail);

test('the component closing its own socket after WebRTC starts is not a lost link', { skip: why, timeout: 30000 }, async () => {
  const page = await remotePage('handover');
  try {
    await startRemote(page);
    await page.waitForSelector('.player[data-state="live"]', { timeout: 10000 });
    await page.waitForTimeout(4000);
    const r = await page.evaluate(() => ({ opens: window.__opens.length, state: document.querySelector('.player').dataset.state, log: window.__remoteLog }));
    assert.equal(r.opens, 1, 'no retry after the hand-over');
    assert.equal(r.state, 'live');
    assert.equal(r.log[0].visibilityCheck, false);
    assert.deepEqual(r.log[0].pcConfig, { bundlePolicy: 'max-bundle', iceServers: [] }, 'settings merged into the component');
    assert.equal(await page.locator('.player-quality').count(), 1);
  } finally {
    await page.close();
  }
});

// A WebRTC picture that stops keeps its last frame (and its clock): only frames that keep coming
// are a live link, so 15 s after they stop the view is opened again, and lives.
test('a remote view whose frames stop is opened again 15 s later', { skip: why, timeout: 60000 }, async () => {
  const page = await remotePage('freeze');
  try {
    await startRemote(page);
    await page.waitForSelector('.player[data-state="live"]', { timeout: 10000 });
    await page.waitForFunction(() => document.querySelector('.player')?.dataset.state !== 'live', null, { timeout: 10000 });
    await page.waitForFunction(() => window.__opens.length === 2, null, { timeout: 25000 });
    const r = await page.evaluate(() => ({ opens: window.__opens.map((o) => o.at) }));
    const gap = r.opens[1] - r.opens[0];
    assert.ok(gap >= 15000 + 2000 && gap < 15000 + 2000 + 4000, `opened again after ${gap} ms`);
    await page.waitForSelector('.player[data-state="live"]', { timeout: 10000 });
  } finally {
    await page.close();
  }
});

test('unexpected closes retry after 2, 5 and 10 s, then show the connect failure', { skip: why, timeout: 60000 }, async () => {
  const page = await remotePage('drop');
  try {
    await startRemote(page);
    await page.waitForFunction(() => document.querySelector('.player')?.dataset.state === 'error', null, { timeout: 30000 });
    const r = await page.evaluate(() => ({ opens: window.__opens.map((o) => o.at), note: document.querySelector('.player-note').textContent }));
    assert.equal(r.opens.length, 4, 'the first try and three retries');
    const gaps = r.opens.slice(1).map((t, i) => t - r.opens[i]);
    for (const [gap, want] of gaps.map((g, i) => [g, [2000, 5000, 10000][i]])) assert.ok(gap >= want && gap < want + 1500, `gap ${gap} for ${want}`);
    assert.equal(r.note, 'Could not connect to the camera.');
  } finally {
    await page.close();
  }
});

test('view ticket refusals map to their texts', { skip: why, timeout: 30000 }, async () => {
  const cases = [
    [{ status: 409, code: 'HOST_OFFLINE' }, 'The computer with this camera is offline.'],
    [{ status: 429, code: 'VIEW_LIMIT' }, 'Too many people are watching right now. Try again later.'],
    [{ status: 404, code: 'CAMERA_NOT_FOUND' }, 'The camera was not found.'],
    [{ status: 403, message: 'Forbidden here' }, 'Forbidden here'],
  ];
  const page = await remotePage('handover');
  try {
    for (const [f, text] of cases) {
      await page.evaluate(() => { window.__player?.destroy(); document.querySelector('#view .player')?.remove(); });
      await startRemote(page, [f]);
      await page.waitForFunction(() => document.querySelector('#view .player')?.dataset.state === 'error', null, { timeout: 5000 });
      assert.equal(await page.locator('#view .player-note').innerText(), text);
    }
    // The main-stream limit keeps the view on the sub-stream and tries again.
    await page.evaluate(() => { window.__player?.destroy(); });
    await startRemote(page, [{ status: 429, code: 'VIEW_MAIN_LIMIT' }]);
    await page.waitForSelector('#view .player[data-state="live"]', { timeout: 10000 });
    assert.deepEqual(await page.evaluate(() => window.__opens.map((o) => o.quality)), ['sub', 'sub']);
  } finally {
    await page.close();
  }
});
