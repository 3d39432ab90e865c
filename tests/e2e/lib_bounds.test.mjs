// The factor the suites' bounds are scaled by: each cause of a slow machine multiplies, the
// product has a ceiling, and a factor given in the environment wins when it is sensible.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { timeFactor } from './lib/bounds.mjs';

test('the time factor of a machine', () => {
  const cases = [
    // name, env, usable cores, load average, factor
    ['quiet, many cores, plain build', {}, 8, 0.5, 1],
    ['sanitizer build', { KRV_SANITIZE: '1' }, 8, 0.5, 1.5],
    ['sanitizer off as ctest gives it', { KRV_SANITIZE: '0' }, 8, 0.5, 1],
    ['two cores', {}, 2, 0, 2],
    ['load of three times the cores', {}, 4, 12, 3],
    ['load below the cores counts nothing', {}, 4, 3.9, 1],
    ['two loaded cores, sanitizer: at most 8', { KRV_SANITIZE: '1' }, 2, 6, 8],
    ['given', { KRV_TEST_TIME_FACTOR: '2.5', KRV_SANITIZE: '1' }, 2, 6, 2.5],
    ['given above the ceiling', { KRV_TEST_TIME_FACTOR: '20' }, 8, 0, 20],
    ['given below 1 is ignored', { KRV_TEST_TIME_FACTOR: '0.1' }, 8, 0, 1],
    ['given as no number is ignored', { KRV_TEST_TIME_FACTOR: 'fast' }, 2, 0, 2],
  ];
  for (const [name, env, cores, load, want] of cases) assert.equal(timeFactor({ env, cores, load }), want, name);
});
