// The clock seam of detection: one object, three readings, because each question needs its own
// clock on Linux.
//   wall()  CLOCK_REALTIME: times that are stored or shown (event times, journal lines).
//   mono()  CLOCK_MONOTONIC: how long work took (a decode, a turn of a source, a load sample).
//   boot()  CLOCK_BOOTTIME: gaps that must notice a suspend (steady_clock stops while the
//           computer sleeps, so a 10-minute sleep would look like no gap at all).
// mono() and boot() count from an arbitrary start; only differences mean anything.
//
// `sleep` waits on the real timer by default; a fake clock in tests replaces it so that waits
// advance the fake time instead. Implementations are safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/context.h"

namespace krv {

using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using WallClock = std::function<WallTime()>;

class clockSeam {
 public:
  virtual ~clockSeam() = default;
  virtual WallTime wall() const = 0;
  virtual Duration mono() const = 0;
  virtual Duration boot() const = 0;
  // True when the whole duration passed, false when ctx ended first.
  virtual bool sleep(const Context& ctx, Duration d) const { return ctx.sleepFor(d); }
};

// The system's clocks; never destroyed, so late threads may still read it at exit.
const std::shared_ptr<const clockSeam>& systemClock();

}  // namespace krv
