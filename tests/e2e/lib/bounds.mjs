// How many times longer than on a quiet machine the suites' start-up and wait bounds allow,
// computed once per suite process, as tests/support/eventually.h does for the C++ tests:
//   sanitizer build (KRV_SANITIZE=1, set by ctest)  × 1.5
//   fewer than four usable cores (taskset honoured)  × 4 / cores
//   load average above the usable cores at start     × load / cores
// at most 8. KRV_TEST_TIME_FACTOR (a number from 1 to 100) replaces the computed factor.
// A bound is a safety net for a wait on an event: a longer one only makes a failing test slower.
import os from 'node:os';

export function timeFactor({ env = process.env, cores = os.availableParallelism(), load = os.loadavg()[0] } = {}) {
  const given = Number(env.KRV_TEST_TIME_FACTOR);
  if (env.KRV_TEST_TIME_FACTOR && given >= 1 && given <= 100) return given;
  const sanitizer = env.KRV_SANITIZE === '1' ? 1.5 : 1;
  return Math.min(8, sanitizer * Math.max(1, 4 / cores) * Math.max(1, load / cores));
}

export const TIME_FACTOR = timeFactor();

// A bound in ms for this machine.
export const scaled = (ms) => Math.round(ms * TIME_FACTOR);
