// The detection manager: one camera runner per camera whose mode is "motion", the limits on
// snapshot sources (16), clip cameras (8) and cloud cameras (32), the event hand-off to clip
// recording and the journal, the status and event list of the detection API, the pacing of
// snapshot sources by decode load and battery, and the housekeeping loop that keeps the runners
// in line with the camera list. It owns the detection settings, the journal, the decode pool,
// the clip manager and the event uploader.
//
// Locks: `cfgMu` serialises every settings change with its limit checks and is released before
// `mu` is taken; `mu` guards started/stopped, the context and the runner table and is held while
// runners are started and stopped (up to 2 s per stopped runner) and while the clip manager
// reconciles; under `mu` the camera list is read (the camera-table lock). Runners never take
// `mu`. The shared part (`detectCore`: slots, pacing, the log limiter, the event hand-off) has
// leaf locks only. The application is reached only through `detectHooks`, under a gate that
// `detach` closes, so a thread that outlived the manager's bounded stop never reads a freed app.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cameras/camstore.h"
#include "core/age_clock.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/json.h"
#include "core/log.h"
#include "core/motion.h"
#include "core/mutex.h"
#include "core/read_mostly.h"
#include "core/task.h"
#include "detection/detect_clips.h"
#include "detection/detect_runner.h"
#include "detection/detect_settings.h"
#include "detection/detect_store.h"
#include "detection/detect_upload.h"

namespace krv {

inline const ErrorId errDetectLimit{"достигнут предел камер на снимках"};
inline const ErrorId errClipLimit{"достигнут предел камер с клипом"};

inline constexpr int kSnapshotSlots = 16;
inline constexpr int kCloudCameras = 32;
inline constexpr std::chrono::seconds kRunnerStopWait{2}, kManagerStopWait{4};
inline constexpr std::chrono::seconds kHousekeepPeriod{10}, kPowerRecheck{60};

// The account's side of an event: the host id (only while linked), the link generation, and
// whether the cloud takes detection events now.
struct cloudIdent {
  std::string hostID;
  uint64_t link = 0;
  bool accepts = false;
};

// What the manager reads of the application; absent members read as "no app", "no account".
struct detectHooks {
  std::function<std::vector<camRecord>()> records;           // the camera list in its order
  std::function<std::optional<cloudIdent>()> cloudIdentity;  // absent without an account manager
};

// Is the computer on battery? A tree like /sys/class/power_supply: true only when a system
// battery exists and every Mains/USB supply is offline, or there is none and the battery is
// discharging; false on any read error.
bool onBatteryPower(const std::string& root = "/sys/class/power_supply");

// The shared part that runners, sources and late threads hold.
class detectCore final : public runnerHost {
 public:
  std::shared_ptr<detectSettings> settingsP;
  std::shared_ptr<eventStore> store;
  std::shared_ptr<decodePool> poolP;
  std::shared_ptr<clipManager> clips;
  std::shared_ptr<eventUploader> up;
  std::shared_ptr<const clockSeam> clk;
  // What the journal's and the clips' retention age against (core/age_clock.h).
  std::shared_ptr<ageClock> ages;
  // Replaceable for tests: sources by kind.
  std::function<std::shared_ptr<motionSource>(const std::string&, const camRecord&, sourceEnv)> sourceFactory;

  bool acquireSlot(const std::string& camera, uint64_t holder) override;
  void releaseSlot(const std::string& camera, uint64_t holder) override;
  void openEvent(const eventChange& c) override;
  void closeEvent(const eventChange& c) override;
  void logEvery(const std::string& key, const std::string& line) override;
  bool sleep(const Context& ctx, Duration d) override { return clk->sleep(ctx, d); }
  double slowdown() override;
  void onDecode(Duration d) override { decodeNs.fetch_add(d.count()); }
  std::shared_ptr<decodePool> pool() override { return poolP; }
  std::shared_ptr<const clockSeam> clock() override { return clk; }
  std::shared_ptr<detectSettings> settings() override { return settingsP; }
  std::shared_ptr<motionSource> makeSource(const std::string& kind, const camRecord& rec, sourceEnv env) override;

  bool cpuSlow();
  void cpuStep(Duration monoNow, double msPerSec);
  double cpuMultiplier();
  std::set<std::string> slotHolders();

  // The app, under the gate.
  std::vector<camRecord> records();
  std::optional<cloudIdent> cloudIdentity();
  bool hasApp();
  bool cameraSyncable(const std::string& name);
  void setHooks(detectHooks h);
  void detach();

  std::atomic<int64_t> decodeNs{0};
  std::atomic<bool> battery{false};
  logLimiter limiter;

 private:
  Mutex slotMu_;
  std::map<std::string, uint64_t> slots_ GUARDED_BY(slotMu_);
  Mutex perfMu_;
  double cpuMult_ GUARDED_BY(perfMu_) = 1.0;
  Duration cpuAt_ GUARDED_BY(perfMu_){0};
  std::vector<double> cpuHist_ GUARDED_BY(perfMu_);
  std::shared_mutex gateMu_;
  detectHooks hooks_;
  bool attached_ = false;
};

struct detectManagerOpts {
  std::shared_ptr<const clockSeam> clock;  // the system's when absent
  std::function<bool()> powerFn;           // onBatteryPower when absent
  std::function<bool()> clockSynced;       // kernelClockSynced when absent
  std::shared_ptr<clipManager> clips;      // the idle form when absent (and no clipsFactory)
  // Builds the clip manager over the manager's parts (the application supplies clip recording,
  // which detection does not link). It must not keep the core itself: the core owns the result.
  std::function<std::shared_ptr<clipManager>(const std::shared_ptr<detectCore>&, const std::string& dataDir)>
      clipsFactory;
  std::shared_ptr<eventUploader> up;       // the idle form when absent
  uploaderFactory makeUploader;            // builds `up` from the manager's parts when `up` is absent
  std::function<std::shared_ptr<motionSource>(const std::string&, const camRecord&, sourceEnv)> sourceFactory;
};

class detectManager : public std::enable_shared_from_this<detectManager> {
 public:
  static std::shared_ptr<detectManager> create(detectHooks hooks, const std::string& dataDir, detectManagerOpts o = {});
  detectManager(const detectManager&) = delete;
  detectManager& operator=(const detectManager&) = delete;
  ~detectManager();

  void start(const Context& ctx);
  // Returns after at most about 4 s; threads still running then end on their own.
  void stop();
  // The app is about to go away: no thread reads it after this returns.
  void detach() { core_->detach(); }

  void reconcile(const std::string& name);
  Result<OrderedJson> setCamera(const std::string& name, const camSettingsPatch& patch);
  Status setClipsSettings(std::optional<int64_t> retainDays, std::optional<int64_t> maxBytes);
  Status setCloudAndClips(std::optional<bool> cloudUpload, std::optional<int64_t> retainDays,
                          std::optional<int64_t> maxBytes);
  Status setClipsDir(const std::string& dir);
  Status setCloudUpload(bool on);
  Result<clipDirCheckReply> checkClipsDir(const std::string& path);
  void dropPending(const std::string& newHostID);
  // Asks the uploader for a cycle soon (the clip manager's kick after a clip result).
  void kickUpload() { core_->up->kick(); }
  int64_t runningCount();
  int64_t clipRecorders() const { return core_->clips->recordersReady(); }
  int64_t clipReconnects() const { return core_->clips->reconnects(); }
  std::optional<camRecord> camRecordOf(const std::string& name);
  int snapshotLoad(const std::string& leaveOut);
  int clipCameras(const std::string& leaveOut);

  // Status and events.
  OrderedJson status();
  OrderedJson viewOf(const std::string& name);
  camState overlay(const camRunner& r, camState st);
  struct eventsPage {
    std::vector<eventView> items;
    std::string next;
  };
  eventsPage events(const std::string& camera, const std::string& cursor, int64_t limit);
  std::map<std::string, std::string> labels();
  void sweep();
  void housekeeping(const Context& ctx);

  const std::shared_ptr<detectCore>& core() const { return core_; }
  std::shared_ptr<camRunner> runnerOf(const std::string& name);

 private:
  detectManager() = default;
  bool startRunnerLocked(const camRecord& rec) REQUIRES(mu_);
  void stopRunnerLocked(const std::string& name) REQUIRES(mu_);
  void forgetCameraLocked(const std::string& name) REQUIRES(mu_);

  std::shared_ptr<detectCore> core_;
  std::function<bool()> powerFn_;
  std::mutex cfgMu_;
  Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false, stopped_ GUARDED_BY(mu_) = false;
  Context ctx_ GUARDED_BY(mu_);
  CancelFunc cancel_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<camRunner>> runners_ GUARDED_BY(mu_);
  // runners_ as a list, published after each change under mu_ and read without it (health
  // counts the running ones on every request, while mu_ may be held by a runner's bounded stop
  // or by the journal's load at start), under the list's own lock and each runner's flag.
  ReadMostly<const std::vector<std::shared_ptr<camRunner>>> runnerList_;
  void publishRunnersLocked() REQUIRES(mu_);
  std::map<std::string, CancelFunc> cancels_ GUARDED_BY(mu_);
  std::shared_ptr<WaitGroup> wg_ = std::make_shared<WaitGroup>();
};

}  // namespace krv
