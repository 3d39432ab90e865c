// A slot index for the calling thread, for state kept once per slot rather than once for all
// threads: threads that read it on every request then each write only their own slot's cache
// lines (a lock, a count), never one they all share. Threads take indexes in turn the first
// time they ask; with more threads than slots some share one, which stays correct (each slot
// has its own lock), only slower.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>

#include "core/mutex.h"

namespace krv {

inline size_t threadSlot(size_t slots) {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % slots;
}

// A slot's lock. It is held only while a slot's value is copied or swapped, by a thread of the
// slot or by a writer's pass over every slot, so it is all but never contended: taking it costs
// one exchange and giving it back one plain store, where a mutex's pair costs two library calls
// and two read-modify-writes (health takes nine slots on every request). A waiter spins a little,
// then yields its core, so a holder that lost its core gets it back.
class CAPABILITY("mutex") slotLock {
 public:
  static constexpr bool krvAnnotatedLock = true;
  void lock() noexcept ACQUIRE() {
    while (held_.exchange(true, std::memory_order_acquire))
      for (unsigned i = 0; held_.load(std::memory_order_relaxed); ++i) {
        if (i < kSpins)
          relax();
        else
          std::this_thread::yield();
      }
  }
  void unlock() noexcept RELEASE() { held_.store(false, std::memory_order_release); }

 private:
  static constexpr unsigned kSpins = 64;
  static void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  std::atomic<bool> held_{false};
};

// N values of T, one per thread slot, each on cache lines of its own with its own lock. `with`
// runs on the calling thread's value under its slot's lock; `each` visits every value in turn
// (a writer's pass, each under its slot's lock). Any thread may call either; f must be short
// (a waiter spins, then yields) and must not call back into the same ThreadSlots.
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
    slotLock mu;
    T value GUARDED_BY(mu){};
  };
  slot slots_[N];
};

}  // namespace krv
