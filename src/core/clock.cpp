#include "core/clock.h"

#include <time.h>

namespace krv {

namespace {

Duration read(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class sysClock final : public clockSeam {
 public:
  WallTime wall() const override { return WallTime(read(CLOCK_REALTIME)); }
  Duration mono() const override { return read(CLOCK_MONOTONIC); }
  Duration boot() const override { return read(CLOCK_BOOTTIME); }
};

}  // namespace

const std::shared_ptr<const clockSeam>& systemClock() {
  static const auto* c = new std::shared_ptr<const clockSeam>(std::make_shared<sysClock>());
  return *c;
}

}  // namespace krv
