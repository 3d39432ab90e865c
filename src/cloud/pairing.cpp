// Device-code pairing: the code request, the token poll and the completion of a link.
#include "cloud/account.h"

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "core/version.h"

namespace krv {

namespace {

constexpr const char* kExpiredText = "Время кода истекло. Начните вход заново.";
constexpr const char* kDeniedText = "Подключение отклонено на сайте.";
constexpr const char* kRefusedText = "Облако отклонило запрос входа.";
constexpr const char* kBadText = "Облако вернуло непонятный ответ. Начните вход заново.";

// One code point of s at i: its length, or 0 for an invalid byte (the name cleaner only needs
// to tell control characters apart).
size_t seqLen(std::string_view s, size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  for (size_t k = 1; k < n; k++) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return n;
}

}  // namespace

std::string accountMgr::clientName() const {
  auto raw = s_.computerName ? s_.computerName() : std::nullopt;
  if (!raw) return "korvane-host";
  std::string_view t = trimSpace(*raw);
  std::string clean;
  for (size_t i = 0; i < t.size();) {
    char32_t cp = 0;
    size_t n = seqLen(t, i, cp);
    if (n == 0) {
      clean += t[i++];
      continue;
    }
    if (!(cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))) clean.append(t.substr(i, n));
    i += n;
  }
  clean = cutCodePoints(clean, 64);
  return clean.empty() ? "korvane-host" : clean;
}

accountMgr::pairRequest accountMgr::requestPairing(const Context& parent) {
  pairRequest out;
  auto [ctx, cancel] = s_.limit(parent, kCloudTimeout);
  Json body{{"client_name", clientName()}, {"platform", "windows"}, {"app_version", std::string(kAppVersion)},
            {"install_id", installID_}};
  Json reply;
  auto st = cc_->sendTo(ctx, "/api/v1", "POST", "/pairing/start", "", {&body, nullptr}, &reply, false);
  cancel();
  if (!st) {
    out.err = st.error();
    if (auto ce = asCloudError(st.error())) {
      if (ce->status == 426 || ce->code == "APP_VERSION_UNSUPPORTED") {
        markUnsupported();
        out.status = 426;
        out.err = Error(errAppUnsupported);
        out.why = pairFailure{426, "APP_VERSION_UNSUPPORTED", std::string(errAppUnsupported.text), 0};
        return out;
      }
      logf("аккаунт: запуск сопряжения: {} {}", ce->status, logCode(ce->code));
      if (ce->code == "RATE_LIMITED" || ce->status == 429) {
        out.status = 429;
        out.why = pairFailure{429, "RATE_LIMITED", "слишком много попыток, повторите позже", ce->retryAfter};
        return out;
      }
      out.status = 502;
      out.why = pairFailure{502, "CLOUD_ERROR", "облако отклонило запрос входа", 0};
      return out;
    }
    if (st.error().is(errBadResponse)) {
      out.status = 502;
      out.why = pairFailure{502, "CLOUD_ERROR", "облако вернуло непонятный ответ", 0};
      return out;
    }
    out.status = 502;
    out.why = pairFailure{502, "CLOUD_UNAVAILABLE", "облако недоступно, проверьте подключение к интернету", 0};
    return out;
  }
  auto dc = member<std::string>(reply, "device_code").value_or("");
  auto uc = member<std::string>(reply, "user_code").value_or("");
  auto exp = member<int64_t>(reply, "expires_in").value_or(0);
  if (reply.is_object() && reply.contains("expires_in") && reply["expires_in"].is_number_unsigned() &&
      reply["expires_in"].get<uint64_t>() > uint64_t(INT64_MAX))
    exp = INT64_MAX;
  if (dc.empty() || uc.empty() || exp <= 0) {
    out.status = 502;
    out.err = Error(errBadResponse);
    out.why = pairFailure{502, "CLOUD_ERROR", "облако вернуло непонятный ответ", 0};
    return out;
  }
  pairingInfo p;
  p.deviceCode = dc;
  p.userCode = uc;
  p.uri = member<std::string>(reply, "verification_uri").value_or("");
  p.uriFull = member<std::string>(reply, "verification_uri_complete").value_or("");
  p.expiresAt = s_.now() + cloudSeconds(exp);
  p.expiresWall = std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(cloudSeconds(exp));
  auto iv = member<int64_t>(reply, "interval").value_or(0);
  p.interval = iv < 1 ? Duration(std::chrono::seconds(5)) : cloudSeconds(iv);
  std::tie(p.ctx, p.cancel) = Context::withCancel(rootCtx_);
  out.rec = std::move(p);
  return out;
}

std::expected<std::pair<int, OrderedJson>, pairFailure> accountMgr::start() {
  std::shared_ptr<pairingInfo> run;
  {
    std::unique_lock lk(mu_);
    if (state_ == "linked") return std::unexpected(pairFailure{409, "ALREADY_LINKED", "компьютер уже подключён к аккаунту", 0});
    if (state_ == "pairing") return std::pair{200, viewLocked()};
    if (state_ == "enrolling")
      return std::unexpected(pairFailure{409, "LOGIN_BUSY", "идёт вход по паролю: завершите или отмените его", 0});
    if (state_ == "unavailable") return std::unexpected(pairFailure{409, "UNAVAILABLE", errText_, 0});
    auto kept = std::move(lastPairing_);
    lastPairing_.reset();
    if (kept && kept->expiresAt - s_.now() > std::chrono::seconds(30)) {
      run = std::make_shared<pairingInfo>(*kept);
      std::tie(run->ctx, run->cancel) = Context::withCancel(rootCtx_);
      pairing_ = run;
      state_ = "pairing";
      errText_.clear();
      errCode_.clear();
      logf("аккаунт: показан прежний код входа");
      rec("auth_pair_code", "started");
      auto v = viewLocked();
      lk.unlock();
      startPoll(run);
      return std::pair{200, v};
    }
  }
  auto r = requestPairing(rootCtx_);
  if (!r.rec) {
    auto& w = *r.why;
    rec("auth_pair_code", w.code == "APP_VERSION_UNSUPPORTED" ? "app_unsupported"
                          : w.code == "RATE_LIMITED"          ? "rate_limited"
                          : w.code == "CLOUD_UNAVAILABLE"     ? "cloud_unavailable"
                                                              : "cloud_error");
    return std::unexpected(w);
  }
  run = std::make_shared<pairingInfo>(std::move(*r.rec));
  OrderedJson v;
  {
    std::lock_guard lk(mu_);
    if (state_ == "pairing") {
      run->cancel();
      return std::pair{200, viewLocked()};
    }
    if (state_ == "enrolling" || state_ == "linked") {
      run->cancel();
      return std::unexpected(pairFailure{409, "LOGIN_BUSY", "вход уже выполняется", 0});
    }
    if (state_ == "unavailable" || cloudBlocked()) {
      run->cancel();
      return std::unexpected(pairFailure{409, "UNAVAILABLE", errText_, 0});
    }
    pairing_ = run;
    state_ = "pairing";
    errText_.clear();
    errCode_.clear();
    lastPairing_.reset();
    logf("аккаунт: сопряжение начато");
    rec("auth_pair_code", "started");
    v = viewLocked();
  }
  startPoll(run);
  return std::pair{200, v};
}

void accountMgr::startPoll(std::shared_ptr<pairingInfo> p) {
  std::lock_guard tl(taskMu_);
  if (closed_) return;
  // The previous pairing's stop signal has fired already; starting joins its task.
  if (auto st = pollTask_.start(p->ctx, [this, p](const Context& c) { poll(c, p); }); !st)
    logf("облако: ожидание входа не запущено: {}", st.error().message());
}

accountMgr::attempt accountMgr::tokenAttempt(const Context& pollCtx, const pairingInfo& p, Duration interval) {
  attempt a;
  a.next = interval;
  auto [ctx, cancel] = s_.limit(pollCtx, kCloudTimeout);
  Json body{{"device_code", p.deviceCode}};
  Json reply;
  auto st = cc_->sendTo(ctx, "/api/v1", "POST", "/pairing/token", "", {&body, nullptr}, &reply, false);
  cancel();
  if (st) {
    a.tokens = std::move(reply);
    a.stop = true;
    return a;
  }
  if (pollCtx.done()) {
    a.stop = true;
    return a;
  }
  if (st.error().is(errBadResponse)) {
    a.stop = true;
    a.reason = kBadText;
    return a;
  }
  auto ce = asCloudError(st.error());
  if (!ce) return a;  // no reply (a timed-out attempt included): try again
  if (ce->status == 426 || ce->code == "APP_VERSION_UNSUPPORTED") {
    markUnsupported();
    a.stop = true;
    a.reason = std::string(errAppUnsupported.text);
    return a;
  }
  if (ce->code == "RATE_LIMITED") {
    a.next = interval + std::chrono::seconds(5);
    return a;
  }
  if (ce->code == "PAIRING_DENIED") return a.stop = true, a.reason = kDeniedText, a;
  if (ce->code == "PAIRING_EXPIRED") return a.stop = true, a.reason = kExpiredText, a;
  if (ce->code == "PAIRING_PENDING") return a;
  if (ce->code == "PAIRING_SLOW_DOWN") {
    Duration asked = cloudSeconds(ce->interval);
    a.next = asked > interval ? asked : interval + std::chrono::seconds(5);
    return a;
  }
  logf("аккаунт: опрос сопряжения: {} {}", ce->status, logCode(ce->code));
  if (ce->status < 500) {
    a.stop = true;
    a.reason = kRefusedText;
  }
  return a;
}

void accountMgr::poll(const Context& ctx, std::shared_ptr<pairingInfo> p) {
  Duration interval = p->interval;
  for (;;) {
    // The wait never runs past the code's expiry, whatever interval the cloud asked for.
    auto left = p->expiresAt - s_.now();
    Duration wait = interval;
    if (left < wait) wait = left > Duration::zero() ? Duration(left) : Duration::zero();
    if (!s_.sleep(ctx, wait)) return;
    if (s_.now() >= p->expiresAt) {
      rec("auth_pair_code", "expired");
      finishPairing(p.get(), "PAIRING_EXPIRED", kExpiredText);
      return;
    }
    auto a = tokenAttempt(ctx, *p, interval);
    if (a.tokens) {
      if (complete(p.get(), *a.tokens)) rec("auth_pair_code", "ok");
      return;
    }
    if (!a.stop) {
      interval = a.next;
      continue;
    }
    if (a.reason.empty()) return;
    std::string code = "CLOUD_ERROR", outcome = "cloud_error";
    if (unsupported_.load()) code = "APP_VERSION_UNSUPPORTED", outcome = "app_unsupported";
    else if (a.reason == kDeniedText) code = "PAIRING_DENIED", outcome = "denied";
    else if (a.reason == kExpiredText) code = "PAIRING_EXPIRED", outcome = "expired";
    rec("auth_pair_code", outcome);
    finishPairing(p.get(), code, a.reason);
    return;
  }
}

void accountMgr::finishPairing(const pairingInfo* p, const std::string& code, const std::string& reason) {
  std::lock_guard lk(mu_);
  if (!pairing_ || pairing_.get() != p) return;
  pairing_->cancel();
  state_ = "none";
  pairing_.reset();
  errCode_ = code;
  errText_ = reason;
  if (enroll_ && enroll_->pairing.get() == p) dropEnrollLocked(enroll_);
}

bool accountMgr::complete(const pairingInfo* p, const Json& reply) {
  auto at = member<std::string>(reply, "access_token").value_or("");
  auto rt = member<std::string>(reply, "refresh_token").value_or("");
  if (at.empty() || rt.empty()) {
    finishPairing(p, "CLOUD_ERROR", "Облако вернуло пустой токен.");
    return false;
  }
  accountData d;
  d.apiBase = apiBase_;
  Json host = reply.value("host", Json::object());
  d.hostID = member<std::string>(host, "id").value_or("");
  d.hostName = member<std::string>(host, "name").value_or("");
  d.siteName = member<std::string>(host.value("site", Json::object()), "name").value_or("");
  d.emailMasked = member<std::string>(reply.value("account", Json::object()), "email_masked").value_or("");
  if (auto it = reply.find("scopes"); it != reply.end() && it->is_array()) {
    std::vector<std::string> sc;
    for (auto& e : *it)
      if (e.is_string()) sc.push_back(e.get<std::string>());
    d.scopes = std::move(sc);
  }
  d.refreshToken = rt;
  {
    std::lock_guard lk(mu_);
    if (!pairing_ || pairing_.get() != p) return false;
    if (p->enrollment) {
      bool match = !p->wantHostID.empty() && d.hostID == p->wantHostID;
      match = match && equalsAsciiCaseless(d.emailMasked, p->wantMasked);
      if (!match) {
        pairing_->cancel();
        state_ = "none";
        pairing_.reset();
        errCode_ = "LOGIN_FAILED";
        errText_ = "Вход не удался, повторите.";
        if (enroll_ && enroll_->pairing.get() == p) dropEnrollLocked(enroll_);
        logf("аккаунт: ответ облака не совпал с входом, токены отвергнуты");
        return false;
      }
    }
    if (auto st = writeAccount(d); !st) {
      pairing_->cancel();
      state_ = "none";
      pairing_.reset();
      errCode_ = "SAVE_FAILED";
      errText_ = "Не удалось сохранить данные аккаунта на этом компьютере.";
      if (enroll_ && enroll_->pairing.get() == p) dropEnrollLocked(enroll_);
      logf("аккаунт: данные не сохранены: {}", st.error().message());
      return false;
    }
    pairing_->cancel();
    pairing_.reset();
    acct_ = d;
    state_ = "linked";
    errText_.clear();
    errCode_.clear();
    warnText_.clear();
    warnCode_.clear();
    lastPairing_.reset();
    link_++;
    cc_->login(link_, at, rt);
    if (syncer_) {
      syncer_->reset();
      syncer_->start();
    }
  }
  zero(d.refreshToken);
  logf("аккаунт: компьютер подключён");
  return true;
}

}  // namespace krv
