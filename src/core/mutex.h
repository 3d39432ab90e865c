// krv::Mutex: a std::mutex that clang's thread-safety analysis knows as a capability, for the
// locks whose data carry GUARDED_BY (core/thread_annotations.h).
//
// The usual guards keep working unchanged: `std::lock_guard`, `std::unique_lock` and
// `std::scoped_lock` over a krv::Mutex (or any lock type that sets krvAnnotatedLock) are specialised here as scoped capabilities, so the analysis sees what they hold.
// The unique_lock is a std::unique_lock<std::mutex>, so std::condition_variable waits on it as
// before; a wait's predicate that reads guarded data says so with `[&]() REQUIRES(mu) {…}`.
// Under g++ the attributes are empty and these are the plain standard types.
//
// A thread also counts the krv::Mutexes it holds, so that work which must not run under a lock
// its body may take (a cancel callback registered on a context that has already ended) waits for
// the last of them to be released: `afterLocks`.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "core/thread_annotations.h"

namespace krv {

namespace lockDetail {
struct held {
  int locks = 0;
  std::vector<std::function<void()>> after;
};
inline held& mine() noexcept {
  thread_local held h;
  return h;
}
inline void acquired() noexcept { ++mine().locks; }
// Runs what waited for this thread's last lock, in the order it was put off; a function that
// takes and gives back a lock itself runs its own deferrals at that release.
inline void released() {
  held& h = mine();
  if (--h.locks > 0 || h.after.empty()) return;
  auto fns = std::exchange(h.after, {});
  for (auto& fn : fns) fn();
}
}  // namespace lockDetail

// How many krv::Mutexes the calling thread holds.
inline int locksHeld() noexcept { return lockDetail::mine().locks; }
// Runs fn now when the calling thread holds no krv::Mutex, else right after it releases the last.
inline void afterLocks(std::function<void()> fn) {
  if (locksHeld() == 0) return fn();
  lockDetail::mine().after.push_back(std::move(fn));
}

class CAPABILITY("mutex") Mutex : public std::mutex {
 public:
  static constexpr bool krvAnnotatedLock = true;
  void lock() ACQUIRE() {
    std::mutex::lock();
    lockDetail::acquired();
  }
  void unlock() RELEASE() {
    std::mutex::unlock();
    lockDetail::released();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    if (!std::mutex::try_lock()) return false;
    lockDetail::acquired();
    return true;
  }
};

template <class M>
concept annotatedLock = M::krvAnnotatedLock;

}  // namespace krv

template <class M>
  requires krv::annotatedLock<M>
class SCOPED_CAPABILITY std::lock_guard<M> {
 public:
  using mutex_type = M;
  explicit lock_guard(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  lock_guard(M& m, std::adopt_lock_t) REQUIRES(m) : m_(m) {}
  ~lock_guard() RELEASE() { m_.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  M& m_;
};

template <>
class SCOPED_CAPABILITY std::scoped_lock<krv::Mutex> {
 public:
  using mutex_type = krv::Mutex;
  explicit scoped_lock(krv::Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~scoped_lock() RELEASE() { m_.unlock(); }
  scoped_lock(const scoped_lock&) = delete;
  scoped_lock& operator=(const scoped_lock&) = delete;

 private:
  krv::Mutex& m_;
};

// Not movable: the analysis follows a lock only within the scope that took it. A wait on a
// condition variable gives the mutex up and takes it back underneath; the thread, blocked, counts
// it as held throughout.
template <>
class SCOPED_CAPABILITY std::unique_lock<krv::Mutex> : public std::unique_lock<std::mutex> {
  using base = std::unique_lock<std::mutex>;

 public:
  explicit unique_lock(krv::Mutex& m) ACQUIRE(m) : base(m, std::defer_lock) { lock(); }
  unique_lock(krv::Mutex& m, std::defer_lock_t) EXCLUDES(m) : base(m, std::defer_lock) {}
  // The adopted lock was counted when it was taken (through krv::Mutex::lock).
  unique_lock(krv::Mutex& m, std::adopt_lock_t) REQUIRES(m) : base(m, std::adopt_lock) {}
  ~unique_lock() RELEASE() {
    if (owns_lock()) unlock();
  }
  unique_lock(const unique_lock&) = delete;
  unique_lock& operator=(const unique_lock&) = delete;
  void lock() ACQUIRE() {
    base::lock();
    krv::lockDetail::acquired();
  }
  void unlock() RELEASE() {
    base::unlock();
    krv::lockDetail::released();
  }
};
