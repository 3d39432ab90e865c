// One thread that runs functions at their times: the context deadlines of the process, the
// clip folders' idle closes. Its owner holds it; the destructor stops and joins the thread and
// drops what is not yet due.
//
// The thread starts with the first function queued. A start the system refuses (errNoThread) is
// asked for again with each later `add`; what was queued meanwhile waits for that start and
// then runs late, never lost. Safe from any thread; a function may queue another.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace krv {

class TimerQueue {
 public:
  TimerQueue() = default;
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;
  ~TimerQueue();

  // Runs fn once at `when` (at once when that has passed). errNoThread when the thread is not
  // running and could not be started now: fn stays queued for the next start.
  Status add(TimePoint when, std::function<void()> fn);

 private:
  struct Item {
    TimePoint when;
    uint64_t seq;  // equal times run in the order queued
    std::function<void()> fn;
  };
  struct Later {
    bool operator()(const Item& a, const Item& b) const { return a.when != b.when ? a.when > b.when : a.seq > b.seq; }
  };
  void loop(std::stop_token st);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Item> heap_;  // a min-heap by Later
  uint64_t seq_ = 0;
  std::jthread thread_;  // last: joined before the queue goes
};

}  // namespace krv
