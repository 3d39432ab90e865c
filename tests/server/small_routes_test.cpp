#include "server/small_routes.h"

#include <gtest/gtest.h>

#include <span>

#include <functional>
#include <thread>
#include <vector>

#include "core/reply.h"
#include "server/guard.h"
#include "server/reply_writer.h"

namespace krv {
namespace {

// The interface builds its peer connections from this list; with no STUN setting it must be
// present and empty, never left out (the browser component would then use public servers).
TEST(HealthReply, CarriesTheStunSettingAsIceServers) {
  healthView none;
  EXPECT_EQ(healthReply(none)["ice_servers"], Json::array());

  healthView set;
  set.stunURL = "stun:10.0.0.1:3478";
  EXPECT_EQ(healthReply(set)["ice_servers"], Json::parse(R"([{"urls":["stun:10.0.0.1:3478"]}])"));

  // A non-owner's reduced reply carries nothing but who owns the host.
  healthView other = set;
  other.svc = healthView::service{};
  other.svc->isOwner = false;
  EXPECT_FALSE(healthReply(other).contains("ice_servers"));
}

HttpResponse directHealth(const healthView& v) {
  HttpResponse res;
  writeJSON(res, 200, healthReply(v));
  return res;
}

// go2rtc_state is there whenever go2rtc is not alive (a view without one says "not_answering"),
// go2rtc_restart_in only beside it, and neither while go2rtc answers.
TEST(HealthReply, Go2rtcStateOnlyWhileNotAlive) {
  struct tc {
    const char* name;
    bool alive;
    const char* state;
    std::optional<int64_t> in;
    Json wantState, wantIn;
  };
  const tc cases[] = {
      {"alive", true, "", {}, nullptr, nullptr},
      {"alive, stale plan", true, "restarting", 3, nullptr, nullptr},
      {"not alive, no reason given", false, "", {}, "not_answering", nullptr},
      {"missing", false, "missing", {}, "missing", nullptr},
      {"restarting", false, "restarting", 4, "restarting", 4},
      {"launch under way", false, "restarting", 0, "restarting", 0},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    healthView v;
    v.go2rtcAlive = c.alive;
    v.go2rtcState = c.state;
    v.go2rtcRestartIn = c.in;
    Json j = healthReply(v);
    EXPECT_EQ(j.contains("go2rtc_state") ? j["go2rtc_state"] : Json(nullptr), c.wantState);
    EXPECT_EQ(j.contains("go2rtc_restart_in") ? j["go2rtc_restart_in"] : Json(nullptr), c.wantIn);
  }
}

// The route keeps the text of the last view: every change of any part of the view must give the
// reply that view makes, and an unchanged view the same reply again.
TEST(HealthRoute, FollowsEveryChangeOfTheView) {
  healthView v;
  auto route = healthRoute([&](const HttpRequest&) { return v; });
  auto owner = [](healthView& h) -> healthView::service& {
    if (!h.svc) h.svc = healthView::service{.isOwner = true};
    return *h.svc;
  };
  const std::vector<std::function<void(healthView&)>> changes = {
      [](healthView& h) { h.go2rtcState = "restarting"; },
      [](healthView& h) { h.go2rtcRestartIn = 4; },
      [](healthView& h) { h.go2rtcRestartIn = 3; },
      [](healthView& h) { h.go2rtcAlive = true; },
      [](healthView& h) { h.go2rtcError = "go2rtc завершился с кодом 1"; },
      [](healthView& h) { h.go2rtcRestarts = 3; },
      [](healthView& h) { h.dataNewer = true; },
      [](healthView& h) { h.dataTemp = 1; },
      [](healthView& h) { h.dataGone = 2; },
      [](healthView& h) { h.detectRunning = 4; },
      [](healthView& h) { h.clipRecorders = 2; },
      [](healthView& h) { h.clipReconnects = 7; },
      [](healthView& h) { h.camerasNotice = "камера <cam-1> недоступна"; },
      [](healthView& h) { h.stunURL = "stun:10.0.0.1:3478"; },
      [&](healthView& h) { owner(h).webrtcBusy = true; },
      [&](healthView& h) { owner(h).webrtcPort = 8555; },
      [&](healthView& h) { owner(h).ownerName = "Мария"; },
      [&](healthView& h) { owner(h).ownerUnknown = true; },
      [&](healthView& h) { owner(h).isOwner = false; },
  };
  for (size_t i = 0; i <= changes.size(); ++i) {
    if (i > 0) changes[i - 1](v);
    for (int again = 0; again < 2; ++again) {
      HttpRequest req;
      HttpResponse res;
      setFrameHeaders(res);
      route(req, res);
      HttpResponse want = directHealth(v);
      SCOPED_TRACE("after change " + std::to_string(i) + (again ? ", asked again" : ""));
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.bodyText(), want.body);
      // What the guard set before the handler stays, each header once and in the order sent.
      setFrameHeaders(want);
      EXPECT_EQ(res.allHeaders(), want.allHeaders());
      EXPECT_EQ(res.header("X-Frame-Options"), "DENY");
    }
  }
}

// The cached reply's headers go out with whatever table the request had and whatever headers it
// was given before, as a reply made afresh would send them: a header of the reply's own name in
// the table gives way to the reply's, and one set before the handler stays. A case with a new
// view has its reply made under its table; the others ask the reply made under the table before.
// Each is asked twice.
TEST(HealthRoute, HeadersAreThoseOfAFreshReplyUnderAnyTable) {
  static constexpr headerPair kTable[] = {{"Content-Type", "text/html"}, {"Cache-Control", "no-store"}};
  HttpResponse framed;
  setFrameHeaders(framed);
  healthView v;
  auto route = healthRoute([&](const HttpRequest&) { return v; });
  const struct {
    const char* name;
    std::span<const headerPair> table;
    bool newView;
    bool setBefore;
  } cases[] = {
      {"no table", {}, true, false},
      {"a table with the reply's Content-Type", kTable, true, false},
      {"the frame table, the reply made under the other", framed.baseHeaders, false, false},
      {"a header set before", kTable, false, true},
      {"the frame table", framed.baseHeaders, true, false},
  };
  for (const auto& c : cases) {
    if (c.newView) ++v.clipRecorders;
    for (int again = 0; again < 2; ++again) {
      SCOPED_TRACE(std::string(c.name) + (again ? ", asked again" : ""));
      HttpRequest req;
      HttpResponse res, want = directHealth(v);
      res.baseHeaders = want.baseHeaders = c.table;
      if (c.setBefore) res.setHeader("X-Before", "1");
      route(req, res);
      if (c.setBefore) want.headers.insert(want.headers.begin(), {"X-Before", "1"});
      EXPECT_EQ(res.allHeaders(), want.allHeaders());
      EXPECT_EQ(res.bodyText(), want.body);
    }
  }
}

// What the loop puts on the wire for a reply: its head, then its body.
std::string wireBytes(const HttpResponse& res, bool head, bool close) {
  std::string out;
  const std::string_view body = wire::plainReply(out, res, head, close);
  return out.append(body);
}

// The route's cache is a speed measure only: every reply it serves from the cache is, byte for
// byte on the wire, the reply made afresh for the same view under the same chain (the guard's
// table or the refusal's, a header set before the handler, HEAD, a closing connection). Each
// request is asked twice, so that the second is served from the cache; a case that changes the
// view makes a new cached reply.
TEST(HealthRoute, CachedRepliesAreOnTheWireThoseMadeAfresh) {
  const requestGuard guard("8080");
  healthView v;
  auto route = healthRoute([&](const HttpRequest&) { return v; });
  const std::function<void(healthView&)> same;
  const struct {
    const char* name;
    std::function<void(healthView&)> change;  // empty: the view of the case before
    const char* method;
    bool close;
    bool headerBefore;  // the chain set a header before the handler
    bool admitted;      // the guard's table; else the frame headers alone
  } cases[] = {
      {"the first view", same, "GET", false, false, true},
      {"HEAD", same, "HEAD", false, false, true},
      {"a closing connection", same, "GET", true, false, true},
      {"go2rtc restarting, with its error",
       [](healthView& h) {
         h.go2rtcError = "go2rtc завершился с кодом 1";
         h.go2rtcState = "restarting";
         h.go2rtcRestartIn = 4;
       },
       "GET", false, false, true},
      {"a header set before the handler", same, "GET", false, true, true},
      {"the frame headers alone", same, "GET", false, false, false},
      {"the guard's table again", same, "GET", false, false, true},
      {"a notice with an address to mask",
       [](healthView& h) {
         h.go2rtcAlive = true;
         h.camerasNotice = "rtsp://admin:secret@10.0.0.5/stream недоступна";
         h.stunURL = "stun:10.0.0.1:3478";
       },
       "GET", false, false, true},
      {"the service's owner, WebRTC port busy",
       [](healthView& h) { h.svc = healthView::service{.isOwner = true, .ownerName = "Мария", .webrtcBusy = true, .webrtcPort = 8555}; },
       "GET", true, false, true},
      {"another account of the service", [](healthView& h) { h.svc->isOwner = false; }, "HEAD", false, true, true},
  };
  for (const auto& c : cases) {
    if (c.change) c.change(v);
    for (int again = 0; again < 2; ++again) {
      SCOPED_TRACE(std::string(c.name) + (again ? ", from the cache" : ""));
      HttpRequest req;
      req.method = c.method;
      req.headers.emplace("Host", "127.0.0.1:8080");
      HttpResponse cached, fresh;
      for (HttpResponse* r : {&cached, &fresh}) {
        if (c.admitted)
          ASSERT_TRUE(guard.admit(req, *r));
        else
          setFrameHeaders(*r);
        if (c.headerBefore) r->setHeader("X-Before", "1");
      }
      route(req, cached);
      writeJSON(fresh, 200, healthReply(v));
      const bool head = std::string_view(c.method) == "HEAD";
      EXPECT_EQ(wireBytes(cached, head, c.close), wireBytes(fresh, head, c.close));
    }
  }
}

// A reply keeps the text it was given after the view changed and the route replaced the text it
// shares with its replies.
TEST(HealthRoute, ReplyOutlivesTheReplacedText) {
  healthView v;
  auto route = healthRoute([&](const HttpRequest&) { return v; });
  HttpRequest req;
  HttpResponse first;
  route(req, first);
  const std::string want = directHealth(v).body;
  for (int i = 1; i <= 3; ++i) {
    v.clipRecorders = i;
    HttpResponse later;
    route(req, later);
    EXPECT_EQ(later.bodyText(), directHealth(v).body);
  }
  EXPECT_EQ(first.bodyText(), want);
}

// Connections ask at once while the view flips between two states: each reply is the one of the
// view gathered for its own request, never the text of the other.
TEST(HealthRoute, ConcurrentRequestsGetTheirOwnView) {
  healthView a, b;
  b.go2rtcAlive = true;
  b.clipRecorders = 5;
  auto route = healthRoute([&](const HttpRequest& req) { return req.rawQuery == "b" ? b : a; });
  const std::string wantA = directHealth(a).body, wantB = directHealth(b).body;
  ASSERT_NE(wantA, wantB);
  std::vector<int> wrong(4, 0);
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          HttpRequest req;
          req.rawQuery = (i + t) % 2 ? "b" : "a";
          HttpResponse res;
          route(req, res);
          if (res.bodyText() != (req.rawQuery == "b" ? wantB : wantA)) ++wrong[t];
        }
      });
  }
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace krv
