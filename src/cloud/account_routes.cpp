// The account routes of the local API and the operations behind them.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "cloud/account.h"
#include "core/files.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/safeurl.h"
#include "core/text.h"

namespace krv {

void writeRateErr(HttpResponse& res, int status, std::string_view code, std::string_view text, int64_t retryAfter) {
  if (retryAfter <= 0) {
    writeCodeErr(res, status, code, text);
    return;
  }
  res.setHeader("Retry-After", std::to_string(retryAfter));
  Json j{{"error", maskReplyText(text)}, {"code", std::string(code)}, {"retry_after", retryAfter}};
  writeJSON(res, status, j);
}

void accountMgr::cancelLoginLocked() {
  if (loginBusy_) loginCancelled_ = true;
  if (state_ == "enrolling" && enroll_) {
    dropEnrollLocked(enroll_);
    state_ = "none";
    pairing_.reset();
    errText_.clear();
    errCode_.clear();
  }
  if ((state_ == "pairing" || state_ == "enrolling") && pairing_) {
    pairing_->cancel();
    state_ = "none";
    pairing_.reset();
    errText_.clear();
    errCode_.clear();
  }
}

OrderedJson accountMgr::cancelLogin() {
  std::lock_guard lk(mu_);
  if (state_ == "pairing" && pairing_ && !pairing_->enrollment) {
    lastPairing_ = std::make_shared<pairingInfo>(*pairing_);
    rec("auth_pair_code", "cancelled");
  }
  cancelLoginLocked();
  return viewLocked();
}

std::pair<int, OrderedJson> accountMgr::openSite() {
  std::lock_guard lk(mu_);
  bool pairing = state_ == "pairing" && pairing_;
  if (!pairing) {
    OrderedJson e;
    return {409, e};
  }
  std::string url = pairing_->uriFull;
  if (!safeURL(apiBase_, url)) return {502, OrderedJson()};
  auto v = viewLocked();
  v["open_url"] = url;
  return {200, v};
}

accountMgr::unpairResult accountMgr::unpair(const Context& reqCtx) {
  uint64_t gen;
  std::string was;
  {
    std::lock_guard lk(mu_);
    gen = link_;
    was = state_;
    if (was != "linked" && was != "revoked") return {409, {}};
    if (syncer_) syncer_->stop();
  }
  std::string warn, warnCode;
  if (was == "linked") {
    auto [ctx, cancel] = s_.limit(reqCtx, kCloudTimeout);
    auto st = cc_->doFor(ctx, gen, "DELETE", "/host/self", nullptr, nullptr);
    cancel();
    if (!st && !st.error().is(errRevoked)) {
      logf("аккаунт: отключение в облаке не удалось");
      warnCode = "UNPAIR_CLOUD_FAILED";
      warn = "Облако недоступно: компьютер не отключён на стороне сайта, удалите его на странице «Мои дома».";
    }
  }
  unpairResult out;
  bool fileFailed = false;
  {
    std::lock_guard lk(mu_);
    if (link_ != gen || (state_ != "linked" && state_ != "revoked")) {
      out.view = viewLocked();
      if (!warn.empty()) {
        out.view["warning"] = warn;
        out.view["warning_code"] = warnCode;
      }
      return out;
    }
    if (pairing_) pairing_->cancel();
    state_ = "none";
    pairing_.reset();
    acct_.reset();
    errText_.clear();
    errCode_.clear();
    lastPairing_.reset();
    cc_->setTokens("", "");
    // "Disconnected" is told only once the sign-in is off the disk for good: a power cut must not
    // bring the link back.
    fileFailed = !removeFileDurable(path());
    if (syncer_) syncer_->reset();
    else if (auto st = removeFileDurable(joinPath(dir_, "sync.json")); !st)
      logf("аккаунт: sync.json не удалён: {}", st.error());
    out.view = viewLocked();
  }
  if (fileFailed) {
    logf("аккаунт: account.dat не удалён");
    warn += " Не удалось удалить данные входа с этого компьютера: удалите файл account.dat в каталоге данных вручную.";
    warn = std::string(trimLeftSpace(warn, " "));
    warnCode += warnCode.empty() ? "UNPAIR_FILE_FAILED" : ",UNPAIR_FILE_FAILED";
  }
  logf("аккаунт: компьютер отключён от аккаунта");
  if (!warn.empty()) {
    out.view["warning"] = warn;
    out.view["warning_code"] = warnCode;
  }
  return out;
}

namespace {

// The body of open-site and open-plans: at most 1024 bytes holding one JSON object; only its
// `page` text is read. nullopt: refused (the handler answers 400).
std::optional<std::string> readPage(const HttpRequest& req) {
  std::string_view b = req.body;
  if (trimLeftSpace(b, jsonSpace).empty()) return std::string();
  std::string head(b.substr(0, 1024));
  std::istringstream in(head);
  Json j;
  try {
    in >> j;
  } catch (...) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("page");
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A web sign-in the cloud refused: `outcome` records the funnel outcome, then the answer.
void answerWebLoginRefusal(HttpResponse& res, const Error& e, const std::function<void(const char*)>& outcome) {
  if (e.is(errRevoked)) {
    outcome("revoked");
    return writeCodeErr(res, 403, "REVOKED", "компьютер отключён от аккаунта");
  }
  auto ce = asCloudError(e);
  if (!ce) {
    outcome("cloud_unavailable");
    logf("облако: вход на сайт недоступен");
    return writeCodeErr(res, 502, "CLOUD_UNAVAILABLE", "облако недоступно, повторите позже");
  }
  if (ce->status == 403) {
    outcome("forbidden");
    writeCodeErr(res, 403, "FORBIDDEN", "этому компьютеру не разрешено открывать сайт из приложения");
  } else if (ce->status == 404) {
    outcome("unsupported_endpoint");
    logf("облако: вход на сайт недоступен: {} {}", ce->status, logCode(ce->code));
    writeCodeErr(res, 502, "UNSUPPORTED_ENDPOINT",
                 "облако не поддерживает вход на сайт из приложения, откройте сайт вручную");
  } else if (ce->status == 429) {
    outcome("rate_limited");
    logf("облако: вход на сайт: {} {}", ce->status, logCode(ce->code));
    writeRateErr(res, 502, "RATE_LIMITED", "слишком много попыток открыть сайт, повторите позже", ce->retryAfter);
  } else {
    outcome("cloud_error");
    logf("облако: вход на сайт отклонён: {} {}", ce->status, logCode(ce->code));
    writeCodeErr(res, 502, "CLOUD_ERROR", "облако отклонило запрос, откройте сайт вручную");
  }
}

}  // namespace

void accountMgr::openPlans(const HttpRequest& req, HttpResponse& res) {
  auto page = readPage(req);
  if (!page) return writeCodeErr(res, 400, "VALIDATION", kBadJSONText);
  if (page->empty()) *page = "plans";
  if (*page != "plans" && *page != "homes" && *page != "billing")
    return writeCodeErr(res, 400, "VALIDATION", "страница: plans, homes или billing", "page");
  auto lv = linkedCanView();
  if (!lv.linked) {
    rec("open_plans", "not_linked");
    return writeCodeErr(res, 409, "NOT_LINKED", "компьютер не подключён к аккаунту");
  }
  auto outcome = [&](const char* o) { rec("open_plans", o, *page); };
  auto [ctx, cancel] = Context::withTimeout(req.ctx, kCloudTimeout);
  Json body{{"next", "/" + *page}};
  Json out;
  auto st = cc_->doFor(ctx, lv.link, "POST", "/host/web-login", &body, &out);
  cancel();
  if (!st) return answerWebLoginRefusal(res, st.error(), outcome);
  auto url = member<std::string>(out, "url").value_or("");
  if (!safeWebLoginURL(apiBase_, url)) {
    outcome("invalid_url");
    logf("облако: ссылка входа на сайт отвергнута");
    return writeCodeErr(res, 502, "INVALID_URL", "облако вернуло недопустимую ссылку");
  }
  outcome("ok");
  res.setHeader("Cache-Control", "no-store");
  writeJSON(res, 200, Json{{"url", url}});
}

std::vector<routeEntry> accountRoutes(std::shared_ptr<accountMgr> m) {
  std::vector<routeEntry> r;
  accountMgr* a = m.get();
  r.push_back({"GET", "/api/account", [a](HttpRequest& req, HttpResponse& res) {
                 a->waitClientConfig(req.ctx);
                 writeJSON(res, 200, a->view());
               }});
  r.push_back({"POST", "/api/account/pair", a->cloudGate([a](HttpRequest&, HttpResponse& res) {
                 auto out = a->start();
                 if (out) {
                   writeJSON(res, out->first, out->second);
                   return;
                 }
                 if (out.error().status == 426) {
                   writeCodeErr(res, 426, out.error().code, out.error().text);
                   return;
                 }
                 writeRateErr(res, out.error().status, out.error().code, out.error().text, out.error().retryAfter);
               })});
  r.push_back({"POST", "/api/account/open-site", [a](HttpRequest& req, HttpResponse& res) {
                 auto page = readPage(req);
                 if (!page) {
                   writeCodeErr(res, 400, "VALIDATION", kBadJSONText);
                   return;
                 }
                 if (!page->empty()) return a->openSitePage(res, *page);
                 auto [status, v] = a->openSite();
                 if (status == 409) {
                   writeCodeErr(res, 409, "NOT_PAIRING", "вход в аккаунт не начат");
                   return;
                 }
                 if (status == 502) {
                   writeCodeErr(res, 502, "INVALID_URL", "облако вернуло недопустимую ссылку, откройте сайт вручную");
                   return;
                 }
                 res.setHeader("Cache-Control", "no-store");
                 writeJSON(res, 200, v);
               }});
  r.push_back({"POST", "/api/account/open-plans",
               a->cloudGate([a](HttpRequest& req, HttpResponse& res) { a->openPlans(req, res); })});
  auto cancel = [a](HttpRequest&, HttpResponse& res) { writeJSON(res, 200, a->cancelLogin()); };
  r.push_back({"POST", "/api/account/cancel", cancel});
  r.push_back({"POST", "/api/account/login/cancel", cancel});
  r.push_back({"POST", "/api/account/unpair", [a](HttpRequest& req, HttpResponse& res) {
                 auto out = a->unpair(req.ctx);
                 if (out.status == 409) {
                   writeCodeErr(res, 409, "NOT_LINKED", "компьютер не подключён к аккаунту");
                   return;
                 }
                 writeJSON(res, 200, out.view);
               }});
  return r;
}

}  // namespace krv
