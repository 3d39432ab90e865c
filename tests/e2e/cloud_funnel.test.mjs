// The usage funnel of a running host against the fake cloud's usage receiver: nothing goes out
// before the user answers, the consent event and the kept language events go out first after
// "granted", a view report keeps its count, and a restart reports the host start.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startHost, tempDir, sleep } from './lib/host.mjs';
import { startFakeCloud } from '../fakes/cloud/cloud.mjs';

let fake;
before(async () => { fake = await startFakeCloud(); });
after(async () => { await fake.close(); });

async function host(root) {
  const h = await startHost({ root, dataDir: path.join(root, 'data'), env: { KORVANE_FUNNEL_TEST: '' },
    args: ['--web', '--no-browser', '--print-session-url', '--api-base', fake.url] });
  h.cookie = await h.redeem(await h.sessionURL());
  h.send = async (p, body) => (await h.post(p, JSON.stringify(body), { cookie: h.cookie })).status;
  return h;
}

// The receiver's events as step:outcome[:detail], once at least n arrived (bounded).
async function events(n) {
  for (let i = 0; i < 400; i++) {
    if (fake.state.funnel.length >= n) break;
    await sleep(50);
  }
  return fake.state.funnel.map((e) => [e.step, e.outcome, e.detail].filter((x) => x !== undefined).join(':'));
}

test('consent, kept language events, view count, host start after a restart', { timeout: 120000 }, async () => {
  const root = tempDir();
  let h = await host(root);
  try {
    assert.deepEqual(JSON.parse((await h.get('/api/consent', { cookie: h.cookie })).body), { state: 'none' });
    assert.equal(await h.send('/api/funnel/ui', { step: 'lang_screen', outcome: 'shown', detail: 'pt-BR', count: 7 }), 204);
    assert.equal(await h.send('/api/funnel/ui', { step: 'lang_other_open', outcome: 'menu', detail: '' }), 204);
    assert.equal(await h.send('/api/funnel/ui', { step: 'add_screen', outcome: 'shown', detail: 'first' }), 204);
    assert.equal(await h.send('/api/funnel/ui', { step: 'open_site', outcome: 'ok', detail: '', count: 1 }), 400);
    assert.equal(await h.send('/api/funnel/view', { outcome: 'live', detail: 'tile', count: 3 }), 204);
    const state = JSON.parse(fs.readFileSync(path.join(root, 'data', 'funnel-state.json'), 'utf8'));
    assert.equal(state.pending_lang.length, 2);
    assert.equal(fake.state.funnel.length, 0, 'nothing is sent before the answer');

    assert.equal(await h.send('/api/consent', { answer: 'granted', source: 'screen' }), 204);
    assert.deepEqual(JSON.parse((await h.get('/api/consent', { cookie: h.cookie })).body), { state: 'granted' });
    assert.deepEqual((await events(3)).slice(0, 3), ['stats_consent:granted:fresh', 'lang_screen:shown:pt', 'lang_other_open:menu']);
    const consent = fake.state.funnel[0];
    assert.match(consent.funnel_id, /^[0-9a-f]{32}$/);
    assert.equal(consent.platform, 'windows');
    assert.equal(consent.app_version, '0.5.1');
    assert.equal(fake.state.funnel[1].count, 10);

    assert.equal(await h.send('/api/funnel/view', { outcome: 'nosignal', detail: 'full', count: 7 }), 204);
    const got = await events(4);
    assert.equal(got[3], 'camera_stream_view:nosignal:full');
    assert.equal(fake.state.funnel[3].count, 7);
    assert.equal(fake.state.funnel[3].first_time, true);
    const post = fake.requests('/api/desktop-funnel')[3];
    assert.equal(post.headers['content-type'], 'application/json');
    assert.equal(post.headers['user-agent'], 'korvane-host/0.5.1');
  } finally { await h.stop(); }

  const before = fake.state.funnel.length;
  h = await host(root);
  try {
    const got = await events(before + 1);
    // Without a go2rtc binary beside the host its start reports go2rtc_failed.
    assert.ok(got.slice(before).some((e) => /^host_started:(ok|go2rtc_failed):app$/.test(e)), got.join(', '));
    const started = fake.state.funnel.find((e) => e.step === 'host_started');
    assert.equal(started.funnel_id, fake.state.funnel[0].funnel_id, 'the id lasts across a restart');
    assert.ok(!got.slice(before).includes('stats_consent:granted:fresh'), 'the consent is reported once');
  } finally { await h.stop(); }
});
