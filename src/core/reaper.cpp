#include "core/reaper.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace krv {

namespace {

struct reaper {
  std::mutex mu;
  std::condition_variable cv;
  std::list<std::thread> live;
  std::list<std::list<std::thread>::iterator> finished;
  std::thread joiner;

  reaper() {
    joiner = std::thread([this] {
      std::unique_lock lk(mu);
      for (;;) {
        cv.wait(lk, [this] { return !finished.empty(); });
        auto it = finished.front();
        finished.pop_front();
        std::thread t = std::move(*it);
        live.erase(it);
        lk.unlock();
        t.join();
        lk.lock();
      }
    });
  }
};

reaper& theReaper() {
  static reaper* r = new reaper;  // never destroyed: late threads may end after main returns
  return *r;
}

}  // namespace

void spawnReaped(std::function<void()> fn) {
  reaper& r = theReaper();
  std::lock_guard lk(r.mu);
  r.live.emplace_back();
  auto it = std::prev(r.live.end());
  // The thread may finish before its std::thread is stored: its end is queued under r.mu,
  // which this function holds until the store is done.
  *it = std::thread([&r, it, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;
    std::lock_guard l(r.mu);
    r.finished.push_back(it);
    r.cv.notify_one();
  });
}

size_t reapedPending() {
  reaper& r = theReaper();
  std::lock_guard lk(r.mu);
  return r.live.size();
}

}  // namespace krv
