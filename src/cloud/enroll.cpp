// Password enrollment: the enroll route's checks, the run that approves the host's own pairing
// code with the user's token, replacement and limit handling, the end of an enrollment, the
// e-mail wait, and the cloud site's pages.
#include "cloud/enroll.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "cloud/account.h"
#include "core/files.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/safeurl.h"
#include "core/text.h"
#include "core/urlcodec.h"

namespace krv {

namespace {

constexpr const char* kStaleText = "Вход отменён или истёк.";
constexpr const char* kRetryText = "Вход не удался, повторите.";
constexpr const char* kExpiredLoginText = "Сеанс входа истёк. Введите пароль заново.";
constexpr const char* kReplaceFailedText = "Не удалось удалить прежний компьютер. Удалите его на странице «Мои дома».";
constexpr auto kTokenWait = std::chrono::seconds(30);
constexpr auto kVerifyPoll = std::chrono::seconds(5);

// The code point at s[i] and its length; an invalid byte reads as U+FFFD of length 1.
std::pair<char32_t, size_t> nextCP(std::string_view s, size_t i) {
  auto r = decodeUTF8(s, i);
  return r.second == 0 ? std::pair<char32_t, size_t>{0xFFFD, 1} : r;
}

// "." and ".." survive path escaping and libcurl resolves them as dot segments: such an id
// would send the call to another endpoint.
bool dotSegment(std::string_view s) { return s == "." || s == ".."; }

std::string textOf(const Json& j, const char* k) { return member<std::string>(j, k).value_or(""); }
bool boolOf(const Json& j, const char* k) { return member<bool>(j, k).value_or(false); }

}  // namespace

std::string maskEmail(std::string_view email) {
  auto at = email.rfind('@');
  if (at == std::string_view::npos || at == 0) return "***";
  auto [cp, n] = nextCP(email, 0);
  std::string out;
  appendUTF8(out, cp);
  out += "***";
  out.append(email.substr(at));
  return out;
}

bool foldEqual(std::string_view a, std::string_view b) {
  auto fa = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), int32_t(a.size()))).foldCase();
  auto fb = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), int32_t(b.size()))).foldCase();
  return fa == fb;
}

std::string cleanName(std::string_view s) {
  std::vector<char32_t> cps;
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = nextCP(s, i);
    cps.push_back(cp);
    i += n;
  }
  size_t b = 0, e = cps.size();
  while (b < e && u_isUWhiteSpace(UChar32(cps[b]))) b++;
  while (e > b && u_isUWhiteSpace(UChar32(cps[e - 1]))) e--;
  std::string out;
  size_t kept = 0;
  for (size_t i = b; i < e && kept < 64; i++) {
    char32_t c = cps[i];
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) continue;
    appendUTF8(out, c);
    kept++;
  }
  return out;
}

std::optional<std::vector<siteView>> parseSites(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  std::vector<siteView> out;
  auto it = reply.find("sites");
  if (it == reply.end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (auto& s : *it) {
    if (!s.is_object()) continue;
    siteView v{textOf(s, "id"), textOf(s, "name"), {}};
    if (auto h = s.find("hosts"); h != s.end() && h->is_array())
      for (auto& x : *h)
        if (x.is_object())
          v.hosts.push_back({textOf(x, "id"), textOf(x, "name"), textOf(x, "platform"), boolOf(x, "online"),
                             boolOf(x, "paired")});
    out.push_back(std::move(v));
  }
  return out;
}

OrderedJson sitesJson(const std::vector<siteView>& sites) {
  OrderedJson a = OrderedJson::array();
  for (auto& s : sites) {
    OrderedJson hs = OrderedJson::array();
    for (auto& h : s.hosts) {
      OrderedJson o;
      o["id"] = h.id;
      o["name"] = h.name;
      o["platform"] = h.platform;
      o["online"] = h.online;
      o["paired"] = h.paired;
      hs.push_back(std::move(o));
    }
    OrderedJson o;
    o["id"] = s.id;
    o["name"] = s.name;
    o["hosts"] = std::move(hs);
    a.push_back(std::move(o));
  }
  return a;
}

std::string sitePageURL(std::string_view base, std::string_view page) {
  if (base.size() > maxSiteBaseBytes) return {};
  auto u = parseURL(base);
  if (!u || u->opaque || !u->hasAuthority || u->hostname.empty() || u->hasUserinfo || u->hasQuery || u->hasFragment)
    return {};
  // The base's path with dot segments resolved, then the page as one more segment.
  std::vector<std::string_view> segs;
  std::string_view p = u->rawPath;
  for (size_t i = 0; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = u->scheme + "://" + u->host;
  for (auto s : segs) {
    out += '/';
    out.append(s);
  }
  out += '/';
  out.append(page);
  return out;
}

// ---- the manager's side ---------------------------------------------------------------------

std::shared_ptr<enrollment> accountMgr::currentEnrollment() const {
  std::lock_guard lk(mu_);
  return enroll_;
}

void accountMgr::setSiteURL(std::string url) {
  std::lock_guard lk(mu_);
  siteURL_ = std::move(url);
}

void accountMgr::setSitesLocked(enrollment& en, std::vector<siteView> sites) const {
  en.sites = std::move(sites);
  en.replaceCandidate.clear();
  const std::string name = clientName();
  for (auto& s : en.sites)
    for (auto& h : s.hosts)
      if (!h.online && foldEqual(h.name, name)) {
        en.replaceCandidate = h.id;
        return;
      }
}

void accountMgr::fillEnrollViewLocked(OrderedJson& v) const {
  if (!enroll_) return;
  const enrollment& en = *enroll_;
  v["step"] = en.step;
  v["sites"] = sitesJson(en.sites);
  v["email_verified"] = en.verified;
  v["suggested_host_name"] = clientName();
  if (!en.replaceCandidate.empty()) v["replace_candidate_host_id"] = en.replaceCandidate;
  v["email_masked"] = maskEmail(en.email);
}

void accountMgr::dropEnrollLocked(const std::shared_ptr<enrollment>& en) {
  if (!en || en->dropped) return;
  en->dropped = true;
  // This reference only: a call still sending the token holds its own, and the buffer is
  // zeroed when the last one goes.
  en->access.reset();
  // Ends the poller, the expiry timer and every cloud call of the enrollment; none is waited for.
  if (en->cancel) en->cancel();
  if (en->pairing) en->pairing->cancel();
  if (enroll_ == en) enroll_.reset();
}

void accountMgr::startEnrollTask(Task& t, const std::shared_ptr<enrollment>& en,
                                 std::function<void(const Context&, std::shared_ptr<enrollment>)> fn) {
  std::lock_guard tl(taskMu_);
  if (closed_) return;
  // A previous body belongs to an enrollment that has ended (its stop signal fired): joining it
  // here is short, and no lock it could wait for is held.
  if (auto st = t.start(en->ctx, [en, fn = std::move(fn)](const Context& c) { fn(c, en); }); !st)
    logf("облако: шаг регистрации не запущен: {}", st.error().message());
}

void accountMgr::expireEnroll(const std::shared_ptr<enrollment>& en) {
  std::lock_guard lk(mu_);
  if (!en || enroll_ != en) return;
  if (state_ == "enrolling") {
    state_ = "none";
    pairing_.reset();
    errCode_ = "LOGIN_EXPIRED";
    errText_ = "Время входа истекло. Введите пароль заново.";
  }
  dropEnrollLocked(en);
  logf("аккаунт: срок входа паролем истёк");
}

accountMgr::enrollResult accountMgr::enrollStale() {
  std::lock_guard lk(mu_);
  return {409, apiFail{409, "LOGIN_CANCELLED", kStaleText, "", 0, viewLocked()}, {}};
}

accountMgr::enrollResult accountMgr::abortEnroll(const std::shared_ptr<enrollment>& en, const std::string& code,
                                                 const std::string& reason) {
  std::lock_guard lk(mu_);
  if (enroll_ == en) {
    if (state_ == "enrolling") {
      state_ = "none";
      pairing_.reset();
      errCode_ = code;
      errText_ = reason;
    }
    dropEnrollLocked(en);
  }
  int status = code == "LOGIN_EXPIRED" ? 409 : code == "APP_VERSION_UNSUPPORTED" ? 426 : 502;
  return {status, apiFail{status, code, reason, "", 0, viewLocked()}, {}};
}

accountMgr::enrollResult accountMgr::hostLimit(const std::shared_ptr<enrollment>& en, const secretBuf& access) {
  auto sites = fetchSites(en->ctx, access);
  std::lock_guard lk(mu_);
  if (!currentLocked(en)) return {409, apiFail{409, "LOGIN_CANCELLED", kStaleText, "", 0, viewLocked()}, {}};
  en->step = "host_limit";
  if (sites) setSitesLocked(*en, std::move(*sites));
  return {409, apiFail{409, "HOST_LIMIT", "Достигнут предел числа компьютеров в аккаунте.", "", 0, viewLocked()}, {}};
}

accountMgr::enrollResult accountMgr::replaceRefused(const std::shared_ptr<enrollment>& en, apiFail f) {
  std::lock_guard lk(mu_);
  if (!currentLocked(en)) return {409, apiFail{409, "LOGIN_CANCELLED", kStaleText, "", 0, viewLocked()}, {}};
  en->step = "host_limit";
  f.view = viewLocked();
  int status = f.status;
  return {status, std::move(f), {}};
}

std::optional<apiFail> accountMgr::renewPairing(const std::shared_ptr<enrollment>& en) {
  auto r = requestPairing(en->ctx);
  if (!r.rec) return pairingFail(r);
  auto np = std::make_shared<pairingInfo>(std::move(*r.rec));
  np->enrollment = true;
  std::shared_ptr<pairingInfo> old;
  {
    std::lock_guard lk(mu_);
    if (!(currentLocked(en) && en->access)) {
      np->cancel();
      return apiFail{409, "LOGIN_CANCELLED", kStaleText};
    }
    old = std::exchange(en->pairing, np);
    pairing_ = np;
  }
  if (old) old->cancel();
  return std::nullopt;
}

std::optional<apiFail> accountMgr::deleteHost(const std::shared_ptr<enrollment>& en, const secretBuf& access,
                                              const std::string& id) {
  const apiFail failed{502, "REPLACE_FAILED", kReplaceFailedText};
  if (dotSegment(id)) {
    logf("аккаунт: удаление прежнего компьютера: недопустимый идентификатор, удаление отменено");
    return failed;
  }
  auto sites = fetchSites(en->ctx, access);
  if (!sites) {
    logf("аккаунт: удаление прежнего компьютера: список домов не получен, удаление отменено");
    return failed;
  }
  std::optional<bool> online;
  for (auto& s : *sites)
    for (auto& h : s.hosts)
      if (h.id == id && !online) online = h.online;
  {
    std::lock_guard lk(mu_);
    if (enroll_ == en) setSitesLocked(*en, std::move(*sites));
  }
  if (online && *online) {
    logf("аккаунт: удаление прежнего компьютера: компьютер в сети, удаление отменено");
    return apiFail{409, "REPLACE_ONLINE",
                   "Выбранный компьютер сейчас в сети и не удалён: заменить можно только компьютер не в сети."};
  }
  if (online) {
    auto st = userCall(en->ctx, "/api/v1", "DELETE", "/hosts/" + pathEscape(id), access, nullptr, nullptr);
    if (!st) {
      auto ce = asCloudError(st.error());
      if (!ce) {
        logf("аккаунт: удаление прежнего компьютера: облако недоступно");
        return failed;
      }
      if (ce->status != 404) {
        logf("аккаунт: удаление прежнего компьютера: облако ответило {} {}", ce->status, logCode(ce->code));
        return failed;
      }
    }
  }
  std::lock_guard lk(mu_);
  en->deletedID = id;
  return std::nullopt;
}

std::pair<std::optional<Json>, std::string> accountMgr::fetchToken(const Context& ctx, const pairingInfo& p) {
  const TimePoint deadline = s_.now() + kTokenWait;
  Duration interval = p.interval;
  for (;;) {
    auto a = tokenAttempt(ctx, p, interval);
    if (a.tokens) return {std::move(a.tokens), {}};
    if (a.stop) return {std::nullopt, a.reason.empty() ? std::string(kRetryText) : a.reason};
    interval = a.next;
    if (s_.now() > deadline) return {std::nullopt, kRetryText};
    if (!s_.sleep(ctx, interval)) return {std::nullopt, kRetryText};
  }
}

accountMgr::enrollResult accountMgr::enrollHost(const std::string& siteIn, const std::string& newNameIn,
                                                const std::string& hostIn, std::optional<bool> allowView,
                                                const std::string& replaceIn) {
  std::shared_ptr<enrollment> en;
  {
    std::unique_lock lk(mu_);
    if (state_ != "enrolling" || !enroll_) return {409, apiFail{409, "NOT_ENROLLING", "Вход паролем не начат."}, {}};
    en = enroll_;
    if (en->busy) return {409, apiFail{409, "ENROLL_BUSY", "Подключение уже идёт, подождите."}, {}};
    if (en->step == "waiting_email") return {202, std::nullopt, viewLocked()};

    enrollParams p;
    p.hostName = cleanName(hostIn);
    p.newSiteName = cleanName(newNameIn);
    p.siteID = std::string(trimSpace(siteIn));
    p.replaceHostID = std::string(trimSpace(replaceIn));
    p.allowView = allowView.value_or(true);
    if (p.hostName.empty()) p.hostName = clientName();
    std::optional<apiFail> bad;
    auto field = [](const char* msg, const char* f) { return apiFail{400, "VALIDATION", msg, f}; };
    if (!p.siteID.empty() && !p.newSiteName.empty()) {
      bad = field("Укажите либо дом, либо название нового дома.", "site_id");
    } else if (!p.siteID.empty()) {
      bool found = false;
      for (auto& s : en->sites) found = found || s.id == p.siteID;
      if (!found) bad = field("Дом не найден.", "site_id");
    } else if (p.newSiteName.empty()) {
      if (en->sites.size() == 1) p.siteID = en->sites[0].id;
      else if (en->sites.size() > 1) bad = field("Выберите дом.", "site_id");
    }
    if (!bad && !p.replaceHostID.empty()) {
      const hostView* h = nullptr;
      for (auto& s : en->sites)
        for (auto& x : s.hosts)
          if (!h && x.id == p.replaceHostID) h = &x;
      if (!h) bad = field("Компьютер для замены не найден.", "replace_host_id");
      else if (h->online)
        bad = field("Этот компьютер сейчас в сети: заменить можно только компьютер не в сети.", "replace_host_id");
    }
    if (bad) {
      lk.unlock();
      rec("auth_enroll", funnelOutcomeForAuthFail(bad));
      return {bad->status, bad, {}};
    }
    en->params = std::move(p);
    en->busy = true;
    errText_.clear();
  }
  return runEnroll(en);
}

bool accountMgr::enterWaitEmail(const std::shared_ptr<enrollment>& en) {
  std::lock_guard lk(mu_);
  if (!currentLocked(en)) return false;
  en->step = "waiting_email";
  en->verified = false;
  if (en->polling) return false;
  en->polling = true;
  return true;
}

// ---- one enrollment run, by step ------------------------------------------------------------
//
// Each pass approves the pairing code once. A refusal either answers the route or asks for
// another pass: after the code was renewed, or after the replaced computer was deleted.

namespace {

// The approval's body: the host's name and view permission, and the home to join or create.
Json approveBody(const enrollParams& p) {
  Json body{{"allow_view", p.allowView}, {"host_name", p.hostName}};
  if (!p.siteID.empty()) body["site_id"] = p.siteID;
  else if (!p.newSiteName.empty()) body["new_site_name"] = p.newSiteName;
  return body;
}

// The new host's id from an approval; empty for a reply of another shape.
std::string approvedHostID(const Json& out) {
  if (!out.is_object()) return {};
  auto h = out.find("host");
  return h == out.end() ? std::string() : textOf(*h, "id");
}

}  // namespace

accountMgr::enrollResult accountMgr::runEnroll(std::shared_ptr<enrollment> en) {
  struct clearBusy {
    accountMgr* m;
    enrollment* e;
    ~clearBusy() {
      std::lock_guard lk(m->mu_);
      e->busy = false;
    }
  } cb{this, en.get()};
  bool renewed = false;
  for (;;) {
    auto pass = nextEnrollPass(en);
    if (!pass) return std::move(pass.error());
    // A code that expired meanwhile is renewed (once) before it is sent.
    if (!renewed && s_.now() > pass->pairing->expiresAt) {
      renewed = true;
      if (auto f = renewPairing(en)) return enrollFail(std::move(*f));
      continue;
    }
    if (dotSegment(pass->pairing->userCode)) {
      logf("аккаунт: подключение: облако выдало недопустимый код входа");
      rec("auth_enroll", "login_failed");
      return abortEnroll(en, "LOGIN_FAILED", kRetryText);
    }
    Json out;
    Json body = approveBody(pass->params);
    auto st = userCall(en->ctx, "/api/v1", "POST", "/pairing/" + pathEscape(pass->pairing->userCode) + "/approve",
                       *pass->access, &body, &out);
    if (st) return linkApproved(en, *pass, out);
    if (auto r = approvalRefused(en, *pass, st.error(), renewed)) return std::move(*r);
  }
}

// What this pass approves with. An enrollment that ended, or whose code is no longer the
// manager's, answers LOGIN_CANCELLED with the view.
std::expected<accountMgr::enrollPass, accountMgr::enrollResult> accountMgr::nextEnrollPass(
    const std::shared_ptr<enrollment>& en) {
  std::lock_guard lk(mu_);
  enrollPass pass{en->pairing, en->access, en->deletedID, {}};
  bool live = enroll_ == en && pass.access && en->params && pass.pairing && pairing_ == pass.pairing &&
              state_ == "enrolling";
  if (!live) return std::unexpected(enrollResult{409, apiFail{409, "LOGIN_CANCELLED", kStaleText, "", 0, viewLocked()}, {}});
  pass.params = *en->params;
  return pass;
}

// A refusal that keeps the enrollment: recorded, and answered as it is.
accountMgr::enrollResult accountMgr::enrollFail(apiFail f) {
  rec("auth_enroll", funnelOutcomeForAuthFail(f));
  int status = f.status;
  return {status, std::move(f), {}};
}

// The code is approved: the host's tokens are fetched for the new host id and the link is
// completed; a failure on the way ends the enrollment.
accountMgr::enrollResult accountMgr::linkApproved(const std::shared_ptr<enrollment>& en, const enrollPass& pass,
                                                  const Json& out) {
  const std::shared_ptr<pairingInfo>& p = pass.pairing;
  std::string hostID = approvedHostID(out);
  if (hostID.empty()) {
    rec("auth_enroll", "login_failed");
    return abortEnroll(en, "LOGIN_FAILED", "Облако вернуло непонятный ответ. Повторите вход.");
  }
  {
    std::lock_guard lk(mu_);
    if (!(currentLocked(en) && en->pairing == p && pairing_ == p))
      return {409, apiFail{409, "LOGIN_CANCELLED", kStaleText, "", 0, viewLocked()}, {}};
    p->wantHostID = hostID;
    p->wantMasked = maskEmail(en->email);
  }
  auto [tokens, reason] = fetchToken(en->ctx, *p);
  if (!tokens) {
    if (unsupported_.load()) {
      rec("auth_enroll", "app_unsupported");
      return abortEnroll(en, "APP_VERSION_UNSUPPORTED", reason);
    }
    rec("auth_enroll", "login_failed");
    return abortEnroll(en, "LOGIN_FAILED", reason);
  }
  if (!complete(p.get(), *tokens)) {
    auto v = view();
    rec("auth_enroll", "login_failed");
    std::string msg = v.value("error", std::string());
    return {502, apiFail{502, "LOGIN_FAILED", msg.empty() ? std::string(kRetryText) : msg, "", 0, v}, {}};
  }
  return endLinked(en, pass);
}

// Linked: the computer it replaces is deleted unless that happened already, a failed deletion
// becomes the link's warning, and the enrollment ends.
accountMgr::enrollResult accountMgr::endLinked(const std::shared_ptr<enrollment>& en, const enrollPass& pass) {
  uint64_t gen;
  bool due;
  {
    std::lock_guard lk(mu_);
    gen = link_;
    due = !pass.params.replaceHostID.empty() && pass.params.replaceHostID != en->deletedID;
  }
  std::string warn, warnCode;
  if (due) {
    if (auto f = deleteHost(en, *pass.access, pass.params.replaceHostID)) {
      if (f->code == "REPLACE_ONLINE") {
        warnCode = "REPLACE_ONLINE";
        warn = "Компьютер подключён. Прежний компьютер сейчас в сети и не удалён: при необходимости удалите его на "
               "странице «Мои дома».";
      } else {
        warnCode = "REPLACE_FAILED";
        warn = "Компьютер подключён, но прежний не удалён: удалите его на странице «Мои дома».";
      }
    }
  }
  OrderedJson v;
  {
    std::lock_guard lk(mu_);
    dropEnrollLocked(en);
    if (state_ == "linked" && link_ == gen) {
      warnText_ = warn;
      warnCode_ = warnCode;
    }
    v = viewLocked();
  }
  if (!warn.empty()) {
    v["warning"] = warn;
    v["warning_code"] = warnCode;
  }
  rec("auth_enroll", "ok");
  return {200, std::nullopt, std::move(v)};
}

// The cloud refused the approval. nullopt: try again, the code renewed (once).
std::optional<accountMgr::enrollResult> accountMgr::approvalRefused(const std::shared_ptr<enrollment>& en,
                                                                    const enrollPass& pass, const Error& e,
                                                                    bool& renewed) {
  if (en->ctx.done()) return enrollStale();
  auto ce = asCloudError(e);
  if (!ce) {
    logf("аккаунт: подключение: облако недоступно");
    return enrollFail(cloudFail(e));
  }
  logf("аккаунт: подключение: облако ответило {} {}", ce->status, logCode(ce->code));
  if (ce->code == "EMAIL_NOT_VERIFIED") return waitForEmail(en);
  if (ce->code == "HOST_LIMIT") return atHostLimit(en, pass);
  if (ce->code == "PAIRING_NOT_FOUND" || ce->code == "PAIRING_EXPIRED") {
    if (!renewed) {
      renewed = true;
      if (auto f = renewPairing(en)) return enrollFail(std::move(*f));
      return std::nullopt;
    }
    rec("auth_enroll", "login_failed");
    return abortEnroll(en, "LOGIN_FAILED", kRetryText);
  }
  if (ce->status == 401) {
    rec("auth_enroll", "login_expired");
    return abortEnroll(en, "LOGIN_EXPIRED", kExpiredLoginText);
  }
  if (ce->status == 403 || ce->status == 422 || ce->status == 429 || ce->status >= 500) return enrollFail(cloudFail(e));
  rec("auth_enroll", "login_failed");
  return abortEnroll(en, "LOGIN_FAILED", kRetryText);
}

// The address is not confirmed yet: the enrollment waits, and the poller (one) approves again
// once it is.
accountMgr::enrollResult accountMgr::waitForEmail(const std::shared_ptr<enrollment>& en) {
  if (enterWaitEmail(en))
    startEnrollTask(verifyTask_, en, [this](const Context& c, std::shared_ptr<enrollment> e) { pollVerification(c, e); });
  rec("auth_enroll", "waiting_email");
  std::lock_guard lk(mu_);
  return {202, std::nullopt, viewLocked()};
}

// The account holds as many computers as it may. With a replacement not yet deleted it is
// deleted and nullopt asks for another pass; otherwise the homes are fetched for the choice.
std::optional<accountMgr::enrollResult> accountMgr::atHostLimit(const std::shared_ptr<enrollment>& en,
                                                                const enrollPass& pass) {
  const std::string& replace = pass.params.replaceHostID;
  if (replace.empty() || replace == pass.deletedID) {
    rec("auth_enroll", "host_limit");
    return hostLimit(en, *pass.access);
  }
  auto f = deleteHost(en, *pass.access, replace);
  if (!f) return std::nullopt;
  rec("auth_enroll", funnelOutcomeForAuthFail(f));
  if (f->code == "REPLACE_ONLINE") return replaceRefused(en, std::move(*f));
  int status = f->status;
  return enrollResult{status, std::move(f), {}};
}

void accountMgr::pollVerification(const Context& ctx, std::shared_ptr<enrollment> en) {
  auto end = [&] {
    std::lock_guard lk(mu_);
    en->polling = false;
  };
  for (;;) {
    if (!s_.sleep(ctx, kVerifyPoll)) return end();
    std::shared_ptr<const secretBuf> tok;
    {
      std::lock_guard lk(mu_);
      if (!(currentLocked(en) && en->step == "waiting_email" && en->params && en->access)) {
        en->polling = false;
        return;
      }
      if (en->busy) continue;
      tok = en->access;
    }
    Json out;
    auto st = userCall(ctx, "/api/v1", "GET", "/me", *tok, nullptr, &out);
    tok.reset();
    if (!st) {
      auto ce = asCloudError(st.error());
      if (ce && ce->status == 401) {
        abortEnroll(en, "LOGIN_EXPIRED", kExpiredLoginText);
        return end();
      }
      continue;
    }
    if (!boolOf(out, "email_verified")) continue;
    {
      std::lock_guard lk(mu_);
      if (!currentLocked(en) || en->busy) continue;
      en->verified = true;
      en->busy = true;
    }
    auto r = runEnroll(en);
    if (r.status == 200 && !r.fail) return end();
    std::lock_guard lk(mu_);
    if (currentLocked(en)) {
      if (en->step == "waiting_email") en->step = "choose_site";
      if (r.fail) {
        errCode_ = r.fail->code;
        errText_ = r.fail->msg;
      } else {
        errCode_ = "EMAIL_NOT_CONFIRMED";
        errText_ = "Облако пока не подтвердило почту. Нажмите «Подключить» ещё раз.";
      }
    }
    en->polling = false;
    return;
  }
}

void accountMgr::openSitePage(HttpResponse& res, const std::string& page) {
  if (page != "forgot-password" && page != "terms" && page != "privacy")
    return writeCodeErr(res, 400, "VALIDATION", "страница: forgot-password, terms или privacy", "page");
  std::string url;
  OrderedJson v;
  {
    std::lock_guard lk(mu_);
    url = sitePageURL(siteURL_, page);
    if (url.empty() || !safeURL(apiBase_, url)) url.clear();
    v = viewLocked();
  }
  if (url.empty())
    return writeCodeErr(res, 502, "SITE_UNKNOWN", "Адрес сайта неизвестен: откройте сайт в браузере вручную.");
  v["open_url"] = url;
  res.setHeader("Cache-Control", "no-store");
  writeJSON(res, 200, v);
}

}  // namespace krv
