#include "cloud/account.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "cloud/sync.h"
#include "core/files.h"
#include "core/sealed.h"
#include "support/eventually.h"
#include "fakes/fake_cloud.h"

namespace krv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using krvtest::eventually;

struct recordingSyncer : accountSyncer {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(const char* c) {
    std::lock_guard lk(mu);
    calls.push_back(c);
  }
  void reset() override { add("reset"); }
  void start() override { add("start"); }
  void stop() override { add("stop"); }
  void revoked() override { add("revoked"); }
  std::vector<std::string> got() {
    std::lock_guard lk(mu);
    return calls;
  }
};

// A virtual clock and a sleeper that only moves it on.
struct virtualTime {
  std::mutex mu;
  TimePoint t = TimePoint() + 1000h;
  std::vector<Duration> waits;
  TimePoint now() {
    std::lock_guard lk(mu);
    return t;
  }
  bool sleep(const Context& c, Duration d) {
    if (c.done()) return false;
    std::lock_guard lk(mu);
    waits.push_back(d);
    t += d;
    return true;
  }
};

struct AccountFixture : ::testing::Test {
  std::string dir;
  std::string base = "https://cloud.example";
  std::map<std::string, std::string> sealedFiles;  // what the seal seam wrote
  std::mutex sealMu;
  std::function<void()> duringSeal;  // runs inside each seal, before the write
  std::function<Result<std::string>(const std::string&)> open = [](const std::string&) -> Result<std::string> {
    return fail(Error::os(ENOENT, "account.dat"));
  };
  virtualTime vt;
  recordingSyncer sync;
  std::string hostName = "kitchen-pc";

  void SetUp() override {
    dir = fs::temp_directory_path() / ("krv-acct-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  accountMgr::seams seams() {
    auto s = accountMgr::defaultSeams();
    s.openAccount = [this](const std::string& p) { return open(p); };
    s.sealAccount = [this](const std::string& p, std::string_view plain) -> Status {
      if (duringSeal) duringSeal();
      std::lock_guard lk(sealMu);
      sealedFiles[p] = std::string(plain);
      std::ofstream(p) << "KRV1sealed";
      return {};
    };
    s.storeAvailable = [] { return true; };
    s.computerName = [this] { return std::optional<std::string>(hostName); };
    s.now = [this] { return vt.now(); };
    s.sleep = [this](const Context& c, Duration d) { return vt.sleep(c, d); };
    return s;
  }
  std::shared_ptr<accountMgr> make(std::string b = "") {
    auto m = std::make_shared<accountMgr>(dir, b.empty() ? base : b, "install-1", seams());
    m->init();
    m->setSyncer(&sync);
    return m;
  }
  static std::string doc(const std::string& base, const std::string& refresh, int version = 1) {
    accountData d;
    d.apiBase = base;
    d.hostID = "h1";
    d.refreshToken = refresh;
    d.scopes = std::vector<std::string>{"view"};
    std::string s = encodeAccountData(d);
    if (version != 1) s.replace(s.find("\"version\":1"), 11, "\"version\":" + std::to_string(version));
    return s;
  }
};

TEST_F(AccountFixture, LoadTable) {
  struct {
    const char* name;
    std::function<Result<std::string>()> open;
    const char* state;
    const char* code;  // "" for none
    bool newer = false;
    uint32_t temp = 0, gone = 0;
  } cases[] = {
      {"missing", [] { return Result<std::string>(fail(Error::os(ENOENT, "x"))); }, "none", ""},
      {"linked", [this] { return Result<std::string>(doc(base, "r1")); }, "linked", ""},
      {"newer", [this] { return Result<std::string>(doc(base, "r1", 2)); }, "unavailable", "DATA_NEWER", true},
      {"other cloud", [] { return Result<std::string>(doc("https://other.example", "r1")); }, "none", "CLOUD_CHANGED"},
      {"empty token", [this] { return Result<std::string>(doc(base, "")); }, "none", "DATA_UNREADABLE"},
      {"not json", [] { return Result<std::string>(std::string("[1,")); }, "none", "DATA_UNREADABLE"},
      {"undecryptable", [] { return Result<std::string>(fail(errUndecryptable)); }, "none", "DATA_LOST", false, 0, 2},
      {"denied",
       [] { return Result<std::string>(fail(makeSecretTempError(Error::os(EACCES, "account.dat"), true))); },
       "unavailable", "DATA_NO_ACCESS", false, 2},
      {"temporary",
       [] { return Result<std::string>(fail(makeSecretTempError(Error::os(EIO, "account.dat"), false))); },
       "unavailable", "DATA_TEMPORARY", false, 2},
      {"no store", [] { return Result<std::string>(fail(errNoSecretStore)); }, "unavailable", "SECRET_STORE_UNAVAILABLE"},
      {"foreign file", [] { return Result<std::string>(fail(errSecretFile)); }, "none", "DATA_UNREADABLE"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir + "/account.dat") << "KRV1x";
    open = [&](const std::string&) { return c.open(); };
    auto s = seams();
    s.sleep = [](const Context& ctx, Duration) { return ctx.sleepFor(1h); };  // the re-read loop waits
    auto m = std::make_shared<accountMgr>(dir, base, "i", s);
    m->init();
    dataHealth h;
    m->attachHealth(&h);
    auto v = m->view();
    EXPECT_EQ(v["state"], c.state);
    if (*c.code) {
      EXPECT_EQ(v["code"], c.code);
      EXPECT_TRUE(v.contains("error"));
    } else {
      EXPECT_FALSE(v.contains("code"));
      EXPECT_FALSE(v.contains("error"));
    }
    EXPECT_EQ(v["can_view"], std::string(c.name) == "linked");
    EXPECT_EQ(m->newer(), c.newer);
    EXPECT_EQ(h.temp.load(), c.temp);
    EXPECT_EQ(h.gone.load(), c.gone);
    if (std::string(c.name) == "linked") {
      EXPECT_EQ(m->client().currentRefresh(), "r1");
    }
    // Only the undecryptable file is moved aside; the others stay where they are.
    EXPECT_EQ(fs::exists(dir + "/account.dat"), std::string(c.name) != "undecryptable");
    m->close();
    for (auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
  }
}

TEST_F(AccountFixture, NoSecretStore) {
  auto s = seams();
  s.storeAvailable = [] { return false; };
  accountMgr m(dir, base, "i", s);
  m.init();
  EXPECT_EQ(m.view()["code"], "SECRET_STORE_UNAVAILABLE");
  EXPECT_EQ(m.state(), "unavailable");
}

TEST_F(AccountFixture, TemporaryFileIsReadAgainOnTheDoublingSchedule) {
  std::atomic<int> opens{0};
  open = [&](const std::string&) -> Result<std::string> {
    if (opens++ < 5) return fail(makeSecretTempError(Error::os(EIO, "account.dat"), false));
    return doc(base, "r9");
  };
  auto m = make();
  EXPECT_EQ(m->state(), "unavailable");
  dataHealth h;
  m->attachHealth(&h);
  EXPECT_EQ(h.temp.load(), kHealthAccount);
  ASSERT_TRUE(eventually([&] { return !sync.got().empty(); }));
  EXPECT_EQ(m->state(), "linked");
  EXPECT_EQ(sync.got(), std::vector<std::string>{"start"});
  EXPECT_EQ(h.temp.load(), 0u);
  std::vector<int64_t> at;
  Duration sum{};
  for (auto d : vt.waits) at.push_back(std::chrono::duration_cast<std::chrono::seconds>(sum += d).count());
  EXPECT_EQ(at, (std::vector<int64_t>{30, 90, 210, 450, 930}));
  m->close();
}

TEST_F(AccountFixture, RevocationAndRefreshHooks) {
  open = [&](const std::string&) -> Result<std::string> { return doc(base, "r1"); };
  std::ofstream(dir + "/account.dat") << "x";
  auto m = make();
  ASSERT_EQ(m->state(), "linked");
  // A rotated token is written for the current link only.
  ASSERT_TRUE(m->saveRefresh("r1", "r2"));
  EXPECT_NE(sealedFiles[dir + "/account.dat"].find("\"refresh_token\":\"r2\""), std::string::npos);
  auto st = m->saveRefresh("other", "r3");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errNotLinked));
  // An older generation is ignored; the current one ends the link.
  m->markRevoked(5);
  EXPECT_EQ(m->state(), "linked");
  m->markRevoked(0);
  EXPECT_EQ(m->state(), "revoked");
  EXPECT_FALSE(fs::exists(dir + "/account.dat"));
  EXPECT_EQ(m->client().currentRefresh(), "");
  EXPECT_EQ(sync.got(), (std::vector<std::string>{"stop", "revoked"}));
}

// Health reads `newer` on every request, on the server's event loops: it must not wait while the
// manager writes the account file (which holds the manager's lock, and may take a slow disk's
// time).
TEST_F(AccountFixture, NewerIsAnsweredWhileTheFileIsWritten) {
  open = [this](const std::string&) -> Result<std::string> { return doc(base, "r1"); };
  auto m = make();
  std::promise<void> inSeal, release;
  auto released = release.get_future().share();
  duringSeal = [&] {
    inSeal.set_value();
    released.wait();
  };
  std::thread writer([&] { (void)m->saveRefresh("r1", "r2"); });
  inSeal.get_future().wait();
  auto asked = std::async(std::launch::async, [&] { return m->newer(); });
  bool answered = asked.wait_for(2s) == std::future_status::ready;
  release.set_value();
  writer.join();
  EXPECT_TRUE(answered) << "newer waited for the account file's write";
  EXPECT_FALSE(asked.get());
  duringSeal = nullptr;
}

TEST_F(AccountFixture, ClientName) {
  struct {
    std::optional<std::string> in;
    std::string want;
  } cases[] = {
      {"kitchen-pc", "kitchen-pc"},
      {std::string(70, 'a'), std::string(64, 'a')},
      {"  \t ", "korvane-host"},
      {std::nullopt, "korvane-host"},
      {" a\x01" "b\x7f" "c\xc2\x85" "d ", "abcd"},
      {std::string(70, 'x').replace(0, 2, "ж"), "ж" + std::string(63, 'x')},
  };
  for (auto& c : cases) {
    auto s = seams();
    s.computerName = [&] { return c.in; };
    accountMgr m(dir, base, "i", s);
    EXPECT_EQ(m.clientName(), c.want);
  }
}

TEST_F(AccountFixture, VersionGate) {
  open = [&](const std::string&) -> Result<std::string> { return doc(base, "r1"); };
  auto m = make();
  struct {
    const char* min;
    bool blocked;
  } cases[] = {{"0.6.0", true}, {"0.5.0", false}, {"0.5.1-rc.1", false}, {"0.5.2-rc.1", true},
               {"v0.6.0", false}, {"0.6", false}, {"", false}};
  for (auto& c : cases) {
    m->setMinVersion(c.min);
    EXPECT_EQ(m->cloudBlocked(), c.blocked) << c.min;
  }
  // Closed by 0.6.0 (stop), reopened by 0.5.0 (start) while linked, closed and opened again.
  EXPECT_EQ(sync.got(), (std::vector<std::string>{"stop", "start", "stop", "start"}));
  m->markUnsupported();
  EXPECT_TRUE(m->cloudBlocked());
  m->setMinVersion("0.1.0");
  EXPECT_TRUE(m->cloudBlocked());
  HttpRequest req;
  HttpResponse res;
  bool ran = false;
  m->cloudGate([&](HttpRequest&, HttpResponse&) { ran = true; })(req, res);
  EXPECT_FALSE(ran);
  EXPECT_EQ(res.status, 426);
  EXPECT_NE(res.body.find("APP_VERSION_UNSUPPORTED"), std::string::npos);
}

// ---- against the fake cloud ------------------------------------------------------------------

struct PairingFixture : AccountFixture {
  krvtest::FakeCloud fc;
  void SetUp() override {
    AccountFixture::SetUp();
    ASSERT_TRUE(fc.ok()) << fc.why();
    base = fc.url();
  }
  void script(const Json& s) { fc.control("script", s.dump()); }
  static Json startReply(Json over) {
    Json j{{"device_code", "dc"}, {"user_code", "UC-1"}, {"verification_uri", "https://site.example/pair"},
           {"verification_uri_complete", "https://site.example/pair?c=UC-1"}, {"expires_in", 600}, {"interval", 5}};
    for (auto& [k, v] : over.items()) j[k] = v;
    return j;
  }
};

TEST_F(PairingFixture, HugeIntervalStillEndsAtTheCodesExpiry) {
  script({{"path", "/api/v1/pairing/start"}, {"status", 200},
          {"body", startReply({{"interval", int64_t(1) << 62}, {"expires_in", 60}}).dump()}});
  auto m = make();
  auto r = m->start();
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(eventually([&] { return m->state() == "none"; }));
  EXPECT_EQ(m->view()["code"], "PAIRING_EXPIRED");
  Duration sum{};
  for (auto d : vt.waits) sum += d;
  EXPECT_EQ(sum, 60s);
  EXPECT_TRUE(fc.requests("/api/v1/pairing/token").empty());
  m->close();
}

TEST_F(PairingFixture, StartRepliesTable) {
  struct {
    const char* name;
    Json script;
    int status;
    const char* code;
    int64_t interval;  // seconds, for a started pairing
  } cases[] = {
      {"interval 0", {{"status", 200}, {"body", startReply({{"interval", 0}}).dump()}}, 200, "", 5},
      {"interval 3", {{"status", 200}, {"body", startReply({{"interval", 3}}).dump()}}, 200, "", 3},
      {"no user code", {{"status", 200}, {"body", startReply({{"user_code", ""}}).dump()}}, 502, "CLOUD_ERROR", 0},
      {"expires 0", {{"status", 200}, {"body", startReply({{"expires_in", 0}}).dump()}}, 502, "CLOUD_ERROR", 0},
      {"429", {{"status", 429}}, 429, "RATE_LIMITED", 0},
      {"500", {{"status", 500}}, 502, "CLOUD_ERROR", 0},
      {"426", {{"status", 426}}, 426, "APP_VERSION_UNSUPPORTED", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json s = c.script;
    s["path"] = "/api/v1/pairing/start";
    script(s);
    auto m = std::make_shared<accountMgr>(dir, base, "i", seams());
    m->init();
    auto pr = m->requestPairing(Context::background());
    EXPECT_EQ(pr.status, c.status);
    if (c.status == 200) {
      ASSERT_TRUE(pr.rec);
      EXPECT_EQ(pr.rec->interval, std::chrono::seconds(c.interval));
    } else {
      ASSERT_TRUE(pr.why);
      EXPECT_EQ(pr.why->code, c.code);
      EXPECT_EQ(m->state(), "none");
    }
    EXPECT_EQ(m->cloudBlocked(), c.status == 426);
  }
}

TEST_F(PairingFixture, TokenAttemptTable) {
  auto m = make();
  pairingInfo p;
  p.deviceCode = "dc";
  struct {
    const char* name;
    Json script;
    int64_t next;
    bool stop;
    const char* reason;
  } cases[] = {
      {"pending", {{"status", 400}, {"body", R"({"code":"PAIRING_PENDING"})"}}, 5, false, ""},
      {"rate", {{"status", 429}, {"body", R"({"code":"RATE_LIMITED"})"}}, 10, false, ""},
      {"slow longer", {{"status", 400}, {"body", R"({"code":"PAIRING_SLOW_DOWN","interval":10})"}}, 10, false, ""},
      {"slow shorter", {{"status", 400}, {"body", R"({"code":"PAIRING_SLOW_DOWN","interval":2})"}}, 10, false, ""},
      {"denied", {{"status", 400}, {"body", R"({"code":"PAIRING_DENIED"})"}}, 5, true, "Подключение отклонено на сайте."},
      {"expired", {{"status", 400}, {"body", R"({"code":"PAIRING_EXPIRED"})"}}, 5, true, "Время кода истекло. Начните вход заново."},
      {"429 no code", {{"status", 429}}, 5, true, "Облако отклонило запрос входа."},
      {"503", {{"status", 503}}, 5, false, ""},
      {"bad 2xx", {{"status", 200}, {"body", "nope"}}, 5, true, "Облако вернуло непонятный ответ. Начните вход заново."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json s = c.script;
    s["path"] = "/api/v1/pairing/token";
    script(s);
    auto a = m->tokenAttempt(Context::background(), p, 5s);
    EXPECT_EQ(a.next, std::chrono::seconds(c.next));
    EXPECT_EQ(a.stop, c.stop);
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_FALSE(a.tokens);
  }
  // A silent cloud: the attempt's own limit ends it as a failure without a reply, not a stop.
  auto s = seams();
  s.limit = [](const Context& c, Duration) { return Context::withTimeout(c, 200ms); };
  accountMgr quick(dir, base, "i", s);
  script({{"path", "/api/v1/pairing/token"}, {"silence", true}});
  auto a = quick.tokenAttempt(Context::background(), p, 5s);
  EXPECT_FALSE(a.stop);
  EXPECT_EQ(a.reason, "");
}

TEST_F(PairingFixture, PairApproveLinkThenUnpair) {
  // Usage events come from the pairing task; the state may read "linked" a moment before
  // its "ok" is recorded.
  std::mutex eventsMu;
  std::vector<std::string> events;
  auto eventsNow = [&] {
    std::lock_guard l(eventsMu);
    return events;
  };
  auto m = make();
  m->record = [&](const std::string& s, const std::string& o, const std::string&) {
    std::lock_guard l(eventsMu);
    events.push_back(s + ":" + o);
  };
  auto r = m->start();
  ASSERT_TRUE(r) << r.error().text;
  auto v = r->second;
  EXPECT_EQ(v["state"], "pairing");
  std::string code = v["user_code"];
  EXPECT_EQ(v["verification_uri"], base + "/pair");
  EXPECT_TRUE(std::string(v["expires_at"]).ends_with("Z"));
  // A second start shows the same code.
  auto r2 = m->start();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->second["user_code"], code);
  EXPECT_EQ(fc.requests("/api/v1/pairing/start").size(), 1u);
  EXPECT_EQ(fc.requests("/api/v1/pairing/start")[0]["body"],
            Json({{"client_name", "kitchen-pc"}, {"platform", "windows"}, {"app_version", "0.5.1"},
                  {"install_id", "install-1"}})
                .dump());
  fc.control("approve", Json{{"user_code", code}}.dump());
  ASSERT_TRUE(eventually([&] { return m->state() == "linked"; }));
  v = m->view();
  EXPECT_EQ(v["can_view"], true);
  EXPECT_EQ(v["email_masked"], "u***@example.com");
  EXPECT_EQ(v["site_name"], "Дом");
  EXPECT_EQ(sync.got(), (std::vector<std::string>{"reset", "start"}));
  std::string plain = sealedFiles[dir + "/account.dat"];
  EXPECT_EQ(plain.rfind("{\"version\":1,\"api_base\":\"" + base + "\",\"host_id\":\"host-", 0), 0u);
  EXPECT_TRUE(eventually([&] { return eventsNow().size() >= 2; }));
  EXPECT_EQ(eventsNow(), (std::vector<std::string>{"auth_pair_code:started", "auth_pair_code:ok"}));
  // The link works, then unlinking tells the cloud and forgets it.
  ASSERT_TRUE(m->client().doCall(Context::background(), "GET", "/ping", nullptr, nullptr));
  auto u = m->unpair(Context::background());
  EXPECT_EQ(u.status, 200);
  EXPECT_EQ(u.view["state"], "none");
  EXPECT_FALSE(u.view.contains("warning"));
  EXPECT_EQ(fc.requests("/api/v1/host/self").size(), 1u);
  EXPECT_FALSE(fs::exists(dir + "/account.dat"));
  EXPECT_EQ(m->unpair(Context::background()).status, 409);
  m->close();
}

TEST_F(PairingFixture, CancelledCodeIsShownAgainWhileItLasts) {
  auto m = make();
  auto r = m->start();
  ASSERT_TRUE(r);
  std::string code = r->second["user_code"];
  auto v = m->cancelLogin();
  EXPECT_EQ(v["state"], "none");
  r = m->start();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second["user_code"], code);
  EXPECT_EQ(fc.requests("/api/v1/pairing/start").size(), 1u);
  m->cancelLogin();
  {
    std::lock_guard lk(vt.mu);
    vt.t += 590s;  // less than 30 s of the code left
  }
  r = m->start();
  ASSERT_TRUE(r);
  EXPECT_EQ(fc.requests("/api/v1/pairing/start").size(), 2u);
  m->close();
}

TEST_F(PairingFixture, UnpairWithTheCloudDown) {
  open = [&](const std::string&) -> Result<std::string> { return doc("http://127.0.0.1:9", "r1"); };
  std::ofstream(dir + "/account.dat") << "x";
  auto m = make("http://127.0.0.1:9");
  ASSERT_EQ(m->state(), "linked");
  auto u = m->unpair(Context::background());
  EXPECT_EQ(u.view["state"], "none");
  EXPECT_EQ(u.view["warning_code"], "UNPAIR_CLOUD_FAILED");
  EXPECT_FALSE(fs::exists(dir + "/account.dat"));
}

// Every answer of the open-plans route: the cloud's refusals map to local codes and funnel
// outcomes (a swapped pair sends the interface to the wrong message), nothing but a link under
// the cloud base is passed on, and a revoking reply ends the link.
TEST_F(PairingFixture, OpenPlansAnswers) {
  auto m = make();
  std::vector<std::string> events;
  m->record = [&](const std::string& s, const std::string& o, const std::string& d) {
    if (s == "open_plans") events.push_back(o + ":" + d);
  };
  HttpHandler openPlans;
  for (auto& r : accountRoutes(m))
    if (r.path == "/api/account/open-plans") openPlans = r.handler;
  ASSERT_TRUE(openPlans);
  auto call = [&](const std::string& body) {
    HttpRequest req;
    req.ctx = Context::background();
    req.body = body;
    HttpResponse res;
    openPlans(req, res);
    return res;
  };
  auto header = [](const HttpResponse& res, const std::string& name) {
    for (auto& [k, v] : res.headers)
      if (k == name) return v;
    return std::string();
  };

  // Before the link: the page is checked first, then the link; nothing reaches the cloud.
  EXPECT_EQ(call(R"({"page":"settings"})").status, 400);
  EXPECT_EQ(call("[1]").status, 400);
  EXPECT_EQ(call("").status, 409);
  EXPECT_EQ(events, std::vector<std::string>{"not_linked:"});
  auto r = m->start();
  ASSERT_TRUE(r) << r.error().text;
  fc.control("approve", Json{{"user_code", r->second["user_code"]}}.dump());
  ASSERT_TRUE(eventually([&] { return m->state() == "linked"; }));

  struct {
    const char* name;
    Json script;  // empty: the fake's own reply
    const char* body;
    int status;
    const char* code;  // "" for 200
    const char* outcome;
    int64_t retryAfter = 0;  // seconds the answer asks to wait; 0 for none
  } cases[] = {
      {"default page", {}, "", 200, "", "ok:plans"},
      {"billing", {}, R"({"page":"billing"})", 200, "", "ok:billing"},
      {"403", {{"status", 403}, {"body", R"({"code":"FORBIDDEN"})"}}, "", 403, "FORBIDDEN", "forbidden:plans"},
      {"404", {{"status", 404}}, R"({"page":"homes"})", 502, "UNSUPPORTED_ENDPOINT", "unsupported_endpoint:homes"},
      {"429", {{"status", 429}, {"headers", {{"Retry-After", "30"}}}}, "", 502, "RATE_LIMITED", "rate_limited:plans", 30},
      {"500", {{"status", 500}}, "", 502, "CLOUD_ERROR", "cloud_error:plans"},
      {"not JSON", {{"status", 200}, {"body", "nope"}}, "", 502, "CLOUD_UNAVAILABLE", "cloud_unavailable:plans"},
      {"no url", {{"status", 200}, {"body", "{}"}}, "", 502, "INVALID_URL", "invalid_url:plans"},
      {"foreign url", {{"status", 200}, {"body", R"({"url":"https://evil.example/auto-login"})"}}, "", 502,
       "INVALID_URL", "invalid_url:plans"},
      {"revoked", {{"status", 401}, {"body", R"({"code":"DEVICE_REVOKED"})"}}, "", 403, "REVOKED", "revoked:plans"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    if (!c.script.empty()) {
      Json s = c.script;
      s["path"] = "/api/v1/host/web-login";
      script(s);
    }
    auto res = call(c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    auto j = Json::parse(res.body, nullptr, false);
    if (*c.code) {
      EXPECT_EQ(j.value("code", ""), c.code);
    } else {
      EXPECT_EQ(j.value("url", "").rfind(base + "/auto-login#t=", 0), 0u) << res.body;
      EXPECT_EQ(header(res, "Cache-Control"), "no-store");
    }
    EXPECT_EQ(header(res, "Retry-After"), c.retryAfter ? std::to_string(c.retryAfter) : "");
    EXPECT_EQ(j.value("retry_after", int64_t(0)), c.retryAfter);
    EXPECT_EQ(events, std::vector<std::string>{c.outcome});
  }
  EXPECT_TRUE(eventually([&] { return m->state() == "revoked"; }));
  m->close();
}

TEST_F(PairingFixture, ClientConfigCache) {
  fc.control("config", R"({"login_required":true,"password_login":false,"detection_events":false,"site_url":"https://s"})");
  auto m = make();
  ASSERT_TRUE(m->fetchClientConfig(Context::background()));
  auto raw = readFile(dir + "/cloud-config.json");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, R"({"login_required":true,"password_login":false})");
  EXPECT_TRUE(m->view()["login_required"]);
  fc.control("config", R"({"login_required":false,"password_login":true,"detection_events":true,"min_app_version":"0.5.0"})");
  ASSERT_TRUE(m->fetchClientConfig(Context::background()));
  EXPECT_EQ(*readFile(dir + "/cloud-config.json"),
            R"({"login_required":false,"password_login":true,"min_app_version":"0.5.0","detection_events":true})");
  // A fresh manager reads the cache; a cache of version 2 or without login_required is ignored.
  EXPECT_TRUE(make()->detectionEvents());
  for (const char* bad : {R"({"version":2,"login_required":true,"detection_events":true})",
                          R"({"password_login":true,"detection_events":true})"}) {
    std::ofstream(dir + "/cloud-config.json", std::ios::trunc) << bad;
    auto f = make();
    EXPECT_FALSE(f->detectionEvents()) << bad;
    EXPECT_FALSE(f->passwordLogin()) << bad;
  }
  // A reply without login_required is a bad reply; a 404 turns password sign-in and events off.
  fc.control("config", R"({"password_login":true})");
  auto st = m->fetchClientConfig(Context::background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errBadResponse));
  script({{"path", "/api/v1/client-config"}, {"status", 404}});
  EXPECT_FALSE(m->fetchClientConfig(Context::background()));
  EXPECT_FALSE(m->passwordLogin());
  EXPECT_FALSE(m->detectionEvents());
}

// The first client-configuration fetch closes the version gate while the start-up refresh is
// out, and the gate's stop of the camera sync ends the caller of that refresh. The cloud has
// rotated the token on receipt and takes a re-used one for a stolen one: unless the late reply
// is still sealed into account.dat, the next start presents the used token and loses the link.
TEST_F(PairingFixture, GateClosingDuringTheStartupRefreshKeepsTheLink) {
  fc.control("reuse-revokes");
  Json t = fc.control("link");
  open = [this](const std::string& p) -> Result<std::string> {
    std::lock_guard lk(sealMu);
    auto it = sealedFiles.find(p);
    if (it == sealedFiles.end()) return fail(Error::os(ENOENT, "account.dat"));
    return it->second;
  };
  sealedFiles[dir + "/account.dat"] = doc(base, t["refresh_token"]);
  std::ofstream(dir + "/account.dat") << "KRV1sealed";
  script({{"path", "/api/v1/device/token"}, {"pass", true}, {"hold", true}});
  fc.control("config", R"({"login_required":false,"min_app_version":"99.0.0"})");
  {
    auto m = make();
    ASSERT_EQ(m->state(), "linked");
    cloudSync::hooks h;
    h.call = [m](const Context& ctx, std::string_view method, std::string_view path, const Json* body, Json* out) {
      return m->client().doCall(ctx, method, path, body, out);
    };
    cloudSync sy(std::move(h), dir);
    m->setSyncer(&sy);
    sy.start();
    ASSERT_TRUE(eventually([&] { return fc.requests("/api/v1/device/token").size() == 1; }));
    ASSERT_TRUE(m->fetchClientConfig(Context::background()));
    ASSERT_TRUE(m->cloudBlocked());
    sy.close();  // the sync's loop, the refresh's caller, has returned
    EXPECT_EQ(fc.control("release")["released"], 1);
    m->close();
  }
  // The next start.
  auto m = make();
  ASSERT_EQ(m->state(), "linked");
  auto st = m->client().doCall(Context::background(), "GET", "/ping", nullptr, nullptr);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(m->state(), "linked");
  EXPECT_TRUE(fs::exists(dir + "/account.dat"));
  EXPECT_EQ(fc.requests("/api/v1/device/token").size(), 2u);
  m->close();
}

TEST_F(PairingFixture, WaitClientConfigReturnsWhileTheFetchHangs) {
  script({{"path", "/api/v1/client-config"}, {"silence", true}});
  auto s = seams();
  s.sleep = [](const Context& c, Duration d) { return c.sleepFor(d); };
  auto m = std::make_shared<accountMgr>(dir, base, "i", s);
  m->init();
  m->startClientConfig();
  ASSERT_TRUE(eventually([&] { return !fc.requests("/api/v1/client-config").empty(); }));
  m->waitClientConfig(Context::background());  // bounded by its own 2 s
  EXPECT_EQ(m->view()["state"], "none");
  // A request whose client has already gone: its context is done before the wait. It returns
  // at once, and the next request is not held (it once locked the mutex it already held).
  auto [gone, cancel] = Context::withCancel(Context::background());
  cancel();
  std::atomic<bool> returned{false};
  std::thread t([&, c = gone] {
    m->waitClientConfig(c);
    m->waitClientConfig(c);
    returned = true;
  });
  const bool ok = eventually([&] { return returned.load(); }, std::chrono::seconds(5));
  if (!ok) {
    ADD_FAILURE() << "a wait on a context already done hangs";
    std::_Exit(1);  // the thread holds the mutex for good: nothing after this can end
  }
  t.join();
  m->close();  // ends the hanging fetch
}

}  // namespace
}  // namespace krv
