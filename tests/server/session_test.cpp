#include "server/session.h"

#include <gtest/gtest.h>

#include <set>

#include "server/chain.h"

namespace krv {
namespace {

using namespace std::chrono_literals;

struct fakeClock {
  std::chrono::system_clock::time_point t{std::chrono::seconds(1'700'000'000)};
  sessionStore::clockFn fn() {
    return [this] { return t; };
  }
};

TEST(RandToken, Is43Base64urlCharactersAndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto t = randToken();
    ASSERT_EQ(t.size(), 43u);
    for (char c : t) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << t;
    EXPECT_TRUE(seen.insert(t).second);
  }
}

TEST(SessionStore, TicketIsGoodOnceAndOnlyBefore60Seconds) {
  fakeClock clk;
  sessionStore s(clk.fn());
  auto t1 = s.ticketFor({});
  auto id = s.redeem(t1);
  ASSERT_TRUE(id);
  EXPECT_TRUE(s.lookup(*id));
  EXPECT_FALSE(s.redeem(t1)) << "a ticket is never usable twice";

  auto t2 = s.ticketFor({});
  clk.t += 59s;
  auto t3 = s.ticketFor({});
  clk.t += 1s;  // t2 is now exactly 60 s old
  EXPECT_FALSE(s.redeem(t2));
  EXPECT_TRUE(s.redeem(t3));
  EXPECT_FALSE(s.redeem(""));
  EXPECT_FALSE(s.redeem("unknown"));
}

TEST(SessionStore, ExpiredTicketIsConsumedByTheRefusedAttempt) {
  fakeClock clk;
  sessionStore s(clk.fn());
  auto t = s.ticketFor({});
  clk.t += 61s;
  EXPECT_FALSE(s.redeem(t));
  clk.t -= 61s;  // even if the clock went back, the ticket is gone
  EXPECT_FALSE(s.redeem(t));
}

TEST(SessionStore, The65thTicketEvictsTheLowestIssueNumber) {
  fakeClock clk;
  sessionStore s(clk.fn());
  std::vector<std::string> t;
  for (int i = 0; i < 65; ++i) t.push_back(s.ticketFor({}));
  EXPECT_EQ(s.ticketCount(), 64u);
  EXPECT_FALSE(s.redeem(t[0]));
  EXPECT_TRUE(s.redeem(t[1]));
  EXPECT_TRUE(s.redeem(t[64]));
}

TEST(SessionStore, ExpiredTicketsAreSweptBeforeTheCapCounts) {
  fakeClock clk;
  sessionStore s(clk.fn());
  for (int i = 0; i < 64; ++i) s.ticketFor({});
  clk.t += 60s;
  auto fresh = s.ticketFor({});
  EXPECT_EQ(s.ticketCount(), 1u);
  EXPECT_TRUE(s.redeem(fresh));
}

TEST(SessionStore, SeventeenthSessionPushesOutTheFirst) {
  sessionStore s;
  std::vector<std::string> ids;
  for (int i = 0; i < 17; ++i) ids.push_back(s.mintFor({std::to_string(i), ""}));
  EXPECT_FALSE(s.lookup(ids[0]));
  for (int i = 1; i < 17; ++i) {
    auto p = s.lookup(ids[i]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->sid, std::to_string(i));
  }
  EXPECT_FALSE(s.lookup(""));
  EXPECT_FALSE(s.lookup(ids[1].substr(0, 42)));
  EXPECT_FALSE(s.lookup(ids[1] + "x"));
}

TEST(SessionStore, RedeemedSessionKeepsTheTicketsIdentity) {
  sessionStore s;
  auto id = s.redeem(s.ticketFor({"S-1-22-1-1000", "3"}));
  ASSERT_TRUE(id);
  auto p = s.lookup(*id);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->sid, "S-1-22-1-1000");
  EXPECT_EQ(p->session, "3");
}

TEST(CookieValue, FindsTheNamedCookieOnly) {
  EXPECT_EQ(cookieValue("a=1; krv_session_8080=abc; b=2", "krv_session_8080"), "abc");
  EXPECT_EQ(cookieValue("krv_session_8080=\"q\"", "krv_session_8080"), "q");
  EXPECT_FALSE(cookieValue("krv_session_8081=abc", "krv_session_8080"));
  EXPECT_FALSE(cookieValue("xkrv_session_8080=abc", "krv_session_8080"));
  EXPECT_FALSE(cookieValue("", "krv_session_8080"));
}

// The refusal page and reply send a Linux user to the application menu or the tray, never to a
// Windows place; the page keeps both languages.
TEST(SessionRoute, RefusalTextsNameLinuxPlaces) {
  EXPECT_EQ(kSessionRefusalPage,
            "<!doctype html><meta charset=utf-8><title>Korvane</title><p>Откройте Korvane заново из меню приложений "
            "или трея.</p><p>Open Korvane again from the application menu or the tray.</p>");
  EXPECT_EQ(kSessionRequiredText, "Откройте Korvane заново из меню приложений или трея.");
  for (std::string_view text : {kSessionRefusalPage, kSessionRequiredText})
    for (const char* windowsWord : {"Windows", "Пуск", "Start menu"})
      EXPECT_EQ(text.find(windowsWord), std::string_view::npos) << text;
}

TEST(RequireSession, ChecksApiAndProxyPathsAndTheOwnerInServiceMode) {
  sessionStore s;
  auto owner = s.mintFor({"S-1-22-1-1000", "1"});
  auto other = s.mintFor({"S-1-22-1-1001", "1"});
  chainOptions desk{"8080", &s, nullptr, {}};
  chainOptions svc{"8080", &s, nullptr, [](const peerIdentity& p) { return !p.sid.empty() && p.sid == "S-1-22-1-1000"; }};
  struct tc {
    const char* name;
    const chainOptions* o;
    std::string path;
    std::string cookie;
    int status;  // 0: passes
    std::string code;
  } cases[] = {
      {"static needs none", &desk, "/index.html", "", 0, ""},
      {"session route needs none", &desk, "/session", "", 0, ""},
      {"/api without slash is static", &desk, "/api", "", 0, ""},
      {"api without cookie", &desk, "/api/cameras", "", 401, "SESSION_REQUIRED"},
      {"proxy without cookie", &desk, "/go2rtc/api/ws", "", 401, "SESSION_REQUIRED"},
      {"unknown id", &desk, "/api/cameras", "krv_session_8080=nope", 401, "SESSION_REQUIRED"},
      {"other port's cookie", &desk, "/api/cameras", "krv_session_9090=" + owner, 401, "SESSION_REQUIRED"},
      {"desktop any session", &desk, "/api/cameras", "krv_session_8080=" + other, 0, ""},
      {"service owner", &svc, "/api/cameras", "krv_session_8080=" + owner, 0, ""},
      {"service non-owner", &svc, "/api/cameras", "krv_session_8080=" + other, 403, "OWNER_ONLY"},
      {"service non-owner health", &svc, "/api/health", "krv_session_8080=" + other, 0, ""},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = "GET";
    req.path = c.path;
    if (!c.cookie.empty()) req.headers.emplace("Cookie", c.cookie);
    HttpResponse res;
    bool ok = requireSession(*c.o, req, res);
    if (c.status == 0) {
      EXPECT_TRUE(ok) << c.name;
      continue;
    }
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_NE(res.body.find("\"code\":\"" + c.code + "\""), std::string::npos) << c.name << res.body;
  }
}

}  // namespace
}  // namespace krv
