#include "core/age_clock.h"

#include <sys/timex.h>

#include <fmt/chrono.h>
#include <fmt/format.h>


namespace krv {

using namespace std::chrono_literals;

namespace {

// Readings of two threads, and a journal line written a moment before a stop, may differ by this
// much without the clock being wrong.
constexpr Duration kBehindSlack = 2min;

std::string formatWall(WallTime t) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", std::chrono::time_point_cast<std::chrono::seconds>(t));
}

std::string daysText(Duration d) {
  return fmt::format("{:.1f}", std::chrono::duration<double, std::ratio<86400>>(d).count());
}

}  // namespace

bool kernelClockSynced() {
  timex t{};
  int r = ::adjtimex(&t);
  return r >= 0 && r != TIME_ERROR && !(t.status & STA_UNSYNC);
}

ageClock::ageClock(std::shared_ptr<const clockSeam> clk, std::function<bool()> synced)
    : clk_(clk ? std::move(clk) : systemClock()), synced_(synced ? std::move(synced) : kernelClockSynced) {
  anchor_ = anchor{clk_->wall(), clk_->boot()};
}

std::string ageClock::check(std::optional<WallTime> newest, Duration retention) {
  std::lock_guard lk(mu_);
  const WallTime wall = clk_->wall();
  const Duration boot = clk_->boot();
  if (!newest || synced_()) {
    anchor_ = anchor{wall, boot};
    behindOf_.reset();
    return {};
  }
  if (wall + kBehindSlack < *newest) {
    anchor_.reset();
    behindOf_ = *newest;
    return fmt::format("системные часы ({}) отстают от последней записи хоста ({}), а ядро не считает их синхронизированными",
                       formatWall(wall), formatWall(*newest));
  }
  if (wall - *newest > retention) {
    anchor_.reset();
    behindOf_.reset();
    return fmt::format("системные часы ({}) ушли от последней записи хоста ({}) дальше срока хранения ({} дн.), а ядро не считает их синхронизированными",
                       formatWall(wall), formatWall(*newest), daysText(retention));
  }
  anchor_ = anchor{wall, boot};
  behindOf_.reset();
  return {};
}

std::optional<WallTime> ageClock::nowLocked() const {
  const Duration boot = clk_->boot();
  if (synced_()) {
    anchor_ = anchor{clk_->wall(), boot};
  } else if (!anchor_ && behindOf_) {
    // A clock that was behind what the host recorded and has passed it has come right.
    const WallTime wall = clk_->wall();
    if (wall >= *behindOf_) anchor_ = anchor{wall, boot};
  }
  if (!anchor_) return std::nullopt;
  return anchor_->wall + (boot - anchor_->boot);
}

std::optional<WallTime> ageClock::now() const {
  std::lock_guard lk(mu_);
  return nowLocked();
}

std::optional<WallTime> ageClock::atBoot(Duration boot) const {
  std::lock_guard lk(mu_);
  if (!nowLocked()) return std::nullopt;
  return anchor_->wall + (boot - anchor_->boot);
}

}  // namespace krv
