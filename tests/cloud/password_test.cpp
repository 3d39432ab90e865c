#include "cloud/password.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cloud/account.h"
#include "cloud/enroll.h"
#include "support/eventually.h"
#include "fakes/fake_cloud.h"

namespace krv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using krvtest::eventually;

TEST(Credentials, DecodeTable) {
  struct tc {
    std::string body;
    bool ok;
    std::string email, password, lang;
  } cases[] = {
      {R"({"email":"a@b","password":"pw","lang":"ru"})", true, "a@b", "pw", "ru"},
      {R"({"password":"p\"q\\r\/s\n\u0416\ud83d\ude00"})", true, "", "p\"q\\r/s\n\xD0\x96\xF0\x9F\x98\x80", ""},
      {"{\"password\":\"a\xFF" "b\"}", true, "", "a\xEF\xBF\xBD" "b", ""},
      {R"({"password":"\ud800x"})", true, "", "\xEF\xBF\xBDx", ""},
      {R"({"password":null,"email":null})", true, "", "", ""},
      {R"({"password":""})", true, "", "", ""},
      {R"( {"x":{"y":[1,-2.5e3,true,null,"s"]},"password":"k"} )", true, "", "k", ""},
      {R"({"password":"first","password":"second"})", true, "", "second", ""},
      {R"({})", true, "", "", ""},
      {R"({"password":"k"} x)", false},
      {R"({"password":"decoded-then-refused","x":})", false},
      {R"({"password":5})", false},
      {R"({"email":1})", false},
      {R"(["password"])", false},
      {"{\"password\":\"a\tb\"}", false},
      {R"({"password":"\x"})", false},
      {R"({"password":"abc)", false},
      {R"({"password":"k",})", false},
      {R"({"n":01})", false},
      {"", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    credentialsRequest cr;
    bool ok = decodeCredentials(c.body, cr);
    ASSERT_EQ(ok, c.ok);
    if (!ok) {
      EXPECT_TRUE(cr.password.empty());
      EXPECT_EQ(std::string_view(cr.password.data(), cr.password.capacity()),
                std::string(cr.password.capacity(), '\0'))
          << "decoded bytes are zeroed";
      continue;
    }
    EXPECT_EQ(cr.email, c.email);
    EXPECT_EQ(cr.password.view(), c.password);
    EXPECT_EQ(cr.lang, c.lang);
  }
}

TEST(Credentials, ChecksAndLanguages) {
  struct tc {
    std::string email, password;
    const char* field;  // nullptr: accepted
  } cases[] = {
      {"a@b", "p", nullptr},
      {std::string(242, 'a') + "@example.com", "p", nullptr},
      {std::string(243, 'a') + "@example.com", "p", "email"},
      {"ab", "p", "email"},
      {"@ab", "p", "email"},
      {"ab@", "p", "email"},
      {"a@b@", "p", "email"},
      {"a\t@b", "p", "email"},
      {"a@b", "", "password"},
      {"a@b", std::string(1024, 'p'), nullptr},
      {"a@b", std::string(1025, 'p'), "password"},
      {"bad", "", "email"},  // the e-mail is checked first
  };
  for (auto& c : cases) {
    auto f = checkCredentials(c.email, c.password);
    if (!c.field) {
      EXPECT_FALSE(f) << c.email;
      continue;
    }
    ASSERT_TRUE(f) << c.email;
    EXPECT_EQ(f->field, c.field) << c.email;
    EXPECT_EQ(f->code, "VALIDATION");
  }
  EXPECT_EQ(registerLang(" RU "), "ru");
  EXPECT_EQ(registerLang("it"), "");
  EXPECT_EQ(registerLang("pt-BR"), "");
}

TEST(Enrollment, PureHelpers) {
  EXPECT_EQ(maskEmail("a@example.com"), "a***@example.com");
  EXPECT_EQ(maskEmail("\xD0\x96" "ena@x@y.ru"), "\xD0\x96***@y.ru");
  EXPECT_EQ(maskEmail("\xFFoo@x"), "\xEF\xBF\xBD***@x");
  EXPECT_EQ(maskEmail("@x"), "***");
  EXPECT_EQ(maskEmail("nobody"), "***");

  struct tc {
    const char* base;
    const char* want;
  } sites[] = {
      {"https://site.example", "https://site.example/terms"},
      {"https://site.example/", "https://site.example/terms"},
      {"https://site.example/a/./b/../", "https://site.example/a/terms"},
      {"https://site.example:8443/app", "https://site.example:8443/app/terms"},
      {"https://site.example/?", ""},
      {"https://site.example/?x=1", ""},
      {"https://site.example/#f", ""},
      {"https://u:p@site.example/", ""},
      {"mailto:x@y", ""},
      {"/relative", ""},
      {"", ""},
  };
  for (auto& c : sites) EXPECT_EQ(sitePageURL(c.base, "terms"), c.want) << c.base;
  EXPECT_EQ(sitePageURL("https://site.example/" + std::string(600, 'a'), "terms"), "");

  EXPECT_TRUE(foldEqual("KITCHEN-PC", "kitchen-pc"));
  EXPECT_TRUE(foldEqual("Straße", "STRASSE"));  // full folding, not a per-letter lower-casing
  EXPECT_TRUE(foldEqual("КУХНЯ", "кухня"));
  EXPECT_FALSE(foldEqual("kitchen", "kitchen-pc"));

  EXPECT_EQ(cleanName("  \x01\xC2\x85Кухня\x07 \xE3\x80\x80"), "Кухня");
  EXPECT_EQ(cleanName("\x01\x02"), "");
  EXPECT_EQ(cleanName(std::string(70, 'x')).size(), 64u);
}

// A virtual clock whose sleepers wait until the test moves it past their deadline.
struct heldTime {
  std::mutex mu;
  std::condition_variable cv;
  TimePoint t = TimePoint() + 1000h;
  int sleeping = 0;  // sleepers waiting now
  TimePoint now() {
    std::lock_guard lk(mu);
    return t;
  }
  int sleepers() {
    std::lock_guard lk(mu);
    return sleeping;
  }
  void advance(Duration d) {
    {
      std::lock_guard lk(mu);
      t += d;
    }
    cv.notify_all();
  }
  bool sleep(const Context& c, Duration d) {
    std::unique_lock lk(mu);
    TimePoint until = t + d;
    sleeping++;
    bool got = false;
    for (int i = 0; i < 200000; i++) {
      if (c.done()) break;
      if (t >= until) {
        got = true;
        break;
      }
      cv.wait_for(lk, 5ms);
    }
    sleeping--;
    return got;
  }
};

struct PasswordFixture : ::testing::Test {
  krvtest::FakeCloud fc;
  std::string dir;
  heldTime ht;
  std::shared_ptr<accountMgr> m;

  void SetUp() override {
    ASSERT_TRUE(fc.ok()) << fc.why();
    dir = fs::temp_directory_path() / ("krv-pw-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto s = accountMgr::defaultSeams();
    s.openAccount = [](const std::string&) -> Result<std::string> { return fail(Error::os(ENOENT, "account.dat")); };
    s.sealAccount = [](const std::string& p, std::string_view) -> Status {
      std::ofstream(p) << "KRV1sealed";
      return {};
    };
    s.storeAvailable = [] { return true; };
    s.computerName = [] { return std::optional<std::string>("kitchen-pc"); };
    s.now = [this] { return ht.now(); };
    s.sleep = [this](const Context& c, Duration d) { return ht.sleep(c, d); };
    m = std::make_shared<accountMgr>(dir, fc.url(), "install-1", s);
    m->init();
    fc.control("user", R"({"email":"u@example.com","password":"pw","verified":true})");
  }
  void TearDown() override {
    if (m) m->close();
    fs::remove_all(dir);
  }
  accountMgr::loginResult login() { return m->beginLogin(Context::background(), "u@example.com", "pw", false, ""); }
};

TEST_F(PasswordFixture, TheEnrollmentExpiresAfterThirtyMinutes) {
  auto r = login();
  ASSERT_FALSE(r.fail) << r.fail->msg;
  auto en = m->currentEnrollment();
  ASSERT_TRUE(en);
  std::weak_ptr<const secretBuf> tok = en->access;
  en.reset();
  ASSERT_TRUE(eventually([&] { return ht.sleepers() == 1; })) << "the expiry timer waits";
  ht.advance(29min);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(m->state(), "enrolling");
  ht.advance(2min);
  ASSERT_TRUE(eventually([&] { return m->state() == "none"; }));
  auto v = m->view();
  EXPECT_EQ(v["code"], "LOGIN_EXPIRED");
  EXPECT_FALSE(m->currentEnrollment());
  EXPECT_TRUE(tok.expired()) << "the token buffer is released";
}

TEST_F(PasswordFixture, ATokenInUseOutlivesTheEnrollmentUntilItsLastReference) {
  ASSERT_FALSE(login().fail);
  auto en = m->currentEnrollment();
  ASSERT_TRUE(en);
  // A request in flight holds its reference, as runEnroll and the poller do.
  std::shared_ptr<const secretBuf> inFlight = en->access;
  std::string before(inFlight->view());
  ASSERT_FALSE(before.empty());
  m->cancelLogin();
  EXPECT_EQ(m->state(), "none");
  EXPECT_FALSE(en->access);
  EXPECT_TRUE(en->ctx.done()) << "the enrollment's calls are stopped";
  EXPECT_EQ(inFlight->view(), before) << "never zeroed under a reader";
  std::weak_ptr<const secretBuf> w = inFlight;
  inFlight.reset();
  EXPECT_TRUE(w.expired());
}

TEST_F(PasswordFixture, ACancelDuringTheHomesRequestLeavesNoPairing) {
  fc.control("script", R"({"path":"/api/v1/sites","status":200,"body":"{\"sites\":[]}","delayMs":800})");
  accountMgr::loginResult r;
  std::thread t([&] { r = login(); });
  ASSERT_TRUE(eventually([&] { return !fc.requests("/api/v1/sites").empty(); }));
  m->cancelLogin();
  t.join();
  ASSERT_TRUE(r.fail);
  EXPECT_EQ(r.fail->code, "LOGIN_CANCELLED");
  EXPECT_EQ(m->state(), "none");
  EXPECT_FALSE(m->currentEnrollment());
  // Nothing pending: a device-code pairing can start at once.
  auto p = m->start();
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(p->second["state"], "pairing");
}

TEST_F(PasswordFixture, ADotUserCodeNeverReachesAPath) {
  for (const char* code : {".", ".."}) {
    SCOPED_TRACE(code);
    Json start{{"device_code", "dc"}, {"user_code", code}, {"expires_in", 600}, {"interval", 1}};
    fc.control("script", Json{{"path", "/api/v1/pairing/start"}, {"status", 200}, {"body", start.dump()}}.dump());
    ASSERT_FALSE(login().fail);
    auto r = m->enrollHost("", "Дом", "", std::nullopt, "");
    ASSERT_TRUE(r.fail);
    EXPECT_EQ(r.fail->code, "LOGIN_FAILED");
    EXPECT_EQ(m->state(), "none");
    for (auto& e : fc.log()) EXPECT_EQ(e["path"].get<std::string>().find("approve"), std::string::npos);
  }
}

TEST_F(PasswordFixture, CloseEndsTheTimerAndTheWaitingPoller) {
  fc.control("user", R"({"email":"u@example.com","password":"pw","verified":false})");
  ASSERT_FALSE(login().fail);
  auto r = m->enrollHost("", "Дом", "", std::nullopt, "");
  ASSERT_EQ(r.status, 202);
  // The poller asks once per 5 s of the clock (beside the expiry timer's wait).
  ASSERT_TRUE(eventually([&] { return ht.sleepers() == 2; }));
  ht.advance(5s);
  ASSERT_TRUE(eventually([&] { return !fc.requests("/api/v1/me").empty(); }));
  auto en = m->currentEnrollment();
  ASSERT_TRUE(en);
  std::weak_ptr<const secretBuf> tok = en->access;
  en.reset();
  m->close();
  EXPECT_TRUE(tok.expired());
  EXPECT_FALSE(m->currentEnrollment());
}

TEST_F(PasswordFixture, UnconfirmedForAMinuteTheWaitAsksTwelveTimesAndChangesNothing) {
  fc.control("user", R"({"email":"u@example.com","password":"pw","verified":false})");
  ASSERT_FALSE(login().fail);
  ASSERT_EQ(m->enrollHost("", "Дом", "", std::nullopt, "").status, 202);
  for (size_t i = 1; i <= 12; i++) {
    ASSERT_TRUE(eventually([&] { return ht.sleepers() == 2; })) << i;
    ht.advance(5s);
    ASSERT_TRUE(eventually([&] { return fc.requests("/api/v1/me").size() == i; })) << i;
  }
  ASSERT_TRUE(eventually([&] { return ht.sleepers() == 2; }));
  EXPECT_EQ(fc.requests("/api/v1/me").size(), 12u);
  EXPECT_EQ(fc.requests("/api/v1/me").back()["headers"]["authorization"].get<std::string>().rfind("Bearer user-", 0), 0u);
  auto v = m->view();
  EXPECT_EQ(v["step"], "waiting_email");
  EXPECT_EQ(v["email_verified"], false);
  size_t approvals = 0;
  for (auto& e : fc.log()) approvals += e["path"].get<std::string>().ends_with("/approve");
  EXPECT_EQ(approvals, 1u) << "the wait sends no approval while unconfirmed";
}

// How each refusal of the approval ends: the cloud's passing refusals keep the enrollment for
// another try, the rest end it; a missing or lost code is renewed once; a reply without the new
// host is a failed sign-in, a reply that is not JSON a cloud error. The funnel outcome follows.
TEST_F(PasswordFixture, ApprovalRefusalsKeepOrEndTheEnrollment) {
  std::vector<std::string> outcomes;
  std::mutex mu;
  m->record = [&](const std::string& step, const std::string& outcome, const std::string&) {
    std::lock_guard lk(mu);
    if (step == "auth_enroll") outcomes.push_back(outcome);
  };
  struct {
    const char* name;
    Json script;
    int times = 1;
    int status;
    const char* code;
    const char* state;  // after the answer
    const char* outcome;
    size_t renewals = 0;
  } cases[] = {
      {"403", {{"status", 403}, {"body", R"({"code":"NOPE"})"}}, 1, 403, "FORBIDDEN", "enrolling", "forbidden"},
      {"422", {{"status", 422}, {"body", R"({"code":"VALIDATION_ERROR"})"}}, 1, 400, "VALIDATION", "enrolling",
       "validation"},
      {"429", {{"status", 429}, {"body", R"({"code":"RATE_LIMITED"})"}}, 1, 429, "RATE_LIMITED", "enrolling",
       "rate_limited"},
      {"503", {{"status", 503}}, 1, 502, "CLOUD_ERROR", "enrolling", "cloud_error"},
      {"not JSON", {{"status", 200}, {"body", "nope"}}, 1, 502, "CLOUD_ERROR", "enrolling", "cloud_error"},
      {"other 4xx", {{"status", 409}, {"body", R"({"code":"CONFLICT"})"}}, 1, 502, "LOGIN_FAILED", "none",
       "login_failed"},
      {"401", {{"status", 401}, {"body", R"({"code":"UNAUTHORIZED"})"}}, 1, 409, "LOGIN_EXPIRED", "none",
       "login_expired"},
      {"no host", {{"status", 200}, {"body", "{}"}}, 1, 502, "LOGIN_FAILED", "none", "login_failed"},
      {"code lost twice", {{"status", 404}, {"body", R"({"code":"PAIRING_NOT_FOUND"})"}}, 2, 502, "LOGIN_FAILED",
       "none", "login_failed", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fc.control("clear-scripts");
    ASSERT_FALSE(login().fail);
    Json s = c.script;
    s["pathRe"] = "^/api/v1/pairing/[^/]+/approve$";
    s["times"] = c.times;
    fc.control("script", s.dump());
    size_t starts = fc.requests("/api/v1/pairing/start").size();
    {
      std::lock_guard lk(mu);
      outcomes.clear();
    }
    auto r = m->enrollHost("", "Дом", "", std::nullopt, "");
    EXPECT_EQ(r.status, c.status);
    ASSERT_TRUE(r.fail);
    EXPECT_EQ(r.fail->code, c.code);
    EXPECT_EQ(m->state(), c.state);
    EXPECT_EQ(fc.requests("/api/v1/pairing/start").size() - starts, c.renewals);
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(outcomes, std::vector<std::string>{c.outcome});
    }
    m->cancelLogin();
  }
}

TEST_F(PasswordFixture, UsageOutcomes) {
  std::mutex mu;
  std::vector<std::string> got;
  m->record = [&](const std::string& step, const std::string& outcome, const std::string&) {
    std::lock_guard lk(mu);
    got.push_back(step + ":" + outcome);
  };
  auto r = m->beginLogin(Context::background(), "u@example.com", "wrong", false, "");
  ASSERT_TRUE(r.fail);
  EXPECT_EQ(r.fail->code, "INVALID_CREDENTIALS");
  EXPECT_EQ(r.fail->status, 401);
  ASSERT_FALSE(login().fail);
  EXPECT_EQ(m->enrollHost("nope", "", "", std::nullopt, "").fail->field, "site_id");
  fc.control("user", R"({"email":"u@example.com","password":"pw","verified":false})");
  EXPECT_EQ(m->enrollHost("", "Дом", "", std::nullopt, "").status, 202);
  std::lock_guard lk(mu);
  EXPECT_EQ(got, (std::vector<std::string>{"auth_login:invalid_credentials", "auth_login:ok", "auth_enroll:validation",
                                           "auth_enroll:waiting_email"}));
}

}  // namespace
}  // namespace krv
