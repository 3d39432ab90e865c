// The events screen against a stub of the host's detection routes: the clip
// block of each state, delete with its retry, a poll after "more" with an
// open player, show in folder through a fake window host, and saving a copy
// into a picked file (whole, or nothing when the body breaks off).
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch, layoutFaults, missingBrowser, screenshot, SIZES } from './lib/browser.mjs';
import { startHostStub } from './lib/ui_hoststub.mjs';

const hasFfmpeg = spawnSync('ffmpeg', ['-version']).status === 0;
const why = missingBrowser() || (hasFfmpeg ? false : 'ffmpeg is missing');
let browser;
let clip = null;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'krv-events-'));
test.before(async () => {
  if (why) return;
  browser = await launch({ timezoneId: 'Europe/Berlin' });
  const out = path.join(tmp, 'clip.mp4');
  const r = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=25:duration=6',
    '-c:v', 'libx264', '-profile:v', 'baseline', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', '-y', out]);
  assert.equal(r.status, 0, String(r.stderr));
  clip = fs.readFileSync(out);
});
test.after(async () => {
  await browser?.close();
  fs.rmSync(tmp, { recursive: true, force: true });
});

const CAM = { name: 'cam-1', label: 'Двор', ip: '127.0.0.1', port: 8554, path: '/live', has_sub: false, sub_path: '' };
const T0 = Date.parse('2026-12-15T10:00:00Z');
const iso = (ms) => new Date(ms).toISOString().replace('.000Z', 'Z');
const READY = { state: 'ready', duration_ms: 6000, pre_ms: 2000, bytes: 1, codec: 'avc1.42c01e', reason: '', short_preroll: false, capped: false };

function event(n, clipInfo = READY, extra = {}) {
  const start = T0 - n * 60000;
  return { id: 'ev' + String(n).padStart(4, '0'), camera: 'cam-1', label: 'Двор', kind: 'motion', source: 'camera', started_at: iso(start), ended_at: iso(start + 20000), score: null, cloud: 'local', clip: clipInfo, ...extra };
}

function settings(over = {}) {
  return {
    cloud_upload: false, cloud_available: false, limits: { snapshot_cameras: 16 }, cameras: [],
    clips: { retain_days: 7, max_bytes: 5 * 2 ** 30, used_bytes: 300 * 2 ** 20, count: 3, free_bytes: 0, dir: '', dir_path: '/data/events/clips', dir_default: true, dir_state: 'ok', owner_reset: false, prepare: 'host',
      roots: [{ key: '', path: '/data/events/clips', subdir: '/data/events/clips', state: 'ok', active: true, default: true, count: 3, used_bytes: 1 }, { key: 'r-gone', path: '/mnt/old', subdir: '/mnt/old/Korvane-Clips', state: 'gone', active: false, default: false, count: 0, used_bytes: 0 }] },
    ...over,
  };
}

// The detection routes; `s` is changed by the tests while the page runs.
function detectionRoutes(s) {
  const json = (res, status, body) => { res.writeHead(status, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(body)); };
  return async (req, res, u) => {
    const p = u.pathname;
    if (p === '/api/detection' && req.method === 'GET') return json(res, 200, s.settings), true;
    if (p === '/api/detection/settings' && req.method === 'PUT') {
      const b = await new Promise((r) => { let t = ''; req.on('data', (d) => { t += d; }); req.on('end', () => r(JSON.parse(t))); });
      s.settingsPuts.push(b);
      if (s.settingsFail) return json(res, 409, { error: 'x', code: 'DATA_READ_ONLY' }), true;
      s.settings = { ...s.settings, ...b };
      return json(res, 200, s.settings), true;
    }
    if (p === '/api/detection/events' && req.method === 'GET') {
      s.reads.push(u.search);
      if (s.eventsFail > 0) { s.eventsFail--; return json(res, 500, { error: 'x', code: 'DETECTION_FAILED' }), true; }
      const before = u.searchParams.get('before');
      const cam = u.searchParams.get('camera') || '';
      let list = s.events.filter((e) => !cam || e.camera === cam);
      if (before) list = list.filter((e) => e.id > before);
      const limit = Number(u.searchParams.get('limit') || 50);
      const page = list.slice(0, limit);
      return json(res, 200, { events: page, next: list.length > limit ? page[page.length - 1].id : null }), true;
    }
    const m = /^\/api\/detection\/clips\/([^/]+)$/.exec(p);
    if (m) {
      const id = decodeURIComponent(m[1]);
      if (req.method === 'DELETE') {
        s.deletes.push(id);
        const st = s.deleteReplies.shift() ?? 204;
        if (st === 204) {
          // As the host does: a removed file reads as "deleted" from now on.
          s.events = s.events.map((e) => (e.id === id ? { ...e, clip: { ...e.clip, state: 'deleted' } } : e));
          res.writeHead(204).end();
          return true;
        }
        return json(res, st, { error: 'x', code: st === 500 ? 'DETECTION_FAILED' : 'CLIP_BUSY' }), true;
      }
      s.clipRequests.push(req.method + ' ' + id);
      if (s.clipStatus !== 200) return json(res, s.clipStatus, { error: 'x', code: s.clipStatus === 404 ? 'CLIP_NOT_FOUND' : 'CLIP_UNAVAILABLE' }), true;
      const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || '');
      // As the host answers: the clip's own name unless the page asks for a download by name
      // (a header's name wins over the link's in the browser).
      const download = u.searchParams.get('download');
      const headers = { 'Content-Type': 'video/mp4', 'Accept-Ranges': 'bytes',
        'Content-Disposition': download === null ? `inline; filename="${id}.mp4"` : `attachment; filename*=UTF-8''${encodeURIComponent(download)}` };
      if (req.method === 'HEAD') { res.writeHead(200, { ...headers, 'Content-Length': clip.length }); res.end(); return true; }
      if (s.breakBody) {
        // Headers promise the whole file; the body stops half-way.
        res.writeHead(200, { ...headers, 'Content-Length': clip.length });
        res.write(clip.subarray(0, clip.length >> 1), () => setTimeout(() => res.destroy(), 50));
        return true;
      }
      if (!range) { res.writeHead(200, { ...headers, 'Content-Length': clip.length }); res.end(clip); return true; }
      const a = Number(range[1]);
      const b = range[2] ? Math.min(Number(range[2]), clip.length - 1) : clip.length - 1;
      res.writeHead(206, { ...headers, 'Content-Length': b - a + 1, 'Content-Range': `bytes ${a}-${b}/${clip.length}` });
      res.end(clip.subarray(a, b + 1));
      return true;
    }
    return false;
  };
}

async function open(s, { hash = '#/events', init } = {}) {
  const stub = await startHostStub({ cameras: [CAM], consent: 'granted', extra: detectionRoutes(s) });
  const page = await browser.newPage();
  await page.addInitScript(() => { localStorage.setItem('korvane.lang', 'en'); });
  if (init) await page.addInitScript(init);
  await page.clock.install({ time: T0 + 30000 });
  await page.goto(stub.url + hash);
  await page.waitForSelector('.events-list .event-row, .events-msg p');
  // From here on the page's time moves only when the test moves it.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  return { stub, page, async close() { await page.close(); await stub.close(); } };
}

const state = (events, over = {}) => ({ settings: settings(), events, reads: [], deletes: [], deleteReplies: [], clipRequests: [], clipStatus: 200, breakBody: false, settingsPuts: [], settingsFail: false, eventsFail: 0, ...over });
const rowText = (page, id) => page.locator(`.event-row[data-id="${id}"]`).innerText();

test('each clip state shows its own block; a removed camera named in the address still filters', { skip: why }, async () => {
  const evs = [
    event(1, { ...READY, short_preroll: true, capped: true }),
    event(2, { ...READY, state: 'partial', reason: 'STREAM_LOST' }),
    event(3, { ...READY, state: 'recording' }),
    event(4, { ...READY, state: 'failed', reason: 'DISK_FULL' }),
    event(5, { ...READY, state: 'failed', reason: 'NEW_REASON' }),
    event(6, { ...READY, state: 'deleted' }),
    event(7, { ...READY, unavailable: true }),
    event(8, { ...READY, state: 'strange' }),
    event(9, null, { ended_at: null, started_at: iso(T0 + 20000), cloud: 'sent' }),
    event(10, null, { ended_at: null, started_at: iso(T0 - 20 * 60000), cloud: 'future_state' }),
  ];
  const s = state(evs);
  const v = await open(s);
  try {
    const { page } = v;
    await page.waitForSelector('.event-row[data-id="ev0010"]');
    const r1 = await rowText(page, 'ev0001');
    assert.match(r1, /Watch clip/);
    assert.match(r1, /short lead-in/);
    assert.match(r1, /cut at 60 s/);
    assert.match(r1, /20 s/);
    assert.match(r1, /Двор/);
    assert.match(r1, /Only on this computer/);
    assert.match(r1, /15\.12\.2026|12\/15\/2026/); // local date of the fixed zone
    assert.match(r1, /10:59:00/);
    assert.equal(await page.locator('.event-row[data-id="ev0001"] .thumb').count(), 1);
    assert.equal(await page.locator('.event-row[data-id="ev0002"] .tag').first().getAttribute('title'), 'The camera stream was lost.');
    assert.match(await rowText(page, 'ev0002'), /incomplete/);
    assert.match(await rowText(page, 'ev0003'), /Recording…/);
    assert.match(await rowText(page, 'ev0004'), /The clip was not recorded: The disk is full\./);
    assert.match(await rowText(page, 'ev0005'), /The clip was not recorded\.$/m);
    const r6 = await rowText(page, 'ev0006');
    assert.match(r6, /The clip was deleted/);
    assert.equal(await page.locator('.event-row[data-id="ev0006"] .thumb, .event-row[data-id="ev0006"] button').count(), 0);
    const r7 = await rowText(page, 'ev0007');
    assert.match(r7, /The clip is unavailable/);
    assert.equal(await page.locator('.event-row[data-id="ev0007"] button').count(), 0);
    assert.equal(await page.locator('.event-row[data-id="ev0008"] .event-clip').count(), 0);
    assert.match(await rowText(page, 'ev0009'), /ongoing/);
    assert.match(await rowText(page, 'ev0009'), /In the cloud/);
    const r10 = await rowText(page, 'ev0010');
    assert.match(r10, /end unknown/);
    assert.match(r10, /future_state/);
    // No window: no show-in-folder button anywhere.
    assert.equal(await page.locator('.clip-reveal').count(), 0);
    assert.match(await page.locator('.events-strip').innerText(), /Used: 300 MB of 5 GB/);
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await screenshot(page, `events-states-${size.name}.png`);
      assert.deepEqual(await layoutFaults(page, { targets: size.name === 'phone' }), [], size.name);
    }
  } finally {
    await v.close();
  }
  const s2 = state([event(1, READY, { camera: 'gone-cam', label: '' })]);
  const v2 = await open(s2, { hash: '#/events?camera=gone-cam' });
  try {
    assert.equal(await v2.page.locator('.events-filter').inputValue(), 'gone-cam');
    assert.deepEqual(await v2.page.$$eval('.events-filter option', (o) => o.map((x) => x.value)), ['', 'cam-1', 'gone-cam']);
    assert.ok(s2.reads.every((q) => q.includes('camera=gone-cam')), s2.reads.join(' '));
  } finally {
    await v2.close();
  }
});

test('delete: a 500 is retried once after 800 ms; twice gives the busy text and keeps Delete', { skip: why }, async () => {
  const s = state([event(1), event(2)], { deleteReplies: [500, 204, 500, 500] });
  const v = await open(s);
  const { page } = v;
  try {
    await page.waitForSelector('.event-row[data-id="ev0001"] .clip-delete');
    await page.click('.event-row[data-id="ev0001"] .clip-delete');
    await page.click('.dialog .btn.danger');
    await advanceUntil(page, () => s.deletes.length === 1);
    // The first DELETE answered 500: the retry comes 800 ms later, not before.
    await page.clock.runFor(500);
    assert.equal(s.deletes.length, 1);
    await advanceUntil(page, () => s.deletes.length === 2);
    await page.waitForSelector('.event-row[data-id="ev0001"] .clip-note');
    assert.match(await rowText(page, 'ev0001'), /The clip was deleted/);
    assert.match(await page.locator('#toasts').innerText(), /Clip deleted/);

    await page.click('.event-row[data-id="ev0002"] .clip-delete');
    await page.click('.dialog .btn.danger');
    await advanceUntil(page, () => s.deletes.length === 3);
    await advanceUntil(page, () => s.deletes.length === 4);
    await page.waitForFunction(() => /in use/.test(document.getElementById('toasts').innerText));
    assert.equal(await page.locator('.event-row[data-id="ev0002"] .clip-delete').count(), 1);
    assert.deepEqual(s.deletes, ['ev0001', 'ev0001', 'ev0002', 'ev0002']);
  } finally {
    await v.close();
  }
});

// Moves the page's clock on in small steps until the stub saw what `fn` asks.
async function advanceUntil(page, fn, steps = 100) {
  for (let i = 0; i < steps && !fn(); i++) {
    await page.clock.runFor(100);
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.ok(fn(), 'condition not met: ' + fn);
}

test('after "more", a poll puts a new event on top; the open video stays the same element and plays', { skip: why }, async () => {
  const evs = [];
  for (let i = 1; i <= 130; i++) evs.push(event(i));
  const s = state(evs);
  const v = await open(s);
  const { page } = v;
  try {
    await page.waitForSelector('.event-row[data-id="ev0100"]');
    assert.equal(await page.locator('.event-row').count(), 100);
    await page.click('.events-more');
    await page.waitForSelector('.event-row[data-id="ev0130"]');
    assert.equal(await page.locator('.event-row').count(), 130);
    await page.click('.event-row[data-id="ev0003"] .clip-watch');
    await page.waitForFunction(() => { const x = document.querySelector('.clip-video'); return x && x.currentTime > 0.3 && !x.paused; }, null, { timeout: 15000 });
    await page.evaluate(() => { window.__video = document.querySelector('.clip-video'); });
    // A new event arrives and an old one changes.
    s.events.unshift({ ...event(0), id: 'ev0000' });
    s.events[4] = { ...s.events[4], cloud: 'sent' };
    await page.clock.runFor(5000);
    await page.waitForSelector('.event-row[data-id="ev0000"]');
    await page.waitForFunction(() => /In the cloud/.test(document.querySelector('.event-row[data-id="ev0004"]').innerText));
    const ids = await page.$$eval('.event-row', (r) => r.map((x) => x.dataset.id));
    assert.equal(ids.length, 131);
    assert.equal(ids[0], 'ev0000');
    assert.equal(ids[130], 'ev0130');
    const same = await page.evaluate(() => { const x = document.querySelector('.clip-video'); return { same: x === window.__video, paused: x.paused, t: x.currentTime }; });
    assert.equal(same.same, true);
    assert.equal(same.paused, false);
    // Closing drops the source.
    await page.click('.event-row[data-id="ev0003"] .clip-watch');
    assert.equal(await page.evaluate(() => window.__video.getAttribute('src')), null);
    assert.equal(await page.locator('.clip-video').count(), 0);
  } finally {
    await v.close();
  }
});

// What has the focus: its row, its class and whether it is the element saved as window.__was.
const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return { row: a?.closest('.event-row')?.dataset.id || '', cls: a?.className || a?.tagName || '', same: a === window.__was, expanded: a?.getAttribute('aria-expanded') ?? null, label: a?.getAttribute('aria-label') || a?.textContent || '' };
});

test('from the keyboard, Watch and Hide keep the focus on the row\'s toggle; a row rebuilt under the focus keeps it', { skip: why }, async () => {
  const s = state([event(1), event(2)]);
  const v = await open(s);
  const { page } = v;
  try {
    for (const size of SIZES) {
      await page.setViewportSize(size);
      for (const sel of ['.clip-watch', '.thumb']) {
        const toggle = `.event-row[data-id="ev0002"] ${sel}`;
        await page.focus(toggle);
        await page.evaluate(() => { window.__was = document.activeElement; });
        await page.keyboard.press('Enter');
        await page.waitForSelector('.event-row[data-id="ev0002"] .clip-video');
        let f = await focused(page);
        assert.deepEqual([f.row, f.same], ['ev0002', true], `${size.name} ${sel}: Watch moved the focus to ${f.cls}`);
        assert.equal(await page.locator('.event-row[data-id="ev0002"] .clip-watch').getAttribute('aria-expanded'), 'true');
        assert.match(await page.locator('.event-row[data-id="ev0002"] .clip-watch').innerText(), /Hide clip/);
        assert.equal(await page.locator('.event-row[data-id="ev0002"] .thumb').getAttribute('aria-label'), 'Hide clip');
        // The focused toggle is not under the fixed navigation or the top bar.
        const seen = await page.evaluate(() => {
          const r = document.activeElement.getBoundingClientRect();
          const nav = document.getElementById('nav').getBoundingClientRect();
          const bottom = nav.width >= innerWidth - 1 ? nav.top : innerHeight;
          return r.top >= document.querySelector('.topbar').getBoundingClientRect().bottom && r.bottom <= bottom;
        });
        assert.ok(seen, `${size.name} ${sel}: the focused toggle is covered`);
        await page.keyboard.press('Enter');
        await page.waitForSelector('.clip-video', { state: 'detached' });
        f = await focused(page);
        assert.deepEqual([f.row, f.same], ['ev0002', true], `${size.name} ${sel}: Hide moved the focus to ${f.cls}`);
        assert.equal(await page.locator('.event-row[data-id="ev0002"] .clip-watch').getAttribute('aria-expanded'), 'false');
        assert.match(await page.locator('.event-row[data-id="ev0002"] .clip-watch').innerText(), /Watch clip/);
      }
    }
    // Opening another row's clip closes the first in place.
    await page.focus('.event-row[data-id="ev0001"] .clip-watch');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.event-row[data-id="ev0001"] .clip-video');
    await page.focus('.event-row[data-id="ev0002"] .clip-watch');
    await page.evaluate(() => { window.__was = document.activeElement; });
    await page.keyboard.press('Enter');
    await page.waitForSelector('.event-row[data-id="ev0002"] .clip-video');
    assert.equal(await page.locator('.clip-video').count(), 1);
    assert.equal(await page.locator('.event-row[data-id="ev0001"] .clip-watch').getAttribute('aria-expanded'), 'false');
    assert.equal((await focused(page)).same, true);
    await page.keyboard.press('Enter');
    await page.waitForSelector('.clip-video', { state: 'detached' });
    // A poll that changes the focused row rebuilds it; the focus goes to the same control of the new row.
    await page.focus('.event-row[data-id="ev0001"] .clip-delete');
    s.events[0] = { ...s.events[0], cloud: 'sent' };
    await page.clock.runFor(5000);
    await page.waitForFunction(() => /In the cloud/.test(document.querySelector('.event-row[data-id="ev0001"]').innerText));
    let f = await focused(page);
    assert.deepEqual([f.row, f.cls], ['ev0001', 'btn danger clip-delete']);
    // Save a copy from the keyboard (a download here): the button stays focused while busy and after.
    await page.evaluate(() => { delete window.showSaveFilePicker; });
    await page.focus('.event-row[data-id="ev0002"] .clip-copy');
    await Promise.all([page.waitForEvent('download'), page.keyboard.press('Enter')]);
    await page.waitForSelector('.event-row[data-id="ev0002"] .clip-copy:not([aria-disabled])');
    f = await focused(page);
    assert.deepEqual([f.row, f.cls], ['ev0002', 'btn clip-copy']);
  } finally {
    await v.close();
  }
});

// A window host that answers the page's calls from window.__winReplies.
const FAKE_WINDOW = () => {
  window.__winCalls = [];
  window.webkit = { messageHandlers: { kx: { postMessage(s) {
    const m = JSON.parse(s);
    window.__winCalls.push(m);
    const r = window.__winReplies?.[m.method];
    const v = typeof r === 'function' ? r(m.params) : r;
    Promise.resolve().then(() => window.__kxResolve(m.id, v ?? null));
  } } } };
};

test('show in folder: only with a version 2 window and a usable root; each failure code its own toast', { skip: why }, async () => {
  const evs = [event(1), event(2, { ...READY, root: 'r-gone' })];
  for (const v1 of [true, false]) {
    const s = state(evs);
    const v = await open(s, {
      init: `(${FAKE_WINDOW})(); window.__winReplies = { clipBridges: { pick: true, prepare: true, remove: true, reveal: true, v: ${v1 ? 1 : 2} } };`,
    });
    const { page } = v;
    try {
      await page.waitForSelector('.event-row[data-id="ev0002"]');
      await page.waitForFunction(() => window.__winCalls.some((c) => c.method === 'clipBridges'));
      if (v1) {
        await page.clock.runFor(10);
        assert.equal(await page.locator('.clip-reveal').count(), 0, 'a version 1 window offers no reveal');
        continue;
      }
      await page.waitForSelector('.event-row[data-id="ev0001"] .clip-reveal');
      assert.equal(await page.locator('.event-row[data-id="ev0002"] .clip-reveal').count(), 0, 'a gone root offers none');
      const outcomes = [
        [{ error: 'CLIP_REVEAL_NOT_FOUND' }, 'The clip file was not found.'],
        [{ error: 'CLIP_REVEAL_NO_ACCESS' }, 'No access to the clip file.'],
        [{ error: 'CLIP_REVEAL_WHATEVER' }, 'Could not show the clip file.'],
      ];
      for (const [reply, text] of outcomes) {
        await page.evaluate((r) => { window.__winReplies.revealClipFile = r; }, reply);
        await page.click('.event-row[data-id="ev0001"] .clip-reveal');
        await page.waitForFunction((x) => document.getElementById('toasts').innerText.includes(x), text);
        await page.waitForSelector('.event-row[data-id="ev0001"] .clip-reveal:not([aria-disabled])');
      }
      await page.evaluate(() => { window.__winReplies.revealClipFile = { ok: true }; document.getElementById('toasts').replaceChildren(); });
      await page.click('.event-row[data-id="ev0001"] .clip-reveal');
      await page.waitForFunction(() => window.__winCalls.filter((c) => c.method === 'revealClipFile').length === 4);
      await page.waitForSelector('.event-row[data-id="ev0001"] .clip-reveal:not([aria-disabled])');
      assert.equal(await page.locator('#toasts .toast').count(), 0, 'success is silent');
      const paths = await page.evaluate(() => window.__winCalls.filter((c) => c.method === 'revealClipFile').map((c) => c.params.path));
      assert.deepEqual([...new Set(paths)], ['/data/events/clips/ev0001.mp4']);
    } finally {
      await v.close();
    }
  }
});

const OPFS_PICKER = () => {
  window.showSaveFilePicker = async (opts) => {
    window.__pickerOpts = opts;
    const root = await navigator.storage.getDirectory();
    return root.getFileHandle('copy.mp4', { create: true });
  };
  window.__readCopy = async () => {
    const root = await navigator.storage.getDirectory();
    const f = await (await root.getFileHandle('copy.mp4', { create: true })).getFile();
    return Array.from(new Uint8Array(await f.arrayBuffer()));
  };
  window.__seedCopy = async (bytes) => {
    const root = await navigator.storage.getDirectory();
    const w = await (await root.getFileHandle('copy.mp4', { create: true })).createWritable();
    await w.write(new Uint8Array(bytes));
    await w.close();
  };
};

test('save a copy streams into the picked file; a body that breaks off commits nothing; without a picker a browser downloads with a toast, the window says where it saved', { skip: why }, async () => {
  const s = state([event(1)]);
  const v = await open(s, { init: `(${OPFS_PICKER})();` });
  const { page } = v;
  try {
    await page.waitForSelector('.event-row[data-id="ev0001"] .clip-copy');
    await page.click('.event-row[data-id="ev0001"] .clip-copy');
    await page.waitForFunction(() => /Copy saved/.test(document.getElementById('toasts').innerText));
    const opts = await page.evaluate(() => window.__pickerOpts);
    assert.deepEqual(opts, { suggestedName: 'Korvane_Двор_2026-12-15_10-59-00.mp4', types: [{ description: 'MP4', accept: { 'video/mp4': ['.mp4'] } }], id: 'kx-clip-copy', startIn: 'videos' });
    const got = Buffer.from(await page.evaluate(() => window.__readCopy()));
    assert.ok(got.equals(clip), 'the copy holds the clip bytes');

    // An old file stays as it was when the body breaks off.
    await page.evaluate(() => window.__seedCopy([1, 2, 3]));
    s.breakBody = true;
    await page.evaluate(() => document.getElementById('toasts').replaceChildren());
    await page.click('.event-row[data-id="ev0001"] .clip-copy');
    await page.waitForFunction(() => /Could not save a copy/.test(document.getElementById('toasts').innerText));
    assert.deepEqual(await page.evaluate(() => window.__readCopy()), [1, 2, 3]);
    await page.waitForSelector('.event-row[data-id="ev0001"] .clip-copy:not([aria-disabled])');
    s.breakBody = false;

    // 404 and 409 on the HEAD request.
    for (const [status, text] of [[404, 'The clip was not found.'], [409, 'The clip is unavailable right now.']]) {
      s.clipStatus = status;
      await page.click('.event-row[data-id="ev0001"] .clip-copy');
      await page.waitForFunction((x) => document.getElementById('toasts').innerText.includes(x), text);
      await page.waitForSelector('.event-row[data-id="ev0001"] .clip-copy:not([aria-disabled])');
    }
    s.clipStatus = 200;

    // A browser without the picker: a download under the same name, and the toast says so.
    await page.evaluate(() => { delete window.showSaveFilePicker; document.getElementById('toasts').replaceChildren(); });
    const [dl] = await Promise.all([page.waitForEvent('download'), page.click('.event-row[data-id="ev0001"] .clip-copy')]);
    assert.equal(dl.suggestedFilename(), 'Korvane_Двор_2026-12-15_10-59-00.mp4');
    await page.waitForSelector('#toasts .toast');
    assert.equal(await page.locator('#toasts .toast').innerText(), 'The browser downloads the clip.');
  } finally {
    await v.close();
  }
  // The desktop window (its own message binding, no picker) saves the download into the
  // Downloads folder and says where, or that it failed; the page adds no toast of its own.
  const w = await open(state([event(1)]), { init: `(${FAKE_WINDOW})(); delete window.showSaveFilePicker;` });
  try {
    const [dl] = await Promise.all([w.page.waitForEvent('download'), w.page.click('.event-row[data-id="ev0001"] .clip-copy')]);
    assert.equal(dl.suggestedFilename(), 'Korvane_Двор_2026-12-15_10-59-00.mp4');
    await w.page.waitForSelector('.event-row[data-id="ev0001"] .clip-copy:not([aria-disabled])');
    assert.equal(await w.page.locator('#toasts .toast').count(), 0);
    await w.page.evaluate(() => window.__kxDownloaded({ path: '/home/anna/Downloads/Korvane_Двор (2).mp4' }));
    assert.equal(await w.page.locator('#toasts .toast').innerText(), 'Saved to /home/anna/Downloads/Korvane_Двор (2).mp4');
    await w.page.evaluate(() => { document.getElementById('toasts').replaceChildren(); window.__kxDownloaded({ error: 'DOWNLOAD_FAILED' }); });
    assert.equal(await w.page.locator('#toasts .toast-error').innerText(), 'Could not save a copy.');
  } finally {
    await w.close();
  }
});

test('delete waits 300 ms after closing the open player of that clip', { skip: why }, async () => {
  const s = state([event(1)]);
  const v = await open(s);
  const { page } = v;
  try {
    await page.click('.event-row[data-id="ev0001"] .clip-watch');
    await page.waitForSelector('.clip-video');
    await page.click('.event-row[data-id="ev0001"] .clip-delete');
    await page.click('.dialog .btn.danger');
    await page.waitForSelector('.clip-video', { state: 'detached' });
    await page.clock.runFor(250);
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual(s.deletes, [], 'not while the file may still be read');
    await advanceUntil(page, () => s.deletes.length === 1);
  } finally {
    await v.close();
  }
});

test('thumbnails: at most 150 kept, the oldest go first, old ones pruned by retention, full storage breaks nothing', { skip: why }, async () => {
  const s = state([event(1), event(2)]);
  const DAY = 86400000;
  // 150 stored frames: one older than the retention (7 days) plus a day, the rest recent.
  const seed = `(() => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    const px = 'data:image/jpeg;base64,AAAA';
    localStorage.setItem('korvane.thumb.stale', JSON.stringify({ t: ${T0 - 9 * DAY}, d: px }));
    for (let i = 0; i < 149; i++) localStorage.setItem('korvane.thumb.k' + i, JSON.stringify({ t: ${T0 - DAY} + i, d: px }));
  })();`;
  const v = await open(s, { init: seed });
  const { page } = v;
  const keys = () => page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('korvane.thumb.')));
  try {
    await page.waitForFunction(() => [...document.querySelectorAll('.thumb-img')].every((i) => i.src.startsWith('data:image/jpeg')), null, { timeout: 20000 });
    const k = await keys();
    assert.equal(k.length, 150);
    assert.ok(!k.includes('korvane.thumb.stale'), 'pruned by the retention days plus one');
    assert.ok(k.includes('korvane.thumb.ev0001') && k.includes('korvane.thumb.ev0002'));
    assert.ok(!k.includes('korvane.thumb.k0'), 'the oldest went to make room');
  } finally {
    await v.close();
  }
  // Storage that is full: the frames still show, nothing throws.
  const fill = `(() => {
    if (sessionStorage.getItem('filled')) return;
    sessionStorage.setItem('filled', '1');
    const big = 'x'.repeat(512 * 1024);
    try { for (let i = 0; i < 100; i++) localStorage.setItem('filler' + i, big); } catch { /* full */ }
  })();`;
  const errors = [];
  const v2 = await open(state([event(1)]), { init: fill });
  v2.page.on('pageerror', (e) => errors.push(e.message));
  try {
    await v2.page.waitForFunction(() => document.querySelector('.thumb-img')?.src.startsWith('data:image/jpeg'), null, { timeout: 20000 });
    assert.deepEqual(errors, []);
  } finally {
    await v2.close();
  }
});

test('the upload switch puts cloud_upload alone; a first failed read offers Retry; an unusable folder warns in the strip', { skip: why }, async () => {
  const s = state([event(1)], { eventsFail: 1 });
  s.settings = settings({ cloud_available: true, cloud_upload: false });
  s.settings.clips.dir_state = 'unavailable';
  const v = await open(s);
  const { page } = v;
  try {
    await page.waitForSelector('.events-msg .form-error button');
    assert.match(await page.locator('.events-msg').innerText(), /Something went wrong|detection settings/);
    await page.click('.events-msg .form-error button');
    await page.waitForSelector('.event-row[data-id="ev0001"]');
    assert.match(await page.locator('.events-strip').innerText(), /The clips folder needs attention/);
    assert.doesNotMatch(await page.locator('.events-strip').innerText(), /Used:/);
    await page.click('.events-cloud input');
    await advanceUntil(page, () => s.settingsPuts.length === 1);
    assert.deepEqual(s.settingsPuts[0], { cloud_upload: true });
    await page.waitForSelector('.events-cloud input:checked:not([disabled])');
    s.settingsFail = true;
    await page.click('.events-cloud input');
    await page.waitForFunction(() => /read-only/.test(document.getElementById('toasts').innerText));
    await page.waitForSelector('.events-cloud input:checked:not([disabled])');
    assert.deepEqual(s.settingsPuts[1], { cloud_upload: false });
    // Later read failures are silent.
    s.eventsFail = 1;
    await page.clock.runFor(5000);
    await advanceUntil(page, () => s.eventsFail === 0);
    assert.equal(await page.locator('.event-row').count(), 1);
    assert.equal(await page.locator('.events-msg .form-error').count(), 0);
  } finally {
    await v.close();
  }
});
