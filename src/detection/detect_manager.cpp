#include "detection/detect_manager.h"

#include <algorithm>
#include <set>

#include "cameras/onvif_events.h"
#include "core/camtag.h"
#include "core/reaper.h"
#include "detection/detect_snapshot.h"

namespace krv {

namespace {

using namespace std::chrono_literals;

}  // namespace

// ---- detectCore ----

bool detectCore::acquireSlot(const std::string& camera, uint64_t holder) {
  std::lock_guard lk(slotMu_);
  auto it = slots_.find(camera);
  if (it != slots_.end()) {
    // A successor of a runner that overran its stop takes the camera's slot over.
    it->second = holder;
    return true;
  }
  if (slots_.size() >= static_cast<size_t>(kSnapshotSlots)) return false;
  slots_.emplace(camera, holder);
  return true;
}

void detectCore::releaseSlot(const std::string& camera, uint64_t holder) {
  std::lock_guard lk(slotMu_);
  auto it = slots_.find(camera);
  if (it != slots_.end() && it->second == holder) slots_.erase(it);
}

std::set<std::string> detectCore::slotHolders() {
  std::lock_guard lk(slotMu_);
  std::set<std::string> out;
  for (const auto& [k, v] : slots_) out.insert(k);
  return out;
}

void detectCore::logEvery(const std::string& key, const std::string& line) { limiter.line(key, line); }

double detectCore::cpuMultiplier() {
  std::lock_guard lk(perfMu_);
  return cpuMult_;
}

double detectCore::slowdown() {
  double m = cpuMultiplier();
  return battery.load() ? m * 2 : m;
}

bool detectCore::cpuSlow() { return cpuMultiplier() > 1; }

void detectCore::cpuStep(Duration monoNow, double sample) {
  std::string line;
  {
    std::lock_guard lk(perfMu_);
    cpuHist_.push_back(sample);
    if (cpuHist_.size() > 3) cpuHist_.erase(cpuHist_.begin());
    double avg = 0;
    for (double v : cpuHist_) avg += v;
    avg /= static_cast<double>(cpuHist_.size());
    if (avg > 150 && cpuMult_ < 5) {
      cpuMult_ = std::min(cpuMult_ * 1.5, 5.0);
      cpuAt_ = monoNow;
      line = fmt::format("детекция: нагрузка декодирования {:.0f} мс/с, интервалы снимков ×{:.2f}", avg, cpuMult_);
    } else if (avg < 75 && cpuMult_ > 1 && monoNow - cpuAt_ >= 60s) {
      cpuMult_ /= 1.5;
      if (cpuMult_ < 1.05) cpuMult_ = 1;
      cpuAt_ = monoNow;
      line = fmt::format("детекция: нагрузка декодирования {:.0f} мс/с, интервалы снимков ×{:.2f}", avg, cpuMult_);
    }
  }
  if (!line.empty()) logLine(line);
}

std::shared_ptr<motionSource> detectCore::makeSource(const std::string& kind, const camRecord& rec, sourceEnv env) {
  if (sourceFactory) return sourceFactory(kind, rec, std::move(env));
  if (kind == "camera") return std::make_shared<onvifEventSource>(rec, std::move(env));
  return std::make_shared<snapshotSource>(rec, std::move(env), newSnapshotHTTP(10s, rec.ip));
}

void detectCore::setHooks(detectHooks h) {
  std::unique_lock lk(gateMu_);
  hooks_ = std::move(h);
  attached_ = true;
}

void detectCore::detach() {
  std::unique_lock lk(gateMu_);
  hooks_ = {};
  attached_ = false;
}

std::vector<camRecord> detectCore::records() {
  std::shared_lock lk(gateMu_);
  return hooks_.records ? hooks_.records() : std::vector<camRecord>{};
}

std::optional<cloudIdent> detectCore::cloudIdentity() {
  std::shared_lock lk(gateMu_);
  if (!hooks_.cloudIdentity) return std::nullopt;
  return hooks_.cloudIdentity();
}

bool detectCore::hasApp() {
  std::shared_lock lk(gateMu_);
  return attached_ && static_cast<bool>(hooks_.records);
}

bool detectCore::cameraSyncable(const std::string& name) {
  auto recs = records();
  for (size_t i = 0; i < recs.size() && i < static_cast<size_t>(kCloudCameras); ++i)
    if (recs[i].name == name) return true;
  return false;
}

void detectCore::openEvent(const eventChange& c) {
  std::string cloud = "local", host;
  if (settingsP->cloudUploadEnabled() && cameraSyncable(c.Camera))
    if (auto id = cloudIdentity(); id && id->accepts && !id->hostID.empty()) {
      cloud = "pending";
      host = id->hostID;
    }
  detectEvent ev;
  ev.ID = c.ID;
  ev.Camera = c.Camera;
  ev.Kind = c.Kind;
  ev.Source = c.Source;
  ev.StartedAt = c.StartedAt;
  ev.Score = c.Score;
  ev.Cloud = cloud;
  ev.CloudHost = host;
  ev.Created = clk->wall();
  ev.Clip = clips->onOpen(ev);
  auto r = store->create(ev);
  if (!r) {
    if (!store->get(ev.ID)) clips->abort(ev.ID);
    logEvery("store-create", fmt::format("детекция: событие не записано в локальное хранилище: {}", r.error().message()));
    return;
  }
  if (!r->appendErr)
    logEvery("store-create",
             fmt::format("детекция: событие не записано в локальное хранилище: {}", r->appendErr.error().message()));
  if (cloud == "pending") up->kick();
}

void detectCore::closeEvent(const eventChange& c) {
  WallTime end = c.EndedAt ? *c.EndedAt : c.StartedAt;
  clips->onClose(c.ID, end);
  auto r = store->closeEvent(c.ID, end, c.Score);
  if (!r) {
    logEvery("store-close", fmt::format("детекция: закрытие события не записано: {}", r.error().message()));
    return;
  }
  if (!r->appendErr) {
    logEvery("store-close", fmt::format("детекция: закрытие события не записано: {}", r->appendErr.error().message()));
    return;
  }
  up->kick();
}

// ---- detectManager ----

std::shared_ptr<detectManager> detectManager::create(detectHooks hooks, const std::string& dataDir, detectManagerOpts o) {
  auto m = std::shared_ptr<detectManager>(new detectManager());
  auto c = std::make_shared<detectCore>();
  c->clk = o.clock ? o.clock : systemClock();
  c->ages = std::make_shared<ageClock>(c->clk, o.clockSynced);
  c->settingsP = loadDetectSettings(dataDir);
  auto clk = c->clk;
  eventStoreOps storeOps;
  storeOps.boot = [clk] { return clk->boot(); };
  c->store = std::make_shared<eventStore>(dataDir, [clk] { return clk->wall(); }, std::move(storeOps));
  c->poolP = std::make_shared<decodePool>(decodePoolSize());
  c->limiter.now = [clk] { return TimePoint(std::chrono::duration_cast<Clock::duration>(clk->mono())); };
  std::weak_ptr<detectCore> wc = c;
  if (o.up) {
    c->up = o.up;
  } else if (o.makeUploader) {
    uploaderEnv env;
    env.store = c->store;
    env.clock = c->clk;
    env.ages = c->ages;
    env.logEvery = [wc](const std::string& key, const std::string& line) {
      if (auto cc = wc.lock()) cc->logEvery(key, line);
    };
    env.hasApp = [wc] {
      auto cc = wc.lock();
      return cc && cc->hasApp();
    };
    c->up = o.makeUploader(std::move(env));
  }
  if (!c->up) c->up = newIdleUploader();
  if (!o.clips && o.clipsFactory) o.clips = o.clipsFactory(c, dataDir);
  c->clips = o.clips ? o.clips
                     : newIdleClipManager(c->settingsP, [wc] {
                         auto cc = wc.lock();
                         return cc ? cc->records() : std::vector<camRecord>{};
                       }, dataDir);
  c->sourceFactory = std::move(o.sourceFactory);
  c->setHooks(std::move(hooks));
  m->core_ = c;
  m->powerFn_ = o.powerFn ? o.powerFn : [] { return onBatteryPower(); };
  return m;
}

detectManager::~detectManager() = default;

void detectManager::start(const Context& parent) {
  int n = 0;
  {
    std::lock_guard lk(mu_);
    if (started_ || stopped_) return;
    started_ = true;
    auto [ctx, cancel] = Context::withCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    // Before anything is deleted by age: a clock that disagrees with what the journal last
    // recorded deletes nothing by age until the kernel vouches for it.
    const auto newest = core_->store->newestRecorded();
    const auto retention = std::chrono::days{std::min<int64_t>(core_->settingsP->clipsConfig().retainDays, kJournalDays)};
    if (auto doubt = core_->ages->check(newest, retention); !doubt.empty())
      logf("детекция: удаление по сроку хранения отложено: {}", doubt);
    if (auto st = core_->store->load(core_->ages->now() ? std::nullopt : newest); !st)
      logf("детекция: локальные события прочитаны не полностью: {}", st.error().message());
    core_->battery.store(powerFn_());
    core_->clips->start(ctx_);
    auto store = core_->store;
    auto up = core_->up;
    auto self = shared_from_this();
    auto wg = wg_;
    // Each loop counted in wg; one that gets no thread is only logged (the rest still works).
    auto loop = [wg](const char* what, std::function<void()> fn) {
      wg->add();
      auto st = spawnReaped([wg, fn = std::move(fn)] {
        fn();
        wg->done();
      });
      if (st) return;
      wg->done();
      logf("детекция: {} не запущен: {}", what, st.error().message());
    };
    loop("срок хранения событий", [store, ages = core_->ages, c = ctx_] {
      store->runRetention(c, [ages] { return ages->now(); });
    });
    loop("запись журнала на диск", [store, c = ctx_] { store->runSync(c); });
    loop("отправитель событий", [up, c = ctx_] { up->run(c); });
    loop("обход камер", [self, c = ctx_] { self->housekeeping(c); });
    for (const auto& rec : core_->records()) {
      if (startRunnerLocked(rec)) ++n;
      core_->clips->reconcile(rec.name);
    }
  }
  logf("детекция: менеджер запущен, камер с детекцией: {}", n);
}

void detectManager::stop() {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    if (!started_ || stopped_) return;
    stopped_ = true;
    cancel = cancel_;
  }
  cancel();
  struct doneBox {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto box = std::make_shared<doneBox>();
  auto clips = core_->clips;
  auto wg = wg_;
  auto stopAll = [box, clips, wg] {
    clips->stop();
    wg->wait();
    std::lock_guard lk(box->mu);
    box->done = true;
    box->cv.notify_all();
  };
  if (!spawnReaped(stopAll)) {
    // No thread to bound the wait with: the stop waits here, as long as the bounded waits inside.
    clips->stop();
    wg->waitFor(kManagerStopWait);
    std::lock_guard lk(box->mu);
    box->done = wg->count() == 0;
  }
  std::unique_lock lk(box->mu);
  if (!box->cv.wait_for(lk, kManagerStopWait, [&] { return box->done; })) {
    lk.unlock();
    logf("детекция: источники не остановились за {}s, завершение продолжается", kManagerStopWait.count());
    return;
  }
  lk.unlock();
  logLine("детекция: менеджер остановлен");
}

bool detectManager::startRunnerLocked(const camRecord& rec) {
  camSettings cfg = core_->settingsP->camera(rec.name);
  if (cfg.Mode == "off" || runners_.count(rec.name)) return false;
  auto [ctx, cancel] = Context::withCancel(ctx_);
  auto r = std::make_shared<camRunner>(core_, rec, cfg);
  runners_[rec.name] = r;
  publishRunnersLocked();
  auto wg = wg_;
  wg->add();
  // The runner's context is cancelled through the manager's own when it stops; a stop of this
  // runner alone cancels its child (kept by the runner table entry below).
  cancels_[rec.name] = cancel;
  auto st = spawnReaped([r, wg, c = ctx] {
    r->run(c);
    wg->done();
  });
  if (!st) {
    // Tried again by the next sweep, as a runner that ended is.
    wg->done();
    runners_.erase(rec.name);
    cancels_.erase(rec.name);
    publishRunnersLocked();
    cancel();
    logf("детекция: камера {}: обработчик не запущен: {}", camTag(rec.name), st.error().message());
    return false;
  }
  return true;
}

void detectManager::stopRunnerLocked(const std::string& name) {
  auto it = runners_.find(name);
  if (it == runners_.end()) return;
  auto r = it->second;
  runners_.erase(it);
  publishRunnersLocked();
  if (auto c = cancels_.find(name); c != cancels_.end()) {
    c->second();
    cancels_.erase(c);
  }
  if (!r->waitDone(kRunnerStopWait))
    logf("детекция: камера {}: источник останавливается дольше {}s", camTag(name), kRunnerStopWait.count());
}

void detectManager::forgetCameraLocked(const std::string& name) {
  if (auto st = core_->settingsP->deleteCamera(name); !st && !st.error().is(errDetectReadOnly))
    logf("детекция: настройки удалённой камеры {} не очищены: {}", camTag(name), st.error().message());
}

std::optional<camRecord> detectManager::camRecordOf(const std::string& name) {
  for (auto& r : core_->records())
    if (r.name == name) return r;
  return std::nullopt;
}

std::shared_ptr<camRunner> detectManager::runnerOf(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = runners_.find(name);
  return it == runners_.end() ? nullptr : it->second;
}

void detectManager::reconcile(const std::string& name) {
  // Once detached the camera list reads empty: nothing may be taken for a deleted camera then.
  if (!core_->hasApp()) return;
  std::lock_guard lk(mu_);
  [&]() REQUIRES(mu_) {
    auto rec = camRecordOf(name);
    if (!rec) {
      stopRunnerLocked(name);
      forgetCameraLocked(name);
      return;
    }
    if (!started_ || stopped_) return;
    camSettings cfg = core_->settingsP->camera(name);
    if (cfg.Mode == "off") {
      stopRunnerLocked(name);
      return;
    }
    if (auto it = runners_.find(name); it != runners_.end() && it->second->sameSetup(*rec, cfg)) {
      it->second->setSensitivity(cfg.Sensitivity);
      return;
    }
    stopRunnerLocked(name);
    startRunnerLocked(*rec);
  }();
  core_->clips->reconcile(name);
}

int detectManager::snapshotLoad(const std::string& leaveOut) {
  std::set<std::string> names = core_->slotHolders();
  for (const auto& [name, s] : core_->settingsP->all())
    if (s.Mode != "off" && s.Source == "snapshot") names.insert(name);
  names.erase(leaveOut);
  return static_cast<int>(names.size());
}

int detectManager::clipCameras(const std::string& leaveOut) {
  int n = 0;
  for (const auto& [name, s] : core_->settingsP->all())
    if (s.Clip && name != leaveOut) ++n;
  return n;
}

Result<OrderedJson> detectManager::setCamera(const std::string& name, const camSettingsPatch& patch) {
  if (!camRecordOf(name)) return fail(errDetectCameraNotFound);
  {
    std::lock_guard lk(cfgMu_);
    camSettings cur = core_->settingsP->camera(name);
    std::string mode = patch.Mode ? *patch.Mode : cur.Mode;
    std::string source = patch.Source ? *patch.Source : cur.Source;
    if (mode == "motion" && source == "snapshot" && snapshotLoad(name) > kSnapshotSlots - 1) return fail(errDetectLimit);
    if (patch.Clip && *patch.Clip && !cur.Clip && clipCameras(name) > kClipCameras - 1) return fail(errClipLimit);
    if (auto r = core_->settingsP->patchCamera(name, patch); !r) return fail(r.error());
  }
  reconcile(name);
  return viewOf(name);
}

Status detectManager::setClipsSettings(std::optional<int64_t> retainDays, std::optional<int64_t> maxBytes) {
  return setCloudAndClips(std::nullopt, retainDays, maxBytes);
}

Status detectManager::setCloudAndClips(std::optional<bool> cloudUpload, std::optional<int64_t> retainDays,
                                       std::optional<int64_t> maxBytes) {
  std::lock_guard lk(cfgMu_);
  auto st = core_->settingsP->setCloudAndClips(cloudUpload, retainDays, maxBytes);
  if (st && (retainDays || maxBytes)) core_->clips->wake();
  return st;
}

Status detectManager::setClipsDir(const std::string& dir) {
  std::lock_guard lk(cfgMu_);
  return core_->clips->applyDir(dir);
}

Status detectManager::setCloudUpload(bool on) {
  std::lock_guard lk(cfgMu_);
  return core_->settingsP->setCloudUpload(on);
}

Result<clipDirCheckReply> detectManager::checkClipsDir(const std::string& path) { return core_->clips->checkDir(path); }

void detectManager::dropPending(const std::string& newHostID) {
  int64_t n = core_->store->dropPending(newHostID);
  if (n > 0) logf("детекция: события вне очереди отправки (другой компьютер или отключение): {}", n);
}

void detectManager::publishRunnersLocked() { publishValues(runnerList_, runners_); }

int64_t detectManager::runningCount() {
  return runnerList_.read([](const std::vector<std::shared_ptr<camRunner>>* rs) {
    int64_t n = 0;
    if (rs)
      for (const auto& r : *rs) n += r->running();
    return n;
  });
}

}  // namespace krv
