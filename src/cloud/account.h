// accountMgr: the host's link to a cloud account. It owns the link state, the sealed account
// file `account.dat` (the host's refresh token), the cloud client, the cached client
// configuration and version gate, and the device-code pairing; the account routes work on it.
//
// Locks: `mu` guards every non-atomic field from `state` on. The client's refresh hooks take
// `mu` from the client's refresh task, which holds no lock of the client meanwhile; the
// client's token lock comes after `mu`. No cloud request is made while `mu` is held; writes of
// account.dat happen under it. The syncer is called with `mu` held and never takes it.
//
// Tasks (re-read loop, client-configuration poll, pairing polls) run under `rootCtx`; `close`
// fires it and joins them outside `mu`, then waits for the client's refresh on the wire (its
// hooks reach this manager and the syncer). A finished task is joined when the next of its kind
// starts. Every wait goes through one replaceable sleeper and clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/client.h"
#include "cloud/enroll.h"
#include "cloud/password.h"
#include "core/context.h"
#include "core/datahealth.h"
#include "core/http.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/semver.h"
#include "core/task.h"

namespace krv {

// What the manager drives when the link begins, changes or ends (the camera sync).
struct accountSyncer {
  virtual ~accountSyncer() = default;
  virtual void reset() = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void revoked() {}
};

// The link as stored in account.dat.
struct accountData {
  int version = 1;
  std::string apiBase, hostID, siteName, hostName, emailMasked;
  std::optional<std::vector<std::string>> scopes;
  std::string refreshToken;
};
std::string encodeAccountData(const accountData& d);

// cloud-config.json: the last client configuration, kept for the next start. nullopt for a
// file this version does not read (no boolean `login_required`, or a newer format).
struct cloudConfigFile {
  bool loginRequired = false, passwordLogin = false, detectionEvents = false;
  std::string minAppVersion;  // empty unless it reads as a version
  bool operator==(const cloudConfigFile&) const = default;
};
std::optional<cloudConfigFile> decodeCloudConfig(std::string_view raw);
std::string encodeCloudConfig(const cloudConfigFile& c);

inline const ErrorId errAppUnsupported{"версия приложения больше не поддерживается облаком: обновите приложение",
                                       "APP_VERSION_UNSUPPORTED"};

// A device-code pairing in progress.
struct pairingInfo {
  std::string deviceCode, userCode, uri, uriFull;
  TimePoint expiresAt;                             // on the manager's clock
  std::chrono::system_clock::time_point expiresWall;
  Duration interval{};
  Context ctx;
  CancelFunc cancel;
  bool enrollment = false;                         // belongs to a password enrollment
  std::string wantHostID, wantMasked;
};

// A refusal of the pairing start: HTTP status for the interface, code, text, retry-after.
struct pairFailure {
  int status = 502;
  std::string code, text;
  int64_t retryAfter = 0;
};

class accountMgr : public std::enable_shared_from_this<accountMgr> {
 public:
  // The seams, replaceable by tests before `init`.
  struct seams {
    std::function<Result<std::string>(const std::string& path)> openAccount;
    std::function<Status(const std::string& path, std::string_view plain)> sealAccount;
    std::function<bool()> storeAvailable;
    std::function<std::optional<std::string>()> computerName;
    std::function<TimePoint()> now;
    // Waits d on ctx; false when ctx ended first.
    std::function<bool(const Context&, Duration)> sleep;
    // Time limit of a cloud request on top of a stop signal.
    std::function<std::pair<Context, CancelFunc>(const Context&, Duration)> limit;
  };
  static seams defaultSeams();

  accountMgr(std::string dir, std::string apiBase, std::string installID, seams s = defaultSeams(),
             std::optional<HttpClient> http = std::nullopt);
  ~accountMgr();
  // Loads the cached configuration and account.dat (construction steps 3 to 5).
  void init();

  cloudClient& client() { return *cc_; }
  const std::string& apiBase() const { return apiBase_; }
  const std::string& dir() const { return dir_; }

  // Set by the core while it starts, before any request.
  bool requireLogin = false;
  bool passwordFlag = false;
  std::function<void(const std::string& step, const std::string& outcome, const std::string& detail)> record;
  void setSyncer(accountSyncer* s);

  void attachHealth(dataHealth* h);
  void close();
  bool newer() const;
  bool isLinked() const;
  struct identity {
    std::string hostID;
    uint64_t link = 0;
    bool events = false;
  };
  identity cloudIdentity() const;
  // The same for a caller that holds `mu` (the syncer's reset).
  identity cloudIdentityLocked() const REQUIRES(mu_);
  struct canView {
    bool linked = false, view = false;
    uint64_t link = 0;
  };
  canView linkedCanView() const;
  OrderedJson view() const;
  OrderedJson viewLocked() const REQUIRES(mu_);
  std::string state() const;
  Status writeAccount(const accountData& d);
  Status saveRefresh(const std::string& prev, const std::string& next);
  void markRevoked(uint64_t gen);

  // Client configuration and the version gate.
  void startClientConfig();
  Status fetchClientConfig(const Context& ctx);
  void waitClientConfig(const Context& ctx);
  void setLoginRequired(bool v);
  void setMinVersion(std::string v);
  bool cloudBlocked() const;
  void markUnsupported();
  HttpHandler cloudGate(HttpHandler h);
  bool loginRequired() const { return loginReq_.load(); }
  bool passwordLogin() const { return pwLogin_.load(); }
  bool detectionEvents() const { return detEvents_.load(); }

  // Pairing.
  std::string clientName() const;
  struct pairRequest {
    std::optional<pairingInfo> rec;
    int status = 200;
    Error err;
    std::optional<pairFailure> why;
  };
  pairRequest requestPairing(const Context& ctx);
  // The status and view, or the refusal.
  std::expected<std::pair<int, OrderedJson>, pairFailure> start();
  struct attempt {
    std::optional<Json> tokens;
    Duration next{};
    std::string reason;
    bool stop = false;
  };
  attempt tokenAttempt(const Context& ctx, const pairingInfo& p, Duration interval);
  void poll(const Context& ctx, std::shared_ptr<pairingInfo> p);
  void finishPairing(const pairingInfo* p, const std::string& code, const std::string& reason);
  bool complete(const pairingInfo* p, const Json& reply);

  // Routes' operations.
  OrderedJson cancelLogin();
  struct unpairResult {
    int status = 200;
    OrderedJson view;
  };
  unpairResult unpair(const Context& ctx);
  // The open-site check: 200 view with open_url, 409 NOT_PAIRING or 502 INVALID_URL.
  std::pair<int, OrderedJson> openSite();
  // The open-plans route: a one-time sign-in link from the cloud to the site's plans, homes or
  // billing page; answers 400, 409 NOT_LINKED, the cloud's refusal, or 200 with `url`.
  void openPlans(const HttpRequest& req, HttpResponse& res);

  // Password sign-in and enrollment (password.cpp, enroll.cpp).
  struct loginResult {
    std::optional<apiFail> fail;
    OrderedJson view;
  };
  loginResult beginLogin(const Context& ctx, const std::string& email, std::string_view password, bool reg,
                         const std::string& lang);
  Result<std::vector<siteView>> fetchSites(const Context& ctx, const secretBuf& access);
  apiFail authFail(const Error& e);
  struct enrollResult {
    int status = 200;
    std::optional<apiFail> fail;
    OrderedJson view;
  };
  // The enroll route's members: site_id, new_site_name, host_name, allow_view, replace_host_id.
  enrollResult enrollHost(const std::string& siteID, const std::string& newSiteName, const std::string& hostName,
                          std::optional<bool> allowView, const std::string& replaceHostID);
  enrollResult runEnroll(std::shared_ptr<enrollment> en);
  loginResult resendVerification(const Context& ctx);
  void openSitePage(HttpResponse& res, const std::string& page);
  void expireEnroll(const std::shared_ptr<enrollment>& en);
  void setSiteURL(std::string url);
  // The current enrollment (tests).
  std::shared_ptr<enrollment> currentEnrollment() const;

 private:
  void adoptLocked(std::string& plain) REQUIRES(mu_);
  void loadFailedLocked(const Error& e) REQUIRES(mu_);
  void retryLoad(const Context& ctx);
  void loadCloudConfig();
  void pollClientConfig(const Context& ctx);
  void blockLocked(const char* source) REQUIRES(mu_);
  void cancelLoginLocked() REQUIRES(mu_);
  void startPoll(std::shared_ptr<pairingInfo> p);
  std::string path() const;
  std::optional<apiFail> loginRefusedLocked() const REQUIRES(mu_);
  apiFail pairingFail(const pairRequest& r) const;
  Status userCall(const Context& ctx, std::string_view prefix, std::string_view method, const std::string& path,
                  const secretBuf& access, const Json* body, Json* out) const;
  void dropEnrollLocked(const std::shared_ptr<enrollment>& en) REQUIRES(mu_);
  void fillEnrollViewLocked(OrderedJson& v) const REQUIRES(mu_);
  void setSitesLocked(enrollment& en, std::vector<siteView> sites) const REQUIRES(mu_);
  bool currentLocked(const std::shared_ptr<enrollment>& en) const REQUIRES(mu_) {
    return en && enroll_ == en && state_ == "enrolling";
  }
  std::pair<std::optional<Json>, std::string> fetchToken(const Context& ctx, const pairingInfo& p);
  std::optional<apiFail> renewPairing(const std::shared_ptr<enrollment>& en);
  std::optional<apiFail> deleteHost(const std::shared_ptr<enrollment>& en, const secretBuf& access,
                                    const std::string& id);
  enrollResult hostLimit(const std::shared_ptr<enrollment>& en, const secretBuf& access);
  enrollResult replaceRefused(const std::shared_ptr<enrollment>& en, apiFail f);
  enrollResult abortEnroll(const std::shared_ptr<enrollment>& en, const std::string& code, const std::string& reason);
  enrollResult enrollStale();
  bool enterWaitEmail(const std::shared_ptr<enrollment>& en);
  // The steps of `runEnroll` (enroll.cpp). A pass approves the pairing code once with what it
  // took under `mu`; a refusal either answers or (nullopt) asks for another pass.
  struct enrollPass {
    std::shared_ptr<pairingInfo> pairing;
    std::shared_ptr<const secretBuf> access;
    std::string deletedID;
    enrollParams params;
  };
  std::expected<enrollPass, enrollResult> nextEnrollPass(const std::shared_ptr<enrollment>& en);
  enrollResult enrollFail(apiFail f);
  enrollResult linkApproved(const std::shared_ptr<enrollment>& en, const enrollPass& pass, const Json& out);
  enrollResult endLinked(const std::shared_ptr<enrollment>& en, const enrollPass& pass);
  std::optional<enrollResult> approvalRefused(const std::shared_ptr<enrollment>& en, const enrollPass& pass,
                                              const Error& e, bool& renewed);
  enrollResult waitForEmail(const std::shared_ptr<enrollment>& en);
  std::optional<enrollResult> atHostLimit(const std::shared_ptr<enrollment>& en, const enrollPass& pass);
  void pollVerification(const Context& ctx, std::shared_ptr<enrollment> en);
  void startEnrollTask(Task& t, const std::shared_ptr<enrollment>& en,
                       std::function<void(const Context&, std::shared_ptr<enrollment>)> fn);
  void rec(const std::string& step, const std::string& outcome, const std::string& detail = {}) const {
    if (record) record(step, outcome, detail);
  }

  std::string dir_, apiBase_, installID_;
  seams s_;
  std::unique_ptr<cloudClient> cc_;
  accountSyncer* syncer_ = nullptr;

  std::atomic<bool> loginReq_{false}, cfgKnown_{false}, pwLogin_{false}, detEvents_{false}, unsupported_{false};
  struct minVersion {
    std::string text;
    std::optional<semver> parsed;
  };
  std::atomic<std::shared_ptr<const minVersion>> minVer_{std::make_shared<const minVersion>()};
  std::atomic<bool> cfgStarted_{false};
  Mutex cfgMu_;
  std::condition_variable cfgCv_;
  bool cfgReady_ GUARDED_BY(cfgMu_) = false;

  mutable Mutex mu_;
  std::string state_ GUARDED_BY(mu_) = "none";
  std::shared_ptr<pairingInfo> pairing_ GUARDED_BY(mu_);
  std::optional<accountData> acct_ GUARDED_BY(mu_);
  std::string errText_ GUARDED_BY(mu_), errCode_ GUARDED_BY(mu_);
  std::shared_ptr<pairingInfo> lastPairing_ GUARDED_BY(mu_);
  // Read without the lock: health asks for it on every request, on the server's event loops,
  // and the lock is held while the account file is written.
  std::atomic<bool> dataNewer_ = false;
  bool dataTemp_ GUARDED_BY(mu_) = false, dataLost_ GUARDED_BY(mu_) = false;
  dataHealth* health_ = nullptr;
  uint64_t link_ GUARDED_BY(mu_) = 0;
  bool loginBusy_ GUARDED_BY(mu_) = false, loginCancelled_ GUARDED_BY(mu_) = false;
  std::string siteURL_ GUARDED_BY(mu_);
  std::string warnText_ GUARDED_BY(mu_), warnCode_ GUARDED_BY(mu_);
  std::shared_ptr<enrollment> enroll_ GUARDED_BY(mu_);

  Context rootCtx_;
  CancelFunc rootStop_;
  std::mutex taskMu_;
  Task retryTask_, cfgTask_, pollTask_;
  // The enrollment's expiry timer and its e-mail poller: stopped through the enrollment's stop
  // signal (never joined under `mu`), joined by `close` and by the next start.
  Task enrollTimer_, verifyTask_;
  bool closed_ = false;
};

// The account routes: (method, path, handler), the gated ones wrapped.
struct routeEntry {
  std::string method, path;
  HttpHandler handler;
};
std::vector<routeEntry> accountRoutes(std::shared_ptr<accountMgr> m);
// Password sign-in, registration, enrollment and the verification mail, each behind the gate.
std::vector<routeEntry> passwordRoutes(std::shared_ptr<accountMgr> m);

// A refusal that may carry a wait: with seconds > 0, the Retry-After header and `retry_after`.
void writeRateErr(HttpResponse& res, int status, std::string_view code, std::string_view text, int64_t retryAfter);

}  // namespace krv
