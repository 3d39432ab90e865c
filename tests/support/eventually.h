// Waits, bounded, until a condition holds; the bound is a safety net, never the thing tested.
// Bounds scale with the machine the tests run on (timeFactor), as the e2e suites' do
// (tests/e2e/lib/bounds.mjs).
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/task.h"

namespace krvtest {

// How many times longer than on a quiet machine a bound allows, computed once per test binary:
//   a sanitizer build                                  × 1.5 (ThreadSanitizer × 3)
//   fewer than four usable cores (taskset honoured)    × 4 / cores
//   load average above the usable cores at start       × load / cores
// at most 8. KRV_TEST_TIME_FACTOR (a number from 1 to 100) replaces the computed factor.
inline double timeFactor() {
  static const double factor = [] {
    if (const char* e = std::getenv("KRV_TEST_TIME_FACTOR"); e && *e) {
      char* end = nullptr;
      double v = std::strtod(e, &end);
      if (*end == '\0' && v >= 1 && v <= 100) return v;
    }
    double sanitizer = 1;
#if defined(__SANITIZE_THREAD__)
    sanitizer = 3;
#elif defined(__SANITIZE_ADDRESS__)
    sanitizer = 1.5;
#endif
    double cores = double(krv::usableCores());
    double load = 0;
    if (::getloadavg(&load, 1) != 1) load = 0;
    return std::min(8.0, sanitizer * std::max(1.0, 4 / cores) * std::max(1.0, load / cores));
  }();
  return factor;
}

// A bound for this machine.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
  return std::chrono::milliseconds(int64_t(double(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) * timeFactor()));
}

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  for (auto end = std::chrono::steady_clock::now() + scaled(limit); std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace krvtest
