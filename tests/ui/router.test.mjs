import test from 'node:test';
import assert from 'node:assert/strict';
import { parseHash, cameraPath } from '../../ui/router.js';

test('hashes map to screens, parents and parameters', () => {
  const cases = [
    ['#/cameras', 'cameras', null, {}],
    ['#/camera/cam-192-168-1-10', 'camera', '/cameras', { name: 'cam-192-168-1-10' }],
    ['#' + cameraPath('a b/ä'), 'camera', '/cameras', { name: 'a b/ä' }],
    ['#/watch/abc123', 'camera', '/cameras', { id: 'abc123', remote: true }],
    ['#/add', 'add', '/cameras', {}],
    ['#/add/manual?ip=10.0.0.5&port=8554', 'manual', '/add', {}],
    ['#/status', 'status', '/cameras', {}],
    ['#/account', 'account', '/cameras', {}],
    ['#/subscription', 'subscription', '/cameras', {}],
    ['#/events', 'events', '/cameras', {}],
    ['#/events/storage', 'clipstore', '/events', {}],
  ];
  for (const [hash, id, parent, params] of cases) {
    const r = parseHash(hash);
    assert.ok(r, hash);
    assert.equal(r.id, id, hash);
    assert.equal(r.parent, parent, hash);
    assert.deepEqual(r.params, params, hash);
  }
  const q = parseHash('#/add/manual?ip=10.0.0.5&port=8554').query;
  assert.equal(q.get('ip'), '10.0.0.5');
  assert.equal(q.get('port'), '8554');
});

test('bad hashes fall back (null)', () => {
  for (const hash of ['', '#', '#cameras', '#/nothing', '#/camera/%E0%A4%A', '#/camera/a/b', '#/camera/', '#/cameras/', '#/add/manual/x', '#/events/storage/1', '#/watch/']) {
    assert.equal(parseHash(hash), null, hash);
  }
});

test('screens the front end has not registered fall back', () => {
  const only = new Set(['cameras', 'camera', 'add', 'manual', 'status']);
  const reg = (id) => only.has(id);
  assert.equal(parseHash('#/events', reg), null);
  assert.equal(parseHash('#/events/storage', reg), null);
  assert.equal(parseHash('#/account', reg), null);
  assert.equal(parseHash('#/status', reg).id, 'status');
  const webCam = (id, r) => id !== 'camera' || Boolean(r.params.remote);
  assert.equal(parseHash('#/camera/x', webCam), null);
  assert.equal(parseHash('#/watch/x', webCam).id, 'camera');
});
