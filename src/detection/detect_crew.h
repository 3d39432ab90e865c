// The worker threads of one journal load (detect_load.cpp): started by the loading thread,
// used for each parallel step of the load and joined when the load ends. Owned and driven by
// the loading thread alone; the workers only run the step they are given.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/task.h"

namespace krv::journal_load {

// The worker threads of one load, started once and used for each of its parallel steps:
// starting threads anew for each step cost about as much as a step itself. A step runs
// fn(0, t) .. fn(count - 1, t) on the workers and the calling thread, each index once, taken in
// turn by whichever thread is free, and returns when all are done. The calling thread starts
// every worker itself: a thread that a busy worker started could wait on that worker's core
// for milliseconds before the scheduler moves it. A worker that cannot be started leaves the
// crew smaller.
class loadCrew {
 public:
  explicit loadCrew(size_t size) {
    threads_.reserve(size > 1 ? size - 1 : 0);
    for (size_t t = 1; t < size; ++t) {
      auto w = startThread([this, t] { serve(t); });
      if (!w) break;
      threads_.push_back(std::move(*w));
    }
  }
  ~loadCrew() {
    release();
    threads_.clear();  // joined here
  }
  loadCrew(const loadCrew&) = delete;
  loadCrew& operator=(const loadCrew&) = delete;
  // The calling thread and the workers: fn gets one of [0, size()) as its second argument,
  // 0 on the calling thread, so that each thread can keep things of its own.
  size_t size() const { return threads_.size() + 1; }

  // With `alongside`, the calling thread runs it first instead of taking indexes; it may take
  // them through help() meanwhile. The indexes left after it are done on this thread too.
  void run(size_t count, const std::function<void(size_t, size_t)>& fn, const std::function<void()>& alongside = {}) {
    {
      std::lock_guard lk(mu_);
      fn_ = &fn;
      count_ = count;
      next_.store(0);
      busy_ = threads_.size();
      ++round_;
    }
    wake_.notify_all();
    // A failure here (out of memory) leaves the rest undone but still waits for the workers,
    // which use what the caller holds.
    std::exception_ptr failed;
    try {
      if (alongside) alongside();
      work(fn, count, 0);
    } catch (...) {
      failed = std::current_exception();
      next_.store(count);
    }
    {
      std::unique_lock lk(mu_);
      done_.wait(lk, [&] { return busy_ == 0; });  // no worker uses fn after this
      fn_ = nullptr;
    }
    if (failed) std::rethrow_exception(failed);
  }

  // Lets the workers end (no step may follow); the destructor still joins them, so that they
  // end meanwhile.
  void release() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    wake_.notify_all();
  }

  // From `alongside` only: runs the step's function on the next index not yet taken; false
  // when every index is taken.
  bool help() {
    const size_t i = next_.fetch_add(1);
    if (i >= count_) return false;
    (*fn_)(i, 0);
    return true;
  }

 private:
  void work(const std::function<void(size_t, size_t)>& fn, size_t count, size_t member) {
    for (size_t i; (i = next_.fetch_add(1)) < count;) fn(i, member);
  }
  void serve(size_t member) {
    uint64_t seen = 0;
    std::unique_lock lk(mu_);
    for (;;) {
      wake_.wait(lk, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
      const std::function<void(size_t, size_t)>* fn = fn_;
      const size_t count = count_;
      lk.unlock();
      work(*fn, count, member);
      lk.lock();
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, done_;
  const std::function<void(size_t, size_t)>* fn_ = nullptr;
  size_t count_ = 0, busy_ = 0;
  uint64_t round_ = 0;
  bool stop_ = false;
  std::atomic<size_t> next_{0};
  std::vector<std::jthread> threads_;  // last: joined before the rest is destroyed
};

}  // namespace krv::journal_load
