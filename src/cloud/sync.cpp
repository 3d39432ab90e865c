#include "cloud/sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "core/version.h"

namespace krv {

namespace {

using namespace std::chrono_literals;

constexpr Duration kSyncPeriod = 600s, kHeartbeatPeriod = 60s, kKickDelay = 2s;
constexpr Duration kRetryFirst = 5s, kRetryMax = 300s;
constexpr size_t kSyncFileCap = 4u << 20;

// "20s", "5m0s", "1h0m0s".
std::string compactDur(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, s / 60 % 60, s % 60);
}

std::unexpected<Error> notSaved(const Error& cause) {
  Error e = Error::withCause(std::string(errSyncNotSaved.text), cause);
  e.setId(errSyncNotSaved);
  return fail(e);
}

}  // namespace

std::string encodeSyncState(const syncState& s) {
  // The map goes through the sorted JSON type (an insertion-ordered object looks each key up
  // linearly); its members come out in the same bytewise order as the std::map.
  return fmt::format(R"({{"version":1,"seq":{},"map":{}}})", s.seq, dumpJson(Json(s.map)));
}

std::optional<syncState> decodeSyncState(std::string_view doc) {
  auto j = Json::parse(doc, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto v = j.find("version");
  if (v == j.end() || !v->is_number_integer() || v->get<int64_t>() != 1) return std::nullopt;
  syncState s;
  if (auto q = j.find("seq"); q != j.end() && !q->is_null()) {
    if (q->is_number_unsigned()) {
      if (q->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
      s.seq = int64_t(q->get<uint64_t>());
    } else if (q->is_number_integer()) {
      s.seq = q->get<int64_t>();
    } else {
      return std::nullopt;
    }
    if (s.seq < 0) return std::nullopt;
  }
  if (auto m = j.find("map"); m != j.end() && !m->is_null()) {
    if (!m->is_object()) return std::nullopt;
    for (auto it = m->begin(); it != m->end(); ++it) {
      if (!it.value().is_string()) return std::nullopt;
      s.map[it.key()] = it.value().get<std::string>();
    }
  }
  return s;
}

std::string syncLabel(const camRecord& r) {
  std::string_view in = r.label.empty() ? std::string_view(r.name) : std::string_view(r.label);
  std::string out;
  size_t n = 0;
  for (size_t i = 0; i < in.size() && n < kSyncLabelMax; n++) {
    auto [cp, len] = decodeUTF8(in, i);
    if (len == 0) {
      appendUTF8(out, 0xFFFD);
      i++;
      continue;
    }
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) out.push_back(' ');
    else out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

OrderedJson syncCameraJson(const camRecord& r, int64_t order) {
  OrderedJson c;
  c["local_key"] = r.name;
  c["label"] = syncLabel(r);
  c["capabilities"] = OrderedJson{{"video_codec", "unknown"}};
  c["status"] = "online";
  c["order"] = order;
  return c;
}

syncSeams syncSeams::real() {
  syncSeams s;
  s.now = [] { return Clock::now(); };
  s.wait = [](const Context& c, Duration d, Wake& w) { return sleepOrWake(c, d, &w); };
  return s;
}

cloudSync::cloudSync(hooks h, std::string dir, syncSeams s) : h_(std::move(h)), dir_(std::move(dir)), s_(std::move(s)) {
  std::tie(root_, rootStop_) = Context::withCancel(Context::background());
}

cloudSync::~cloudSync() { close(); }

std::string cloudSync::path() const { return joinPath(dir_, "sync.json"); }

void cloudSync::setStateLocked(syncState s) {
  state_ = std::move(s);
  byLocal_.clear();
  byLocal_.reserve(state_.map.size());
  for (const auto& [id, key] : state_.map) {
    auto [it, fresh] = byLocal_.try_emplace(key, id);
    if (!fresh && id < it->second) it->second = id;
  }
}

void cloudSync::loadState() {
  auto r = readDataFile(path(), kSyncFileCap);
  std::lock_guard lk(stMu_);
  if (!r) {
    if (!r.error().isErrno(ENOENT)) logf("синхронизация: sync.json не прочитан");
    setStateLocked({});
    return;
  }
  auto s = decodeSyncState(*r);
  if (!s) {
    logf("синхронизация: sync.json не разобран, начинаю с нуля");
    setStateLocked({});
    return;
  }
  setStateLocked(std::move(*s));
}

Status cloudSync::saveStateLocked() { return writeFileAtomic(path(), encodeSyncState(state_)); }

void cloudSync::attachBridge(std::shared_ptr<syncBridge> b) {
  std::lock_guard lk(runMu_);
  bridge_ = std::move(b);
}

syncState cloudSync::stateCopy() const {
  std::lock_guard lk(stMu_);
  return state_;
}

std::optional<std::string> cloudSync::publicID(std::string_view localKey) const {
  std::lock_guard lk(stMu_);
  auto it = byLocal_.find(localKey);
  if (it == byLocal_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> cloudSync::localKey(std::string_view cloudID) const {
  std::lock_guard lk(stMu_);
  auto it = state_.map.find(std::string(cloudID));
  if (it == state_.map.end()) return std::nullopt;
  return it->second;
}

void cloudSync::reset() {
  {
    std::lock_guard lk(stMu_);
    setStateLocked({});
    ::unlink(path().c_str());
  }
  // The caller holds the account lock: the host id is read through the lock-held accessor.
  std::string host = h_.linkedHostLocked ? h_.linkedHostLocked() : std::string();
  if (h_.dropPending) h_.dropPending(host);
}

void cloudSync::revoked() {
  if (h_.dropPending) h_.dropPending("");
}

void cloudSync::start() {
  std::lock_guard lk(runMu_);
  if (closed_ || cur_) return;
  if (h_.blocked && h_.blocked()) return;
  // Only loops that have returned are joined here: a live one may be waiting for the lock the
  // caller holds.
  for (auto it = ended_.begin(); it != ended_.end();) {
    if (!(*it)->running()) {
      (*it)->stop();
      it = ended_.erase(it);
    } else {
      ++it;
    }
  }
  cur_ = std::make_unique<Task>();
  if (auto st = cur_->start(root_, [this](const Context& c) { loop(c); }); !st)
    logf("синхронизация: не запущена: {}", st.error().message());
  if (bridge_) bridge_->start();
}

void cloudSync::stop() {
  std::lock_guard lk(runMu_);
  if (cur_) {
    cur_->cancel();
    ended_.push_back(std::move(cur_));
  }
  if (bridge_) bridge_->stop();
}

bool cloudSync::running() const {
  std::lock_guard lk(runMu_);
  return cur_ && cur_->running();
}

void cloudSync::close() {
  std::list<std::unique_ptr<Task>> all;
  {
    std::lock_guard lk(runMu_);
    if (closed_) return;
    closed_ = true;
    if (cur_) ended_.push_back(std::move(cur_));
    all.swap(ended_);
    if (bridge_) bridge_->stop();
  }
  if (rootStop_) rootStop_();
  for (auto& t : all) t->stop();
}

void cloudSync::kick() {
  kicked_.store(true);
  wake_.notify();
}

std::vector<OrderedJson> cloudSync::buildSyncCameras() {
  auto recs = h_.records ? h_.records() : std::vector<camRecord>{};
  if (recs.size() > kSyncCameras) {
    logf("синхронизация камер: в облако уходят первые {} из {} камер", kSyncCameras, recs.size());
    recs.resize(kSyncCameras);
  }
  std::vector<OrderedJson> out;
  out.reserve(recs.size());
  for (size_t i = 0; i < recs.size(); i++) out.push_back(syncCameraJson(recs[i], int64_t(i)));
  return out;
}

Status cloudSync::syncOnce(const Context& ctx) {
  // The cloud's list is never replaced from a list that is not the stored one.
  if (h_.storeBlocked && h_.storeBlocked()) return {};
  auto cams = buildSyncCameras();
  int64_t seq;
  {
    std::lock_guard lk(stMu_);
    if (state_.seq == INT64_MAX) return fail(errSyncSeqExhausted);
    seq = state_.seq + 1;
  }
  Json body;
  body["seq"] = 0;
  body["cameras"] = Json::array();
  for (auto& c : cams) body["cameras"].push_back(Json::parse(dumpJson(c)));
  for (int attempt = 0;; attempt++) {
    {
      std::lock_guard lk(stMu_);
      if (auto st = ctx.check(); !st) return st;
      state_.seq = seq;
      if (auto st = saveStateLocked(); !st) return notSaved(st.error());
    }
    body["seq"] = seq;
    Json out;
    Status st;
    {
      auto [c, cancel] = Context::withTimeout(ctx, kCloudTimeout);
      st = h_.call ? h_.call(c, "PUT", "/host/cameras", &body, &out) : Status(fail(errNotLinked));
      cancel();
    }
    if (!st) {
      auto ce = asCloudError(st.error());
      // current_seq at the top of the range has no successor: the sync fails as for a negative one.
      if (ce && ce->code == "SYNC_STALE" && ce->currentSeq >= 0 && ce->currentSeq < INT64_MAX && attempt == 0) {
        seq = ce->currentSeq + 1;
        continue;
      }
      return st;
    }
    // The reply: seq, and cameras with local_key and id.
    if (!out.is_object()) return fail(errBadResponse);
    int64_t got = 0;
    if (auto q = out.find("seq"); q != out.end() && !q->is_null()) {
      if (q->is_number_unsigned() && q->get<uint64_t>() <= uint64_t(INT64_MAX)) got = int64_t(q->get<uint64_t>());
      else if (q->is_number_integer() && !q->is_number_unsigned()) got = q->get<int64_t>();
      else return fail(errBadResponse);
    }
    std::map<std::string, std::string> m;
    if (auto cs = out.find("cameras"); cs != out.end() && !cs->is_null()) {
      if (!cs->is_array()) return fail(errBadResponse);
      for (auto& e : *cs) {
        if (!e.is_object()) return fail(errBadResponse);
        auto k = e.find("local_key");
        auto id = e.find("id");
        if ((k != e.end() && !k->is_null() && !k->is_string()) || (id != e.end() && !id->is_null() && !id->is_string()))
          return fail(errBadResponse);
        std::string ks = k != e.end() && k->is_string() ? k->get<std::string>() : "";
        std::string ids = id != e.end() && id->is_string() ? id->get<std::string>() : "";
        // An entry without an id or a name maps nothing.
        if (ks.empty() || ids.empty()) continue;
        m[ids] = ks;
      }
    }
    std::lock_guard lk(stMu_);
    if (auto cst = ctx.check(); !cst) return cst;
    syncState ns;
    ns.seq = std::max(got, seq);
    ns.map = std::move(m);
    setStateLocked(std::move(ns));
    if (auto sst = saveStateLocked(); !sst)
      return notSaved(sst.error());
    return {};
  }
}

Status cloudSync::heartbeat(const Context& ctx) {
  Json body;
  body["app_version"] = std::string(kAppVersion);
  body["go2rtc_ok"] = h_.go2rtcAlive ? h_.go2rtcAlive() : false;
  auto [c, cancel] = Context::withTimeout(ctx, kCloudTimeout);
  auto st = h_.call ? h_.call(c, "POST", "/host/heartbeat", &body, nullptr) : Status(fail(errNotLinked));
  cancel();
  return st;
}

void cloudSync::loop(const Context& ctx) {
  TimePoint t = s_.now();
  std::optional<TimePoint> syncAt = t;
  TimePoint periodicAt = t + kSyncPeriod, beatAt = t + kHeartbeatPeriod;
  Duration retry = kRetryFirst;
  std::shared_ptr<syncBridge> bridge;
  {
    std::lock_guard lk(runMu_);
    bridge = bridge_;
  }
  for (;;) {
    if (ctx.done()) return;
    TimePoint now = s_.now();
    if (kicked_.exchange(false)) syncAt = now + kKickDelay;
    if (now >= periodicAt) {
      while (periodicAt <= now) periodicAt += kSyncPeriod;
      syncAt = now;
    }
    if (now >= beatAt) {
      while (beatAt <= now) beatAt += kHeartbeatPeriod;
      if (!bridge || !bridge->connected()) {
        auto st = heartbeat(ctx);
        if (!st) {
          if (st.error().is(errRevoked)) return;
          if (!ctx.done()) logf("heartbeat: {}", st.error().message());
        }
      }
    }
    if (syncAt && s_.now() >= *syncAt) {
      syncAt.reset();
      auto st = syncOnce(ctx);
      if (st) {
        retry = kRetryFirst;
      } else {
        if (ctx.done() || st.error().is(errRevoked)) return;
        logf("синхронизация камер: {}, повтор через {}", st.error().message(), compactDur(retry));
        syncAt = s_.now() + retry;
        retry = std::min(retry * 2, kRetryMax);
      }
    }
    now = s_.now();
    TimePoint next = std::min(periodicAt, beatAt);
    if (syncAt) next = std::min(next, *syncAt);
    if (kicked_.load()) continue;
    if (next > now && !s_.wait(ctx, next - now, wake_)) return;
  }
}

}  // namespace krv
