// The time that deletions by age measure against. The wall clock is trusted for that only as
// far as the host has seen it be right: a step while the host runs (`date -s`, a user's change)
// must not age what the host keeps by the step, and a start under a clock that disagrees with
// what the host itself last recorded (a box without a real-time clock boots in 1970 or at the
// time it last saved, and NTP corrects it minutes later) must delete nothing by age.
//
// So the age clock keeps an anchor, a wall reading it trusts with the boot clock's reading of
// the same moment, and answers the anchor's wall time plus the boot clock's time since. The
// anchor moves to the wall clock whenever the kernel says its clock is synchronised (NTP: a step
// it makes is a correction), and is taken at construction unless `check` finds reason to doubt.
// While in doubt it answers nothing, and the callers delete nothing by age (limits by size and
// free space stay in force). Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"

namespace krv {

// adjtimex(2): true when the kernel's clock is synchronised (no TIME_ERROR, STA_UNSYNC clear).
bool kernelClockSynced();

class ageClock {
 public:
  explicit ageClock(std::shared_ptr<const clockSeam> clk, std::function<bool()> synced = kernelClockSynced);

  // At start, before anything is deleted by age: `newest` is the newest time the host itself
  // recorded (a journal line, a clip), `retention` the shortest age anything is deleted at. A
  // clock behind that time, or past it by more than the retention, is in doubt until the kernel
  // says it is synchronised, or (behind) until it passes that time. Gives the reason for the
  // log when in doubt, else empty.
  std::string check(std::optional<WallTime> newest, Duration retention);
  // The time to measure ages against, none while in doubt.
  std::optional<WallTime> now() const;
  // The true wall time of a boot-clock reading of this run, none while in doubt.
  std::optional<WallTime> atBoot(Duration boot) const;
  const clockSeam& clock() const { return *clk_; }

 private:
  std::optional<WallTime> nowLocked() const;
  const std::shared_ptr<const clockSeam> clk_;
  const std::function<bool()> synced_;
  mutable std::mutex mu_;
  struct anchor {
    WallTime wall{};
    Duration boot{};
  };
  mutable std::optional<anchor> anchor_;
  std::optional<WallTime> behindOf_;  // in doubt because the clock was behind this time
};

}  // namespace krv
