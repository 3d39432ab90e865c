// A slot index for the calling thread, for state kept once per slot rather than once for all
// threads: threads that read it on every request then each take only their own slot's lock and
// cache lines, never one they all share. Threads take indexes in turn the first time they ask;
// with more threads than slots some share one, which stays correct (each slot has its own lock),
// only slower.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "core/mutex.h"

namespace krv {

inline size_t threadSlot(size_t slots) {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % slots;
}

// N values of T, one per thread slot, each on cache lines of its own with its own lock. `with`
// runs on the calling thread's value under its slot's lock; `each` visits every value in turn
// (a writer's pass, each under its slot's lock). Any thread may call either; f must be short
// and must not call back into the same ThreadSlots.
template <class T, size_t N = 16>
class ThreadSlots {
 public:
  template <class F>
  decltype(auto) with(F&& f) {
    slot& s = slots_[threadSlot(N)];
    std::lock_guard lk(s.mu);
    return f(s.value);
  }
  template <class F>
  void each(F&& f) {
    for (slot& s : slots_) {
      std::lock_guard lk(s.mu);
      f(s.value);
    }
  }

 private:
  struct alignas(64) slot {
    Mutex mu;
    T value GUARDED_BY(mu){};
  };
  slot slots_[N];
};

}  // namespace krv
