#include "cloud/upload.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "cloud/account.h"
#include "cloud/client.h"
#include "cloud/sync.h"
#include "core/log.h"
#include "core/mask.h"

namespace krv {

namespace {

using namespace std::chrono_literals;

constexpr Duration kIdle = 30s, kNext = 5s, kSkewHold = 60s, kSkewMark = 5min, kOff = 1h, kDaily = 1h;
constexpr Duration kBackoffFirst = 5s, kBackoffMax = 300s, kRateMin = 60s, kRateMax = 1h;
constexpr Duration kMaxSpan = 6h;

std::string compactDur(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, s / 60 % 60, s % 60);
}

}  // namespace

std::string uploadWireTime(WallTime t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  auto days = std::chrono::floor<std::chrono::days>(ms);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss<std::chrono::milliseconds> hms{ms - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

OrderedJson wireEvent(const detectEvent& e, const std::string& cameraID) {
  OrderedJson j;
  j["event_uid"] = e.ID;
  j["camera_id"] = cameraID;
  j["kind"] = e.Kind;
  j["source"] = e.Source;
  j["started_at"] = uploadWireTime(e.StartedAt);
  if (e.EndedAt) {
    WallTime end = std::clamp(*e.EndedAt, e.StartedAt, e.StartedAt + kMaxSpan);
    j["ended_at"] = uploadWireTime(end);
  } else {
    j["ended_at"] = nullptr;
  }
  if (e.Score && !std::isnan(*e.Score)) j["score"] = std::clamp(*e.Score, 0.0, 1.0);
  else j["score"] = nullptr;
  if (e.Zone) j["zone"] = *e.Zone;
  else j["zone"] = nullptr;
  if (e.Armed) j["armed"] = *e.Armed;
  else j["armed"] = nullptr;
  return j;
}

std::string sanitizeUploadCode(std::string_view code) {
  if (code.empty()) return {};
  if (code.size() > 32) return "UNKNOWN";
  for (char c : code)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return "UNKNOWN";
  return std::string(code);
}

uploadLink uploadLinkOf(std::shared_ptr<uploadCloud> c) {
  uploadLink l;
  l.ready = [c] { return c->acct.load() && c->sync.load(); };
  l.blocked = [c] {
    auto a = c->acct.load();
    return !a || a->cloudBlocked();
  };
  l.identity = [c]() -> std::pair<std::string, uint64_t> {
    auto a = c->acct.load();
    if (!a) return {};
    auto id = a->cloudIdentity();
    return {id.hostID, id.link};
  };
  l.publicID = [c](std::string_view key) -> std::optional<std::string> {
    auto s = c->sync.load();
    if (!s) return std::nullopt;
    return s->publicID(key);
  };
  l.post = [c](const Context& ctx, uint64_t gen, const Json* body, Json* out) -> Status {
    auto a = c->acct.load();
    if (!a) return fail(errNotLinked);
    return a->client().doFor(ctx, gen, "POST", "/host/events", body, out);
  };
  return l;
}

cloudUploader::cloudUploader(uploaderEnv env, uploadLink link, seams s)
    : env_(std::move(env)), link_(std::move(link)), s_(std::move(s)) {
  if (!env_.clock) env_.clock = systemClock();
  if (!s_.wait) s_.wait = [](const Context& c, Duration d, Wake& w) { return sleepOrWake(c, d, &w); };
}

void cloudUploader::logKey(const std::string& key, const std::string& line) {
  if (env_.logEvery) env_.logEvery(key, line);
  else logLine(line);
}

bool cloudUploader::clockSkew(const std::string& camera) const {
  std::lock_guard lk(skMu_);
  auto it = skew_.find(camera);
  return it != skew_.end() && mono() - it->second < kSkewMark;
}

void cloudUploader::markSkew(const std::string& camera, bool on) {
  std::lock_guard lk(skMu_);
  if (on) skew_[camera] = mono();
  else skew_.erase(camera);
}

void cloudUploader::run(const Context& ctx) {
  Duration d{0};
  for (;;) {
    if (!s_.wait(ctx, d, wake_)) return;
    if (ctx.done()) return;
    d = cycle(ctx);
  }
}

Duration cloudUploader::cycle(const Context& ctx) {
  Duration now = mono();
  if (now < notBefore_) return notBefore_ - now;
  if (!env_.store || !env_.hasApp || !env_.hasApp()) return kIdle;
  if (!link_.ready || !link_.ready() || !link_.identity || !link_.publicID || !link_.post) return kIdle;
  if (link_.blocked && link_.blocked()) return kIdle;
  auto [host, gen] = link_.identity();
  if (host.empty()) return kIdle;
  bool daily = now < dailyUntil_;
  auto& pub = link_.publicID;
  cloudCameraFilter skip(pub);
  // Ages go by the age clock, as retention's: a step of the wall clock expires nothing.
  const std::optional<WallTime> ageNow = env_.ages ? env_.ages->now() : std::optional<WallTime>(env_.clock->wall());
  auto taken = env_.store->takePending(host, ageNow, daily ? kUploadDailyTake : kUploadBatch,
                                       [&skip](const std::string& cam) { return skip(cam); });
  if (daily) {
    std::erase_if(taken, [](const detectEvent& e) { return e.AckRev <= 0; });
    if (taken.size() > size_t(kUploadBatch)) taken.resize(size_t(kUploadBatch));
  }
  std::vector<detectEvent> batch;
  Json body;
  body["events"] = Json::array();
  for (auto& e : taken) {
    auto id = pub(e.Camera);
    if (!id) continue;
    body["events"].push_back(Json::parse(dumpJson(wireEvent(e, *id))));
    batch.push_back(std::move(e));
  }
  if (batch.empty()) return kIdle;
  // The cloud hears of an event only once its lines are on the disk: a power cut right after the
  // send would otherwise leave the cloud an event this host forgot (and never updates).
  if (auto synced = env_.store->syncNow(); !synced) {
    logf("детекция: отправка: журнал не записан на диск: {}", synced.error().message());
    return kNext;
  }
  Json out;
  Status st;
  {
    auto [c, cancel] = Context::withTimeout(ctx, kCloudTimeout);
    st = link_.post(c, gen, &body, &out);
    cancel();
  }
  if (st && !out.is_object()) st = fail(errBadResponse);
  if (st) {
    if (auto r = out.find("results"); r != out.end() && !r->is_null() && !r->is_array()) st = fail(errBadResponse);
  }
  if (!st) return failed(ctx, st.error(), batch);
  backoff_ = Duration{0};
  return applyResults(batch, out);
}

void cloudUploader::record(const detectEvent& e, const std::string& cloud, const std::string& code) {
  if (auto st = env_.store->ack(e.ID, e.Rev, cloud, code); !st)
    logKey("upload-ack", fmt::format("детекция: итог отправки не записан: {}", st.error().message()));
}

Duration cloudUploader::applyResults(const std::vector<detectEvent>& batch, const Json& reply) {
  struct result {
    std::string status, code;
  };
  std::map<std::string, result> byID;
  if (auto r = reply.find("results"); r != reply.end() && r->is_array()) {
    for (auto& x : *r) {
      if (!x.is_object()) continue;
      auto str = [&](const char* k) {
        auto it = x.find(k);
        return it != x.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      byID[str("event_uid")] = result{str("status"), sanitizeUploadCode(str("code"))};
    }
  }
  int accepted = 0, rejected = 0;
  bool skew = false, dailyHit = false;
  std::map<std::string, int> codes;
  for (const auto& e : batch) {
    auto it = byID.find(e.ID);
    if (it == byID.end()) continue;
    const auto& [status, code] = it->second;
    if (status == "accepted") {
      record(e, "sent", "");
      markSkew(e.Camera, false);
      accepted++;
    } else if (status == "rejected") {
      if (code == "CLOCK_SKEW") {
        markSkew(e.Camera, true);
        skew = true;
      } else if (code == "DAILY_LIMIT") {
        dailyHit = true;
      } else {
        std::string c = code.empty() ? "REJECTED" : code;
        record(e, "rejected", c);
        codes[c]++;
        rejected++;
      }
    }
  }
  if (accepted + rejected > 0) {
    std::string suffix;
    if (rejected > 0) {
      suffix = " (";
      bool first = true;
      for (auto& [c, n] : codes) {
        if (!first) suffix += ", ";
        first = false;
        suffix += fmt::format("{}={}", c, n);
      }
      suffix += ")";
    }
    logLine(fmt::format("детекция: отправка: принято {}, отклонено {}{}", accepted, rejected, suffix));
  }
  Duration now = mono();
  notBefore_ = now + kNext;
  if (skew) {
    notBefore_ = now + kSkewHold;
    logKey("upload-skew",
           "детекция: сервер не принимает события: часы компьютера спешат больше чем на 5 минут, проверьте время системы");
  }
  if (dailyHit) {
    dailyUntil_ = now + kDaily;
    logKey("upload-daily", "детекция: суточный предел событий на сервере, новые события отправляются позже");
  }
  return notBefore_ - now;
}

Duration cloudUploader::failed(const Context& ctx, const Error& err, const std::vector<detectEvent>& batch) {
  Duration now = mono();
  if (ctx.done()) return kNext;
  if (err.is(errRevoked)) {
    std::string host = link_.identity ? link_.identity().first : std::string();
    env_.store->dropPending(host);
    notBefore_ = now + kNext;
    logKey("upload-revoked", "детекция: компьютер отключён от аккаунта, очередь отправки сброшена");
    return kNext;
  }
  const cloudError* ce = asCloudError(err);
  int status = ce ? ce->status : 0;
  if ((status == 403 && ce->code == "FEATURE_DISABLED") || status == 404) {
    notBefore_ = now + kOff;
    logKey("upload-off", "детекция: сервер не принимает события, отправка приостановлена на час");
    return kOff;
  }
  if (status == 400 || status == 413 || status == 422) {
    for (const auto& e : batch) record(e, "rejected", "REQUEST_REJECTED");
    notBefore_ = now + kNext;
    logf("детекция: отправка: сервер отклонил запрос ({}), событий: {}", status, batch.size());
    return kNext;
  }
  if (status == 429) {
    Duration pause = std::clamp<Duration>(cloudSeconds(ce->retryAfter), kRateMin, kRateMax);
    notBefore_ = now + pause;
    logKey("upload-rate", fmt::format("детекция: сервер ограничил частоту запросов, пауза {}", compactDur(pause)));
    return pause;
  }
  backoff_ = backoff_ == Duration{0} ? kBackoffFirst : std::min(backoff_ * 2, kBackoffMax);
  notBefore_ = now + backoff_;
  logKey("upload-backoff", fmt::format("детекция: отправка событий не удалась, повтор через {}: {}",
                                       compactDur(backoff_), maskURL(std::string(err.message()))));
  return backoff_;
}

}  // namespace krv
