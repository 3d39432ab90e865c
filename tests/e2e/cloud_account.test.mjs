// The account link of a running host against the fake cloud: pairing, the sealed account file,
// token rotation across restarts, revocation, a file sealed for another user, and unlinking.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startHost, tempDir, sleep } from './lib/host.mjs';
import { startFakeCloud } from '../fakes/cloud/cloud.mjs';

let fake;
before(async () => { fake = await startFakeCloud(); });
after(async () => { await fake.close(); });

async function host(root, env = {}) {
  const h = await startHost({ root, dataDir: path.join(root, 'data'), env,
    args: ['--web', '--no-browser', '--print-session-url', '--api-base', fake.url] });
  h.cookie = await h.redeem(await h.sessionURL());
  h.api = async (method, p, body) => {
    const r = method === 'GET' ? await h.get(p, { cookie: h.cookie })
      : await h.post(p, body ?? '', { cookie: h.cookie });
    return { status: r.status, body: r.body ? JSON.parse(r.body) : null, headers: r.headers };
  };
  return h;
}

// Polls the account view until pred holds (bounded; the bound is a safety net).
async function until(h, pred) {
  for (let i = 0; i < 400; i++) {
    const v = (await h.api('GET', '/api/account')).body;
    if (pred(v)) return v;
    await sleep(50);
  }
  throw new Error('account view never matched');
}

test('pair, restart with a refresh, rotate, revoke', async () => {
  const root = tempDir();
  let h = await host(root);
  try {
    let v = (await h.api('GET', '/api/account')).body;
    assert.equal(v.state, 'none');
    assert.equal(v.can_view, false);
    const p = await h.api('POST', '/api/account/pair');
    assert.equal(p.status, 200);
    assert.equal(p.body.state, 'pairing');
    const again = await h.api('POST', '/api/account/pair');
    assert.equal(again.body.user_code, p.body.user_code);
    const site = await h.api('POST', '/api/account/open-site');
    assert.equal(site.status, 200);
    assert.equal(site.headers['cache-control'], 'no-store');
    assert.equal(site.body.open_url, `${fake.url}/pair?code=${p.body.user_code}`);
    fake.approve(p.body.user_code);
    v = await until(h, (x) => x.state === 'linked');
    assert.equal(v.can_view, true);
    assert.equal(v.site_name, 'Дом');
  } finally { await h.stop(); }

  const dat = fs.readFileSync(path.join(root, 'data', 'account.dat'));
  assert.equal(dat.subarray(0, 4).toString(), 'KRV1');
  const tokens = [...fake.state.refresh.keys(), ...fake.state.access.keys()];
  const hostLog = fs.readFileSync(path.join(root, 'data', 'logs', 'host.log'), 'utf8');
  for (const t of tokens) {
    assert.ok(!dat.includes(t), 'token in account.dat');
    assert.ok(!hostLog.includes(t), 'token in host.log');
  }

  // Restart: linked from the file; the first cloud call of the link is a token refresh.
  fake.state.log.length = 0;
  h = await host(root);
  try {
    assert.equal((await h.api('GET', '/api/account')).body.state, 'linked');
    const r = await h.api('POST', '/api/account/open-plans', '{"page":"homes"}');
    assert.equal(r.status, 200, JSON.stringify(r.body));
    assert.match(r.body.url, /\/auto-login#t=/);
    // The camera sync's calls of the link (list, heartbeat, events) are left out.
    const calls = fake.state.log.map((e) => e.path)
      .filter((x) => x !== '/api/v1/client-config' && !/^\/api\/v1\/host\/(cameras|heartbeat|events)$/.test(x));
    assert.deepEqual(calls.slice(0, 2), ['/api/v1/device/token', '/api/v1/host/web-login']);
    assert.equal(JSON.parse(fake.state.log.find((e) => e.path === '/api/v1/host/web-login').body).next, '/homes');
  } finally { await h.stop(); }

  // Another restart: the rotated token (written after the first refresh) still works.
  fake.state.log.length = 0;
  h = await host(root);
  try {
    const r = await h.api('POST', '/api/account/open-plans');
    assert.equal(r.status, 200, JSON.stringify(r.body));
    const refreshes = fake.state.log.filter((e) => e.path === '/api/v1/device/token');
    assert.equal(refreshes.length, 1);
    assert.ok(!fake.state.usedRefresh.has(JSON.parse(refreshes[0].body).refresh_token) ||
      fake.state.log.some((e) => e.path === '/api/v1/host/web-login'));
    // Revocation by the cloud ends the link and removes the file.
    fake.revokeAll();
    fake.state.access.clear();
    const gone = await h.api('POST', '/api/account/open-plans');
    assert.equal(gone.status, 403);
    assert.equal(gone.body.code, 'REVOKED');
    assert.equal((await h.api('GET', '/api/account')).body.state, 'revoked');
    assert.ok(!fs.existsSync(path.join(root, 'data', 'account.dat')));
    // Unlinking from "revoked" sends nothing.
    fake.state.log.length = 0;
    const u = await h.api('POST', '/api/account/unpair');
    assert.equal(u.body.state, 'none');
    assert.ok(!fake.state.log.some((e) => e.path === '/api/v1/host/self'));
  } finally { await h.stop(); }
});

test('a file sealed for another user is moved aside and flagged', async () => {
  const root = tempDir();
  let h = await host(root);
  try {
    const p = await h.api('POST', '/api/account/pair');
    fake.approve(p.body.user_code);
    await until(h, (x) => x.state === 'linked');
  } finally { await h.stop(); }
  const other = path.join(root, 'other-state');
  fs.mkdirSync(other, { mode: 0o700 });
  h = await host(root, { XDG_STATE_HOME: other });
  try {
    const v = (await h.api('GET', '/api/account')).body;
    assert.equal(v.state, 'none');
    assert.equal(v.code, 'DATA_LOST');
    const health = JSON.parse((await h.get('/api/health', { cookie: h.cookie })).body);
    assert.equal(health.data_prev_unreadable, true);
    const names = fs.readdirSync(path.join(root, 'data'));
    assert.ok(names.some((n) => n.startsWith('account.dat.undecryptable-')), names.join(','));
    assert.ok(!names.includes('account.dat'));
  } finally { await h.stop(); }
});

test('routes: refusals, cancel, gate and unlink with the cloud down', async () => {
  const root = tempDir();
  const h = await host(root);
  try {
    assert.deepEqual((await h.api('POST', '/api/account/open-site')).body.code, 'NOT_PAIRING');
    const cases = [
      { body: '{"page":"settings"}', status: 400, code: 'VALIDATION', field: 'page' },
      { body: '[1]', status: 400, code: 'VALIDATION' },
      { body: '', status: 409, code: 'NOT_LINKED' },
    ];
    for (const c of cases) {
      const r = await h.api('POST', '/api/account/open-plans', c.body);
      assert.equal(r.status, c.status, c.body);
      assert.equal(r.body.code, c.code);
      if (c.field) assert.equal(r.body.field, c.field);
    }
    assert.equal((await h.api('POST', '/api/account/cancel')).body.state, 'none');
    assert.equal((await h.api('POST', '/api/account/unpair')).status, 409);
    const p = await h.api('POST', '/api/account/pair');
    assert.equal(p.body.state, 'pairing');
    assert.equal((await h.api('POST', '/api/account/login/cancel')).body.state, 'none');
    const again = await h.api('POST', '/api/account/pair');
    assert.equal(again.body.user_code, p.body.user_code);
    fake.approve(again.body.user_code);
    await until(h, (x) => x.state === 'linked');
    // The cloud refuses the unlink: a warning, but the local link is gone.
    fake.script({ path: '/api/v1/host/self', status: 500 });
    const u = await h.api('POST', '/api/account/unpair');
    assert.equal(u.body.state, 'none');
    assert.equal(u.body.warning_code, 'UNPAIR_CLOUD_FAILED');
    assert.ok(!fs.existsSync(path.join(root, 'data', 'account.dat')));
    // A 426 at pairing start closes the gate for good.
    fake.script({ path: '/api/v1/pairing/start', status: 426 });
    const r = await h.api('POST', '/api/account/pair');
    assert.equal(r.status, 426);
    assert.equal(r.body.code, 'APP_VERSION_UNSUPPORTED');
    const gated = await h.api('POST', '/api/account/pair');
    assert.equal(gated.status, 426);
    assert.equal(gated.body.error, 'Облачные функции отключены: обновите приложение. Локальный просмотр работает.');
  } finally { await h.stop(); }
});

test('GET /api/account answers while client-config hangs', async () => {
  fake.script({ path: '/api/v1/client-config', silence: true });
  const h = await host(tempDir());
  try {
    await fake.waitFor('/api/v1/client-config');
    const r = await h.api('GET', '/api/account');
    assert.equal(r.status, 200);
    assert.equal(r.body.state, 'none');
  } finally { await h.stop(); }
});
