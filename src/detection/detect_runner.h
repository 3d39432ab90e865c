// The camera runner: motion detection for one camera whose mode is "motion". It picks the
// motion source (the camera's ONVIF events, snapshot differencing, or for "auto" the first and
// then the second), runs it on a task of its own, feeds its signals and a one-second tick into
// the camera's event tracker, hands opened and closed events to its host (the detection
// manager), keeps the camera's detection state for the status, learns which source the camera
// supports, and waits 5 or 30 minutes before trying again after a failure.
//
// Threads: the runner's task (`run`: tracker, event hand-off, state) and one source task per
// source run; they meet only in the signal queue, the result box and the report callback
// (which takes `stMu` and may save the learned support). A runner never takes its manager's
// `mu`. Every thread holds shared ownership of what it touches (the runner, the host, the
// queue, the source), so a runner or source that outlives a bounded stop touches nothing freed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cameras/camstore.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/motion.h"
#include "detection/detect_settings.h"
#include "detection/detect_tracker.h"

namespace krv {

struct camState {
  std::string Status = "starting";
  std::string ActiveSource = "none";
  std::string Reason;
  std::optional<WallTime> LastEventAt;
  int64_t IntervalMS = 0;
  bool operator==(const camState&) const = default;
};

inline constexpr std::chrono::seconds kRunnerTick{1}, kRunnerTickGap{15}, kRunnerSourceWait{4}, kRunnerSlotWait{10};
inline constexpr std::chrono::minutes kRunnerRetryError{5}, kRunnerRetryDetect{30};

// What a runner needs of its manager.
class runnerHost {
 public:
  virtual ~runnerHost() = default;
  // Snapshot slots are held by one runner (its token) at a time; another runner of the same
  // camera takes the slot over, and only the holder frees it.
  virtual bool acquireSlot(const std::string& camera, uint64_t holder) = 0;
  virtual void releaseSlot(const std::string& camera, uint64_t holder) = 0;
  virtual void openEvent(const eventChange& c) = 0;
  virtual void closeEvent(const eventChange& c) = 0;
  virtual void logEvery(const std::string& key, const std::string& line) = 0;
  virtual bool sleep(const Context& ctx, Duration d) = 0;
  virtual double slowdown() = 0;
  virtual void onDecode(Duration d) = 0;
  virtual std::shared_ptr<decodePool> pool() = 0;
  virtual std::shared_ptr<const clockSeam> clock() = 0;
  virtual std::shared_ptr<detectSettings> settings() = 0;
  // "camera" or "snapshot".
  virtual std::shared_ptr<motionSource> makeSource(const std::string& kind, const camRecord& rec, sourceEnv env) = 0;
};

class camRunner : public std::enable_shared_from_this<camRunner> {
 public:
  camRunner(std::shared_ptr<runnerHost> host, camRecord rec, camSettings cfg);
  camRunner(const camRunner&) = delete;
  camRunner& operator=(const camRunner&) = delete;

  // The task body: passes until ctx ends; frees the runner's snapshot slot and marks it done.
  void run(const Context& ctx);
  // True once run has returned (waits at most d).
  bool waitDone(Duration d);

  camState stateCopy() const;
  void setState(camState s);
  // Whether the state's status is "running", without the state's lock (health asks on every
  // request).
  bool running() const { return running_.load(std::memory_order_acquire); }
  std::string sensitivity() const;
  void setSensitivity(const std::string& s);
  bool sameSetup(const camRecord& rec, const camSettings& cfg) const;
  bool storm() const { return storm_.load(); }
  const std::string& name() const { return rec_.name; }
  uint64_t token() const { return token_; }

  // One pass over the sources; how long to wait before the next (0 when ctx ended).
  Duration pass(const Context& ctx);

 private:
  Status runSource(const Context& ctx, const std::string& kind);
  // `boot`: CLOCK_BOOTTIME of the changes (the storm rule's time).
  void apply(const std::vector<eventChange>& changes, Duration boot);
  void noteSupport(const std::string& v);

  std::shared_ptr<runnerHost> host_;
  const camRecord rec_;
  const camSettings cfg_;
  const uint64_t token_;
  std::shared_ptr<eventTracker> tracker_;
  std::atomic<std::shared_ptr<const std::string>> sens_;
  std::atomic<bool> storm_{false};
  mutable std::mutex stMu_;
  camState state_;
  std::atomic<bool> running_{false};  // state_.Status == "running", set with it under stMu_
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
};

}  // namespace krv
