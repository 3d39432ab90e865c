// The seam between a camera runner (detection) and its motion sources (the camera's own ONVIF
// events, JPEG snapshot differencing). It depends on the base only, so the cameras module can
// implement a source without knowing detection.
//
// A source's `run` sends `motionSignal`s into the runner's `signalQueue` until its context ends,
// then returns the context's error; it ends earlier only with a `detectError` (see below) when
// the camera cannot be used with it. Sends give way to cancellation, so a source never blocks
// past its context.
//
// `decodePool` bounds how many snapshot pictures the whole host decodes at once:
// max(1, usable processors / 4). Safe from any number of threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace krv {

// One observation of a motion source: when it was made on the wall clock (what events store and
// show) and on CLOCK_BOOTTIME (what their lengths and rules are measured on, so that a step of
// the wall clock neither stretches nor cuts an event).
struct motionSignal {
  WallTime at{};
  bool active = false;
  double score = 0;  // 0 to 1; 0 from ONVIF events
  Duration boot{};   // clockSeam::boot() at the observation
};

// A state report of a source.
struct sourceReport {
  std::string Status;        // "running" | "unreachable"
  std::string Reason;        // may be empty
  std::string ActiveSource;  // "camera" | "snapshot"; empty: the source being run
  int64_t IntervalMS = 0;    // snapshot polling interval; 0 otherwise
  bool operator==(const sourceReport&) const = default;
};

// Why a source cannot be used with a camera. Text: "детекция: <status>[ (<reason>)][: <err>]";
// the error it carries stays reachable through the cause chain.
struct detectError : ErrorDetail {
  std::string Status;  // "unsupported" | "auth_failed"
  std::string Reason;  // "NO_ONVIF", "NO_EVENTS", "NO_SNAPSHOT", "UNSAFE_URI", "SNAPSHOT_TOO_LARGE" or empty
};
Error makeDetectError(std::string status, std::string reason, const Error* err = nullptr);
inline Error makeDetectError(std::string status, std::string reason, const Error& err) {
  return makeDetectError(std::move(status), std::move(reason), err ? &err : nullptr);
}
// The detectError on the error's chain, or null.
inline const detectError* asDetectError(const Error& e) { return e.as<detectError>(); }

// A counting semaphore with a cancellable wait.
class decodePool {
 public:
  explicit decodePool(int size);
  decodePool(const decodePool&) = delete;
  decodePool& operator=(const decodePool&) = delete;
  // Waits for a free place (the context's error when it ends first), runs fn, frees the place.
  Status run(const Context& ctx, const std::function<void()>& fn);
  int size() const { return size_; }
  // The most places ever held at once (benchmarks).
  int peak() const;

 private:
  const int size_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int used_ = 0;
  int peak_ = 0;
};

// max(1, usableCores() / 4).
int decodePoolSize();
// The pool of sources given none; never destroyed.
const std::shared_ptr<decodePool>& sharedDecodePool();

// The runner's queue of signals (capacity 16 by default). `send` waits for room or the end of the
// sender's context; the runner waits with `waitUntil`, which also returns on `poke`.
class signalQueue {
 public:
  explicit signalQueue(size_t cap = 16) : cap_(cap) {}
  signalQueue(const signalQueue&) = delete;
  signalQueue& operator=(const signalQueue&) = delete;
  // False when ctx ended before the queue took the signal.
  bool send(const Context& ctx, const motionSignal& s);
  std::optional<motionSignal> tryTake();
  // Returns when a signal waits, after a poke, when ctx ends, or at `until` (steady clock).
  void waitUntil(const Context& ctx, TimePoint until);
  void poke();
  size_t size() const;

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<motionSignal> q_;
  uint64_t pokes_ = 0;
};

// What a runner hands to its source; every member may be absent.
struct sourceEnv {
  std::function<void(const sourceReport&)> Report;
  std::shared_ptr<const clockSeam> Clock;                // the manager's clock; the system's when absent
  std::function<bool(const Context&, Duration)> Sleep;   // absent: the clock's sleep
  std::function<std::string()> Sensitivity;
  std::function<double()> Slowdown;
  std::shared_ptr<decodePool> Decode;
  std::function<void(Duration)> OnDecode;

  const clockSeam& clock() const { return Clock ? *Clock : *systemClock(); }
  WallTime now() const { return clock().wall(); }
  Duration mono() const { return clock().mono(); }
  Duration boot() const { return clock().boot(); }
  bool sleep(const Context& ctx, Duration d) const { return Sleep ? Sleep(ctx, d) : clock().sleep(ctx, d); }
  void report(const sourceReport& r) const {
    if (Report) Report(r);
  }
};

class motionSource {
 public:
  virtual ~motionSource() = default;
  virtual Status run(const Context& ctx, signalQueue& q) = 0;
};

}  // namespace krv
