// The clip manager: the owner of clip recording. The detection manager makes it, starts and
// stops it with itself, reconciles cameras through it, and hands it every event that opens,
// closes or could not be journalled. It decides which cameras record (the first eight clip
// candidates in camera-list order), keeps one recorder per recording camera, starts one writer
// per event through the camera's recorder, refuses clips when the folder is unusable, the disk
// nearly full or the quota cannot be met, and writes each clip's final result into its event.
// It also carries clip storage's roots, the lookup, serving and deletion of clips (the clip
// routes' `clipAccess`) and the retention sweep with crash recovery. The class's members are
// defined by concern: clip_manager.cpp (start and stop, recorders, clip start and end, views,
// the index), clip_lookup.cpp (lookup and serving), clip_remove.cpp (deletion) and
// clip_sweep.cpp (the sweep and recovery).
//
// Locks. `mu` is clip storage's registry lock (`clipRoots::mu`): the one lock of the manager's
// fields (started/stopped, the stop signal, recorders, active writers, open events and the file
// index `idx`); `removeMu` serialises deletions and is taken before `mu`. A root's state lock may
// be taken while `mu` is held, never the other way round. `logMu` is taken alone. `mu` is never
// held while calling a recorder, acquiring a root, calling the event store or waiting.
//
// Tasks. The retention task, every recorder loop and every writer run on reaped threads
// (core/reaper.h) counted in the wait group `wg`; each holds a shared_ptr to the manager and to
// what else it touches, so a bounded stop (2 s) may return while some still run. The manager is
// always held by std::shared_ptr (`newClipManager`).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cameras/camstore.h"
#include "cameras/go2rtc.h"
#include "clips/clip_index.h"
#include "clips/clip_recorder.h"
#include "clips/clip_serve.h"
#include "clips/clip_settings.h"
#include "clips/clip_sweep_plan.h"
#include "clips/clip_writer.h"
#include "clipstore/clip_roots.h"
#include "core/age_clock.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/read_mostly.h"
#include "core/task.h"
#include "detection/detect_clips.h"
#include "detection/detect_settings.h"
#include "detection/detect_store.h"
#include "detection/detect_upload.h"

namespace krv {

// Free space below this refuses a clip (exactly this much allows one).
inline constexpr uint64_t clipDiskFloor = 2147483648;
// Free space is reported up to 2^62.
inline constexpr uint64_t clipFreeShownMax = 4611686018427387904ULL;
inline constexpr std::chrono::seconds clipManagerStopWait{2};
inline constexpr int clipStoreTries = 5;
inline constexpr std::chrono::milliseconds clipStoreRetryWait{200};
inline constexpr std::chrono::hours clipLogInterval{1};
inline constexpr std::chrono::hours clipSweepEvery{1};

// Free bytes for the calling account on the volume that holds the path: statvfs f_bavail × f_frsize.
Result<uint64_t> clipFreeBytes(const std::string& path);

// What the manager is built from. The detection manager fills the first block; the rest are
// seams that tests replace (each has a real default).
struct clipManagerDeps {
  std::shared_ptr<detectSettings> settings;  // none: every camera reads as "off"
  std::shared_ptr<eventStore> store;         // none: results are not stored
  std::shared_ptr<eventUploader> up;         // none: no kick
  std::shared_ptr<const clockSeam> clock;    // the system's when absent
  std::shared_ptr<ageClock> ages;            // what retention ages against; none: one over `clock`
  std::function<std::vector<camRecord>()> records;  // the camera list in its order; none: no app
  std::function<std::shared_ptr<go2rtc>()> go2rtcFn;  // go2rtc's handle; none or null: down
  std::string dataDir;

  std::function<Result<uint64_t>(const std::string& path)> freeFn;  // clipFreeBytes
  pathFS::createFn create;                                           // the default folder's create
  // Adjusts clip storage's options before the roots are loaded (tests: pins, owner, timers).
  std::function<void(clipRoots::options&)> rootsOpts;
  // Called on every new recorder before its loop starts (tests: the open and sleep seams).
  std::function<void(clipRecorder&)> recorderSetup;
  std::function<void(std::string_view)> log;  // logLine
  bool wireSettings = true;  // false: clip storage runs without its stored list (applyDir refuses)
};

// Clip storage's registry, made before the manager's fields so that `mu` can name its lock.
struct clipMgrStorage {
  clipMgrStorage(std::unique_ptr<detectClipSettings> cfg, clipRoots::options o);
  std::unique_ptr<detectClipSettings> cfgStore_;  // null when unwired
  std::shared_ptr<clipRoots> roots_;
};

class clipMgr final : private clipMgrStorage,
                      public clipManager,
                      public clipAccess,
                      public clipRecorderHost,
                      public std::enable_shared_from_this<clipMgr> {
 public:
  explicit clipMgr(clipManagerDeps d);
  clipMgr(const clipMgr&) = delete;
  clipMgr& operator=(const clipMgr&) = delete;
  ~clipMgr() override;

  // ---- detection's clipManager ----
  void start(const Context& ctx) override;
  void stop() override;
  void reconcile(const std::string& camera) override;
  std::vector<std::string> recorderNames() const override;
  int64_t recordersReady() const override;
  int64_t reconnects() const override { return reconnects_.load(); }
  clipState state(const std::string& camera) const override;
  OrderedJson usage() const override;
  std::shared_ptr<const clipInfo> viewClip(const std::string& id, std::shared_ptr<const clipInfo> stored) const override;
  std::shared_ptr<const clipInfo> onOpen(const detectEvent& ev) override;
  void onClose(const std::string& id, WallTime end) override;
  void abort(const std::string& id) override;
  void wake() override { wake_.notify(); }
  Result<clipDirCheckReply> checkDir(const std::string& path) override;
  Status applyDir(const std::string& path) override;

  // ---- clipAccess (the clip routes, the preview) ----
  Result<clipOpen> openForRead(const std::string& id) override;
  Status remove(const std::string& id) override;
  int64_t storedPreMS(const std::string& id) override;

  // ---- clipRecorderHost ----
  Context context() const override;
  std::shared_ptr<const clockSeam> clock() const override { return clk_; }
  const std::shared_ptr<ageClock>& ages() const { return ages_; }
  std::shared_ptr<go2rtc> go2rtcHandle() const override;
  Status spawn(std::function<void(const Context&)> fn) override;
  void countReconnect() override { reconnects_.fetch_add(1); }
  void log(std::string_view line) override;
  void logEvery(std::string_view key, std::string_view line) override;
  void finished(const std::shared_ptr<clipWriter>& w, const std::string& rootKey, const clipWriteResult& r) override;

  // ---- the manager's own operations ----
  bool running() const;
  camSettings settingsOf(const std::string& camera) const;
  // Retention days and quota bytes; 7 and 5368709120 without settings.
  clipsLimits clipsConfig() const;
  int clipRank(const std::string& camera) const;
  // The audio codec the camera's record says its main stream sends; empty when none or unknown.
  std::string cameraAudio(const std::string& camera) const;
  bool quotaOK();
  void recordClip(const std::string& id, const clipInfo& info);
  // The clip result of a writer's report, as stored in the event.
  static clipInfo infoOf(const clipWriteResult& r, const std::string& rootKey);
  // A clip's file names, and whether a clip state keeps its file.
  static std::string mp4Name(const std::string& id) { return id + ".mp4"; }
  static std::string partName(const std::string& id) { return id + ".mp4.part"; }
  static bool kept(const std::string& state) { return state == "ready" || state == "partial"; }

  // ---- lookup (clip routes, data channel) ----
  bool isRecording(const std::string& id) const;
  struct fileState {
    bool present = false;
    bool down = false;
  };
  fileState clipFileState(const std::string& id, const clipInfo* stored) const;
  Status checkClipID(const std::string& id) const;
  std::pair<std::vector<std::shared_ptr<clipRoot>>, bool> candidates(const std::string& id) const;
  struct foundClip {
    std::shared_ptr<clipRoot> root;
    std::shared_ptr<clipFS> fs;
    clipRoot::release_t release;
  };
  Result<foundClip> findClip(const std::string& id) const;
  bool recordingNow(const std::string& id) const;
  struct dcClipInfo {
    std::string state, codec;
    int64_t durationMS = 0, bytes = 0;
    bool operator==(const dcClipInfo&) const = default;
  };
  std::map<std::string, dcClipInfo> infoFor(const std::vector<std::string>& ids) const;

  // ---- retention sweep and crash recovery (clip_sweep.cpp) ----
  void retention(const Context& ctx);
  void sweepClips();
  void ageOnTheBootClock(std::vector<sweepItem>& clips, const std::unordered_map<std::string, Duration>& boots,
                         const std::map<std::string, std::shared_ptr<clipFS>>& fsOf);
  void recoverParts();
  // Enters an event for each indexed clip whose event the journal does not have (start only).
  void adoptOrphans();
  void recoverRoot(const std::shared_ptr<clipRoot>& root, clipFS& fs);
  void recoverPart(const std::shared_ptr<clipRoot>& root, clipFS& fs, std::string_view name);
  void recoverLater(const std::shared_ptr<clipRoot>& root, std::string_view name);
  // Renames an unfinished file beside a finished clip of its id to its first free set-aside name.
  void setAside(const std::shared_ptr<clipRoot>& root, clipFS& fs, std::string_view name);
  void retryRecover();

  // ---- what the sweep and tests reach ----
  // The manager's clock as the files' time.
  std::chrono::system_clock::time_point now() const;
  // The free-space seam over a root's free path.
  Result<uint64_t> freeOf(const std::string& path) const { return freeFn_(path); }
  const std::shared_ptr<eventStore>& store() const { return store_; }
  const std::shared_ptr<clipRoots>& roots() const { return roots_; }
  // Waits for d, a wake or the end of ctx; false on the end of ctx.
  bool sleepOrWake(const Context& ctx, Duration d) { return krv::sleepOrWake(ctx, d, &wake_); }
  // Index changes, under `mu`: they keep `idx.used` and clip storage's per-root file counts in
  // step with `idx.files`.
  void indexPutLocked(const std::string& id, clipFileInfo f) REQUIRES(mu);
  void indexDropLocked(const std::string& id) REQUIRES(mu);
  // The root that holds an index entry (the default root for an empty key); null when unknown.
  std::shared_ptr<clipRoot> rootOf(const std::string& key) const { return roots_->rootByKey(key); }
  // Tests.
  std::shared_ptr<clipRecorder> recorderOf(const std::string& camera) const;
  size_t tasksRunning() const;

  // The one lock of the manager's fields (clip storage's registry lock).
  Mutex& mu;
  std::mutex removeMu;
  // ---- guarded by mu ----
  clipIndex idx GUARDED_BY(mu);
  // Clips this run finished: the boot-clock reading of their end. Retention ages them on that
  // clock, whatever the wall clock did since. Under `mu`.
  std::unordered_map<std::string, Duration> bootOf_ GUARDED_BY(mu);
  std::set<std::string> open GUARDED_BY(mu);
  // Event id to its writer; a null writer is a placeholder while a clip is being started.
  std::map<std::string, std::shared_ptr<clipWriter>> active GUARDED_BY(mu);

 private:
  struct stopBox;
  bool stopWait();
  Result<std::pair<std::shared_ptr<clipRoot>, std::pair<std::shared_ptr<clipFS>, clipRoot::release_t>>> acquireActive();
  void startRecorderLocked(const std::string& camera) REQUIRES(mu);
  Status spawnLocked(std::function<void(const Context&)> fn) REQUIRES(mu);

  const std::shared_ptr<detectSettings> settings_;
  const std::shared_ptr<eventStore> store_;
  const std::shared_ptr<eventUploader> up_;
  const std::shared_ptr<const clockSeam> clk_;
  const std::shared_ptr<ageClock> ages_;
  const std::function<std::vector<camRecord>()> records_;
  const std::function<std::shared_ptr<go2rtc>()> go2rtcFn_;
  const std::string dataDir_, dir_;
  const std::function<Result<uint64_t>(const std::string&)> freeFn_;
  const std::function<void(clipRecorder&)> recorderSetup_;
  const std::function<void(std::string_view)> log_;
  Wake wake_;
  std::shared_ptr<WaitGroup> wg_;  // every task the manager started; `stop` waits with a bound
  std::atomic<int64_t> reconnects_{0};

  // ---- guarded by mu ----
  bool started_ GUARDED_BY(mu) = false, stopped_ GUARDED_BY(mu) = false;
  Context ctx_;  // written once under mu by start, before any recorder; read without it
  CancelFunc cancel_ GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<clipRecorder>> recs_ GUARDED_BY(mu);
  // recs_ as a list, published after each change under mu and read without it: health counts
  // the ready recorders on every request, and the server's loops that ask must not take mu or
  // a recorder's lock.
  ReadMostly<const std::vector<std::shared_ptr<clipRecorder>>> recList_;
  void publishRecordersLocked() REQUIRES(mu) { publishValues(recList_, recs_); }
  // Event id to the recorder that feeds its writer (the cutting fields live under its lock).
  std::map<std::string, std::shared_ptr<clipRecorder>> writerRec_ GUARDED_BY(mu);

  std::mutex logMu_;
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>> logAt_;
};

// The manager over the detection manager's parts; its roots are loaded.
std::shared_ptr<clipMgr> newClipManager(clipManagerDeps d);

}  // namespace krv
