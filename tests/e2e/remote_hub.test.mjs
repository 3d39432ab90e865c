// Remote viewing on the built host, linked through the fake cloud: the bridge dials the fake hub
// with the link's token and the exact hello, a video session for the synced camera goes to the
// go2rtc stand-in and its messages come back, and a 426 refusal with an endless body switches
// the version gate on while the host still stops promptly.
// Every wait is bounded; the suite's own bound is its ctest TIMEOUT.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startWithStandIn, cam, waitFor } from './lib/go2rtc.mjs';
import { startFakeCloud } from '../fakes/cloud/cloud.mjs';

let fake, h;

before(async () => {
  fake = await startFakeCloud();
});

after(async () => {
  await h?.stop();
  await fake?.close();
});

const ctl = async (p, body = {}) => {
  const r = await fetch(`${fake.url}/__fake/${p}`, { method: 'POST', body: JSON.stringify(body) });
  return r.json();
};
const hubState = () => ctl('hub/state');
const recv = async () => {
  const st = await hubState();
  const c = st.conns[st.conns.length - 1];
  return c ? c.recv.map((t) => JSON.parse(t)) : [];
};

async function startLinked() {
  h = await startWithStandIn({
    cameras: [cam('cam-1')],
    args: ['--web', '--no-browser', '--print-session-url', '--api-base', fake.url],
  });
  h.cookie = await h.redeem(await h.sessionURL());
  const origin = `http://127.0.0.1:${h.port}`;
  const res = await h.request({ method: 'POST', path: '/api/account/pair', body: '', headers: { Cookie: h.cookie, Origin: origin } });
  assert.equal(res.status, 200, res.body);
  const pr = fake.approve(JSON.parse(res.body).user_code);
  return pr.hostId;
}

test('a linked host keeps the hub connection and relays a video session to go2rtc', async () => {
  const hostId = await startLinked();
  assert.ok(await waitFor(async () => (await recv()).length >= 1, 20000), 'no hello reached the hub');
  const st = await hubState();
  const up = st.upgrades[0].headers;
  assert.match(up.authorization, /^Bearer acc-/);
  assert.match(up['user-agent'], /^korvane-host\/\d+\.\d+\.\d+/);
  const hello = (await recv())[0];
  // The built host has its data-session stack, so the hello names it.
  assert.deepEqual(Object.keys(hello), ['t', 'app_version', 'go2rtc_ok', 'caps']);
  assert.deepEqual(hello.caps, ['data2']);
  assert.equal(hello.t, 'hello');
  assert.equal(hello.go2rtc_ok, true);

  // The camera's cloud id from the sync, then a session for it.
  assert.ok(await waitFor(() => fake.sync.hosts.get(hostId)?.ids.has('cam-1'), 20000), 'the camera list was not synced');
  const cloudId = fake.sync.hosts.get(hostId).ids.get('cam-1');
  await ctl('hub/send', { env: { t: 'open', sid: 'e2e-1', camera_id: cloudId, quality: 'main' } });
  assert.ok(await waitFor(async () => (await recv()).some((e) => e.t === 'opened' && e.sid === 'e2e-1'), 10000));
  await ctl('hub/send', { env: { t: 'msg', sid: 'e2e-1', m: { type: 'webrtc/offer', value: 'v=0 e2e' } } });
  // The stand-in without a WebRTC mode answers an offer with an error, which the hub gets.
  assert.ok(await waitFor(async () => (await recv()).some((e) => e.t === 'msg' && e.sid === 'e2e-1' && e.m.type === 'error'), 10000));
  const ws = h.standInLines().filter((l) => l.event === 'ws');
  assert.deepEqual(ws.map((l) => [l.src, l.text]), [['cam-1', '{"type":"webrtc/offer","value":"v=0 e2e"}']]);
  // An unknown camera is refused.
  await ctl('hub/send', { env: { t: 'open', sid: 'e2e-2', camera_id: '00000000-0000-0000-0000-000000000000', quality: 'main' } });
  assert.ok(await waitFor(async () => (await recv()).some((e) => e.t === 'close' && e.sid === 'e2e-2' && e.reason === 'not_found'), 10000));
});

test('a 426 with an endless body closes the version gate and the host still stops', async () => {
  assert.ok(h, 'the previous test left no host');
  await ctl('hub/refuse', { status: 426, endless: true, times: 5 });
  const before = (await hubState()).upgrades.length;
  await ctl('hub/close', { code: 1000 });
  assert.ok(await waitFor(async () => (await hubState()).upgrades.length > before, 10000), 'no redial after the close');
  // The gate stops the camera sync and with it the bridge: no more dials.
  await new Promise((r) => setTimeout(r, 4000));
  assert.equal((await hubState()).upgrades.length, before + 1, 'the bridge redialled past the version gate');
  const t0 = Date.now();
  const ex = await h.stop();
  h = undefined;
  assert.ok(Date.now() - t0 < 15000, `stop took ${Date.now() - t0} ms`);
  assert.equal(ex.code, 0);
});
