// What the go2rtc supervisor tests share, whether they run the supervisor alone or inside a
// core: its waits scaled down (a 20 ms to 160 ms back-off, a ping every 100 ms) and every restart
// wait and launch recorded. A test's rig derives from it and hands each supervisor it builds to
// `tune`.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "cameras/go2rtc_supervise.h"
#include "core/context.h"

namespace krvtest {

struct supervisorRig {
  std::mutex mu;  // guards waits, and what a test records from its own seams
  std::vector<krv::Duration> waits;  // the restart waits (sleeps with no wake-up channel)
  std::atomic<int> launches{0};

  // Scales `s` down and records what it waits and launches; its sleep and launch stay the ones
  // it has (the real ones, or what the test put there before).
  void tune(krv::go2rtcSupervisor& s) {
    using namespace std::chrono_literals;
    s.backoffMin = 20ms;
    s.backoffMax = 160ms;
    s.pingEvery = 100ms;
    auto realSleep = s.sleep;
    s.sleep = [this, realSleep](const krv::Context& c, krv::Duration d, const krv::signalChan* wake) {
      if (!wake) {
        std::lock_guard lk(mu);
        waits.push_back(d);
      }
      return realSleep(c, d, wake);
    };
    auto realLaunch = s.launch;
    s.launch = [this, realLaunch](const krv::Context& c, const krv::go2rtcOpts& o, const std::string& addr) {
      ++launches;
      return realLaunch(c, o, addr);
    };
  }
  std::vector<krv::Duration> waitsSoFar() {
    std::lock_guard lk(mu);
    return waits;
  }
  // Polls `pred` every 20 ms until it holds or `limit` has passed; the last answer.
  template <class F>
  static bool waitUntil(F pred, krv::Duration limit = std::chrono::seconds(20)) {
    for (auto end = krv::Clock::now() + limit; krv::Clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
  }
};

}  // namespace krvtest
