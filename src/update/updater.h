// Self-update: the updater that checks on a schedule, downloads and verifies the installer,
// keeps the verified files across restarts and launches the installer (itself in desktop mode,
// through the session's tray agent in service mode). The descriptor and its checks are in
// update/descriptor.h, the built-in keys in update/keys.h, the status records in
// update/update_status.h.
//
// Trust comes only from the descriptor's Ed25519 signature under one of two built-in public keys;
// the installer is trusted by its size and SHA-256 named in that descriptor, checked again
// right before it starts.
//
// Locks: `mu` guards the updater's state. It is never held across network or file work; the
// agent notifier is called under it, which is why a notifier must only queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/httpclient.h"
#include "core/json.h"
#include "core/semver.h"
#include "core/task.h"
#include "update/descriptor.h"
#include "update/update_status.h"

namespace krv {

// A verified descriptor as the updater keeps it.
struct release {
  std::string version;
  semver ver;
  descArtifact art;
  std::string name;   // installer name
  std::string notes;  // release-notes address allowed for the base, or empty
  std::optional<WallTime> published;
  std::string raw;  // exact latest.json bytes
  std::string sig;  // exact latest.json.sig bytes
};

// ---- Installer launch seam ----------------------------------------------------------------

// The installer held for its launch: what was hashed is what starts. `fd` is the installer as
// opened in the updates folder; `exec`, when the launcher keeps a private sealed copy, is that
// copy (-1 otherwise). Both are closed with the object.
struct heldInstaller {
  int fd = -1;
  int exec = -1;
  uint64_t size = 0;
  std::string sha256;  // lower-case hex of the held bytes
  heldInstaller() = default;
  heldInstaller(heldInstaller&& o) noexcept;
  heldInstaller& operator=(heldInstaller&& o) noexcept;
  heldInstaller(const heldInstaller&) = delete;
  heldInstaller& operator=(const heldInstaller&) = delete;
  ~heldInstaller();
};

// A refused elevation: the release stays ready.
inline const ErrorId errUACDenied{"повышение прав отклонено пользователем"};

// Starts the held installer detached ("/BACKGROUND=1" added when `background`); errUACDenied when
// the elevation was refused.
using installerLaunch = std::function<Status(const heldInstaller& h, const std::string& path, bool background)>;

// The operating-system side of an updater's launch, one table per updater (its options); the
// launch module (update/launch) provides the real one, tests put their own members in place.
struct installerOps {
  // Opens the installer without following links, checks it is a regular file, and hashes the
  // bytes that will start.
  std::function<Result<heldInstaller>(const std::string& path)> openHeldFn;
  // The final path of the held file.
  std::function<Result<std::string>(const heldInstaller& h)> heldPathFn;
  installerLaunch launchInstallerFn;
  static installerOps real();
};

// ---- Updater ------------------------------------------------------------------------------

// The agent notifier of service mode, as the updater calls it: sends the session's agent the
// event `update_ready_to_launch` naming the installer; true when an agent of that session took
// it. It must only queue: it runs under the updater's lock.
using updateNotifier = std::function<bool(const std::string& session, const std::string& installerName)>;

struct updateTimings {
  Duration firstDelay = std::chrono::seconds(60);
  Duration every = std::chrono::hours(6);
  Duration jitter = std::chrono::minutes(30);
  Duration retryDelay = std::chrono::seconds(60);
  Duration fileBound = std::chrono::seconds(30);
  Duration installerBound = std::chrono::minutes(30);
  Duration launchWait = std::chrono::seconds(180);
  Duration quitDelay = std::chrono::milliseconds(500);
};

class updater : public std::enable_shared_from_this<updater> {
 public:
  struct options {
    std::string dir;      // the updates folder; empty: no updater
    std::string base;     // without trailing "/"
    updateKeyTable keys;
    std::function<int64_t()> views;  // live views; none counts 0
    std::string current;  // the running version
    updateTimings timings;
    WallClock now;                             // default: the system's wall clock
    std::function<Duration(Duration)> jitter;  // a draw in [-j, +j); default uniform
    // Runs fn after d unless the returned stop function ran first; default: a task of the
    // updater's own.
    std::function<std::function<void()>(Duration d, std::function<void()> fn)> launchAfter;
    installerOps installer = installerOps::real();
  };

  // None (with its log line) without a folder, without keys, or with a running version that is
  // not SemVer.
  static std::shared_ptr<updater> create(options o);
  ~updater();

  // Keeps a child of ctx as the updater's own, restores the folder, starts the schedule.
  void start(const Context& ctx);
  // Cancels the schedule, the download and the timers and joins them.
  void stop();

  // One scheduled check; returns the delay until the next.
  Duration check(const Context& ctx);
  std::expected<updateStatus, updateFail> checkNow(const Context& ctx);
  // (200, "ready") or (202, "downloading").
  std::expected<std::pair<int, std::string>, updateFail> download();
  updateStatus status();
  // (version, true) when the latest release is newer than the running version.
  std::pair<std::string, bool> offer();
  void setError(const std::string& code);

  // Desktop mode: "launching"; the route then calls scheduleQuit.
  std::expected<std::string, updateFail> apply(bool confirm);
  // Service mode: "ready_to_launch".
  std::expected<std::string, updateFail> applyViaAgent(bool confirm, const std::string& session,
                                                       const updateNotifier* notify);
  void applyResult(const std::string& session, const std::string& result);
  void setHooks(std::function<bool()> uiOpen, std::function<void()> quit);
  void scheduleQuit();

  // Restores the folder at start (called by start).
  void restoreDir();

  const std::string& dir() const { return o_.dir; }

 private:
  explicit updater(options o, semver cur);
  struct fetched;
  fetched fetchRelease(const Context& ctx);
  Result<release> verify(std::string_view raw, std::string_view sig);
  bool admitFreshLocked(const release& r, std::string* reason);
  void loadFloorLocked();
  void adoptLocked(release r, std::vector<std::string>* toDelete);
  void noteOutcomeLocked(const std::string& text);
  std::string downloadFile(const release& r);
  std::string fetchToFile(const release& r, const std::string& target);
  bool newerLocked() const;
  updateStatus statusLocked() const;
  std::optional<updateFail> beginApplyLocked(bool confirm, const std::string& next, release* r);
  std::optional<heldInstaller> holdVerified(const release& r, bool* mismatch);
  void leaveLaunchLocked(uint64_t seq, const std::string& next, const std::string& code, const std::string& reason);
  void startWaitLocked(uint64_t seq);
  void removeFile(const std::string& name);
  std::function<void()> runAfter(Duration d, std::function<void()> fn);
  bool busyLocked() const;

  options o_;
  semver curVer_;
  HttpClient client_;
  Context ctx_;
  CancelFunc cancel_;
  CancelRegistration parentReg_;
  Task sched_;
  std::unique_ptr<TaskGroup> tasks_;  // download and timers

  std::mutex mu_;
  std::string state_ = "idle";
  std::string errCode_;
  std::string reason_;
  std::optional<release> latest_;
  int verifyFails_ = 0;
  std::string lastOutcome_;
  std::function<bool()> uiOpen_;
  std::function<void()> quit_;
  bool quitPending_ = false;
  std::string initSession_;
  uint64_t launchGen_ = 0;
  uint64_t launchSeq_ = 0;
  std::function<void()> launchTimer_;
  std::optional<WallTime> floor_;
  bool floorLoaded_ = false;
  std::optional<WallTime> futureNoted_;
};

// Size and lower-case SHA-256 of a file opened without following links (a regular file only).
Result<std::pair<uint64_t, std::string>> hashFile(const std::string& path);

}  // namespace krv
