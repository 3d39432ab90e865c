// A clock seam moved by hand: `advance` moves the wall and boot readings together, as time does;
// `stepWall` moves the wall clock alone, as `date -s` or NTP does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/clock.h"

namespace krvtest {

class handClock final : public krv::clockSeam {
 public:
  krv::WallTime wall() const override {
    return krv::WallTime(std::chrono::days{20000}) + krv::Duration(wall_.load());
  }
  krv::Duration mono() const override { return krv::Duration(boot_.load()); }
  krv::Duration boot() const override { return krv::Duration(boot_.load()); }
  void advance(krv::Duration d) {
    wall_ += d.count();
    boot_ += d.count();
  }
  void stepWall(krv::Duration d) { wall_ += d.count(); }

 private:
  std::atomic<int64_t> wall_{0}, boot_{0};
};

}  // namespace krvtest
