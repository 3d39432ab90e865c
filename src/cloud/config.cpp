// Client configuration (cloud-config.json and its poll) and the version gate.
#include "cloud/account.h"

#include "core/files.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/version.h"

namespace krv {

namespace {

const std::optional<semver>& appSemver() {
  static const std::optional<semver> v = parseSemver(kAppVersion);
  return v;
}

bool closedBy(bool unsupported, const std::optional<semver>& min) {
  if (unsupported) return true;
  return min && appSemver() && compareSemver(*appSemver(), *min) < 0;
}

}  // namespace

std::optional<cloudConfigFile> decodeCloudConfig(std::string_view raw) {
  auto j = Json::parse(raw, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  if (auto it = j.find("version"); it != j.end() && it->is_number() && it->get<double>() > 1) return std::nullopt;
  auto lr = member<bool>(j, "login_required");
  if (!lr) return std::nullopt;
  cloudConfigFile c;
  c.loginRequired = *lr;
  c.passwordLogin = member<bool>(j, "password_login").value_or(false);
  c.detectionEvents = member<bool>(j, "detection_events").value_or(false);
  auto mv = member<std::string>(j, "min_app_version").value_or("");
  if (parseSemver(mv)) c.minAppVersion = mv;
  return c;
}

std::string encodeCloudConfig(const cloudConfigFile& c) {
  OrderedJson j;
  j["login_required"] = c.loginRequired;
  j["password_login"] = c.passwordLogin;
  if (!c.minAppVersion.empty()) j["min_app_version"] = c.minAppVersion;
  if (c.detectionEvents) j["detection_events"] = true;
  return dumpJson(j);
}

void accountMgr::loadCloudConfig() {
  auto raw = readFileCapped(joinPath(dir_, "cloud-config.json"), 1 << 16);
  if (!raw) return;
  auto c = decodeCloudConfig(*raw);
  if (!c) return;
  loginReq_ = c->loginRequired;
  pwLogin_ = c->passwordLogin;
  detEvents_ = c->detectionEvents;
  minVer_.store(std::make_shared<const minVersion>(minVersion{c->minAppVersion, parseSemver(c->minAppVersion)}));
  cfgKnown_ = true;
}

void accountMgr::startClientConfig() {
  std::lock_guard tl(taskMu_);
  if (closed_ || cfgStarted_) return;
  cfgStarted_ = true;
  if (auto st = cfgTask_.start(rootCtx_, [this](const Context& c) { pollClientConfig(c); }); !st) {
    cfgStarted_ = false;
    logf("облако: опрос настроек клиента не запущен: {}", st.error().message());
  }
}

Status accountMgr::fetchClientConfig(const Context& ctx) {
  auto [c, cancel] = s_.limit(ctx, kCloudTimeout);
  Json out;
  auto st = cc_->sendTo(c, "/api/v1", "GET", "/client-config", "", {}, &out, false);
  cancel();
  if (!st) {
    if (auto ce = asCloudError(st.error()); ce && ce->status == 404) {
      pwLogin_ = false;
      detEvents_ = false;
    }
    return st;
  }
  auto lr = member<bool>(out, "login_required");
  if (!lr) return fail(errBadResponse);
  {
    std::lock_guard lk(mu_);
    siteURL_ = member<std::string>(out, "site_url").value_or("");
  }
  pwLogin_ = member<bool>(out, "password_login").value_or(false);
  detEvents_ = member<bool>(out, "detection_events").value_or(false);
  setMinVersion(member<std::string>(out, "min_app_version").value_or(""));
  setLoginRequired(*lr);
  return {};
}

void accountMgr::setLoginRequired(bool v) {
  loginReq_ = v;
  cfgKnown_ = true;
  cloudConfigFile c{v, pwLogin_.load(), detEvents_.load(), minVer_.load()->text};
  if (!writeFileAtomic(joinPath(dir_, "cloud-config.json"), encodeCloudConfig(c))) logf("облако: cloud-config.json не записан");
}

void accountMgr::pollClientConfig(const Context& ctx) {
  bool first = true, failing = false;
  for (;;) {
    auto st = fetchClientConfig(ctx);
    if (first) {
      first = false;
      std::lock_guard lk(cfgMu_);
      cfgReady_ = true;
      cfgCv_.notify_all();
    }
    Duration wait = std::chrono::seconds(600);
    if (st) {
      failing = false;
    } else {
      if (ctx.done()) return;
      if (!failing) logf("облако: client-config недоступен, используется прежнее значение");
      failing = true;
      wait = std::chrono::seconds(60);
    }
    if (!s_.sleep(ctx, wait)) return;
  }
}

void accountMgr::waitClientConfig(const Context& ctx) {
  if (!cfgStarted_ || cfgKnown_) return;
  // Registered before the lock: on a context already cancelled (a client that left) the
  // callback runs at once, on this thread, and takes the lock itself.
  auto reg = ctx.onCancel([this] {
    std::lock_guard l(cfgMu_);
    cfgCv_.notify_all();
  });
  std::unique_lock lk(cfgMu_);
  cfgCv_.wait_for(lk, std::chrono::seconds(2), [&]() REQUIRES(cfgMu_) { return cfgReady_ || ctx.done(); });
}

void accountMgr::setMinVersion(std::string v) {
  std::optional<semver> parsed;
  if (!v.empty()) {
    parsed = parseSemver(v);
    if (!parsed) {
      logf("облако: min_app_version не разобран, порога нет");
      v.clear();
    }
  }
  std::lock_guard lk(mu_);
  bool before = cloudBlocked();
  minVer_.store(std::make_shared<const minVersion>(minVersion{v, parsed}));
  bool now = cloudBlocked();
  if (now && !before) blockLocked("min_version");
  else if (!now && before && state_ == "linked" && syncer_) syncer_->start();
}

bool accountMgr::cloudBlocked() const { return closedBy(unsupported_.load(), minVer_.load()->parsed); }

void accountMgr::markUnsupported() {
  std::lock_guard lk(mu_);
  bool before = cloudBlocked();
  unsupported_ = true;
  if (!before) blockLocked("426");
}

void accountMgr::blockLocked(const char* source) {
  if (syncer_) syncer_->stop();
  cancelLoginLocked();
  logf("облако: облачные функции отключены, нужно обновить приложение ({})", source);
}

HttpHandler accountMgr::cloudGate(HttpHandler h) {
  std::weak_ptr<accountMgr> w = weak_from_this();
  return [w, h = std::move(h)](HttpRequest& req, HttpResponse& res) {
    auto m = w.lock();
    if (m && m->cloudBlocked()) {
      writeCodeErr(res, 426, "APP_VERSION_UNSUPPORTED",
                   "Облачные функции отключены: обновите приложение. Локальный просмотр работает.");
      return;
    }
    h(req, res);
  };
}

}  // namespace krv
