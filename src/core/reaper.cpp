#include "core/reaper.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "core/task.h"

namespace krv {

namespace {

struct reaper {
  std::mutex mu;
  std::condition_variable cv;
  std::list<std::jthread> live;
  std::list<std::list<std::jthread>::iterator> finished;
  std::jthread joiner;

  // The joiner starts with the first thread it is to join, so that a refused start is retried.
  Status startJoiner() {
    if (joiner.joinable()) return {};
    auto t = startThread([this] {
      std::unique_lock lk(mu);
      for (;;) {
        cv.wait(lk, [this] { return !finished.empty(); });
        auto it = finished.front();
        finished.pop_front();
        std::jthread ended = std::move(*it);
        live.erase(it);
        lk.unlock();
        ended.join();
        lk.lock();
      }
    });
    if (!t) return fail(t.error());
    joiner = std::move(*t);
    return {};
  }
};

reaper& theReaper() {
  static reaper* r = new reaper;  // never destroyed: late threads may end after main returns
  return *r;
}

}  // namespace

Status spawnReaped(std::function<void()> fn) {
  reaper& r = theReaper();
  std::lock_guard lk(r.mu);
  if (auto st = r.startJoiner(); !st) return st;
  std::list<std::jthread>::iterator it;
  try {
    it = r.live.emplace(r.live.end());
  } catch (const std::bad_alloc&) {
    return fail(noThreadError(ENOMEM));
  }
  // The thread may finish before its std::thread is stored: its end is queued under r.mu,
  // which this function holds until the store is done.
  auto t = startThread([&r, it, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;
    std::lock_guard l(r.mu);
    r.finished.push_back(it);
    r.cv.notify_one();
  });
  if (!t) {
    r.live.erase(it);
    return fail(t.error());
  }
  *it = std::move(*t);
  return {};
}

size_t reapedPending() {
  reaper& r = theReaper();
  std::lock_guard lk(r.mu);
  return r.live.size();
}

}  // namespace krv
