#include "core/timer_queue.h"

#include <algorithm>

#include "core/task.h"

namespace krv {

TimerQueue::~TimerQueue() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

Status TimerQueue::add(TimePoint when, std::function<void()> fn) {
  Status started;
  {
    std::lock_guard lk(mu_);
    heap_.push_back(Item{when, seq_++, std::move(fn)});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    if (!thread_.joinable()) {
      // The body waits for mu_, held here until the thread is stored.
      if (auto t = startThread([this](std::stop_token st) { loop(st); })) thread_ = std::move(*t);
      else started = fail(t.error());
    }
  }
  cv_.notify_all();
  return started;
}

void TimerQueue::loop(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    if (heap_.empty()) {
      cv_.wait(lk, st, [&] { return !heap_.empty(); });
      continue;
    }
    const TimePoint due = heap_.front().when;
    if (Clock::now() < due) {
      // Woken early by an earlier function, or by the stop.
      cv_.wait_until(lk, st, due, [&] { return heap_.front().when < due; });
      continue;
    }
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    auto fn = std::move(heap_.back().fn);
    heap_.pop_back();
    lk.unlock();
    fn();
    fn = nullptr;  // what it holds goes outside the lock too
    lk.lock();
  }
}

}  // namespace krv
