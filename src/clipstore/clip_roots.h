// Clip roots and their registry: the storage half of the clip manager.
//
// A root is one folder that holds clips: the default folder (plain paths, always "ok"), a
// chosen folder (reached only through its pin, with a state), or the tombstone that stands in
// while the stored list cannot be read. A chosen root opens its pin on demand, counts holders,
// closes the pin 30 s after the last release, re-checks an idle pin before reuse, tries a failed
// folder at most every 30 s and refuses writes while its access list is changed.
//
// The registry (`clipRoots`) keeps the list, the active root, the host identity, writes the
// stored list back when it changed and forgets folders that are gone, unavailable for 31 days,
// or empty. Clip recording owns it and guards its own fields (the file index) with `mu`.
//
// The choice of a folder (`applyDir`, `applyDefault`) runs under applyMu: it validates, prepares
// (desktop mode), pins, checks room and a write probe, stores the new list and only then switches
// the active root; any failure before the stored list is written changes nothing.
//
// Lock order: applyMu, then persistMu, then the settings' lock; persistMu before mu; a root's
// pinMu before its stMu. Root locks are never taken under mu, and a root never takes a registry
// lock while it holds its own. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clipstore/clip_pin.h"
#include "clipstore/clip_prepare.h"
#include "clipstore/clip_storage_cfg.h"
#include "core/mutex.h"
#include "core/timer_queue.h"

namespace krv {

inline constexpr auto kClipPinIdle = std::chrono::seconds(30);
inline constexpr auto kClipRetryEvery = std::chrono::seconds(30);
inline constexpr auto kClipForgetAfter = std::chrono::hours(24 * 31);
inline constexpr uint64_t kClipMinFree = 2147483648;  // 2 GiB on the chosen folder's volume
inline constexpr size_t kClipMaxOld = 7;              // old chosen folders besides the new one
inline const ErrorId errClipStorageUnwired{"хранилище клипов не подключено к настройкам"};

class clipRoots;

// A one-slot wake-up: any number of signals before a wait count as one; never blocks the signaller.
class clipSignal {
 public:
  void notify();
  // True when signalled (the signal is consumed); false after d or on a stop request.
  bool wait(std::stop_token st, std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool set_ = false;
};

// The write probe of a pinned folder: ".probe-<uuid>.tmp" with one zero byte, created and
// removed through the pin; the failures of write, close and removal joined, one per line.
Status probeClipPin(clipFS& pin);

// "unknown" shows as "unavailable".
std::string clipViewState(const std::string& state);
bool clipRootAccessible(const std::string& state);

class clipRoot : public std::enable_shared_from_this<clipRoot> {
 public:
  using release_t = std::function<void()>;
  struct snapshot {
    clipRootRec rec;
    std::string state, subdir;
  };

  const std::string key;
  const bool def;
  const bool tombBad;

  clipRoot(clipRoots* c, std::string key, bool def, bool tomb, std::shared_ptr<clipFS> fs, clipRootRec rec);

  std::string stateNow() const;
  snapshot snap() const;
  void setState(const std::string& state, const std::string& msg);
  Error stateErr() const;
  bool retryDue() const;

  // The root's file system for one holder and its once-only release.
  Result<std::pair<std::shared_ptr<clipFS>, release_t>> acquire(bool write);
  // For a holder about to finish its file (a clip under way): is the folder still where the user
  // sees it? None when it is; else the root's error (moved into a trash folder, deleted,
  // replaced), with the root's state set as a new use would find it. A moved folder is followed.
  std::optional<Error> heldPlace();
  void probe();
  release_t adopt(std::shared_ptr<clipPin> pin);
  void refresh(const std::string& subdir, const clipRootRec& rec);
  bool tryRetire();
  void unretire();
  void shutdown();
  std::string pathOf() const;
  std::string freePath() const;
  std::string storedKey() const { return def ? "" : key; }

 private:
  friend class clipRoots;
  void release();
  void idleClose(uint64_t gen);
  std::optional<Error> openLocked(bool& moved);
  std::optional<Error> recheckLocked();
  // The held pin's Place: a moved folder is followed (`moved` set when its parent changed),
  // one that is gone from its place sets the state, and its pin closes unless held.
  std::optional<Error> placeLocked(bool& moved);
  void closePinLocked();
  // The default root: "unavailable" while a link stands in place of its folder, else "ok" and
  // the folder as one holder uses it (`pathFS::checked`).
  Result<std::shared_ptr<clipFS>> defaultCheck();
  void stopIdleLocked();
  void applyInfo(const clipPinInfo& info, bool& moved);
  release_t onceRelease();

  clipRoots* const c_;
  const std::shared_ptr<clipFS> fs_;
  mutable std::mutex stMu_;
  clipRootRec rec_;
  std::string state_ = "unavailable", msg_, subdir_;
  std::chrono::system_clock::time_point lastTry_{};
  std::mutex pinMu_;
  std::shared_ptr<clipPin> pin_;
  int64_t refs_ = 0;
  bool idle_ = false;
  uint64_t idleGen_ = 0;
  bool retired_ = false;
};

// Who owns the host in service mode; the service issue supplies the real one. Without a source
// the host runs in desktop mode.
class clipOwnerSource {
 public:
  virtual ~clipOwnerSource() = default;
  virtual bool serviceMode() const = 0;
  virtual std::string ownerSID() const = 0;  // empty: no owner
};

struct clipRootView {
  std::string Key, Path, State;
  int64_t Count = 0, UsedBytes = 0;
  bool Active = false, Default = false;
  std::string Subdir;
};

struct clipDirView {
  std::string Dir, DirPath;
  bool Default = false;
  std::string State;
};

struct clipIdentity {
  std::string svc, by;
  bool service = false;
};

struct clipFileRef {
  int64_t size = 0;
  std::chrono::system_clock::time_point mtime{};
  std::string root;  // storedKey; empty: the default root
};

class clipRoots {
 public:
  struct options {
    std::string dataDir;
    std::string dir;                         // the default folder
    clipSettingsStore* settings = nullptr;   // none: nothing is loaded or stored
    const clipOwnerSource* owner = nullptr;  // none: desktop mode
    std::function<std::chrono::system_clock::time_point()> now;
    pathFS::createFn create;
    clipRepairFn repair;
    // Runs fn once after d on a timer task; default: the registry's own timer thread.
    std::function<void(std::chrono::milliseconds d, std::function<void()> fn)> after;
    std::function<void(std::string_view)> log;
    std::function<Result<std::shared_ptr<clipPin>>(const clipRootRec&, std::string_view svc)> openByID;
    std::function<Result<std::string>()> userSID;   // desktop mode's current user
    std::function<std::string()> svcSIDFn;          // test seam, absent by default
    // (owner SID, service mode); the service-mode core sets it (it keeps the owner store alive),
    // tests too. Absent: `owner` decides.
    std::function<std::pair<std::string, bool>()> ownerFn;
    // The choice of a folder; each defaults to the real operation.
    std::function<Result<clipPrepResult>(std::string_view dir, std::string_view svc)> prepare;
    std::function<Result<std::shared_ptr<clipPin>>(const std::string& canon, std::string_view by, std::string_view svc)>
        openByPath;
    std::function<Result<uint64_t>(const std::string& path)> freeBytes;  // diskFreeBytes
    std::function<Result<clipDirCheckResult>(std::string_view raw)> checkDir;  // checkClipDir
    // Returned by applyDir without settings (clip recording passes detection's camera-not-found).
    Error unwired = Error(errClipStorageUnwired);
  };

  explicit clipRoots(options o);
  ~clipRoots();
  clipRoots(const clipRoots&) = delete;
  clipRoots& operator=(const clipRoots&) = delete;

  void loadRoots();
  std::vector<std::shared_ptr<clipRoot>> rootsCopy() const;
  std::shared_ptr<clipRoot> rootByKey(const std::string& key) const;
  std::shared_ptr<clipRoot> activeRootNow() const;
  std::pair<std::string, bool> hostOwnerSID() const;
  Result<clipIdentity> hostIdentity() const;
  void checkOwner();
  bool ownerResetBanner() const;
  void persistRoots();
  Result<std::shared_ptr<clipPin>> openRootPin(const clipRootRec& rec);
  void probeRoots();
  std::vector<clipRootView> rootViews(const std::shared_ptr<clipRoot>& active) const;
  clipDirView dirView(const std::shared_ptr<clipRoot>& active) const;
  void housekeepRoots(const std::vector<std::shared_ptr<clipRoot>>& walked,
                      const std::set<std::shared_ptr<clipRoot>>& listed, const std::map<std::string, int64_t>& counts,
                      std::chrono::system_clock::time_point t);
  void dropRoots(const std::vector<std::shared_ptr<clipRoot>>& drop, const std::set<std::shared_ptr<clipRoot>>& empty);
  void shutdown();

  // The folder as the user gave it; empty text chooses the default folder.
  Status applyDir(std::string_view text);
  Status applyDefault();
  // Checks a proposed folder; creates and locks nothing.
  Result<clipDirCheckReply> checkDir(std::string_view text) const;

  std::chrono::system_clock::time_point now() const { return o_.now(); }
  void markRootsDirty() { dirty_.store(true); }
  bool dirty() const { return dirty_.load(); }
  void log(std::string_view l) const { o_.log(l); }

  // Clip recording's fields, guarded by mu.
  mutable Mutex mu;
  std::map<std::string, clipFileRef> files;
  std::mutex applyMu;
  // Wakes the retention sweep after a change of the active folder.
  clipSignal wake;

 private:
  friend class clipRoot;
  void after(std::chrono::milliseconds d, std::function<void()> fn);
  std::shared_ptr<clipRoot> addRecordLocked(clipRootRec rec);
  Status applyDefaultLocked();

  options o_;
  std::mutex persistMu_;
  std::atomic<bool> dirty_{false};
  std::shared_ptr<clipRoot> defRoot_, activeRoot_;
  std::vector<std::shared_ptr<clipRoot>> roots_;  // guarded by mu

  // The default timer task; its thread starts with the first idle close. Last: joined before
  // the rest goes.
  std::atomic<bool> timerRefused_{false};  // the last start was refused (logged once)
  TimerQueue timers_;
};

}  // namespace krv
