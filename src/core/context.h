// Cancellation contexts: a tree of cancellation scopes with optional deadlines.
//
// A Context is a cheap, copyable handle to shared state. Cancelling a context cancels every
// child made from it; a deadline cancels it when the time comes (a process-wide timer thread
// fires deadlines). Any thread may cancel, wait on or query a context.
//
//   auto [ctx, cancel] = Context::withCancel(parent);
//   ctx.sleepFor(5s);          // false when cancelled first
//   auto reg = ctx.onCancel([&]{ socket.close(); });   // wakes blocking I/O; unregisters on destruction
//
// Blocking calls take a Context and return errCanceled or errDeadline when it ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace krv {

inline const ErrorId errCanceled{"операция отменена", "CANCELED"};
inline const ErrorId errDeadline{"время ожидания истекло", "DEADLINE_EXCEEDED"};

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

class Context;

// Removes its callback from the context when destroyed (or when `reset` is called). The
// callback never runs after `reset` or the destructor has returned.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { reset(); }
  void reset();

 private:
  friend class Context;
  struct State;
  std::shared_ptr<void> state_;
  unsigned long id_ = 0;
};

class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  friend class Context;
  std::shared_ptr<void> state_;
};

class Context {
 public:
  // The root: never cancelled, no deadline.
  static Context background();
  static std::pair<Context, CancelFunc> withCancel(const Context& parent);
  static std::pair<Context, CancelFunc> withDeadline(const Context& parent, TimePoint deadline);
  static std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration d) {
    return withDeadline(parent, Clock::now() + d);
  }

  Context();  // same as background()

  bool done() const;
  // errCanceled / errDeadline once done, an empty Error before.
  Error err() const;
  Status check() const {
    if (auto e = err()) return fail(e);
    return {};
  }
  std::optional<TimePoint> deadline() const;
  // Children linked to this context now: a child leaves when it ends or its last handle goes
  // (the root tracks none). For tests and leak checks.
  size_t children() const;
  // Time left before the deadline (nullopt when there is none); never negative.
  std::optional<Duration> remaining() const;

  // Sleeps for d; true when the whole time passed, false when the context ended first.
  bool sleepFor(Duration d) const;
  bool sleepUntil(TimePoint t) const;
  // Blocks until the context ends.
  void wait() const;

  // Runs cb once when the context ends. When it already has, cb runs on this thread: at once, or,
  // when this thread holds a krv::Mutex (core/mutex.h), right after it releases the last one, so
  // that a cb that takes the caller's lock cannot deadlock. A cancel runs cb on the cancelling
  // thread: no lock cb takes may be held around a cancel. cb must not block and must not reset
  // its own registration.
  [[nodiscard]] CancelRegistration onCancel(std::function<void()> cb) const;

 // Shared state, visible only to the implementation file.
  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
  friend class CancelFunc;
  friend class CancelRegistration;
};

// Waits for a duration, a wake signal or cancellation; returns false only on cancellation.
// The wake signal is a `Wake` that others `notify`.
class Wake {
 public:
  void notify();
  // Consumes a pending notification; true if there was one.
  bool take();
  // True when woken (or the time passed), false when ctx ended.
  bool waitFor(const Context& ctx, Duration d);

 private:
  friend bool sleepOrWake(const Context&, Duration, Wake*);
  std::shared_ptr<struct WakeState> s_ = makeState();
  static std::shared_ptr<struct WakeState> makeState();
};

bool sleepOrWake(const Context& ctx, Duration d, Wake* wake = nullptr);

}  // namespace krv
