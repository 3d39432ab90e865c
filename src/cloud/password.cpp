// Password sign-in and registration: the secret body reader, the checks, `beginLogin` and the
// translation of cloud refusals.
#include "cloud/password.h"

#include "cloud/account.h"
#include "core/files.h"
#include "core/json_string.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/text.h"

#include <sstream>

namespace krv {

namespace {

constexpr const char* kBusyText = "Вход уже выполняется: завершите или отмените его.";
constexpr const char* kCancelledText = "Вход отменён.";
// An enrollment not linked by then ends by itself.
constexpr auto kEnrollTTL = std::chrono::minutes(30);

// The reader of the credentials body. Strings are decoded into a secretBuf; the e-mail and the
// language are then copied out as plain text.
struct credReader {
  std::string_view s;
  size_t i = 0;

  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  }
  // The string literal at s[i] into `out` (sized here), i moved past it.
  bool str(secretBuf& out) {
    if (i >= s.size() || s[i] != '"') return false;
    auto end = decodeJsonSecret(s, i, out);
    if (!end) return false;
    i = *end;
    return true;
  }
  bool lit(std::string_view w) {
    if (s.substr(i).starts_with(w)) return i += w.size(), true;
    return false;
  }
  // Skips one value of any kind.
  bool skip(int depth) {
    if (depth > 64) return false;
    ws();
    if (i >= s.size()) return false;
    char c = s[i];
    if (c == '"') {
      secretBuf tmp;
      return str(tmp);
    }
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      i++;
      ws();
      if (i < s.size() && s[i] == close) return ++i, true;
      for (;;) {
        if (c == '{') {
          ws();
          secretBuf key;
          if (!str(key)) return false;
          ws();
          if (i >= s.size() || s[i] != ':') return false;
          i++;
        }
        if (!skip(depth + 1)) return false;
        ws();
        if (i < s.size() && s[i] == ',') {
          i++;
          continue;
        }
        if (i < s.size() && s[i] == close) return ++i, true;
        return false;
      }
    }
    if (lit("true") || lit("false") || lit("null")) return true;
    // A number by the JSON grammar.
    size_t st = i;
    if (i < s.size() && s[i] == '-') i++;
    if (i >= s.size()) return false;
    if (s[i] == '0') i++;
    else if (s[i] >= '1' && s[i] <= '9')
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
    else return false;
    if (i < s.size() && s[i] == '.') {
      i++;
      size_t d = i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
      if (i == d) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      i++;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
      size_t d = i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
      if (i == d) return false;
    }
    return i > st;
  }
  // A text member: a string or null (empty).
  bool text(std::string& out) {
    if (lit("null")) return out.clear(), true;
    secretBuf b;
    if (!str(b)) return false;
    out.assign(b.view());
    return true;
  }
};

}  // namespace

bool decodeCredentials(std::string_view raw, credentialsRequest& out) {
  credReader r{raw};
  auto bad = [&] {
    out.wipe();
    return false;
  };
  r.ws();
  if (r.i >= raw.size() || raw[r.i] != '{') return bad();
  r.i++;
  r.ws();
  if (r.i < raw.size() && raw[r.i] == '}') {
    r.i++;
  } else {
    for (;;) {
      r.ws();
      secretBuf key;
      if (!r.str(key)) return bad();
      r.ws();
      if (r.i >= raw.size() || raw[r.i] != ':') return bad();
      r.i++;
      r.ws();
      bool ok;
      if (key.view() == "email") ok = r.text(out.email);
      else if (key.view() == "lang") ok = r.text(out.lang);
      else if (key.view() == "password") {
        out.password.wipe();
        ok = r.lit("null") || r.str(out.password);
      } else ok = r.skip(0);
      if (!ok) return bad();
      r.ws();
      if (r.i < raw.size() && raw[r.i] == ',') {
        r.i++;
        continue;
      }
      if (r.i < raw.size() && raw[r.i] == '}') {
        r.i++;
        break;
      }
      return bad();
    }
  }
  r.ws();
  if (r.i != raw.size()) return bad();
  return true;
}

void apiFail::write(HttpResponse& res) const {
  if (retryAfter > 0) res.setHeader("Retry-After", std::to_string(retryAfter));
  if (view) {
    OrderedJson v = *view;
    v["error"] = maskReplyText(msg);
    v["code"] = code;
    writeJSON(res, status, v);
    return;
  }
  if (retryAfter <= 0) {
    writeCodeErr(res, status, code, msg, field);
    return;
  }
  Json j{{"error", maskReplyText(msg)}, {"code", code}, {"retry_after", retryAfter}};
  if (!field.empty()) j["field"] = field;
  writeJSON(res, status, j);
}

apiFail cloudFail(const Error& e) {
  if (auto ce = asCloudError(e)) {
    if (ce->status == 429 || ce->code == "RATE_LIMITED")
      return {429, "RATE_LIMITED", "Слишком много попыток, повторите позже.", "", ce->retryAfter, std::nullopt};
    if (ce->code == "INVALID_CREDENTIALS") return {401, "INVALID_CREDENTIALS", "Неверная почта или пароль."};
    if (ce->code == "MFA_REQUIRED") return {401, "MFA_REQUIRED", "Для этой учётной записи нужен вход через сайт."};
    if (ce->code == "USER_EXISTS") return {409, "USER_EXISTS", "Аккаунт с этой почтой уже есть — войдите."};
    if (ce->code == "WEAK_PASSWORD") return {400, "WEAK_PASSWORD", "Пароль слишком простой.", "password"};
    if (ce->code == "VALIDATION_ERROR" || ce->code == "VALIDATION")
      return {400, "VALIDATION", "Проверьте введённые данные."};
    if (ce->status == 403)
      return {403, "FORBIDDEN", "Вход в приложении пока недоступен для этого аккаунта."};
    return {502, "CLOUD_ERROR", "Облако отклонило запрос."};
  }
  if (e.is(errBadResponse)) return {502, "CLOUD_ERROR", "Облако вернуло непонятный ответ."};
  return {502, "CLOUD_UNAVAILABLE", "Облако недоступно, проверьте подключение к интернету."};
}

std::string funnelOutcomeForAuthFail(const std::optional<apiFail>& f) {
  if (!f) return "cloud_error";
  static const std::pair<const char*, const char*> table[] = {
      {"FORBIDDEN", "forbidden"},
      {"HOST_LIMIT", "host_limit"},
      {"VALIDATION", "validation"},
      {"USER_EXISTS", "user_exists"},
      {"LOGIN_FAILED", "login_failed"},
      {"MFA_REQUIRED", "mfa_required"},
      {"RATE_LIMITED", "rate_limited"},
      {"LOGIN_EXPIRED", "login_expired"},
      {"WEAK_PASSWORD", "weak_password"},
      {"REPLACE_FAILED", "replace_failed"},
      {"REPLACE_ONLINE", "replace_online"},
      {"CLOUD_UNAVAILABLE", "cloud_unavailable"},
      {"INVALID_CREDENTIALS", "invalid_credentials"},
      {"APP_VERSION_UNSUPPORTED", "app_unsupported"},
  };
  for (auto [code, outcome] : table)
    if (f->code == code) return outcome;
  return "cloud_error";
}

std::optional<apiFail> checkCredentials(std::string_view email, std::string_view password) {
  auto at = email.rfind('@');
  if (email.size() < 3 || email.size() > 254 || at == std::string_view::npos || at == 0 || at == email.size() - 1 ||
      email.find_first_of(" \t\r\n") != std::string_view::npos)
    return apiFail{400, "VALIDATION", "Введите почту.", "email"};
  if (password.empty() || password.size() > 1024) return apiFail{400, "VALIDATION", "Введите пароль.", "password"};
  return std::nullopt;
}

std::string registerLang(std::string_view lang) {
  std::string l = asciiLower(trimSpace(lang));
  for (const char* k : {"en", "ru", "es", "pt", "fr", "de"})
    if (l == k) return l;
  return {};
}

// ---- the manager's side ---------------------------------------------------------------------

apiFail accountMgr::authFail(const Error& e) {
  if (auto ce = asCloudError(e)) logf("аккаунт: вход паролем: облако ответило {} {}", ce->status, logCode(ce->code));
  else logf("аккаунт: вход паролем: облако недоступно");
  apiFail f = cloudFail(e);
  if (f.code == "MFA_REQUIRED") {
    std::lock_guard lk(mu_);
    if (state_ == "none") {
      errCode_ = f.code;
      errText_ = f.msg;
    }
  }
  return f;
}

apiFail accountMgr::pairingFail(const pairRequest& r) const {
  const pairFailure w = r.why.value_or(pairFailure{});
  if (w.code == "APP_VERSION_UNSUPPORTED") return {426, "APP_VERSION_UNSUPPORTED", w.text};
  if (w.code == "RATE_LIMITED") return {r.status, "RATE_LIMITED", w.text, "", w.retryAfter, std::nullopt};
  return {r.status, "CLOUD_ERROR", w.text.empty() ? std::string("облако недоступно, проверьте подключение к интернету") : w.text};
}

std::optional<apiFail> accountMgr::loginRefusedLocked() const {
  if (state_ == "linked") return apiFail{409, "ALREADY_LINKED", "Компьютер уже подключён к аккаунту."};
  if (state_ == "unavailable") return apiFail{409, "UNAVAILABLE", errText_};
  if (state_ == "pairing" || state_ == "enrolling" || loginBusy_) return apiFail{409, "LOGIN_BUSY", kBusyText};
  return std::nullopt;
}

Status accountMgr::userCall(const Context& ctx, std::string_view prefix, std::string_view method,
                            const std::string& path, const secretBuf& access, const Json* body, Json* out) const {
  auto [c, cancel] = s_.limit(ctx, kCloudTimeout);
  auto st = cc_->sendTo(c, prefix, method, path, access.view(), {body, nullptr}, out, false);
  cancel();
  return st;
}

Result<std::vector<siteView>> accountMgr::fetchSites(const Context& ctx, const secretBuf& access) {
  Json out;
  auto st = userCall(ctx, "/api/v1", "GET", "/sites", access, nullptr, &out);
  if (!st) return fail(st.error());
  auto sites = parseSites(out);
  if (!sites) return fail(errBadResponse);
  return std::move(*sites);
}

accountMgr::loginResult accountMgr::beginLogin(const Context& ctx, const std::string& email,
                                               std::string_view password, bool reg, const std::string& lang) {
  {
    std::lock_guard lk(mu_);
    if (auto f = loginRefusedLocked()) return {f, {}};
    loginBusy_ = true;
    loginCancelled_ = false;
  }
  struct clearBusy {
    accountMgr* m;
    ~clearBusy() {
      std::lock_guard lk(m->mu_);
      m->loginBusy_ = false;
    }
  } cb{this};
  const std::string step = reg ? "auth_register" : "auth_login";
  auto cancelled = [&] {
    std::lock_guard lk(mu_);
    return loginCancelled_;
  };
  const loginResult cancelledResult{apiFail{409, "LOGIN_CANCELLED", kCancelledText}, {}};
  auto failWith = [&](apiFail f, std::string outcome = {}) -> loginResult {
    rec(step, outcome.empty() ? funnelOutcomeForAuthFail(f) : outcome);
    return {std::move(f), {}};
  };

  if (reg) {
    auto [c, cancel] = s_.limit(ctx, kCloudTimeout);
    auto st = cc_->authRegister(c, email, password, lang);
    cancel();
    if (!st) return failWith(authFail(st.error()));
    if (cancelled()) return cancelledResult;
  }
  std::shared_ptr<const secretBuf> token;
  bool verified = false;
  {
    auto [c, cancel] = s_.limit(ctx, kCloudTimeout);
    auto r = cc_->authLogin(c, email, password);
    cancel();
    if (!r) return failWith(authFail(r.error()));
    token = std::make_shared<const secretBuf>(std::move(r->token));
    verified = r->emailVerified;
  }
  if (cancelled()) return cancelledResult;  // the token's last reference goes with it

  auto pr = requestPairing(ctx);
  if (!pr.rec) {
    apiFail f = pairingFail(pr);
    std::string outcome = funnelOutcomeForAuthFail(f);
    if (f.code == "CLOUD_ERROR" && f.msg.find("недоступно") != std::string::npos) outcome = "cloud_unavailable";
    return failWith(std::move(f), outcome);
  }
  auto pairing = std::make_shared<pairingInfo>(std::move(*pr.rec));
  pairing->enrollment = true;
  if (cancelled()) {
    pairing->cancel();
    return cancelledResult;
  }
  auto sites = fetchSites(ctx, *token);
  if (!sites) {
    pairing->cancel();
    return failWith(authFail(sites.error()));
  }

  auto en = std::make_shared<enrollment>();
  en->email = email;
  en->access = std::move(token);
  en->verified = verified;
  en->pairing = pairing;
  std::tie(en->ctx, en->cancel) = Context::withCancel(rootCtx_);
  OrderedJson v;
  {
    std::lock_guard lk(mu_);
    bool ok = !loginCancelled_ && (state_ == "none" || state_ == "revoked") && !pairing_ && !rootCtx_.done();
    if (!ok) {
      bool wasCancelled = loginCancelled_;
      en->cancel();
      en->access.reset();
      pairing->cancel();
      return {apiFail{409, wasCancelled ? "LOGIN_CANCELLED" : "LOGIN_BUSY", wasCancelled ? kCancelledText : kBusyText},
              {}};
    }
    setSitesLocked(*en, std::move(*sites));
    state_ = "enrolling";
    enroll_ = en;
    pairing_ = pairing;
    errText_.clear();
    v = viewLocked();
  }
  startEnrollTask(enrollTimer_, en, [this](const Context& c, std::shared_ptr<enrollment> e) {
    if (s_.sleep(c, kEnrollTTL)) expireEnroll(e);
  });
  logf("аккаунт: пароль принят, выбор дома");
  rec(step, "ok");
  return {std::nullopt, std::move(v)};
}

accountMgr::loginResult accountMgr::resendVerification(const Context& ctx) {
  std::string email;
  {
    std::lock_guard lk(mu_);
    if (state_ != "enrolling" || !enroll_) return {apiFail{409, "NOT_ENROLLING", "Вход паролем не начат."}, {}};
    email = enroll_->email;
  }
  Json body{{"email", email}};
  auto [c, cancel] = s_.limit(ctx, kCloudTimeout);
  auto st = cc_->sendTo(c, "/api/auth", "POST", "/verification/send", "", {&body, nullptr}, nullptr, false);
  cancel();
  if (!st) return {authFail(st.error()), {}};
  return {std::nullopt, view()};
}

// ---- routes ---------------------------------------------------------------------------------

namespace {

void answerView(HttpResponse& res, int status, const OrderedJson& v) {
  res.setHeader("Cache-Control", "no-store");
  writeJSON(res, status, v);
}

HttpHandler loginRoute(accountMgr* a, bool reg) {
  return [a, reg](HttpRequest& req, HttpResponse& res) {
    credentialsRequest cr;
    struct wipeAll {
      credentialsRequest& c;
      ~wipeAll() { c.wipe(); }
    } wa{cr};
    if (req.secretFailed || !decodeCredentials(req.secretBody, cr))
      return writeCodeErr(res, 400, "VALIDATION", kBadJSONText);
    std::string email(trimSpace(cr.email));
    const char* step = reg ? "auth_register" : "auth_login";
    if (auto f = checkCredentials(email, cr.password.view())) {
      if (a->record) a->record(step, "validation", "");
      return f->write(res);
    }
    std::string lang = reg ? registerLang(cr.lang) : std::string();
    auto r = a->beginLogin(req.ctx, email, cr.password.view(), reg, lang);
    if (r.fail) return r.fail->write(res);
    answerView(res, 200, r.view);
  };
}

// One JSON value from the first 4096 bytes; what follows is not read.
std::optional<Json> readValue(const HttpRequest& req) {
  std::string head(std::string_view(req.body).substr(0, 4096));
  if (trimSpace(head).empty()) return std::nullopt;
  Json j = Json::parse(head.begin(), head.end(), nullptr, false, false);
  if (!j.is_discarded()) return j;
  // Data after the first value: read the value alone.
  std::istringstream in(head);
  try {
    in >> j;
  } catch (...) {
    return std::nullopt;
  }
  return j;
}

HttpHandler enrollRoute(accountMgr* a) {
  return [a](HttpRequest& req, HttpResponse& res) {
    auto j = readValue(req);
    if (!j || !j->is_object()) return writeCodeErr(res, 400, "VALIDATION", kBadJSONText);
    std::string site, newName, host, replace;
    std::optional<bool> allow;
    auto text = [&](const char* k, std::string& to) {
      auto it = j->find(k);
      if (it == j->end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      to = it->get<std::string>();
      return true;
    };
    if (!text("site_id", site) || !text("new_site_name", newName) || !text("host_name", host) ||
        !text("replace_host_id", replace))
      return writeCodeErr(res, 400, "VALIDATION", kBadJSONText);
    if (auto it = j->find("allow_view"); it != j->end() && !it->is_null()) {
      if (!it->is_boolean()) return writeCodeErr(res, 400, "VALIDATION", kBadJSONText);
      allow = it->get<bool>();
    }
    auto r = a->enrollHost(site, newName, host, allow, replace);
    if (r.fail) return r.fail->write(res);
    answerView(res, r.status, r.view);
  };
}

}  // namespace

std::vector<routeEntry> passwordRoutes(std::shared_ptr<accountMgr> m) {
  accountMgr* a = m.get();
  std::vector<routeEntry> r;
  r.push_back({"POST", "/api/account/login", a->cloudGate(loginRoute(a, false))});
  r.push_back({"POST", "/api/account/register", a->cloudGate(loginRoute(a, true))});
  r.push_back({"POST", "/api/account/enroll", a->cloudGate(enrollRoute(a))});
  r.push_back({"POST", "/api/account/verification/resend", a->cloudGate([a](HttpRequest& req, HttpResponse& res) {
                 auto out = a->resendVerification(req.ctx);
                 if (out.fail) return out.fail->write(res);
                 writeJSON(res, 200, out.view);
               })});
  return r;
}

}  // namespace krv
