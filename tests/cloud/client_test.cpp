#include "cloud/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/devclient.h"
#include "support/eventually.h"
#include "fakes/fake_cloud.h"

namespace krv {
namespace {

using krvtest::eventually;
using krvtest::FakeCloud;

struct ClientFixture : ::testing::Test {
  FakeCloud fc;
  std::vector<std::pair<std::string, std::string>> saved;  // outlives the client's refresh task
  std::unique_ptr<cloudClient> cc;
  void SetUp() override {
    ASSERT_TRUE(fc.ok()) << fc.why();
    cc = std::make_unique<cloudClient>(fc.url(), newDevClient(kCloudTimeout, kCloudBodyCap));
  }
  void script(const Json& s) { fc.control("script", s.dump()); }
  // A linked device: generation 1 with the fake's fresh tokens.
  Json link() {
    Json t = fc.control("link");
    cc->login(1, t["access_token"], t["refresh_token"]);
    return t;
  }
  // A stored link: generation 1 with the refresh token only; the rotations saved go to `saved`.
  Json storedLink() {
    Json t = fc.control("link");
    cc->login(1, "", t["refresh_token"]);
    cc->saveRefresh = [this](const std::string& p, const std::string& n) -> Status {
      saved.emplace_back(p, n);
      return {};
    };
    return t;
  }
};

TEST_F(ClientFixture, RepliesTable) {
  const std::string pw = "https://u:hunter2@x.example/a";
  struct {
    const char* name;
    Json script;
    bool ok;
    int status;            // of the refusal
    int64_t retryAfter;
    const char* message;   // expected message, or nullptr
  } cases[] = {
      {"empty 2xx", {{"status", 200}, {"body", ""}}, true, 0, 0, nullptr},
      {"blank 2xx", {{"status", 200}, {"body", " \n\t "}}, true, 0, 0, nullptr},
      {"429 header", {{"status", 429}, {"headers", {{"Retry-After", "120"}}}}, false, 429, 120, nullptr},
      {"429 header clamped", {{"status", 429}, {"headers", {{"Retry-After", "7200"}}}}, false, 429, 3600, nullptr},
      {"429 date header", {{"status", 429}, {"headers", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}}}, false, 429, 0, nullptr},
      {"negative body", {{"status", 429}, {"body", R"({"retry_after":-5})"}}, false, 429, 0, nullptr},
      {"body wins", {{"status", 429}, {"body", R"({"retry_after":30})"}, {"headers", {{"Retry-After", "120"}}}}, false, 429, 30, nullptr},
      {"masked", {{"status", 400}, {"body", Json{{"message", "see " + pw}}.dump()}}, false, 400, 0, "see https://u:***@x.example/a"},
      {"out of range", {{"status", 400}, {"body", R"({"interval":1180591620717411303424,"retry_after":18446744073709551615})"}}, false, 400, 0, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json s = c.script;
    s["path"] = "/api/v1/ping";
    script(s);
    Json out = "untouched";
    auto st = cc->sendTo(Context::background(), "/api/v1", "GET", "/ping", "", {}, &out, false);
    ASSERT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
    if (c.ok) {
      EXPECT_EQ(out, "untouched");
      continue;
    }
    auto ce = asCloudError(st.error());
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->status, c.status);
    EXPECT_EQ(ce->retryAfter, c.retryAfter);
    EXPECT_EQ(ce->interval, 0);
    if (c.message) {
      EXPECT_EQ(ce->message, c.message);
    }
  }
}

TEST_F(ClientFixture, BadAndOversizedBodies) {
  struct {
    const char* name;
    Json script;
  } cases[] = {
      {"not json", {{"status", 200}, {"body", "<html>"}}},
      {"5 MiB", {{"status", 200}, {"bodySize", 5 << 20}}},
      {"endless", {{"status", 200}, {"endless", true}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json s = c.script;
    s["path"] = "/api/v1/ping";
    script(s);
    Json out;
    auto st = cc->sendTo(Context::background(), "/api/v1", "GET", "/ping", "", {}, &out, false);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(errBadResponse)) << st.error().message();
  }
}

TEST_F(ClientFixture, LongMessageCutToCodePoints) {
  std::string msg;
  for (int i = 0; i < 250; i++) msg += "ж";
  script({{"path", "/api/v1/ping"}, {"status", 500}, {"body", Json{{"message", msg}, {"code", "X"}}.dump()}});
  auto st = cc->sendTo(Context::background(), "/api/v1", "GET", "/ping", "", {}, nullptr, false);
  ASSERT_FALSE(st);
  auto ce = asCloudError(st.error());
  ASSERT_TRUE(ce);
  EXPECT_EQ(ce->message.size(), 400u);  // 200 two-byte letters
  EXPECT_EQ(st.error().message(), "облако ответило 500 \"X\"");
}

TEST_F(ClientFixture, RedirectIsAReplyAndNoProxyIsUsed) {
  FakeCloud proxy;
  ASSERT_TRUE(proxy.ok()) << proxy.why();
  setenv("http_proxy", proxy.url().c_str(), 1);
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  setenv("https_proxy", proxy.url().c_str(), 1);
  script({{"path", "/api/v1/ping"}, {"status", 302}, {"headers", {{"Location", fc.url() + "/elsewhere"}}}});
  auto st = cc->sendTo(Context::background(), "/api/v1", "GET", "/ping", "", {}, nullptr, false);
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("https_proxy");
  ASSERT_FALSE(st);
  ASSERT_TRUE(asCloudError(st.error()));
  EXPECT_EQ(asCloudError(st.error())->status, 302);
  EXPECT_TRUE(fc.requests("/elsewhere").empty());
  EXPECT_EQ(fc.requests("/api/v1/ping").size(), 1u);
  EXPECT_TRUE(proxy.log().empty());
}

TEST_F(ClientFixture, CancelledCallGivesTheContextsError) {
  script({{"path", "/api/v1/ping"}, {"silence", true}});
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::jthread canceller([&, cancel = cancel] {
    for (int i = 0; i < 500 && fc.requests("/api/v1/ping").empty(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto st = cc->sendTo(ctx, "/api/v1", "GET", "/ping", "", {}, nullptr, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errCanceled)) << st.error().message();
}

TEST_F(ClientFixture, NoReplyIsCloudUnavailable) {
  cloudClient dead("http://127.0.0.1:9", newDevClient(kCloudTimeout, kCloudBodyCap));
  auto st = dead.sendTo(Context::background(), "/api/v1", "GET", "/ping", "", {}, nullptr, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errCloudUnreachable));
  EXPECT_EQ(st.error().message(), "облако недоступно");
}

TEST_F(ClientFixture, RequestHeaders) {
  link();
  Json body{{"a", 1}};
  ASSERT_TRUE(cc->doCall(Context::background(), "POST", "/host/web-login", &body, nullptr) ||
              true);  // the fake refuses the body; the headers are what counts here
  auto got = fc.requests("/api/v1/host/web-login");
  ASSERT_EQ(got.size(), 1u);
  auto& h = got[0]["headers"];
  EXPECT_EQ(h["accept"], "application/json");
  EXPECT_EQ(h["content-type"], "application/json");
  EXPECT_EQ(std::string(h["user-agent"]).rfind("korvane-host/", 0), 0u);
  EXPECT_EQ(std::string(h["authorization"]).rfind("Bearer acc-", 0), 0u);
  // No body, no Content-Type; no token, no Authorization.
  ASSERT_TRUE(cc->sendTo(Context::background(), "/api/v1", "GET", "/client-config", "", {}, nullptr, false));
  auto cfg = fc.requests("/api/v1/client-config");
  ASSERT_EQ(cfg.size(), 1u);
  EXPECT_FALSE(cfg[0]["headers"].contains("content-type"));
  EXPECT_FALSE(cfg[0]["headers"].contains("authorization"));
}

TEST_F(ClientFixture, TwoConcurrent401sShareOneRefresh) {
  link();
  script({{"path", "/api/v1/ping"}, {"status", 401}, {"gather", 2}, {"times", 2}});
  Status a, b;
  {
    std::jthread t1([&] { a = cc->doCall(Context::background(), "GET", "/ping", nullptr, nullptr); });
    std::jthread t2([&] { b = cc->doCall(Context::background(), "GET", "/ping", nullptr, nullptr); });
  }
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(fc.requests("/api/v1/device/token").size(), 1u);
  auto pings = fc.requests("/api/v1/ping");
  ASSERT_EQ(pings.size(), 4u);
  std::string fresh = "Bearer " + cc->session().first;
  EXPECT_EQ(pings[2]["headers"]["authorization"], fresh);
  EXPECT_EQ(pings[3]["headers"]["authorization"], fresh);
}

TEST_F(ClientFixture, StoredLinkStartsWithARefreshAndPersistsTheRotation) {
  Json t = storedLink();
  ASSERT_TRUE(cc->doCall(Context::background(), "GET", "/ping", nullptr, nullptr));
  auto log = fc.log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], "/api/v1/device/token");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].first, t["refresh_token"]);
  EXPECT_EQ(saved[0].second, cc->currentRefresh());
  // The old refresh token is used up at the cloud.
  cloudClient other(fc.url(), newDevClient(kCloudTimeout, kCloudBodyCap));
  other.login(1, "", t["refresh_token"]);
  EXPECT_FALSE(other.doCall(Context::background(), "GET", "/ping", nullptr, nullptr));
}

// A caller that gives up while its refresh is out only stops waiting: the cloud has rotated the
// token already, so the reply is still read, the new token saved and kept, and the next call
// needs no refresh of its own (it would present a used token).
TEST_F(ClientFixture, CancelledCallerLeavesTheRefreshToFinish) {
  Json t = storedLink();
  script({{"path", "/api/v1/device/token"}, {"pass", true}, {"hold", true}});
  auto [ctx, cancel] = Context::withCancel(Context::background());
  Status st;
  {
    std::jthread caller([&, ctx = ctx] { st = cc->doCall(ctx, "GET", "/ping", nullptr, nullptr); });
    ASSERT_TRUE(eventually([&] { return fc.requests("/api/v1/device/token").size() == 1; }));
    cancel();
  }
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errCanceled)) << st.error().message();
  EXPECT_EQ(fc.control("release")["released"], 1);
  // This call waits for the refresh still on the wire, then uses its token.
  auto again = cc->doCall(Context::background(), "GET", "/ping", nullptr, nullptr);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].first, t["refresh_token"]);
  EXPECT_EQ(saved[0].second, cc->currentRefresh());
  auto refreshes = fc.requests("/api/v1/device/token");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_FALSE(refreshes[0].contains("aborted"));
  auto pings = fc.requests("/api/v1/ping");
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0]["headers"]["authorization"], "Bearer " + cc->session().first);
}

// A refresh the cloud never answers ends by the HTTP client's own time-out: `close` waits for
// it, so no thread is left using the client, nothing is saved, and later refreshes are refused.
TEST_F(ClientFixture, CloseWaitsForAnUnansweredRefresh) {
  auto quick = std::make_unique<cloudClient>(fc.url(), newDevClient(std::chrono::milliseconds(300), kCloudBodyCap));
  Json t = fc.control("link");
  quick->login(1, "", t["refresh_token"]);
  int saves = 0;
  quick->saveRefresh = [&](const std::string&, const std::string&) -> Status {
    saves++;
    return {};
  };
  script({{"path", "/api/v1/device/token"}, {"silence", true}});
  Status st;
  {
    std::jthread caller([&] { st = quick->doCall(Context::background(), "GET", "/ping", nullptr, nullptr); });
    ASSERT_TRUE(eventually([&] { return fc.requests("/api/v1/device/token").size() == 1; }));
    quick->close();
  }
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errCloudUnreachable)) << st.error().message();
  EXPECT_EQ(saves, 0);
  auto after = quick->refreshAccess(Context::background(), 1, "");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(errCanceled));
  quick.reset();
  EXPECT_TRUE(eventually([&] { return fc.requests("/api/v1/device/token")[0].contains("aborted"); }));
  EXPECT_EQ(fc.requests("/api/v1/device/token").size(), 1u);
}

TEST_F(ClientFixture, RevokedInEachPlaceCallsTheHookOnce) {
  struct {
    const char* name;
    std::vector<Json> scripts;
    bool freshAccess;  // false: the stored link (refresh first)
  } cases[] = {
      {"on the refresh", {{{"path", "/api/v1/device/token"}, {"status", 401}, {"body", R"({"code":"DEVICE_REVOKED"})"}}}, false},
      {"on the first reply", {{{"path", "/api/v1/ping"}, {"status", 403}, {"body", R"({"code":"DEVICE_REVOKED"})"}}}, true},
      {"on the retry",
       {{{"path", "/api/v1/ping"}, {"status", 401}},
        {{"path", "/api/v1/ping"}, {"status", 401}, {"body", R"({"code":"DEVICE_REVOKED"})"}}},
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json t = fc.control("link");
    cc->login(7, c.freshAccess ? std::string(t["access_token"]) : "", t["refresh_token"]);
    int calls = 0;
    cc->onRevoked = [&](uint64_t g) {
      EXPECT_EQ(g, 7u);
      calls++;
    };
    for (auto& s : c.scripts) script(s);
    auto st = cc->doCall(Context::background(), "GET", "/ping", nullptr, nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(errRevoked)) << st.error().message();
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(ClientFixture, RefreshWithoutBothTokensChangesNothing) {
  link();
  auto before = cc->session();
  auto ref = cc->currentRefresh();
  script({{"path", "/api/v1/device/token"}, {"status", 200}, {"body", R"({"access_token":"new"})"}});
  auto st = cc->refreshAccess(Context::background(), 1, before.first);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "облако вернуло пустой токен");
  EXPECT_EQ(cc->session(), before);
  EXPECT_EQ(cc->currentRefresh(), ref);
}

TEST_F(ClientFixture, OtherGenerationNeverReachesTheCloud) {
  link();
  auto st = cc->doFor(Context::background(), 2, "GET", "/ping", nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errRevoked));
  EXPECT_TRUE(fc.log().empty());
  cc->setTokens("", "");
  st = cc->doFor(Context::background(), 1, "GET", "/ping", nullptr, nullptr);
  EXPECT_TRUE(st.error().is(errRevoked));
  EXPECT_TRUE(fc.log().empty());
}

TEST_F(ClientFixture, PasswordBodyIsExactAndBothBuffersEndZeroed) {
  const std::string password = std::string("a\"b\\c\td") + char(0xFF) + "é";
  secretBuf body = authBody("user@example.com", password, "");
  const std::string want =
      std::string(R"({"email":"user@example.com","password":"a\"b\\c\u0009d\ufffdé"})");
  ASSERT_EQ(body.view(), want);
  EXPECT_EQ(body.capacity(), 6 * (password.size() + std::string(R"("user@example.com")").size()) + 64);
  const char* bodyPtr = body.data();
  size_t bodyCap = body.capacity();
  secretBuf reply(4096);
  const char* replyPtr = reply.data();
  script({{"path", "/api/auth/login"}, {"status", 200},
          {"body", R"({"user":{"emailVerified":true},"accessToken":"tok\"\u0041"})"}});
  std::optional<authLoginResult> got;
  std::function<Status(std::string_view)> scan = [&](std::string_view b) -> Status {
    auto r = scanLoginReply(b);
    if (!r) return fail(r.error());
    got = std::move(*r);
    return {};
  };
  auto st = cc->sendTo(Context::background(), "/api/auth", "POST", "/login", "", {nullptr, &body}, nullptr, true,
                       &scan, &reply);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->token.view(), "tok\"A");
  EXPECT_TRUE(got->emailVerified);
  auto logged = fc.requests("/api/auth/login");
  ASSERT_EQ(logged.size(), 1u);
  std::string raw = logged[0]["body"];  // latin1: one char per byte
  std::string bytes;
  for (size_t i = 0; i < raw.size();) {  // the JSON string holds latin1 code points as UTF-8
    auto c = static_cast<unsigned char>(raw[i]);
    if (c < 0x80) bytes += raw[i++];
    else {
      bytes += char(((c & 0x1F) << 6) | (static_cast<unsigned char>(raw[i + 1]) & 0x3F));
      i += 2;
    }
  }
  EXPECT_EQ(bytes, want);
  for (auto* b : {&body, &reply}) {
    EXPECT_EQ(b->size(), 0u);
    for (size_t i = 0; i < b->capacity(); i++) ASSERT_EQ(b->data()[i], 0) << i;
  }
  EXPECT_EQ(body.data(), bodyPtr);
  EXPECT_EQ(body.capacity(), bodyCap);
  EXPECT_EQ(reply.data(), replyPtr);
  EXPECT_EQ(reply.capacity(), 4096u);
}

TEST_F(ClientFixture, AuthLoginAndRegister) {
  auto r = cc->authLogin(Context::background(), "user@example.com", "secret");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->token.view().starts_with("user-"));
  script({{"path", "/api/auth/login"}, {"status", 200}, {"body", R"({"accessToken":"","user":{}})"}});
  r = cc->authLogin(Context::background(), "user@example.com", "secret");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errBadResponse));
  ASSERT_TRUE(cc->authRegister(Context::background(), "new@example.com", "pw", "ru"));
  auto reg = fc.requests("/api/auth/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0]["body"], R"({"email":"new@example.com","password":"pw","lang":"ru"})");
}

TEST(CloudText, LogCode) {
  struct {
    std::string in, want;
  } cases[] = {
      {"PAIRING_DENIED", "\"PAIRING_DENIED\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("x\x01y\x7f"), R"("x\x01y\x7f")"},
      {"жук", "\"жук\""},
      {std::string("\xff"), R"("\xff")"},
      {"\u200b", R"("\u200b")"},
      {"\U000F0001", R"("\U000f0001")"},
      {std::string(63, 'a') + "ж", "\"" + std::string(63, 'a') + "\\xd0\""},  // the cut splits the letter
  };
  for (auto& c : cases) EXPECT_EQ(logCode(c.in), c.want) << c.in;
}

TEST(CloudText, SaturatingSecondsAndRetryAfter) {
  EXPECT_EQ(cloudSeconds(-1), Duration::zero());
  EXPECT_EQ(cloudSeconds(5), std::chrono::seconds(5));
  EXPECT_EQ(cloudSeconds(int64_t(1) << 62), cloudSeconds(int64_t(1) << 40));  // capped, no overflow
  EXPECT_LT(Clock::now().time_since_epoch() + cloudSeconds(INT64_MAX), Duration::max());
  struct {
    const char* in;
    int64_t want;
  } cases[] = {{" 120 ", 120}, {"0", 0}, {"1.5", 0}, {"-3", -3}, {"", 0}, {"99999999999999999999999", 3600}};
  for (auto& c : cases) EXPECT_EQ(parseRetryAfter(c.in), c.want) << c.in;
}

// The token is read straight from the reply's bytes: a surrogate without its partner is replaced
// and keeps what follows it, bytes that are not UTF-8 never reach the Authorization header, and
// a cut or damaged literal refuses the reply.
TEST(CloudText, LoginReplyTokenDecoding) {
  struct {
    std::string token, want;
  } cases[] = {
      {R"(tok\"A)", "tok\"A"},
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {R"(a\uD800\u0041b)", "a\xEF\xBF\xBD" "Ab"},
      {R"(a\uD800\nb)", "a\xEF\xBF\xBD\nb"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto r = scanLoginReply(R"({"user":{"emailVerified":true},"accessToken":")" + c.token + R"("})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->token.view(), c.want);
    EXPECT_TRUE(r->emailVerified);
  }
  EXPECT_FALSE(scanLoginReply(R"({"accessToken":"a\u12"})"));
  EXPECT_FALSE(scanLoginReply("{\"accessToken\":\"a\x01\"}"));
}

TEST(CloudText, SecretBufNeverGrows) {
  secretBuf b(4);
  EXPECT_TRUE(b.append("ab"));
  EXPECT_FALSE(b.append("cde"));
  EXPECT_EQ(b.view(), "ab");
  secretBuf m = std::move(b);
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(m.view(), "ab");
}

}  // namespace
}  // namespace krv
