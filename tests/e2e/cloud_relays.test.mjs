// The cloud relays of a linked host against the fake cloud: the homes list with this host
// removed and every number as the cloud wrote it, the subscription bytes, and view tickets.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startHost, tempDir, sleep } from './lib/host.mjs';
import { startFakeCloud } from '../fakes/cloud/cloud.mjs';

let fake, h;
const ctl = (what, body) => fetch(`${fake.url}/__fake/${what}`, { method: 'POST', body: JSON.stringify(body ?? {}) });
const raw = async (method, p, body) => {
  const r = method === 'GET' ? await h.get(p, { cookie: h.cookie }) : await h.post(p, body ?? '', { cookie: h.cookie });
  return { status: r.status, body: r.body, headers: r.headers };
};
const api = async (method, p, body) => {
  const r = await raw(method, p, body);
  return { ...r, json: r.body ? JSON.parse(r.body) : undefined };
};

before(async () => {
  fake = await startFakeCloud();
  const root = tempDir();
  h = await startHost({ root, dataDir: path.join(root, 'data'),
    args: ['--web', '--no-browser', '--print-session-url', '--api-base', fake.url] });
  h.cookie = await h.redeem(await h.sessionURL());
  // Not linked yet: every relay refuses before any cloud call.
  for (const [m, p] of [['GET', '/api/cloud/sites'], ['GET', '/api/cloud/subscription'], ['POST', '/api/cloud/view-tickets']]) {
    const r = await api(m, p, '{}');
    assert.equal(r.status, 403);
    assert.equal(r.json.error, 'компьютер не подключён к аккаунту');
  }
  const p = await api('POST', '/api/account/pair');
  fake.approve(p.json.user_code);
  for (let i = 0; i < 400; i++) {
    if ((await api('GET', '/api/account')).json.state === 'linked') return;
    await sleep(50);
  }
  throw new Error('never linked');
});
after(async () => { await h?.stop(); await fake.close(); });

test('homes: this host removed, the rest as the cloud wrote it', async () => {
  const cases = [
    { name: 'is_self true, false and "true"',
      raw: '{"sites":[{"id":"s1","name":"Дом","hosts":[{"id":"me","is_self":true},{"id":"b","is_self":false},{"id":"c","is_self":"true"},{"id":"d"}]}]}',
      want: { sites: [{ id: 's1', name: 'Дом', hosts: [{ id: 'b', is_self: false }, { id: 'c', is_self: 'true' }, { id: 'd' }] }] } },
    { name: 'no sites member', raw: '{"other":{"x":[1,2]},"n":3}', want: { other: { x: [1, 2] }, n: 3 } },
    { name: 'hosts null, absent, not a list',
      raw: '{"sites":[{"id":"a","hosts":null},{"id":"b"},{"id":"c","hosts":{"is_self":true}},7]}',
      want: { sites: [{ id: 'a', hosts: [] }, { id: 'b' }, { id: 'c', hosts: [] }, 7] } },
    { name: 'null passes', raw: 'null', text: 'null' },
  ];
  for (const c of cases) {
    await ctl('sites-raw', { raw: c.raw });
    const r = await raw('GET', '/api/cloud/sites');
    assert.equal(r.status, 200, c.name);
    assert.equal(r.headers['content-type'], 'application/json; charset=utf-8');
    if (c.text) assert.equal(r.body, c.text, c.name);
    else assert.deepEqual(JSON.parse(r.body), c.want, c.name);
  }
  // Numbers digit for digit: past 64 bits, trailing zeros, exponents.
  await ctl('sites-raw', { raw: '{"sites":[{"id":"s","big":1234567890123456789012345,"p":1.50,"e":1e2,"neg":-9223372036854775808,"u":18446744073709551615,"hosts":[]}]}' });
  const r = await raw('GET', '/api/cloud/sites');
  for (const n of ['1234567890123456789012345', '1.50', '1e2', '-9223372036854775808', '18446744073709551615'])
    assert.ok(r.body.includes(n), `${n} in ${r.body}`);
});

test('homes: refusals and unusable documents', async () => {
  const cases = [
    { raw: '[{"sites":[]}]', status: 502, error: 'облако вернуло непонятный ответ' },
    { raw: '"text"', status: 502, error: 'облако вернуло непонятный ответ' },
    { raw: '', status: 502, error: 'облако вернуло непонятный ответ' },
    { raw: '<html>oops</html>', status: 502, error: 'облако недоступно, повторите позже' },
    { raw: '{"sites":[]} trailing', status: 502, error: 'облако недоступно, повторите позже' },
    { raw: '['.repeat(600) + ']'.repeat(600), status: 502, error: 'облако вернуло непонятный ответ' },
  ];
  for (const c of cases) {
    await ctl('sites-raw', { raw: c.raw });
    const r = await api('GET', '/api/cloud/sites');
    assert.equal(r.status, c.status, c.raw.slice(0, 40));
    assert.deepEqual(r.json, { error: c.error }, c.raw.slice(0, 40));
  }
  await ctl('sites-raw', { raw: null });
  fake.script({ path: '/api/v1/sites', status: 403, body: '{"code":"FORBIDDEN"}' });
  let r = await api('GET', '/api/cloud/sites');
  assert.deepEqual([r.status, r.json.error], [403, 'этому компьютеру не разрешён просмотр других домов']);
  fake.script({ path: '/api/v1/sites', status: 500, body: '{"code":"X"}' });
  r = await api('GET', '/api/cloud/sites');
  assert.deepEqual([r.status, r.json.error], [502, 'облако недоступно, повторите позже']);
  assert.match(h.log(), /облако: список домов недоступен/);
});

test('subscription: the cloud bytes unchanged', async () => {
  const doc = '{ "active" : true,\n "price":1.50, "id":1234567890123456789012345, "name":"\\u0414ом" }';
  await ctl('subscription-raw', { raw: doc });
  let r = await raw('GET', '/api/cloud/subscription');
  assert.equal(r.status, 200);
  assert.equal(r.body, doc);
  assert.equal(r.headers['content-type'], 'application/json; charset=utf-8');
  for (const [body, status, error] of [['  ', 502, 'облако вернуло непонятный ответ'], ['not json', 502, 'облако недоступно, повторите позже']]) {
    await ctl('subscription-raw', { raw: body });
    r = await api('GET', '/api/cloud/subscription');
    assert.deepEqual([r.status, r.json], [status, { error }]);
  }
  fake.script({ path: '/api/v1/host/subscription', status: 403, body: '{"code":"FORBIDDEN"}' });
  r = await api('GET', '/api/cloud/subscription');
  assert.deepEqual([r.status, r.json.error], [403, 'этому компьютеру не разрешено получать данные подписки']);
});

test('view tickets: checks, quality, relayed refusals', async () => {
  const cam = '0f8fad5b-d9cb-469f-a165-70867728950e';
  const bad = [
    ['', 'некорректный JSON'],
    ['[1]', 'некорректный JSON'],
    [JSON.stringify({ camera_id: 5 }), 'некорректный JSON'],
    [JSON.stringify({ camera_id: ` ${cam}` }), 'некорректный идентификатор камеры'],
    [JSON.stringify({ camera_id: cam.slice(1) }), 'некорректный идентификатор камеры'],
    [JSON.stringify({ camera_id: cam, quality: 'MAIN' }), 'качество: sub или main'],
    [JSON.stringify({ camera_id: cam, quality: 'hd' }), 'качество: sub или main'],
  ];
  const before = fake.state.acc.tickets.length;
  for (const [body, error] of bad) {
    const r = await api('POST', '/api/cloud/view-tickets', body);
    assert.deepEqual([r.status, r.json], [400, { error }], body);
  }
  assert.equal(fake.state.acc.tickets.length, before, 'no refused request reached the cloud');

  let r = await raw('POST', '/api/cloud/view-tickets', JSON.stringify({ camera_id: cam.toUpperCase() }) + ' trailing');
  assert.equal(r.status, 201);
  assert.deepEqual(fake.state.acc.tickets.at(-1), { camera_id: cam.toUpperCase(), quality: 'sub' });
  const sent = fake.requests('/api/v1/view/tickets').at(-1);
  assert.equal(sent.body, `{"camera_id":"${cam.toUpperCase()}","quality":"sub"}`);

  const ticket = '{"ticket":"t1","ws_url":"ws://127.0.0.1:9/x","n":1.50}';
  fake.script({ path: '/api/v1/view/tickets', status: 201, body: ticket });
  r = await raw('POST', '/api/cloud/view-tickets', JSON.stringify({ camera_id: cam, quality: 'main' }));
  assert.deepEqual([r.status, r.body], [201, ticket]);

  fake.script({ path: '/api/v1/view/tickets', status: 402, body: '{"code":"SUBSCRIPTION_REQUIRED","message":"нужна подписка"}' });
  r = await api('POST', '/api/cloud/view-tickets', JSON.stringify({ camera_id: cam }));
  assert.deepEqual([r.status, r.json], [402, { error: 'нужна подписка', code: 'SUBSCRIPTION_REQUIRED' }]);

  // A 401 that survives the token refresh is answered 502 with the cloud's code.
  fake.script({ path: '/api/v1/view/tickets', status: 401, body: '{"code":"TOKEN_EXPIRED"}', times: 2 });
  r = await api('POST', '/api/cloud/view-tickets', JSON.stringify({ camera_id: cam }));
  assert.deepEqual([r.status, r.json], [502, { error: '', code: 'TOKEN_EXPIRED' }]);

  fake.script({ path: '/api/v1/view/tickets', status: 201, body: '' });
  r = await raw('POST', '/api/cloud/view-tickets', JSON.stringify({ camera_id: cam }));
  assert.deepEqual([r.status, r.body], [201, '']);
  assert.match(h.log(), /облако: билет просмотра отклонён: 402 "SUBSCRIPTION_REQUIRED"/);
});

test('a link without the view right: subscription only', async () => {
  await ctl('scopes', { scopes: [] });
  const root = tempDir();
  const h2 = await startHost({ root, dataDir: path.join(root, 'data'),
    args: ['--web', '--no-browser', '--print-session-url', '--api-base', fake.url] });
  try {
    const cookie = await h2.redeem(await h2.sessionURL());
    const call = async (m, p, b) => {
      const r = m === 'GET' ? await h2.get(p, { cookie }) : await h2.post(p, b ?? '', { cookie });
      return { status: r.status, body: r.body, json: r.body ? JSON.parse(r.body) : undefined };
    };
    const p = await call('POST', '/api/account/pair');
    fake.approve(p.json.user_code);
    for (let i = 0; i < 400 && (await call('GET', '/api/account')).json.state !== 'linked'; i++) await sleep(50);
    assert.equal((await call('GET', '/api/account')).json.can_view, false);
    await ctl('subscription-raw', { raw: '{"active":false}' });
    assert.deepEqual([(await call('GET', '/api/cloud/subscription')).body], ['{"active":false}']);
    for (const [m, path2] of [['GET', '/api/cloud/sites'], ['POST', '/api/cloud/view-tickets']]) {
      const r = await call(m, path2, '{}');
      assert.deepEqual([r.status, r.json], [403, { error: 'этому компьютеру не разрешён просмотр других домов' }]);
    }
  } finally { await h2.stop(); await ctl('scopes', {}); }
});
