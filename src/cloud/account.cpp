#include "cloud/account.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/files.h"
#include "core/log.h"
#include "core/safeurl.h"
#include "core/sealed.h"

namespace krv {

namespace {

constexpr const char* kSecretStoreText = "Хранилище секретов недоступно на этом компьютере: вход в аккаунт невозможен.";
constexpr const char* kNewerText = "Данные аккаунта созданы более новой версией Korvane, обновите приложение.";
constexpr const char* kTempText =
    "Данные аккаунта временно недоступны. Подождите немного: вход будет восстановлен автоматически.";
constexpr const char* kNoAccessText =
    "Нет доступа к файлу данных аккаунта. Проверьте права на каталог данных Korvane: после исправления вход "
    "восстановится сам.";
constexpr const char* kLostText = "Данные прежней установки не читаются. Войдите в аккаунт заново.";
constexpr const char* kUnreadableText = "Данные аккаунта недоступны на этом компьютере. Войдите в аккаунт заново.";
constexpr const char* kCloudChangedText =
    "Сохранённый вход относится к другому адресу облака. Войдите в аккаунт заново.";

std::string wireTime(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return b;
}

// The document's top-level "version" when it is a number.
std::optional<double> peekVersion(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("version");
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<accountData> decodeAccount(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  accountData d;
  auto v = j.find("version");
  if (v == j.end() || !v->is_number_integer() || v->get<int64_t>() != 1) return std::nullopt;
  auto str = [&](const char* k, std::string& to) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    to = it->get<std::string>();
    return true;
  };
  if (!str("api_base", d.apiBase) || !str("host_id", d.hostID) || !str("site_name", d.siteName) ||
      !str("host_name", d.hostName) || !str("email_masked", d.emailMasked) || !str("refresh_token", d.refreshToken))
    return std::nullopt;
  if (auto it = j.find("scopes"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    std::vector<std::string> sc;
    for (auto& e : *it) {
      if (!e.is_string()) return std::nullopt;
      sc.push_back(e.get<std::string>());
    }
    d.scopes = std::move(sc);
  }
  return d;
}

bool hasView(const accountData& d) {
  if (!d.scopes) return false;
  for (auto& s : *d.scopes)
    if (s == "view") return true;
  return false;
}

}  // namespace

std::string encodeAccountData(const accountData& d) {
  OrderedJson j;
  j["version"] = 1;
  j["api_base"] = d.apiBase;
  j["host_id"] = d.hostID;
  j["site_name"] = d.siteName;
  j["host_name"] = d.hostName;
  j["email_masked"] = d.emailMasked;
  if (d.scopes) j["scopes"] = *d.scopes;
  else j["scopes"] = nullptr;
  j["refresh_token"] = d.refreshToken;
  return dumpJson(j);
}

accountMgr::seams accountMgr::defaultSeams() {
  seams s;
  s.openAccount = [](const std::string& p) { return openSealedFile(p, kAccountLabel); };
  s.sealAccount = [](const std::string& p, std::string_view plain) { return sealToFile(p, plain, kAccountLabel); };
  s.storeAvailable = [] { return secretStoreAvailable(); };
  s.computerName = []() -> std::optional<std::string> {
    char b[HOST_NAME_MAX + 1] = {};
    if (::gethostname(b, sizeof b - 1) != 0) return std::nullopt;
    return std::string(b);
  };
  s.now = [] { return Clock::now(); };
  s.sleep = [](const Context& c, Duration d) { return c.sleepFor(d); };
  s.limit = [](const Context& c, Duration d) { return Context::withTimeout(c, d); };
  return s;
}

accountMgr::accountMgr(std::string dir, std::string apiBase, std::string installID, seams s,
                       std::optional<HttpClient> http)
    : dir_(std::move(dir)), apiBase_(std::move(apiBase)), installID_(std::move(installID)), s_(std::move(s)) {
  std::tie(rootCtx_, rootStop_) = Context::withCancel(Context::background());
  cc_ = std::make_unique<cloudClient>(apiBase_, http ? std::move(*http) : newCloudHTTP());
}

accountMgr::~accountMgr() { close(); }

void accountMgr::init() {
  cc_->saveRefresh = [this](const std::string& p, const std::string& n) { return saveRefresh(p, n); };
  cc_->onRevoked = [this](uint64_t g) { markRevoked(g); };
  loadCloudConfig();
  std::lock_guard lk(mu_);
  if (!s_.storeAvailable()) {
    state_ = "unavailable";
    errCode_ = "SECRET_STORE_UNAVAILABLE";
    errText_ = kSecretStoreText;
    return;
  }
  auto r = s_.openAccount(path());
  if (r) adoptLocked(*r);
  else loadFailedLocked(r.error());
}

std::string accountMgr::path() const { return joinPath(dir_, "account.dat"); }

void accountMgr::setSyncer(accountSyncer* s) {
  std::lock_guard lk(mu_);
  syncer_ = s;
}

void accountMgr::adoptLocked(std::string& plain) {
  auto j = Json::parse(plain, nullptr, false);
  zero(plain);
  struct wipeJson {
    Json& j;
    ~wipeJson() {
      if (j.is_object())
        if (auto it = j.find("refresh_token"); it != j.end() && it->is_string()) zero(it->get_ref<std::string&>());
    }
  } wj{j};
  if (auto v = peekVersion(j); v && *v > 1) {
    logf("аккаунт: account.dat создан более новой версией приложения (формат {})", j["version"].dump());
    state_ = "unavailable";
    dataNewer_ = true;
    errCode_ = "DATA_NEWER";
    errText_ = kNewerText;
    return;
  }
  auto d = decodeAccount(j);
  if (d && !d->refreshToken.empty()) {
    if (d->apiBase == apiBase_) {
      cc_->setTokens("", d->refreshToken);
      acct_ = std::move(*d);
      state_ = "linked";
      return;
    }
    zero(d->refreshToken);
    logf("аккаунт: сохранённый вход относится к другому адресу облака, игнорируется");
    errCode_ = "CLOUD_CHANGED";
    errText_ = kCloudChangedText;
    return;
  }
  if (d) zero(d->refreshToken);
  logf("аккаунт: данные аккаунта недоступны");
  errCode_ = "DATA_UNREADABLE";
  errText_ = kUnreadableText;
}

void accountMgr::loadFailedLocked(const Error& e) {
  if (e.isErrno(ENOENT) && !e.is(errSecretTemporary)) return;
  if (e.is(errUndecryptable)) {
    auto q = quarantineUndecryptable(path());
    if (q.status) logf("аккаунт: account.dat не расшифровывается, сохранён как {}", q.name);
    else logf("аккаунт: account.dat не расшифровывается и не переименован: {}", q.status.error().message());
    dataTemp_ = false;
    dataLost_ = true;
    if (health_) health_->setGone(kHealthAccount);
    errCode_ = "DATA_LOST";
    errText_ = kLostText;
    return;
  }
  if (e.is(errSecretTemporary)) {
    logf("аккаунт: account.dat пока не прочитан, повтор позже: {}", e.message());
    state_ = "unavailable";
    dataTemp_ = true;
    if (health_) health_->setTemp(kHealthAccount);
    bool denied = secretDenied(e);
    errCode_ = denied ? "DATA_NO_ACCESS" : "DATA_TEMPORARY";
    errText_ = denied ? kNoAccessText : kTempText;
    return;
  }
  if (e.is(errNoSecretStore)) {
    state_ = "unavailable";
    errCode_ = "SECRET_STORE_UNAVAILABLE";
    errText_ = kSecretStoreText;
    return;
  }
  logf("аккаунт: данные аккаунта недоступны");
  errCode_ = "DATA_UNREADABLE";
  errText_ = kUnreadableText;
}

void accountMgr::attachHealth(dataHealth* h) {
  bool temp;
  {
    std::lock_guard lk(mu_);
    health_ = h;
    temp = dataTemp_;
    if (h) {
      if (dataTemp_) h->setTemp(kHealthAccount);
      else h->clearTemp(kHealthAccount);
      if (dataLost_) h->setGone(kHealthAccount);
    }
  }
  if (temp) {
    std::lock_guard tl(taskMu_);
    if (!closed_) {
      if (auto st = retryTask_.start(rootCtx_, [this](const Context& c) { retryLoad(c); }); !st)
        logf("облако: повтор чтения учётной записи не запущен: {}", st.error().message());
    }
  }
}

void accountMgr::retryLoad(const Context& ctx) {
  Duration wait = std::chrono::seconds(30);
  for (;;) {
    if (!s_.sleep(ctx, wait)) return;
    wait = std::min<Duration>(wait * 2, std::chrono::seconds(600));
    auto r = s_.openAccount(path());
    struct wipeR {
      Result<std::string>& r;
      ~wipeR() {
        if (r) zero(*r);
      }
    } wr{r};
    std::lock_guard lk(mu_);
    if (state_ != "unavailable" || !dataTemp_) return;
    if (!r && r.error().is(errSecretTemporary)) continue;
    dataTemp_ = false;
    if (health_) health_->clearTemp(kHealthAccount);
    state_ = "none";
    errCode_.clear();
    errText_.clear();
    if (r) adoptLocked(*r);
    else loadFailedLocked(r.error());
    if (state_ == "linked" && syncer_) syncer_->start();
    return;
  }
}

void accountMgr::close() {
  {
    std::lock_guard tl(taskMu_);
    if (closed_) return;
    closed_ = true;
  }
  if (rootStop_) rootStop_();
  retryTask_.stop();
  cfgTask_.stop();
  pollTask_.stop();
  enrollTimer_.stop();
  verifyTask_.stop();
  // A refresh on the wire ends by its own time-out and seals a rotated token first; its hooks
  // take `mu` and reach the syncer, so it is waited for here, outside `mu`.
  cc_->close();
  std::lock_guard lk(mu_);
  dropEnrollLocked(enroll_);
}

bool accountMgr::newer() const { return dataNewer_.load(); }

bool accountMgr::isLinked() const {
  std::lock_guard lk(mu_);
  return state_ == "linked";
}

std::string accountMgr::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

accountMgr::identity accountMgr::cloudIdentity() const {
  std::lock_guard lk(mu_);
  return cloudIdentityLocked();
}

accountMgr::identity accountMgr::cloudIdentityLocked() const {
  identity id;
  id.link = link_;
  if (state_ == "linked" && acct_) {
    id.hostID = acct_->hostID;
    id.events = !id.hostID.empty() && detEvents_.load();
  }
  return id;
}

accountMgr::canView accountMgr::linkedCanView() const {
  std::lock_guard lk(mu_);
  canView v;
  v.link = link_;
  v.linked = state_ == "linked" && acct_;
  v.view = acct_ && hasView(*acct_);
  return v;
}

OrderedJson accountMgr::view() const {
  std::lock_guard lk(mu_);
  return viewLocked();
}

OrderedJson accountMgr::viewLocked() const {
  OrderedJson v;
  v["state"] = state_;
  if (state_ == "pairing" && pairing_) {
    v["user_code"] = pairing_->userCode;
    if (safeURL(apiBase_, pairing_->uri)) v["verification_uri"] = pairing_->uri;
    v["expires_at"] = wireTime(pairing_->expiresWall);
  }
  if (state_ == "enrolling") fillEnrollViewLocked(v);
  if (state_ == "linked" && acct_) {
    if (!acct_->emailMasked.empty()) v["email_masked"] = acct_->emailMasked;
    if (!acct_->hostName.empty()) v["host_name"] = acct_->hostName;
    if (!acct_->siteName.empty()) v["site_name"] = acct_->siteName;
  }
  v["can_view"] = state_ == "linked" && acct_ && hasView(*acct_);
  v["login_required"] = requireLogin || loginReq_.load();
  v["password_login"] = passwordFlag || pwLogin_.load();
  if (!errText_.empty()) {
    v["error"] = errText_;
    v["code"] = errCode_;
  }
  if (state_ == "linked" && !warnText_.empty()) {
    v["warning"] = warnText_;
    if (!warnCode_.empty()) v["warning_code"] = warnCode_;
  }
  return v;
}

Status accountMgr::writeAccount(const accountData& d) {
  std::string plain = encodeAccountData(d);
  auto st = s_.sealAccount(path(), plain);
  zero(plain);
  return st;
}

Status accountMgr::saveRefresh(const std::string& prev, const std::string& next) {
  std::lock_guard lk(mu_);
  if (!acct_ || cc_->currentRefresh() != prev) return fail(errNotLinked);
  accountData copy = *acct_;
  copy.refreshToken = next;
  if (auto st = writeAccount(copy); !st) return st;
  acct_ = std::move(copy);
  return {};
}

void accountMgr::markRevoked(uint64_t gen) {
  Status removed;
  {
    std::lock_guard lk(mu_);
    if (state_ != "linked" || gen != link_) return;
    state_ = "revoked";
    acct_.reset();
    errText_.clear();
    errCode_.clear();
    cc_->setTokens("", "");
    removed = removeFileDurable(path());
    if (syncer_) {
      syncer_->stop();
      syncer_->revoked();
    }
  }
  if (!removed) logf("аккаунт: account.dat не удалён");
  logf("аккаунт: компьютер отключён от аккаунта облаком");
}

}  // namespace krv
