// The clip manager's recording side: building the manager, its start and stop, the recorders
// it keeps per camera, clip start and end for each event, the views of its state and usage, its
// log and the file index (see clip_manager.h for the locks and tasks).
#include "clips/clip_manager.h"

#include <sys/statvfs.h>

#include <fmt/format.h>

#include "clips/clip_ring.h"
#include "core/camtag.h"
#include "core/log.h"
#include "core/reaper.h"
#include "core/task.h"

namespace krv {

Result<uint64_t> clipFreeBytes(const std::string& path) {
  struct statvfs v{};
  if (::statvfs(path.c_str(), &v) != 0) return fail(Error::lastOS("statvfs", path));
  return uint64_t(v.f_bavail) * uint64_t(v.f_frsize);
}

namespace {

std::shared_ptr<const clipInfo> failedClip(std::string reason) {
  auto c = std::make_shared<clipInfo>();
  c->State = "failed";
  c->Reason = std::move(reason);
  return c;
}

clipRoots::options rootsOptions(const clipManagerDeps& d, clipSettingsStore* cfg) {
  clipRoots::options o;
  o.dataDir = d.dataDir;
  o.dir = d.dataDir + "/events/clips";
  o.settings = cfg;
  auto clk = d.clock ? d.clock : systemClock();
  o.now = [clk] { return std::chrono::time_point_cast<std::chrono::system_clock::duration>(clk->wall()); };
  o.create = d.create;
  o.repair = recoverClipFile;
  if (d.log) o.log = d.log;
  o.freeBytes = d.freeFn ? d.freeFn : clipFreeBytes;
  o.unwired = Error(errDetectCameraNotFound);
  if (d.rootsOpts) d.rootsOpts(o);
  return o;
}

}  // namespace

clipMgrStorage::clipMgrStorage(std::unique_ptr<detectClipSettings> cfg, clipRoots::options o)
    : cfgStore_(std::move(cfg)) {
  o.settings = cfgStore_.get();
  roots_ = std::make_shared<clipRoots>(std::move(o));
}

clipMgr::clipMgr(clipManagerDeps d)
    : clipMgrStorage(d.settings && d.wireSettings ? std::make_unique<detectClipSettings>(d.settings) : nullptr,
                     rootsOptions(d, nullptr)),
      mu(roots_->mu),
      settings_(d.settings),
      store_(d.store),
      up_(d.up),
      clk_(d.clock ? d.clock : systemClock()),
      ages_(d.ages ? d.ages : std::make_shared<ageClock>(clk_)),
      records_(d.records),
      go2rtcFn_(d.go2rtcFn),
      dataDir_(d.dataDir),
      dir_(d.dataDir + "/events/clips"),
      freeFn_(d.freeFn ? d.freeFn : clipFreeBytes),
      recorderSetup_(d.recorderSetup),
      log_(d.log ? d.log : [](std::string_view l) { logLine(l); }),
      wg_(std::make_shared<WaitGroup>()) {}

clipMgr::~clipMgr() = default;

std::shared_ptr<clipMgr> newClipManager(clipManagerDeps d) {
  auto m = std::make_shared<clipMgr>(std::move(d));
  m->roots()->loadRoots();
  return m;
}

// ---- lifecycle ----

void clipMgr::start(const Context& parent) {
  {
    std::lock_guard lk(mu);
    if (started_ || stopped_) return;
    // ctx_ is written here once, before any recorder exists: recorders read it without the lock.
    std::tie(ctx_, cancel_) = Context::withCancel(parent);
    started_ = true;
  }
  // No recorder runs yet, so every ".part" file found belongs to an earlier run.
  recoverParts();
  sweepClips();
  adoptOrphans();
  auto self = shared_from_this();
  if (auto st = spawn([self](const Context& ctx) { self->retention(ctx); }); !st)
    log(fmt::format("клип: очистка по сроку не запущена: {}", st.error().message()));
}

void clipMgr::stop() {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu);
    if (!started_ || stopped_) return;
    stopped_ = true;
    cancel = cancel_;
    // The recorders end with the stop signal; dropping them here breaks their hold on the manager.
    recs_.clear();
    publishRecordersLocked();
  }
  cancel();
  if (!wg_->waitFor(clipManagerStopWait)) {
    log(fmt::format("клип: рекордеры не остановились за {}, незавершённые клипы восстановятся при следующем запуске",
                    clipDurText(clipManagerStopWait)));
    // The pinned folders stay open: a late writer still works relative to them, and a closed
    // descriptor number would go to the next open, so its writes could land in another folder.
    // The process's exit closes them.
    return;
  }
  roots_->shutdown();
}

bool clipMgr::running() const {
  std::lock_guard lk(mu);
  return started_ && !stopped_;
}

size_t clipMgr::tasksRunning() const { return wg_->count(); }

Context clipMgr::context() const { return ctx_; }

std::shared_ptr<go2rtc> clipMgr::go2rtcHandle() const { return go2rtcFn_ ? go2rtcFn_() : nullptr; }

Status clipMgr::spawn(std::function<void(const Context&)> fn) {
  std::lock_guard lk(mu);
  return spawnLocked(std::move(fn));
}

Status clipMgr::spawnLocked(std::function<void(const Context&)> fn) {
  if (!started_ || stopped_) return fail(errTasksStopped);
  wg_->add();
  // The task holds the wait group and whatever fn holds; never the manager's thread objects.
  auto st = spawnReaped([wg = wg_, c = ctx_, fn = std::move(fn)]() mutable {
    fn(c);
    fn = nullptr;
    wg->done();
  });
  if (!st) wg_->done();
  return st;
}

// ---- settings and ranks ----

camSettings clipMgr::settingsOf(const std::string& camera) const {
  return settings_ ? settings_->camera(camera) : camSettings{};
}

clipsLimits clipMgr::clipsConfig() const { return settings_ ? settings_->clipsConfig() : clipsLimits{}; }

std::string clipMgr::cameraAudio(const std::string& camera) const {
  if (!records_) return {};
  for (const auto& r : records_())
    if (r.name == camera) return r.audioCodec;
  return {};
}

int clipMgr::clipRank(const std::string& camera) const {
  if (!settings_ || !records_) return -1;
  auto list = records_();
  auto all = settings_->all();
  int n = 0;
  for (const auto& r : list) {
    auto it = all.find(r.name);
    bool cand = it != all.end() && it->second.Clip && it->second.Mode != "off";
    if (r.name == camera) return cand ? n : -1;
    if (cand) ++n;
  }
  return -1;
}

void clipMgr::startRecorderLocked(const std::string& camera) {
  auto rec = clipRecorder::make(std::static_pointer_cast<clipRecorderHost>(shared_from_this()), camera);
  if (recorderSetup_) recorderSetup_(*rec);
  recs_[camera] = rec;
  // A recorder without a thread is started again by the next reconcile (the detection sweep's).
  if (auto st = spawnLocked([rec](const Context&) { rec->run(); }); !st) {
    recs_.erase(camera);
    log(fmt::format("клип: камера {}: рекордер не запущен: {}", camTag(camera), st.error().message()));
  }
  publishRecordersLocked();
}

void clipMgr::reconcile(const std::string& camera) {
  if (!running()) return;
  int rank = clipRank(camera);
  std::shared_ptr<clipRecorder> removed;
  {
    std::lock_guard lk(mu);
    if (stopped_) return;
    auto it = recs_.find(camera);
    if (rank >= 0 && rank < kClipCameras) {
      if (it == recs_.end()) startRecorderLocked(camera);
    } else if (it != recs_.end()) {
      removed = it->second;
      recs_.erase(it);
      publishRecordersLocked();
    }
  }
  if (removed) removed->stop();
}

std::vector<std::string> clipMgr::recorderNames() const {
  std::lock_guard lk(mu);
  std::vector<std::string> out;
  for (const auto& [name, r] : recs_) out.push_back(name);
  return out;
}

int64_t clipMgr::recordersReady() const {
  return recList_.read([](const std::vector<std::shared_ptr<clipRecorder>>* list) {
    int64_t n = 0;
    if (list)
      for (const auto& r : *list) n += r->ready();
    return n;
  });
}

std::shared_ptr<clipRecorder> clipMgr::recorderOf(const std::string& camera) const {
  std::lock_guard lk(mu);
  auto it = recs_.find(camera);
  return it == recs_.end() ? nullptr : it->second;
}

// ---- views ----

clipState clipMgr::state(const std::string& camera) const {
  camSettings c = settingsOf(camera);
  clipState st;
  if (!c.Clip) {
    st.status = "off";
  } else if (c.Mode == "off") {
    st = {"off", "DETECTION_OFF", ""};
  } else {
    std::shared_ptr<clipRecorder> rec;
    bool full = false;
    {
      std::lock_guard lk(mu);
      auto it = recs_.find(camera);
      if (it != recs_.end()) rec = it->second;
      full = idx.diskFull;
    }
    if (rec) {
      st = rec->stateCopy();
      st.audioLost = clipAudioLost(c.ClipAudio, st, cameraAudio(camera));
      if (full) st.status = "disk_full";
    } else {
      st = {clipRank(camera) >= kClipCameras ? "limit" : "connecting", "", ""};
    }
    auto act = roots_->activeRootNow();
    if (act && st.status != "limit") {
      std::string s = act->stateNow();
      if (s != "ok") {
        st.status = "dir_unavailable";
        st.reason = s == "acl_changed" ? "DIR_ACL" : "DIR_UNAVAILABLE";
      }
    }
  }
  if (st.reason.empty() && settings_ && settings_->isReadOnly()) st.reason = "READ_ONLY";
  return st;
}

OrderedJson clipMgr::usage() const {
  auto lim = clipsConfig();
  roots_->checkOwner();
  roots_->probeRoots();
  auto act = roots_->activeRootNow();
  std::map<std::string, std::shared_ptr<clipRoot>> byKey;
  for (const auto& r : roots_->rootsCopy()) byKey[r->storedKey()] = r;
  int64_t used = 0, count = 0;
  {
    std::lock_guard lk(mu);
    used = idx.used + idx.partUsed;
    for (const auto& [id, f] : idx.files) {
      auto it = byKey.find(f.root);
      if (it == byKey.end()) continue;
      if (it->second->def || clipRootAccessible(it->second->stateNow())) ++count;
    }
  }
  OrderedJson j;
  j["retain_days"] = lim.retainDays;
  j["max_bytes"] = lim.maxBytes;
  j["used_bytes"] = used;
  j["count"] = count;
  uint64_t free = 0;
  if (act) {
    if (auto fb = freeFn_(act->freePath())) free = std::min<uint64_t>(*fb, clipFreeShownMax);
  }
  j["free_bytes"] = int64_t(free);
  j["limit_cameras"] = kClipCameras;
  auto dv = roots_->dirView(act);
  j["dir"] = dv.Dir;
  j["dir_path"] = dv.DirPath;
  j["dir_default"] = dv.Default;
  j["dir_state"] = dv.State;
  j["owner_reset"] = roots_->ownerResetBanner();
  j["prepare"] = roots_->hostOwnerSID().second ? "window" : "host";
  OrderedJson list = OrderedJson::array();
  for (const auto& v : roots_->rootViews(act)) {
    OrderedJson e;
    e["key"] = v.Key;
    e["path"] = v.Path;
    e["state"] = v.State;
    e["count"] = v.Count;
    e["used_bytes"] = v.UsedBytes;
    e["active"] = v.Active;
    e["default"] = v.Default;
    e["subdir"] = v.Subdir;
    list.push_back(std::move(e));
  }
  j["roots"] = std::move(list);
  return j;
}

// ---- clip start and end ----

bool clipMgr::quotaOK() {
  int64_t quota = clipsConfig().maxBytes;
  {
    std::lock_guard lk(mu);
    int64_t total = idx.used + idx.partUsed;
    if (total < quota) return true;
    int64_t deletable = 0;
    for (const auto& [id, f] : idx.files)
      if (!open.count(id)) deletable += f.size;
    if (total - deletable >= quota) return false;
  }
  wake();
  return true;
}

Result<std::pair<std::shared_ptr<clipRoot>, std::pair<std::shared_ptr<clipFS>, clipRoot::release_t>>>
clipMgr::acquireActive() {
  roots_->checkOwner();
  auto act = roots_->activeRootNow();
  if (!act) return fail(errClipUnavailable);
  auto a = act->acquire(true);
  if (!a) {
    // The folder may have been switched meanwhile: the new one gets one try.
    auto now = roots_->activeRootNow();
    if (now && now != act) {
      act = now;
      a = act->acquire(true);
    }
  }
  if (!a) return fail(a.error());
  return std::make_pair(act, std::move(*a));
}

std::shared_ptr<const clipInfo> clipMgr::onOpen(const detectEvent& ev) {
  camSettings c = settingsOf(ev.Camera);
  if (!c.Clip || c.Mode == "off") return nullptr;
  std::shared_ptr<clipRecorder> rec;
  {
    std::lock_guard lk(mu);
    if (!started_ || stopped_) return nullptr;
    open.insert(ev.ID);
    auto it = recs_.find(ev.Camera);
    if (it != recs_.end()) rec = it->second;
  }
  if (!rec) return failedClip("LIMIT");

  auto acq = acquireActive();
  if (!acq) {
    std::string reason = acq.error().is(errRootACL) ? "DIR_ACL" : "DIR_UNAVAILABLE";
    logEvery("dir-" + reason,
             fmt::format("клип: папка для клипов недоступна или права на неё изменены ({}): новые клипы не пишутся", reason));
    return failedClip(reason);
  }
  auto root = acq->first;
  auto fs = acq->second.first;
  auto release = acq->second.second;

  // The camera's "disk_full" follows this test both ways: enough space again clears it at once,
  // not at the next hourly sweep. A failed query leaves it as it was.
  if (auto fb = freeFn_(root->freePath())) {
    const bool full = *fb < clipDiskFloor;
    {
      std::lock_guard lk(mu);
      idx.diskFull = full;
    }
    if (full) {
      release();
      logEvery("disk-full", "клип: на диске меньше 2 ГиБ свободного места, новые клипы не пишутся");
      return failedClip("DISK_FULL");
    }
  }
  if (!quotaOK()) {
    release();
    wake();
    return failedClip("QUOTA");
  }

  {
    std::lock_guard lk(mu);
    active[ev.ID] = nullptr;
    writerRec_[ev.ID] = rec;
  }
  std::string key = root->def ? "" : root->key;
  // A folder moved into the trash (or deleted) while its clip was written: the clip is no
  // recording the user can find, so it ends partial with the folder's reason.
  auto lost = [weak = std::weak_ptr<clipRoot>(root)]() -> std::string {
    auto r = weak.lock();
    auto e = r ? r->heldPlace() : std::optional<Error>(Error(errClipUnavailable));
    if (!e) return "";
    return e->is(errRootACL) ? "DIR_ACL" : "DIR_UNAVAILABLE";
  };
  clipBegin b = rec->beginIn(c.ClipAudio, clipFolderRef{key, fs, release, std::move(lost)}, ev);
  if (!b.writer) release();
  else b.info.Root = key;
  {
    std::lock_guard lk(mu);
    auto it = active.find(ev.ID);
    if (b.writer) {
      if (it != active.end() && !it->second) it->second = b.writer;
    } else {
      if (it != active.end() && !it->second) active.erase(it);
      writerRec_.erase(ev.ID);
    }
  }
  return std::make_shared<const clipInfo>(std::move(b.info));
}

void clipMgr::onClose(const std::string& id, WallTime end) {
  std::shared_ptr<clipWriter> w;
  std::shared_ptr<clipRecorder> rec;
  {
    std::lock_guard lk(mu);
    open.erase(id);
    if (auto it = active.find(id); it != active.end()) w = it->second;
    if (auto it = writerRec_.find(id); it != writerRec_.end()) rec = it->second;
  }
  if (w && rec) rec->setEnd(w, end);
}

void clipMgr::abort(const std::string& id) {
  std::shared_ptr<clipWriter> w;
  std::shared_ptr<clipRecorder> rec;
  {
    std::lock_guard lk(mu);
    open.erase(id);
    if (auto it = active.find(id); it != active.end()) w = it->second;
    if (auto it = writerRec_.find(id); it != writerRec_.end()) rec = it->second;
  }
  if (w && rec) rec->finish(w, "failed", "STORE", false);
}

clipInfo clipMgr::infoOf(const clipWriteResult& r, const std::string& rootKey) {
  clipInfo c;
  c.State = r.state;
  c.DurationMS = r.durationMS;
  c.PreMS = r.preMS;
  c.Bytes = r.bytes;
  c.Codec = r.codec;
  c.Reason = r.reason;
  c.ShortPreroll = r.shortPre;
  c.Capped = r.capped;
  if (kept(r.state)) c.Root = rootKey;
  return c;
}

void clipMgr::finished(const std::shared_ptr<clipWriter>& w, const std::string& rootKey, const clipWriteResult& r) {
  // The writer still holds its own reference to the folder; this one is only for the lookups.
  std::shared_ptr<clipRoot> root = roots_->rootByKey(rootKey);
  std::shared_ptr<clipFS> fs;
  clipRoot::release_t rel;
  if (root) {
    if (auto a = root->acquire(false)) {
      fs = a->first;
      rel = a->second;
    }
  }
  clipInfo info = infoOf(r, rootKey);
  if (kept(r.state) && fs) {
    if (auto st = fs->Stat(mp4Name(r.id))) {
      std::lock_guard lk(mu);
      indexPutLocked(r.id, clipFileInfo{st->Size, st->MTime, rootKey});
      bootOf_[r.id] = clk_->boot();
    }
  }
  recordClip(r.id, info);
  std::string camera;
  {
    std::lock_guard lk(mu);
    auto it = active.find(r.id);
    if (it != active.end() && (it->second == w || !it->second)) active.erase(it);
    if (auto rt = writerRec_.find(r.id); rt != writerRec_.end()) {
      camera = rt->second->camera();
      writerRec_.erase(rt);
    }
  }
  // A failed clip that left its ".part" needs the sweep; so does a disk that refused a write: the
  // sweep's free-space test sets "disk_full" now rather than when the next clip is refused.
  if ((r.state == "failed" && fs && fs->Stat(partName(r.id))) || r.reason == "DISK_ERROR") wake();
  if (rel) rel();
  std::string state = r.reason.empty() ? r.state : r.state + " " + r.reason;
  log(fmt::format("клип: камера {}: итог {}, {:.1f} с, pre {} мс, {} байт", camTag(camera), state,
                  double(r.durationMS) / 1000.0, r.preMS, r.bytes));
}

void clipMgr::recordClip(const std::string& id, const clipInfo& info) {
  if (!store_) return;
  for (int i = 0; i < clipStoreTries; i++) {
    auto r = store_->setClip(id, info);
    if (r && r->appendErr) {
      const detectEvent& ev = r->ev;
      if (up_ && ev.Cloud == "pending" && ev.AckCloud != "rejected" && ev.AckCloud != "dropped" && ev.AckRev < ev.Rev)
        up_->kick();
      return;
    }
    if (r || store_->get(id)) {
      Error e = r ? r->appendErr.error() : r.error();
      logEvery("store-clip", fmt::format("клип: итог клипа не записан в событие: {}", e.message()));
      return;
    }
    // The event is journalled only after onOpen returns: give it a moment to appear.
    if (i + 1 < clipStoreTries) clk_->sleep(Context::background(), clipStoreRetryWait);
  }
}

// ---- log ----

void clipMgr::log(std::string_view line) { log_(line); }

void clipMgr::logEvery(std::string_view key, std::string_view line) {
  auto t = now();
  {
    std::lock_guard lk(logMu_);
    auto it = logAt_.find(key);
    if (it != logAt_.end() && t - it->second < clipLogInterval && t >= it->second) return;
    if (it == logAt_.end()) logAt_.emplace(std::string(key), t);
    else it->second = t;
  }
  log_(line);
}

std::chrono::system_clock::time_point clipMgr::now() const {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(clk_->wall());
}

// ---- index ----

void clipMgr::indexPutLocked(const std::string& id, clipFileInfo f) {
  roots_->files[id] = clipFileRef{f.size, f.mtime, f.root};
  idx.put(id, std::move(f));
}

void clipMgr::indexDropLocked(const std::string& id) {
  idx.drop(id);
  roots_->files.erase(id);
  bootOf_.erase(id);
}

// ---- folders ----

Result<clipDirCheckReply> clipMgr::checkDir(const std::string& path) { return roots_->checkDir(path); }

Status clipMgr::applyDir(const std::string& path) {
  auto s = roots_->applyDir(path);
  if (s) wake();
  return s;
}

}  // namespace krv
