#include "clipstore/clip_roots.h"

#include <unistd.h>

#include <ctime>

#include "clipstore/clip_acl.h"
#include "clipstore/clip_mount.h"
#include "clipstore/data_tree.h"
#include "core/camtag.h"
#include "core/datadir.h"
#include "core/log.h"

namespace krv {

std::string clipViewState(const std::string& s) { return s == "unknown" ? "unavailable" : s; }
bool clipRootAccessible(const std::string& s) { return s == "ok" || s == "acl_changed"; }

void clipSignal::notify() {
  {
    std::lock_guard lk(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool clipSignal::wait(std::stop_token st, std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, st, d, [&] { return set_; })) return false;
  set_ = false;
  return true;
}

Status probeClipPin(clipFS& pin) {
  auto id = newUUIDv4();
  if (!id) return fail(id.error());
  std::string name = ".probe-" + *id + ".tmp";
  auto w = pin.Create(name);
  if (!w) return fail(w.error());
  const uint8_t zero = 0;
  std::vector<Error> errs;
  if (auto s = (*w)->write(&zero, 1); !s) errs.push_back(s.error());
  if (auto s = (*w)->close(); !s) errs.push_back(s.error());
  if (auto s = pin.Remove(name); !s) errs.push_back(s.error());
  if (errs.empty()) return {};
  std::string text;
  for (const auto& e : errs) text += (text.empty() ? "" : "\n") + e.message();
  return fail(Error::withCause(std::move(text), errs.front()));
}

// ---- clipRoot ----

clipRoot::clipRoot(clipRoots* c, std::string k, bool d, bool tomb, std::shared_ptr<clipFS> fs, clipRootRec rec)
    : key(std::move(k)), def(d), tombBad(tomb), c_(c), fs_(std::move(fs)), rec_(std::move(rec)) {
  if (def) state_ = "ok";
  if (tomb) state_ = "replaced";
  if (!def && !tomb) subdir_ = clipJoin(rec_.Dir, kClipsSubdir);
}

std::string clipRoot::stateNow() const {
  std::lock_guard lk(stMu_);
  return state_;
}

clipRoot::snapshot clipRoot::snap() const {
  std::lock_guard lk(stMu_);
  return {rec_, state_, subdir_};
}

void clipRoot::setState(const std::string& state, const std::string& msg) {
  std::string old;
  {
    std::lock_guard lk(stMu_);
    old = state_;
    state_ = state;
    msg_ = msg;
    if (state == "ok") rec_.LastSeen = c_->now();
  }
  if (old == state || (old == "unknown" && state == "ok")) return;
  c_->log("клип: папка для клипов " + camTag(key) + ": состояние " + state + (msg.empty() ? "" : ": " + msg));
  c_->markRootsDirty();
}

Error clipRoot::stateErr() const {
  std::string s = stateNow();
  return clipRootErr(s, s == "acl_changed" ? Error(errRootACL) : Error(errClipUnavailable));
}

bool clipRoot::retryDue() const {
  std::lock_guard lk(stMu_);
  if (state_ == "ok" || lastTry_.time_since_epoch().count() == 0) return true;
  return c_->now() - lastTry_ >= kClipRetryEvery;
}

void clipRoot::applyInfo(const clipPinInfo& info, bool& moved) {
  bool log = false;
  {
    std::lock_guard lk(stMu_);
    subdir_ = info.Dir;
    if (!info.Parent.empty() && clipFold(info.Parent) != clipFold(rec_.Dir)) {
      rec_.Dir = info.Parent;
      moved = log = true;
    }
  }
  if (log) c_->log("клип: папка для клипов " + camTag(key) + " переехала, путь обновлён");
}

std::optional<Error> clipRoot::openLocked(bool& moved) {
  clipRootRec rec;
  {
    std::lock_guard lk(stMu_);
    rec = rec_;
    lastTry_ = c_->now();
  }
  if (tombBad) {
    setState("replaced", "clip_storage не разобран");
    return clipRootErr("replaced", Error(errClipUnavailable));
  }
  auto p = c_->openRootPin(rec);
  if (p) {
    pin_ = *p;
    applyInfo(pin_->Info(), moved);
    setState("ok", "");
    return std::nullopt;
  }
  const clipRootErrDetail* d = clipRootErrOf(p.error());
  std::string state = d ? d->State : "unavailable";
  const Error* inner = p.error().cause() ? p.error().cause() : &p.error();
  if (d && d->State == "acl_changed" && d->Pin) {
    pin_ = d->Pin;
    applyInfo(pin_->Info(), moved);
    setState("acl_changed", inner->message());
    return std::nullopt;
  }
  setState(state, d ? inner->message() : p.error().message());
  return clipRootErr(state, Error(errClipUnavailable));
}

std::optional<Error> clipRoot::recheckLocked() {
  auto e = pin_->Recheck();
  if (!e) {
    setState("ok", "");
    return std::nullopt;
  }
  const clipRootErrDetail* d = clipRootErrOf(*e);
  std::string state = d ? d->State : "unavailable";
  std::string msg = e->cause() ? e->cause()->message() : e->message();
  if (state == "acl_changed") {
    setState(state, msg);
    return std::nullopt;
  }
  closePinLocked();
  setState(state, msg);
  return clipRootErr(state, Error(errClipUnavailable));
}

std::optional<Error> clipRoot::placeLocked(bool& moved) {
  auto e = pin_->Place();
  if (!e) {
    applyInfo(pin_->Info(), moved);
    return std::nullopt;
  }
  const clipRootErrDetail* d = clipRootErrOf(*e);
  std::string state = d ? d->State : "unavailable";
  std::string msg = e->cause() ? e->cause()->message() : e->message();
  // A holder (a clip under way) keeps the descriptor until it lets go; only new uses are refused.
  if (refs_ == 0) closePinLocked();
  setState(state, msg);
  return clipRootErr(state, Error(errClipUnavailable));
}

void clipRoot::stopIdleLocked() {
  idle_ = false;
  idleGen_++;
}

void clipRoot::closePinLocked() {
  stopIdleLocked();
  if (pin_) pin_->Close();
  pin_.reset();
}

clipRoot::release_t clipRoot::onceRelease() {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<clipRoot> self = weak_from_this();
  return [done, self] {
    if (done->exchange(true)) return;
    if (auto r = self.lock()) r->release();
  };
}

Result<std::pair<std::shared_ptr<clipFS>, clipRoot::release_t>> clipRoot::acquire(bool write) {
  if (def) {
    // The holder reads in the folder this check found; what it changes is checked again.
    auto fs = defaultCheck();
    if (!fs) return fail(fs.error());
    return std::pair<std::shared_ptr<clipFS>, release_t>{std::move(*fs), [] {}};
  }
  bool moved = false;
  std::shared_ptr<clipFS> fs;
  std::optional<Error> err;
  {
    std::lock_guard lk(pinMu_);
    if (retired_) return fail(clipRootErr("unavailable", Error(errClipUnavailable)));
    if (pin_) {
      // Before every use, new clips above all: a folder moved while it was held is followed or
      // given up, so that nothing is written where the user no longer sees the clips folder.
      err = placeLocked(moved);
      if (!err && refs_ == 0) {
        stopIdleLocked();
        err = recheckLocked();
      }
    } else if (retryDue() || (!write && stateNow() == "acl_changed")) {
      // A read of an "acl_changed" folder is not paced: the folder was reached a moment ago
      // (the status probe, which opens and closes a pin every 30 s, would otherwise use up every
      // attempt and leave the reads in between with nothing).
      err = openLocked(moved);
    } else {
      err = stateErr();
    }
    if (!err && write && stateNow() == "acl_changed") {
      if (refs_ == 0) closePinLocked();
      err = stateErr();
    }
    if (!err) {
      refs_++;
      fs = pin_;
    }
  }
  // The stored list is written only after the pin lock is released.
  if (moved) c_->persistRoots();
  if (err) return fail(*err);
  return std::pair<std::shared_ptr<clipFS>, release_t>{fs, onceRelease()};
}

std::optional<Error> clipRoot::heldPlace() {
  if (def) {
    auto fs = defaultCheck();
    return fs ? std::nullopt : std::optional<Error>(fs.error());
  }
  bool moved = false;
  std::optional<Error> err;
  {
    std::lock_guard lk(pinMu_);
    if (pin_) err = placeLocked(moved);
    else err = clipRootErr("unavailable", Error(errClipUnavailable));
  }
  if (moved) c_->persistRoots();
  return err;
}

void clipRoot::release() {
  std::lock_guard lk(pinMu_);
  if (refs_ > 0) refs_--;
  if (refs_ > 0 || !pin_) return;
  stopIdleLocked();
  idle_ = true;
  uint64_t gen = idleGen_;
  std::weak_ptr<clipRoot> self = weak_from_this();
  c_->after(std::chrono::duration_cast<std::chrono::milliseconds>(kClipPinIdle), [self, gen] {
    if (auto r = self.lock()) r->idleClose(gen);
  });
}

void clipRoot::idleClose(uint64_t gen) {
  std::lock_guard lk(pinMu_);
  if (gen != idleGen_ || refs_ != 0 || !pin_) return;
  pin_->Close();
  pin_.reset();
  idle_ = false;
}

Result<std::shared_ptr<clipFS>> clipRoot::defaultCheck() {
  auto p = std::dynamic_pointer_cast<pathFS>(fs_);
  auto fs = p ? p->checked(p) : Result<std::shared_ptr<clipFS>>(fs_);
  if (fs) {
    if (stateNow() != "ok") setState("ok", "");
    return fs;
  }
  setState("unavailable", "папка клипов по умолчанию — ссылка, не используется: " + fs.error().message());
  return fail(clipRootErr("unavailable", Error(errClipUnavailable)));
}

void clipRoot::probe() {
  if (def) {
    ignoreError(defaultCheck(), "the check keeps its verdict on the root for the next clip to read");
    return;
  }
  bool moved = false;
  {
    std::lock_guard lk(pinMu_);
    if (retired_) return;
    if (pin_) {
      if (!placeLocked(moved) && pin_ && refs_ == 0) ignoreError(recheckLocked(), "the root keeps its verdict");
    } else if (retryDue()) {
      ignoreError(openLocked(moved), "a root that does not open is retried when due");
      if (pin_) closePinLocked();
    }
  }
  if (moved) c_->persistRoots();
}

clipRoot::release_t clipRoot::adopt(std::shared_ptr<clipPin> pin) {
  {
    std::lock_guard lk(pinMu_);
    if (pin_) closePinLocked();
    pin_ = std::move(pin);
    refs_ = 1;
    auto info = pin_->Info();
    std::lock_guard sk(stMu_);
    subdir_ = info.Dir;
    if (!info.Parent.empty()) rec_.Dir = info.Parent;
    rec_.Vol = info.Vol;
    rec_.Vsn = info.Vsn;
    rec_.Fid = info.Fid;
  }
  setState("ok", "");
  return onceRelease();
}

void clipRoot::refresh(const std::string& subdir, const clipRootRec& rec) {
  {
    std::lock_guard lk(pinMu_);
    if (pin_ && refs_ == 0) closePinLocked();
    std::lock_guard sk(stMu_);
    rec_ = rec;
    subdir_ = subdir.empty() ? clipJoin(rec.Dir, kClipsSubdir) : subdir;
  }
  setState("ok", "");
}

bool clipRoot::tryRetire() {
  if (def) return false;
  std::lock_guard lk(pinMu_);
  if (refs_ > 0) return false;
  retired_ = true;
  if (pin_) closePinLocked();
  return true;
}

void clipRoot::unretire() {
  std::lock_guard lk(pinMu_);
  retired_ = false;
}

void clipRoot::shutdown() {
  if (def) return;
  std::lock_guard lk(pinMu_);
  closePinLocked();
  refs_ = 0;
}

std::string clipRoot::pathOf() const {
  if (def) return c_->o_.dir;
  std::lock_guard lk(stMu_);
  return rec_.Dir;
}

std::string clipRoot::freePath() const {
  if (def) return c_->o_.dataDir;
  std::lock_guard lk(stMu_);
  return subdir_.empty() ? clipJoin(rec_.Dir, kClipsSubdir) : subdir_;
}

// ---- clipRoots ----

clipRoots::clipRoots(options o) : o_(std::move(o)) {
  if (!o_.now) o_.now = [] { return std::chrono::system_clock::now(); };
  if (!o_.log) o_.log = [](std::string_view l) { logLine(l); };
  if (!o_.openByID) o_.openByID = [this](const clipRootRec& r, std::string_view svc) {
    clipPinEnv env;
    env.repair = o_.repair;
    return openClipRootByID(r, svc, env);
  };
  if (!o_.userSID) o_.userSID = [] { return Result<std::string>(sidOfUID(::geteuid())); };
}

clipRoots::~clipRoots() {
  shutdown();
}

void clipRoots::after(std::chrono::milliseconds d, std::function<void()> fn) {
  if (o_.after) return o_.after(d, std::move(fn));
  // Refused, the timer is asked for again with the next idle close; an idle folder stays open
  // until then.
  auto st = timers_.add(Clock::now() + d, std::move(fn));
  if (!timerRefused_.exchange(!st) && !st) o_.log("папки клипов: таймер не запущен: " + st.error().message());
}

std::shared_ptr<clipRoot> clipRoots::addRecordLocked(clipRootRec rec) {
  if (rec.LastSeen.time_since_epoch().count() == 0) rec.LastSeen = now();
  std::string key = clipRootKey(rec.Vol, rec.Fid);
  for (const auto& r : roots_)
    if (r->key == key) return r;
  auto r = std::make_shared<clipRoot>(this, key, false, false, nullptr, std::move(rec));
  r->state_ = "unknown";
  roots_.push_back(r);
  return r;
}

void clipRoots::loadRoots() {
  std::lock_guard lk(mu);
  defRoot_ = std::make_shared<clipRoot>(this, "default", true, false, std::make_shared<pathFS>(o_.dir, o_.repair, o_.create, o_.dataDir),
                                        clipRootRec{});
  roots_ = {defRoot_};
  activeRoot_ = defRoot_;
  if (!o_.settings) return;
  auto read = clipStorage(*o_.settings);
  if (read.bad) {
    auto tomb = std::make_shared<clipRoot>(this, "bad", false, true, nullptr, clipRootRec{});
    roots_.push_back(tomb);
    activeRoot_ = tomb;
    return;
  }
  for (const auto& r : read.cfg.Old) addRecordLocked(r);
  if (read.cfg.Active) activeRoot_ = addRecordLocked(*read.cfg.Active);
}

std::vector<std::shared_ptr<clipRoot>> clipRoots::rootsCopy() const {
  std::lock_guard lk(mu);
  return roots_;
}

std::shared_ptr<clipRoot> clipRoots::rootByKey(const std::string& key) const {
  std::lock_guard lk(mu);
  for (const auto& r : roots_)
    if (r->key == key || (key.empty() && r->def)) return r;
  return nullptr;
}

std::shared_ptr<clipRoot> clipRoots::activeRootNow() const {
  std::lock_guard lk(mu);
  return activeRoot_;
}

std::pair<std::string, bool> clipRoots::hostOwnerSID() const {
  if (o_.ownerFn) return o_.ownerFn();
  if (o_.owner && o_.owner->serviceMode()) return {o_.owner->ownerSID(), true};
  return {"", false};
}

Result<clipIdentity> clipRoots::hostIdentity() const {
  auto [owner, service] = hostOwnerSID();
  std::string svc = o_.svcSIDFn ? o_.svcSIDFn() : service ? serviceSIDString("KorvaneHost") : "";
  if (service) return clipIdentity{svc, owner, true};
  auto user = o_.userSID();
  if (!user) return fail(user.error());
  return clipIdentity{svc.empty() ? *user : svc, *user, false};
}

void clipRoots::checkOwner() {
  auto active = activeRootNow();
  if (!active || active->def || active->tombBad) return;
  auto [owner, service] = hostOwnerSID();
  if (!service) return;
  if (!owner.empty() && owner == active->snap().rec.By) return;
  {
    std::lock_guard lk(mu);
    if (activeRoot_ != active) return;
    activeRoot_ = defRoot_;
  }
  log("клип: владелец программы сменился: новые клипы снова пишутся в папку по умолчанию, прежняя папка остаётся для чтения и удаления");
  persistRoots();
}

bool clipRoots::ownerResetBanner() const {
  auto [owner, service] = hostOwnerSID();
  if (!service) return false;
  auto list = rootsCopy();
  if (activeRootNow() != defRoot_) return false;
  for (const auto& r : list) {
    if (r->def || r->tombBad) continue;
    std::string by = r->snap().rec.By;
    if (!by.empty() && by != owner) return true;
  }
  return false;
}

void clipRoots::persistRoots() {
  if (!o_.settings) return;
  std::lock_guard pk(persistMu_);
  std::shared_ptr<clipRoot> active;
  std::vector<std::shared_ptr<clipRoot>> list;
  {
    std::lock_guard lk(mu);
    active = activeRoot_;
    list = roots_;
  }
  clipStorageCfg cfg;
  for (const auto& r : list) {
    if (r->def) continue;
    if (r->tombBad) return;  // the unparsable value stays as it is
    if (r == active) cfg.Active = r->snap().rec;
    else cfg.Old.push_back(r->snap().rec);
  }
  dirty_.store(false);
  auto s = setClipStorage(*o_.settings, cfg);
  if (!s && !o_.settings->readOnly(s.error())) {
    // A lost write could lose a moved folder or its last-seen time for good: try at the next pass.
    dirty_.store(true);
    log("клип: clip_storage не записан: " + s.error().message());
  }
}

Result<std::shared_ptr<clipPin>> clipRoots::openRootPin(const clipRootRec& rec) {
  auto id = hostIdentity();
  if (!id) return fail(clipRootErr("unavailable", id.error()));
  return o_.openByID(rec, id->svc);
}

void clipRoots::probeRoots() {
  for (const auto& r : rootsCopy()) r->probe();
}

std::vector<clipRootView> clipRoots::rootViews(const std::shared_ptr<clipRoot>& active) const {
  auto list = rootsCopy();
  std::map<std::string, std::pair<int64_t, int64_t>> per;
  {
    std::lock_guard lk(mu);
    for (const auto& [id, f] : files) {
      auto& p = per[f.root];
      p.first++;
      p.second += f.size;
    }
  }
  std::vector<clipRootView> out;
  for (const auto& r : list) {
    if (r->tombBad) continue;
    auto s = r->snap();
    auto it = per.find(r->storedKey());
    clipRootView v;
    v.Key = r->key;
    v.Path = r->pathOf();
    v.State = clipViewState(s.state);
    v.Count = it == per.end() ? 0 : it->second.first;
    v.UsedBytes = it == per.end() ? 0 : it->second.second;
    v.Active = r == active;
    v.Default = r->def;
    if (!r->def && clipRootAccessible(s.state)) v.Subdir = s.subdir;
    out.push_back(std::move(v));
  }
  return out;
}

clipDirView clipRoots::dirView(const std::shared_ptr<clipRoot>& active) const {
  if (!active || active->def) return {"", o_.dir, true, active ? clipViewState(active->stateNow()) : "ok"};
  if (active->tombBad) return {"", "", false, "replaced"};
  return {active->pathOf(), active->freePath(), false, clipViewState(active->stateNow())};
}

void clipRoots::housekeepRoots(const std::vector<std::shared_ptr<clipRoot>>& walked,
                               const std::set<std::shared_ptr<clipRoot>>& listed,
                               const std::map<std::string, int64_t>& counts, std::chrono::system_clock::time_point t) {
  std::lock_guard ak(applyMu);
  auto active = activeRootNow();
  std::vector<std::shared_ptr<clipRoot>> drop;
  std::set<std::shared_ptr<clipRoot>> empty;
  for (const auto& r : walked) {
    if (r->def || r == active || r->tombBad) continue;
    auto s = r->snap();
    bool seen = s.rec.LastSeen.time_since_epoch().count() != 0;
    if (s.state == "gone") {
      drop.push_back(r);
    } else if ((s.state == "unavailable" || s.state == "replaced") && seen && t - s.rec.LastSeen > kClipForgetAfter) {
      drop.push_back(r);
    } else if (s.state == "ok" && listed.count(r)) {
      auto it = counts.find(r->key);
      if (it == counts.end() || it->second == 0) {
        drop.push_back(r);
        empty.insert(r);
      }
    }
  }
  if (!drop.empty()) dropRoots(drop, empty);
  if (dirty_.load()) persistRoots();
}

void clipRoots::dropRoots(const std::vector<std::shared_ptr<clipRoot>>& drop, const std::set<std::shared_ptr<clipRoot>>& empty) {
  auto hasFile = [&](const std::shared_ptr<clipRoot>& r) {
    for (const auto& [id, f] : files)
      if (f.root == r->storedKey()) return true;
    return false;
  };
  std::vector<std::shared_ptr<clipRoot>> cand;
  {
    std::lock_guard lk(mu);
    for (const auto& r : drop)
      if (!r->def && r != activeRoot_ && !(empty.count(r) && hasFile(r))) cand.push_back(r);
  }
  std::vector<std::shared_ptr<clipRoot>> retired, restore, removed;
  for (const auto& r : cand)
    if (r->tryRetire()) retired.push_back(r);
  {
    std::lock_guard lk(mu);
    for (const auto& r : retired) {
      if (r == activeRoot_ || (empty.count(r) && hasFile(r))) {
        restore.push_back(r);
        continue;
      }
      std::erase(roots_, r);
      std::erase_if(files, [&](const auto& kv) { return kv.second.root == r->storedKey(); });
      removed.push_back(r);
    }
  }
  for (const auto& r : restore) r->unretire();
  for (const auto& r : removed) {
    auto s = r->snap();
    std::time_t tt = std::chrono::system_clock::to_time_t(s.rec.LastSeen);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
    log("клип: папка для клипов " + camTag(r->key) + " снята с учёта (состояние " + s.state + ", последний раз доступна " + day + ")");
  }
  if (!removed.empty()) persistRoots();
}

void clipRoots::shutdown() {
  for (const auto& r : rootsCopy()) r->shutdown();
}

Status clipRoots::applyDir(std::string_view text) {
  if (!o_.settings) return fail(o_.unwired);
  std::lock_guard ak(applyMu);
  if (text.empty()) return applyDefaultLocked();
  auto canon = canonClipDir(text);
  if (!canon) return fail(canon.error());
  if (auto ro = o_.settings->readOnlyNow()) return fail(*ro);
  auto id = hostIdentity();
  if (!id)
    return fail(clipDirErr("CLIPS_DIR_NO_ACCESS", "", "SID пользователя не определён: " + id.error().message(), &id.error()));
  if (id->service && id->by.empty()) return fail(clipDirErr("CLIPS_DIR_OWNER", "", "владелец программы не определён"));

  std::vector<std::string> chosen;
  for (const auto& r : rootsCopy())
    if (!r->def && !r->tombBad) chosen.push_back(r->pathOf());
  if (auto n = clipDirNested(*canon, chosen))
    return fail(clipDirErr("CLIPS_DIR_FORBIDDEN", "nested", "папка вложена в прежнюю папку для клипов или содержит её: " + *n));

  if (!id->service) {
    auto prep = o_.prepare ? o_.prepare(*canon, id->svc) : prepareClipsDir(*canon, id->svc);
    if (!prep) return fail(prep.error());
  }
  Result<std::shared_ptr<clipPin>> opened = [&]() -> Result<std::shared_ptr<clipPin>> {
    if (o_.openByPath) return o_.openByPath(*canon, id->by, id->svc);
    clipPinEnv env;
    env.repair = o_.repair;
    env.log = o_.log;
    return openClipRootByPath(*canon, id->by, id->svc, env);
  }();
  if (!opened) return fail(opened.error());
  // The new pin is closed on every way out, unless a new root takes it over.
  std::shared_ptr<clipPin> pin = *opened;
  struct closer {
    std::shared_ptr<clipPin>& p;
    ~closer() {
      if (p) p->Close();
    }
  } closeOnReturn{pin};

  auto info = pin->Info();
  std::string key = clipRootKey(info.Vol, info.Fid);
  auto found = rootByKey(key);
  if (found && found == activeRootNow() && found->stateNow() == "ok") return {};

  std::function<Result<uint64_t>(const std::string&)> freeOf = o_.freeBytes ? o_.freeBytes : diskFreeBytes;
  if (auto fb = freeOf(info.Dir); fb && *fb < kClipMinFree)
    return fail(clipDirErr("CLIPS_DIR_LOW_SPACE", "", "на диске меньше 2 ГиБ свободного места"));
  if (auto s = probeClipPin(*pin); !s)
    return fail(clipDirErr("CLIPS_DIR_NO_ACCESS", "", "пробная запись в подпапку не прошла: " + s.error().message(),
                           &s.error()));

  clipRootRec active;
  std::shared_ptr<clipRoot> root;
  {
    std::lock_guard pk(persistMu_);
    clipStorageCfg cfg;
    for (const auto& r : rootsCopy())
      if (!r->def && !r->tombBad && r != found) cfg.Old.push_back(r->snap().rec);
    if (cfg.Old.size() > kClipMaxOld)
      return fail(clipDirErr("CLIPS_DIR_LIMIT", "", "слишком много прежних папок с клипами"));
    active.Dir = info.Parent.empty() ? *canon : info.Parent;
    active.Vol = info.Vol;
    active.Vsn = info.Vsn;
    active.Fid = info.Fid;
    active.By = id->by;
    active.LastSeen = now();
    cfg.Active = active;
    if (auto s = setClipStorage(*o_.settings, cfg); !s) return fail(s.error());
    std::lock_guard lk(mu);
    std::erase_if(roots_, [](const auto& r) { return r->tombBad; });
    root = found ? found : addRecordLocked(active);
    activeRoot_ = root;
  }
  if (found) {
    found->refresh(info.Dir, active);
  } else {
    root->adopt(std::exchange(pin, nullptr))();  // open until 30 s of idleness close it
  }
  log("клип: папка для клипов изменена (корень " + camTag(key) + ")");
  wake.notify();
  return {};
}

Status clipRoots::applyDefault() {
  if (!o_.settings) return fail(o_.unwired);
  std::lock_guard ak(applyMu);
  return applyDefaultLocked();
}

Status clipRoots::applyDefaultLocked() {
  if (activeRootNow() == defRoot_) return {};
  if (auto ro = o_.settings->readOnlyNow()) return fail(*ro);
  {
    std::lock_guard pk(persistMu_);
    clipStorageCfg cfg;
    for (const auto& r : rootsCopy())
      if (!r->def && !r->tombBad) cfg.Old.push_back(r->snap().rec);
    if (auto s = setClipStorage(*o_.settings, cfg); !s) return fail(s.error());
    std::lock_guard lk(mu);
    std::erase_if(roots_, [](const auto& r) { return r->tombBad; });
    activeRoot_ = defRoot_;
  }
  log("клип: новые клипы пишутся в папку по умолчанию");
  wake.notify();
  return {};
}

Result<clipDirCheckReply> clipRoots::checkDir(std::string_view text) const {
  auto r = o_.checkDir ? o_.checkDir(text) : checkClipDir(text);
  if (!r) return fail(r.error());
  int64_t limit = o_.settings ? o_.settings->clipsMaxBytes() : 0;
  bool low = r->FreeBytes > 0 && limit > 0 && r->FreeBytes < uint64_t(limit);
  return clipDirCheckReply{r->Path, r->Subdir, r->FreeBytes, low ? "LOW_FOR_QUOTA" : ""};
}

}  // namespace krv
