// Password sign-in, enrollment into a home and the e-mail wait of a running host against the
// fake cloud (started with --password-login). Waits follow the fake's log or the account view.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startHost, tempDir, sleep } from './lib/host.mjs';
import { startFakeCloud } from '../fakes/cloud/cloud.mjs';

let fake;
before(async () => { fake = await startFakeCloud(); });
after(async () => { await fake.close(); });

const ctl = async (what, body) => {
  const r = await fetch(`${fake.url}/__fake/${what}`, { method: 'POST', body: JSON.stringify(body ?? {}) });
  return r.json();
};

async function host(root = tempDir()) {
  const h = await startHost({ root, dataDir: path.join(root, 'data'),
    args: ['--web', '--no-browser', '--print-session-url', '--password-login', '--api-base', fake.url] });
  h.cookie = await h.redeem(await h.sessionURL());
  h.replies = [];
  // Bodies go with a Content-Length, as a browser sends them.
  h.call = async (method, p, body) => {
    const b = body === undefined ? undefined : Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
    const r = await h.request({ method, path: p, body: b,
      headers: { Cookie: h.cookie, ...(b ? { 'Content-Type': 'application/json', 'Content-Length': b.length } : {}) } });
    h.replies.push(r.body);
    let json;
    try { json = r.body ? JSON.parse(r.body) : undefined; } catch { json = undefined; }
    return { status: r.status, json, headers: r.headers, body: r.body };
  };
  h.view = async () => (await h.call('GET', '/api/account')).json;
  h.until = async (pred, what = 'account view') => {
    for (let i = 0; i < 600; i++) {
      const v = await h.view();
      if (pred(v)) return v;
      await sleep(50);
    }
    throw new Error(`${what} never matched: ${JSON.stringify(await h.view())}`);
  };
  return h;
}

const last = (p) => fake.requests(p).at(-1);
// A logged body (kept as latin1 by the fake) read as the UTF-8 JSON it is.
const bodyOf = (e) => JSON.parse(Buffer.from(e.body, 'latin1').toString('utf8'));
beforeEach(() => { fake.state.log.length = 0; });
const login = (h, email, password, extra = {}) => h.call('POST', '/api/account/login', { email, password, ...extra });

test('sign-in: body, e-mail and password checks, cloud refusals', async () => {
  await ctl('user', { email: 'user@example.com', password: 'secret', verified: true });
  const h = await host();
  try {
    const pad = 'x'.repeat(4097 - '{"email":"user@example.com","password":"secret","p":""}'.length);
    const big = `{"email":"user@example.com","password":"secret","p":"${pad}"}`;
    assert.equal(Buffer.byteLength(big), 4097);
    const bad = { code: 'VALIDATION', error: 'некорректный JSON' };
    const cases = [
      { name: '4097 bytes', body: big, status: 400, want: bad },
      { name: 'trailing data', body: '{"email":"user@example.com","password":"secret"} x', status: 400, want: bad },
      { name: 'not an object', body: '["user@example.com"]', status: 400, want: bad },
      { name: 'password a number', body: '{"email":"user@example.com","password":5}', status: 400, want: bad },
      { name: 'null password', body: '{"email":"user@example.com","password":null}', status: 400,
        want: { code: 'VALIDATION', error: 'Введите пароль.', field: 'password' } },
      { name: 'e-mail of 255 bytes', body: { email: 'a'.repeat(243) + '@example.com', password: 'p' }, status: 400,
        want: { code: 'VALIDATION', error: 'Введите почту.', field: 'email' } },
      { name: 'e-mail with a space', body: { email: 'us er@example.com', password: 'p' }, status: 400,
        want: { code: 'VALIDATION', error: 'Введите почту.', field: 'email' } },
      { name: 'e-mail starting with @', body: { email: '@example.com', password: 'p' }, status: 400,
        want: { code: 'VALIDATION', error: 'Введите почту.', field: 'email' } },
      { name: 'password of 1025 bytes', body: { email: 'user@example.com', password: 'p'.repeat(1025) }, status: 400,
        want: { code: 'VALIDATION', error: 'Введите пароль.', field: 'password' } },
      // These pass the checks and reach the cloud, which does not know the accounts.
      { name: 'e-mail of 3 bytes', body: { email: 'a@b', password: 'p' }, status: 401, cloud: 'a@b' },
      { name: 'e-mail of 254 bytes', body: { email: 'a'.repeat(242) + '@example.com', password: 'p' }, status: 401 },
      { name: 'password of 1024 bytes', body: { email: 'x@example.com', password: 'p'.repeat(1024) }, status: 401 },
      { name: 'e-mail trimmed', body: { email: '  x@example.com\t', password: 'p' }, status: 401, cloud: 'x@example.com' },
    ];
    for (const c of cases) {
      const n = fake.requests('/api/auth/login').length;
      const r = await h.call('POST', '/api/account/login', c.body);
      assert.equal(r.status, c.status, `${c.name}: ${r.body}`);
      if (c.want) assert.deepEqual(r.json, c.want, c.name);
      assert.equal(fake.requests('/api/auth/login').length, n + (c.status === 400 ? 0 : 1), c.name);
      if (c.cloud) assert.equal(JSON.parse(last('/api/auth/login').body).email, c.cloud, c.name);
    }
    assert.equal((await h.view()).state, 'none');

    // The password as the cloud receives it: an escaped quote decoded like any JSON reader,
    // then quote, backslash, tab and an invalid byte (read as U+FFFD).
    const raw = Buffer.concat([Buffer.from('{"email":"q@example.com","password":"q\\"b\\\\t\\tx'), Buffer.from([0xff]), Buffer.from('"}')]);
    assert.equal((await h.call('POST', '/api/account/login', raw)).status, 401);
    const sent = Buffer.from(last('/api/auth/login').body, 'latin1');
    assert.deepEqual(sent, Buffer.concat([Buffer.from('{"email":"q@example.com","password":"q\\"b\\\\t\\u0009x'),
      Buffer.from([0xef, 0xbf, 0xbd]), Buffer.from('"}')]));

    // Cloud refusals.
    fake.script({ path: '/api/auth/login', status: 429, headers: { 'Retry-After': '120' }, body: '{"code":"SLOW"}' });
    let r = await login(h, 'user@example.com', 'secret');
    assert.equal(r.status, 429);
    assert.equal(r.headers['retry-after'], '120');
    assert.deepEqual(r.json, { error: 'Слишком много попыток, повторите позже.', code: 'RATE_LIMITED', retry_after: 120 });
    fake.script({ path: '/api/auth/login', status: 403, body: '{"code":"INVALID_CREDENTIALS"}' });
    r = await login(h, 'user@example.com', 'secret');
    assert.deepEqual([r.status, r.json.code], [401, 'INVALID_CREDENTIALS']);
    fake.script({ path: '/api/auth/login', status: 426, body: '{"code":"OLD"}' });
    r = await login(h, 'user@example.com', 'secret');
    assert.deepEqual([r.status, r.json], [502, { code: 'CLOUD_ERROR', error: 'Облако отклонило запрос.' }]);
    fake.script({ path: '/api/auth/login', status: 401, body: '{"code":"MFA_REQUIRED"}' });
    r = await login(h, 'user@example.com', 'secret');
    assert.deepEqual([r.status, r.json.code], [401, 'MFA_REQUIRED']);
    let v = await h.view();
    assert.deepEqual([v.state, v.code], ['none', 'MFA_REQUIRED']);
    // The gate stayed open: the next sign-in goes through to "enrolling".
    r = await login(h, 'user@example.com', 'secret');
    assert.equal(r.status, 200, r.body);
    assert.equal(r.headers['cache-control'], 'no-store');
    assert.equal(r.json.state, 'enrolling');
    assert.equal(r.json.step, 'choose_site');
    assert.equal(r.json.email_masked, 'u***@example.com');
    r = await login(h, 'user@example.com', 'secret');
    assert.deepEqual([r.status, r.json.code], [409, 'LOGIN_BUSY']);
    v = (await h.call('POST', '/api/account/login/cancel')).json;
    assert.equal(v.state, 'none');
  } finally { await h.stop(); }
});

test('registration: language, then the sign-in', async () => {
  const h = await host();
  try {
    for (const [lang, sent] of [[' RU ', 'ru'], ['it', undefined]]) {
      const email = `reg-${lang.trim()}@example.com`;
      const r = await h.call('POST', '/api/account/register', { email, password: 'Pw-1', lang });
      assert.equal(r.status, 200, r.body);
      const body = JSON.parse(last('/api/auth/register').body);
      assert.deepEqual(body, { email, password: 'Pw-1', ...(sent ? { lang: sent } : {}) });
      assert.equal(r.json.email_verified, false);
      await h.call('POST', '/api/account/login/cancel');
    }
    const r = await h.call('POST', '/api/account/register', { email: 'reg-RU@example.com', password: 'Pw-1' });
    assert.deepEqual([r.status, r.json.code], [409, 'USER_EXISTS']);
  } finally { await h.stop(); }
});

test('enrollment: checks, a replacement at the host limit, linked; no secret kept', async () => {
  const email = 'owner@example.com', password = `Uniq-${Date.now()}-pw`;
  await ctl('user', { email, password, verified: true });
  const me = os.hostname();
  const { sites } = await ctl('sites', { email, sites: [
    { id: 'home-1', name: 'Дача', hosts: [{ id: 'old-1', name: me.toUpperCase(), online: false }, { id: 'on-1', name: 'pc', online: true }] },
    { id: 'home-2', name: 'Квартира', hosts: [] },
  ] });
  const root = tempDir();
  const h = await host(root);
  try {
    let r = await login(h, email, password);
    assert.equal(r.status, 200, r.body);
    assert.equal(r.json.replace_candidate_host_id, 'old-1', 'the candidate is matched by case folding');
    assert.equal(r.json.suggested_host_name.length > 0, true);
    assert.deepEqual(r.json.sites.map((s) => s.id), sites.map((s) => s.id));
    const cases = [
      [{ site_id: 'home-1', new_site_name: 'Новый' }, 'Укажите либо дом, либо название нового дома.', 'site_id'],
      [{ site_id: 'nope' }, 'Дом не найден.', 'site_id'],
      [{}, 'Выберите дом.', 'site_id'],
      [{ site_id: 'home-1', replace_host_id: 'gone' }, 'Компьютер для замены не найден.', 'replace_host_id'],
      [{ site_id: 'home-1', replace_host_id: 'on-1' }, 'Этот компьютер сейчас в сети: заменить можно только компьютер не в сети.', 'replace_host_id'],
    ];
    for (const [body, error, field] of cases) {
      r = await h.call('POST', '/api/account/enroll', body);
      assert.deepEqual([r.status, r.json], [400, { code: 'VALIDATION', error, field }], JSON.stringify(body));
    }
    assert.equal((await h.call('POST', '/api/account/enroll', '')).json.error, 'некорректный JSON');
    assert.equal(fake.requests().filter((e) => e.path.endsWith('/approve')).length, 0);

    // At the limit: the offline replacement is deleted once, the approval sent again.
    await ctl('host-limit', { limit: 2 });
    r = await h.call('POST', '/api/account/enroll', { site_id: 'home-1', host_name: ' \u0001Кухня\u0007 ', replace_host_id: 'old-1', allow_view: true });
    assert.equal(r.status, 200, r.body);
    assert.equal(r.json.state, 'linked');
    assert.equal(r.headers['cache-control'], 'no-store');
    const approvals = fake.requests().filter((e) => e.path.endsWith('/approve'));
    assert.equal(approvals.length, 2);
    assert.deepEqual(bodyOf(approvals[1]), { allow_view: true, host_name: 'Кухня', site_id: 'home-1' });
    assert.deepEqual(fake.requests().filter((e) => e.method === 'DELETE').map((e) => e.path), ['/api/v1/hosts/old-1']);
    const v = await h.view();
    assert.equal(v.state, 'linked');
    assert.equal(v.site_name, 'Дача');
    assert.equal(v.host_name, 'Кухня');
    assert.ok(fs.existsSync(path.join(root, 'data', 'account.dat')));
  } finally { await h.stop(); }
  await ctl('host-limit', { limit: 0 });

  // No secret in the log, the data files or any reply.
  const userTokens = [...fake.state.acc.userTokens.keys()];
  const secrets = [password, ...userTokens];
  const files = [];
  const walk = (d) => { for (const e of fs.readdirSync(d, { withFileTypes: true })) { const p = path.join(d, e.name); e.isDirectory() ? walk(p) : files.push(p); } };
  walk(path.join(root, 'data'));
  for (const f of files) {
    const b = fs.readFileSync(f);
    for (const s of secrets) assert.ok(!b.includes(s), `secret in ${f}`);
  }
  for (const body of h.replies) for (const s of secrets) assert.ok(!body.includes(s), 'secret in a reply');
});

test('enrollment: a dot-segment host id is never deleted; one home is taken by itself', async () => {
  const email = 'dots@example.com';
  await ctl('user', { email, password: 'pw', verified: true });
  await ctl('sites', { email, sites: [{ id: 'h1', name: 'Дом', hosts: [{ id: '..', name: 'old', online: false }] }] });
  await ctl('host-limit', { limit: 1 });
  const h = await host();
  try {
    assert.equal((await login(h, email, 'pw')).status, 200);
    let r = await h.call('POST', '/api/account/enroll', { replace_host_id: '..' });
    assert.deepEqual([r.status, r.json.code], [502, 'REPLACE_FAILED'], r.body);
    assert.equal(fake.requests().filter((e) => e.method === 'DELETE').length, 0);
    assert.equal((await h.view()).state, 'enrolling', 'the enrollment is kept');
    // Without a replacement the limit answers with the view at step "host_limit".
    r = await h.call('POST', '/api/account/enroll', {});
    assert.deepEqual([r.status, r.json.code, r.json.step], [409, 'HOST_LIMIT', 'host_limit']);
    await ctl('host-limit', { limit: 0 });
    r = await h.call('POST', '/api/account/enroll', {});
    assert.equal(r.status, 200, r.body);
    const ap = fake.requests().filter((e) => e.path.endsWith('/approve')).at(-1);
    assert.equal(JSON.parse(ap.body).site_id, 'h1');
  } finally { await h.stop(); await ctl('host-limit', { limit: 0 }); }
});

test('e-mail wait: 202, linked once confirmed; a repeated refusal gives EMAIL_NOT_CONFIRMED', async () => {
  const email = 'wait@example.com';
  await ctl('user', { email, password: 'pw', verified: false });
  const h = await host();
  try {
    let r = await login(h, email, 'pw');
    assert.equal(r.json.email_verified, false);
    r = await h.call('POST', '/api/account/enroll', { new_site_name: 'Дом' });
    assert.equal(r.status, 202, r.body);
    assert.equal(r.json.step, 'waiting_email');
    r = await h.call('POST', '/api/account/enroll', { new_site_name: 'Дом' });
    assert.deepEqual([r.status, r.json.step], [202, 'waiting_email']);
    assert.equal(fake.requests().filter((e) => e.path.endsWith('/approve')).length, 1, 'the wait sends nothing');
    r = await h.call('POST', '/api/account/verification/resend');
    assert.equal(r.status, 200);
    assert.deepEqual(JSON.parse(last('/api/auth/verification/send').body), { email });
    await fake.waitFor('/api/v1/me');
    await ctl('verify', { email });
    const v = await h.until((x) => x.state === 'linked', 'linked without a request');
    assert.equal(v.site_name, 'Дом');
  } finally { await h.stop(); }

  // Confirmed at /me, but the approval refuses again.
  const email2 = 'wait2@example.com';
  await ctl('user', { email: email2, password: 'pw', verified: false });
  const h2 = await host();
  try {
    await login(h2, email2, 'pw');
    assert.equal((await h2.call('POST', '/api/account/enroll', { new_site_name: 'Дом' })).status, 202);
    const code = [...fake.state.pairings.values()].at(-1).userCode;
    fake.script({ path: `/api/v1/pairing/${code}/approve`, status: 403, body: '{"code":"EMAIL_NOT_VERIFIED"}' });
    fake.state.users.get(email2).verified = true;
    const v = await h2.until((x) => x.code === 'EMAIL_NOT_CONFIRMED', 'EMAIL_NOT_CONFIRMED');
    assert.deepEqual([v.state, v.step], ['enrolling', 'choose_site']);
    assert.equal((await h2.call('POST', '/api/account/login/cancel')).json.state, 'none');
    r2: {
      const r = await h2.call('POST', '/api/account/verification/resend');
      assert.deepEqual([r.status, r.json.code], [409, 'NOT_ENROLLING']);
    }
  } finally { await h2.stop(); }
});

test('enrollment: refusals, one renewal of the code, a replacement online, a warning after linking', async () => {
  const email = 'edge@example.com';
  await ctl('user', { email, password: 'pw', verified: true });
  await ctl('sites', { email, sites: [{ id: 'e1', name: 'Дом', hosts: [{ id: 'gone-1', name: 'x', online: false }] }] });
  const approve = '^/api/v1/pairing/[^/]+/approve$';
  const starts = () => fake.requests('/api/v1/pairing/start').length;
  const h = await host();
  try {
    // A user token the cloud refuses ends the enrollment.
    await login(h, email, 'pw');
    fake.script({ pathRe: approve, status: 401, body: '{"code":"UNAUTHORIZED"}' });
    let r = await h.call('POST', '/api/account/enroll', {});
    assert.deepEqual([r.status, r.json.code, r.json.state], [409, 'LOGIN_EXPIRED', 'none']);

    // 429 keeps it; an expired code is renewed once, and the same answer again ends it.
    await login(h, email, 'pw');
    fake.script({ pathRe: approve, status: 429, headers: { 'Retry-After': '30' }, body: '{"code":"RATE_LIMITED"}' });
    r = await h.call('POST', '/api/account/enroll', {});
    assert.deepEqual([r.status, r.json.code, r.json.retry_after], [429, 'RATE_LIMITED', 30]);
    assert.equal((await h.view()).state, 'enrolling');
    const before = starts();
    fake.script({ pathRe: approve, status: 410, body: '{"code":"PAIRING_EXPIRED"}', times: 2 });
    r = await h.call('POST', '/api/account/enroll', {});
    assert.deepEqual([r.status, r.json.code, r.json.state], [502, 'LOGIN_FAILED', 'none']);
    assert.equal(starts(), before + 1, 'renewed once');

    // At the limit, a replacement that went online meanwhile is not deleted.
    await login(h, email, 'pw');
    fake.state.acc.sites.find((s) => s.id === 'e1').hosts[0].online = true;
    await ctl('host-limit', { limit: 1 });
    r = await h.call('POST', '/api/account/enroll', { replace_host_id: 'gone-1' });
    assert.deepEqual([r.status, r.json.code, r.json.step], [409, 'REPLACE_ONLINE', 'host_limit']);
    assert.equal(fake.requests().filter((e) => e.method === 'DELETE').length, 0);
    await h.call('POST', '/api/account/login/cancel');
    await ctl('host-limit', { limit: 0 });
    fake.state.acc.sites.find((s) => s.id === 'e1').hosts[0].online = false;

    // Renewed once and linked; the replacement's deletion fails: linked with a warning.
    await login(h, email, 'pw');
    fake.script({ pathRe: approve, status: 410, body: '{"code":"PAIRING_EXPIRED"}' });
    fake.script({ method: 'DELETE', pathRe: '^/api/v1/hosts/', status: 500, body: '{"code":"BOOM"}' });
    r = await h.call('POST', '/api/account/enroll', { replace_host_id: 'gone-1' });
    assert.equal(r.status, 200, r.body);
    assert.deepEqual([r.json.state, r.json.warning_code], ['linked', 'REPLACE_FAILED']);
    assert.equal((await h.view()).warning_code, 'REPLACE_FAILED');
  } finally { await h.stop(); await ctl('host-limit', { limit: 0 }); }
});

test('site pages: the address under the site base, refused bases and pages', async () => {
  const cases = [
    [fake.url + '/site/', 'terms', 200, fake.url + '/site/terms'],
    [fake.url + '/site/./a/..', 'forgot-password', 200, fake.url + '/site/forgot-password'],
    [fake.url + '/site/?', 'privacy', 502, 'SITE_UNKNOWN'],
    ['', 'terms', 502, 'SITE_UNKNOWN'],
    [fake.url, 'plans', 400, 'VALIDATION'],
  ];
  try {
    for (const [siteURL, page, status, want] of cases) {
      // The host reads the client configuration as it starts.
      await ctl('config', { login_required: false, password_login: true, site_url: siteURL });
      const h = await host();
      try {
        await h.view();
        const r = await h.call('POST', '/api/account/open-site', { page });
        assert.equal(r.status, status, `${siteURL} ${page}: ${r.body}`);
        if (status === 200) assert.deepEqual([r.json.open_url, r.headers['cache-control']], [want, 'no-store']);
        else assert.equal(r.json.code, want);
      } finally { await h.stop(); }
    }
  } finally { await ctl('config', { login_required: false, password_login: false }); }
});
