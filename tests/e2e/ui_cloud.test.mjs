// The interface's cloud adapter in the page, over the host stub's relay routes: homes without
// this computer, a remote tile playing from its view ticket, relay routes that are not served
// yet, and a ticket without a signalling address. The stub's component makes no peer connection.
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
  stub = await startHostStub({ consent: 'granted', cameras: [{ name: 'cam-10-0-0-1', label: 'Крыльцо', ip: '10.0.0.1', port: 554, path: '/live', has_sub: false, sub_path: '' }] });
});
test.after(async () => { await browser?.close(); await stub?.close(); });

const GATE = '3f1c2a7e-0b4d-4c8e-9a6f-1d2e3f405162';
const YARD = '9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d';
const SITES = {
  sites: [{
    id: 's1', name: 'Дача',
    hosts: [
      { id: 'self', name: 'This PC', online: true, is_self: true, cameras: [{ id: 'own-copy', label: 'Копия крыльца', status: 'online' }] },
      { id: 'h2', name: 'Laptop', online: true, last_seen_at: 1765800000000, cameras: [{ id: GATE, label: 'Ворота', status: 'online' }] },
      { id: 'h3', name: 'Old PC', online: false, cameras: [{ id: YARD, label: 'Двор', status: 'online' }] },
    ],
  }],
};
const LINKED = { state: 'linked', email_masked: 'a***@example.com', site_name: 'Дом', host_name: 'This PC', can_view: true, login_required: false, password_login: false };

async function open(hash = '') {
  const page = await browser.newPage();
  await page.addInitScript(() => { localStorage.setItem('korvane.lang', 'en'); });
  await page.goto(stub.url + hash);
  return page;
}

test('relay routes not served yet: own cameras only, no failure shown', { skip: why, timeout: 30000 }, async () => {
  stub.state.account = LINKED;
  stub.state.sites = null;
  const page = await open();
  try {
    await page.waitForSelector('a.tile[data-camera="cam-10-0-0-1"]');
    await page.waitForTimeout(1000);
    assert.ok(stub.state.requests.includes('GET /api/cloud/sites'), 'the homes were asked for');
    assert.equal(await page.locator('a.tile[data-remote]').count(), 0);
    assert.equal(await page.locator('.loc-filter-slot *').count(), 0, 'no home filter');
    assert.equal(await page.locator('.toast').count(), 0, 'nothing reported');
  } finally {
    await page.close();
  }
});

test('homes: this computer is hidden, a remote tile plays from its ticket; none without the view right', { skip: why, timeout: 60000 }, async () => {
  stub.state.account = LINKED;
  stub.state.sites = SITES;
  stub.state.tickets = [];
  stub.state.ticket = { ws_url: 'ws://127.0.0.1:9/view/t1', ice_servers: [{ urls: ['stun:127.0.0.1:3478'] }] };
  const page = await open();
  try {
    await page.waitForSelector(`a.tile[data-remote="${GATE}"]`);
    const remote = await page.locator('a.tile[data-remote]').evaluateAll((as) => as.map((a) => a.dataset.remote));
    assert.deepEqual(remote.sort(), [GATE, YARD].sort(), 'the cameras of this computer never show as remote');
    assert.match(await page.locator(`a.tile[data-remote="${GATE}"] .tile-meta`).innerText(), /Дача · Laptop/);
    await page.waitForSelector(`a.tile[data-remote="${GATE}"] .player[data-state="live"]`, { timeout: 20000 });
    assert.deepEqual(stub.state.tickets, [{ camera_id: GATE, quality: 'sub' }], 'one ticket, for the online camera only');
    const log = await page.evaluate(() => window.__fakeLog.map((e) => e.src));
    assert.ok(log.includes('ws://127.0.0.1:9/view/t1'), log.join(' '));
  } finally {
    await page.close();
  }
  // Linked without the view right: the homes are not read at all.
  stub.state.account = { ...LINKED, can_view: false };
  stub.state.requests.length = 0;
  const page2 = await open();
  try {
    await page2.waitForSelector('a.tile[data-camera="cam-10-0-0-1"]');
    await page2.waitForTimeout(1000);
    assert.ok(!stub.state.requests.includes('GET /api/cloud/sites'));
    assert.equal(await page2.locator('a.tile[data-remote]').count(), 0);
  } finally {
    await page2.close();
  }
});

test('a ticket without a signalling address ends in the connect failure', { skip: why, timeout: 60000 }, async () => {
  stub.state.account = LINKED;
  stub.state.sites = SITES;
  stub.state.ticket = { ice_servers: [] };
  const page = await open('#/watch/' + GATE);
  try {
    await page.waitForSelector('.screen-camera h1');
    assert.equal(await page.locator('.screen-camera h1').innerText(), 'Ворота');
    stub.state.tickets = [];
    await page.waitForFunction(() => document.querySelector('.screen-camera .player')?.dataset.state === 'error', null, { timeout: 40000 });
    assert.equal(await page.locator('.screen-camera .player-note').innerText(), 'Could not connect to the camera.');
    assert.ok(stub.state.tickets.length >= 3, 'retried as a lost link: ' + stub.state.tickets.length);
    assert.ok(stub.state.tickets.every((b) => b.camera_id === GATE && b.quality === 'sub'));
    assert.equal(await page.evaluate(() => (window.__fakeLog || []).length), 0, 'no component was started');
  } finally {
    await page.close();
  }
});
