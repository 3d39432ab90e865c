// The hub connection against the fake cloud's hub: handshake, hello, dispatch, refusals, the
// ends of a connection and the redial schedule.
#include <gtest/gtest.h>

#include "bridge_harness.h"
#include "cloud/account.h"
#include "cloud/client.h"

using namespace krv;
using namespace krvtest;
using namespace std::chrono_literals;

TEST(HubConn, HandshakeHeadersHelloAndDispatch) {
  bridgeHarness h;
  ASSERT_TRUE(h.fc.ok()) << h.fc.why();
  auto b = h.make();
  serving s(*b);
  ASSERT_TRUE(h.waitConnected(*b));
  auto st = h.state();
  auto& hd = st["upgrades"][0]["headers"];
  EXPECT_EQ(hd["authorization"], "Bearer tok-1");
  EXPECT_EQ(hd["user-agent"], "korvane-host/9.9.9");
  auto recv = st["conns"][0]["recv"];
  ASSERT_EQ(recv.size(), 1u);
  EXPECT_EQ(recv[0], R"({"t":"hello","app_version":"9.9.9","go2rtc_ok":true})")
      << "no caps without a data stack";

  // Each line: what the hub sends; the replies come in order, so the last one marks the end.
  h.send({{"t", "open"}, {"sid", std::string(65, 's')}, {"camera_id", "c"}, {"quality", "main"}});  // no answer
  h.send({{"t", "open"}, {"sid", "a1"}, {"kind", "audio"}});                                      // bad_request
  h.send({{"t", "open"}, {"sid", "d1"}, {"kind", "data"}, {"cameras", Json::array()}});           // bad_request
  h.send({{"t", "close"}, {"sid", "nobody"}});                                                   // nothing
  h.fc.control("hub/send", R"({"text":"not json"})");
  h.fc.control("hub/send", R"({"text":"{\"t\":\"wat\",\"sid\":\"x\"}"})");
  h.send({{"t", "msg"}, {"sid", "nobody"}, {"m", {{"type", "webrtc/offer"}, {"value", "v=0"}}}});  // nothing
  h.send({{"t", "open"}, {"sid", "end"}, {"camera_id", "unknown"}, {"quality", "main"}});          // not_found
  ASSERT_TRUE(eventually([&] { return !h.got("close", "end").empty(); }));
  auto closes = h.got("close");
  ASSERT_EQ(closes.size(), 3u) << h.state().dump();
  EXPECT_EQ(closes[0], (Json{{"t", "close"}, {"sid", "a1"}, {"reason", "bad_request"}}));
  EXPECT_EQ(closes[1], (Json{{"t", "close"}, {"sid", "d1"}, {"reason", "bad_request"}}));
  EXPECT_EQ(closes[2], (Json{{"t", "close"}, {"sid", "end"}, {"reason", "not_found"}}));
  EXPECT_EQ(h.received().size(), 4u) << "only hello and the three refusals";

  h.fc.control("hub/close", R"({"code":1000})");
  ASSERT_TRUE(s.finished());
  EXPECT_EQ(s.r.err.message(), "соединение с хабом закрыто");
  EXPECT_FALSE(s.r.replaced);
  EXPECT_FALSE(b->connected());
}

TEST(HubConn, PingsAreAnsweredWithTheirData) {
  bridgeHarness h;
  ASSERT_TRUE(h.fc.ok()) << h.fc.why();
  auto b = h.make();
  serving s(*b);
  ASSERT_TRUE(h.waitConnected(*b));
  h.fc.control("hub/ping", R"({"data":"p-1"})");
  h.fc.control("hub/ping", R"({"data":"p-2"})");
  ASSERT_TRUE(eventually([&] { return h.state()["conns"][0]["pongs"].size() == 2; }));
  auto pongs = h.state()["conns"][0]["pongs"];
  EXPECT_EQ(pongs[0]["data"], "p-1");
  EXPECT_EQ(pongs[1]["data"], "p-2");
}

// How one connection ends, and what the loop is told.
TEST(HubConn, EndsOfAConnection) {
  struct tc {
    const char* name;
    std::function<void(bridgeHarness&)> act;
    std::string err;
    bool replaced;
    size_t revoked;
  };
  const tc cases[] = {
      {"4001", [](bridgeHarness& h) { h.fc.control("hub/close", R"({"code":4001})"); },
       "хаб вытеснил соединение (другой экземпляр хоста)", true, 0},
      {"close 1001", [](bridgeHarness& h) { h.fc.control("hub/close", R"({"code":1001})"); },
       "соединение с хабом закрыто", false, 0},
      {"tcp drop", [](bridgeHarness& h) { h.fc.control("hub/drop"); }, "соединение с хабом закрыто", false, 0},
      {"over the read limit",
       [](bridgeHarness& h) { h.fc.control("hub/send", Json{{"text", std::string(32769, ' ')}}.dump()); },
       "соединение с хабом закрыто", false, 0},
      {"revoked", [](bridgeHarness& h) { h.send({{"t", "revoked"}}); }, std::string(errRevoked.text), false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridgeHarness h;
    ASSERT_TRUE(h.fc.ok()) << h.fc.why();
    auto b = h.make();
    serving s(*b);
    ASSERT_TRUE(h.waitConnected(*b));
    c.act(h);
    ASSERT_TRUE(s.finished());
    EXPECT_EQ(s.r.err.message(), c.err);
    EXPECT_EQ(s.r.replaced, c.replaced);
    EXPECT_EQ(h.revoked.size(), c.revoked);
    if (c.revoked) {
      EXPECT_EQ(h.revoked[0], 7u) << "the connection's own generation";
      EXPECT_TRUE(s.r.err.is(errRevoked));
    }
    EXPECT_FALSE(b->connected());
  }
}

TEST(HubConn, SilenceEndsTheConnectionAtTheReadDeadline) {
  bridgeHarness h;
  ASSERT_TRUE(h.fc.ok()) << h.fc.why();
  krv::bridgeOpts o;
  o.apiBase = h.apiBase;
  o.version = h.version;
  auto sm = h.seams();
  // Long enough that a loaded machine cannot stall a gap between two pings to it.
  const Duration idle = std::min<Duration>(scaled(800ms), 2s);
  sm.idle = idle;
  auto b = std::make_shared<signalBridge>(h.hooks(), o, nullptr, sm);
  serving s(*b);
  ASSERT_TRUE(h.waitConnected(*b));
  // Pings hold the connection open for twice the limit: each goes once the host has answered
  // the one before, an eighth of the limit later, so that a slow machine cannot stretch a gap
  // between two of them to the limit.
  auto since = Clock::now();
  auto lastPing = since;
  size_t pings = 0;
  while (pings < 64 && Clock::now() - since < 2 * idle) {
    lastPing = Clock::now();
    h.fc.control("hub/ping", R"({"data":"k"})");
    ++pings;
    ASSERT_TRUE(eventually([&] { return s.done.load() || h.state()["conns"][0]["pongs"].size() == pings; }))
        << "ping " << pings;
    ASSERT_FALSE(s.done.load()) << "a ping moves the read deadline; ping " << pings;
    std::this_thread::sleep_for(idle / 8);
  }
  // Silence then ends it, and not before the limit has passed since the last ping.
  ASSERT_TRUE(s.finished(10s));
  EXPECT_GE(Clock::now() - lastPing, idle);
  EXPECT_EQ(s.r.err.message(), "соединение с хабом закрыто");
}

// Refused upgrades: each with its error, refreshes, revocations and version-gate calls.
TEST(HubConn, RefusalsTable) {
  struct tc {
    const char* name;
    std::vector<const char*> refusals;  // /__fake/hub/refuse bodies, in order
    std::string err;                    // empty: connects
    int refreshes;
    size_t revoked;
    int unsupported;
    size_t upgrades;
  };
  const tc cases[] = {
      {"revoked", {R"({"status":401,"body":"{\"code\":\"DEVICE_REVOKED\"}"})"}, std::string(errRevoked.text), 0, 1, 0, 1},
      {"401 twice", {R"({"status":401,"times":2})"}, "хаб отклонил соединение: Unauthorized", 1, 0, 0, 2},
      {"401 once", {R"({"status":401})"}, "", 1, 0, 0, 2},
      {"426", {R"({"status":426,"body":"{}"})"}, std::string(errAppUnsupported.text), 0, 0, 1, 1},
      {"426 endless", {R"({"status":426,"endless":true})"}, std::string(errAppUnsupported.text), 0, 0, 1, 1},
      {"version code", {R"({"status":400,"body":"{\"code\":\"APP_VERSION_UNSUPPORTED\"}"})"},
       std::string(errAppUnsupported.text), 0, 0, 1, 1},
      {"endless code", {R"({"status":403,"endless":true,"body":"{\"code\":\"APP_VERSION_UNSUPPORTED\",\"pad\":\""})"},
       "хаб отклонил соединение: Forbidden", 0, 0, 0, 1},  // the code lies past the 1024 bytes read
      {"503", {R"({"status":503})"}, "хаб отклонил соединение: Service Unavailable", 0, 0, 0, 1},
      {"unknown status", {R"({"status":520})"}, "хаб отклонил соединение: ", 0, 0, 0, 1},
      {"dropped", {R"({"drop":true})"}, "хаб недоступен", 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridgeHarness h;
    ASSERT_TRUE(h.fc.ok()) << h.fc.why();
    for (auto r : c.refusals) h.fc.control("hub/refuse", r);
    auto b = h.make();
    serving s(*b);
    if (c.err.empty()) {
      ASSERT_TRUE(h.waitConnected(*b));
      h.fc.control("hub/close", R"({"code":1000})");
    }
    ASSERT_TRUE(s.finished(10s)) << "an endless refusal body must not hold the dial";
    EXPECT_EQ(s.r.err.message(), c.err.empty() ? "соединение с хабом закрыто" : c.err);
    EXPECT_EQ(h.refreshes, c.refreshes);
    EXPECT_EQ(h.revoked.size(), c.revoked);
    EXPECT_EQ(h.unsupported, c.unsupported);
    EXPECT_EQ(h.upgrades(), c.upgrades);
    if (c.refreshes && c.err.empty()) {
      EXPECT_EQ(h.state()["upgrades"][1]["headers"]["authorization"], "Bearer tok-2") << "the refreshed token";
    }
  }
}

TEST(HubConn, StoppedWhileDiallingAHeldUpgrade) {
  bridgeHarness h;
  ASSERT_TRUE(h.fc.ok()) << h.fc.why();
  h.fc.control("hub/refuse", R"({"silence":true})");
  auto b = h.make();
  auto t0 = Clock::now();
  serving s(*b);
  ASSERT_TRUE(eventually([&] { return h.upgrades() == 1; }));
  s.ctx.second();
  ASSERT_TRUE(s.finished(5s));
  EXPECT_LT(Clock::now() - t0, 5s) << "the stop signal aborts the dial";
  EXPECT_TRUE(s.r.err.is(errCanceled)) << s.r.err.message();
}

// ---- the connection loop -----------------------------------------------------------------------

namespace {

// Each recorded wait must lie in [base, base * 1.5].
void expectSchedule(const std::vector<Duration>& got, const std::vector<std::chrono::seconds>& bases) {
  ASSERT_GE(got.size(), bases.size());
  for (size_t i = 0; i < bases.size(); ++i) {
    EXPECT_GE(got[i], Duration(bases[i])) << "wait " << i;
    EXPECT_LE(got[i], Duration(bases[i]) * 3 / 2) << "wait " << i;
  }
}

}  // namespace

TEST(HubLoop, Go2rtcDownMeansNoDialAndAFiveSecondRecheck) {
  bridgeHarness h;
  ASSERT_TRUE(h.fc.ok()) << h.fc.why();
  h.alive = false;
  auto b = h.make();
  b->start();
  ASSERT_TRUE(eventually([&] { return h.waitsCopy().size() >= 3; }));
  b->stop();
  b->close();
  for (auto d : h.waitsCopy()) EXPECT_EQ(d, Duration(5s));
  EXPECT_EQ(h.upgrades(), 0u);
}

TEST(HubLoop, FailedAttemptsBackOffToSixtySeconds) {
  bridgeHarness h;
  ASSERT_TRUE(h.fc.ok()) << h.fc.why();
  h.fc.control("hub/refuse", R"({"drop":true,"times":100})");
  auto b = h.make();
  b->start();
  ASSERT_TRUE(eventually([&] { return h.waitsCopy().size() >= 9; }));
  b->stop();
  b->close();
  expectSchedule(h.waitsCopy(), {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s});
}

TEST(HubLoop, ReplacedWaitsAMinuteALongConnectionResets) {
  bridgeHarness h;
  ASSERT_TRUE(h.fc.ok()) << h.fc.why();
  // Two failures, then a connection that the hub replaces.
  h.fc.control("hub/refuse", R"({"drop":true,"times":2})");
  auto b = h.make();
  b->start();
  ASSERT_TRUE(eventually([&] { return b->connected(); }));
  h.fc.control("hub/close", R"({"code":4001})");
  ASSERT_TRUE(eventually([&] { return h.waitsCopy().size() >= 3; }));
  // The next connection lasts 45 s on the loop's clock, then drops.
  ASSERT_TRUE(eventually([&] { return b->connected() && h.state()["conns"].size() == 2; }));
  h.clockShift += std::chrono::nanoseconds(45s).count();
  h.fc.control("hub/drop");
  ASSERT_TRUE(eventually([&] { return h.waitsCopy().size() >= 4; }));
  // A short connection counts as a failure: the delay keeps doubling from 1 s.
  ASSERT_TRUE(eventually([&] { return b->connected() && h.state()["conns"].size() == 3; }));
  h.fc.control("hub/drop");
  ASSERT_TRUE(eventually([&] { return h.waitsCopy().size() >= 5; }));
  b->stop();
  b->close();
  expectSchedule(h.waitsCopy(), {1s, 2s, 60s, 1s, 2s});
}

TEST(HubLoop, RevokedEndsTheLoopUntilStopped) {
  bridgeHarness h;
  ASSERT_TRUE(h.fc.ok()) << h.fc.why();
  h.fc.control("hub/refuse", R"({"status":401,"body":"{\"code\":\"DEVICE_REVOKED\"}","times":5})");
  auto b = h.make();
  b->start();
  ASSERT_TRUE(eventually([&] { return !b->running(); }));
  b->start();  // the ended loop leaves its stop signal: no redial until stop
  EXPECT_FALSE(b->running()) << "a start after a revocation began a loop";
  b->stop();
  b->start();
  // That loop is revoked too and ends by itself. Once no loop runs, every dial of every loop
  // has reached the hub: a loop begun by the start after the first revocation would show as a
  // third upgrade.
  ASSERT_TRUE(eventually([&] { return h.upgrades() >= 2 && !b->running(); }));
  EXPECT_EQ(h.upgrades(), 2u);
  EXPECT_EQ(h.revoked.size(), 2u);
  EXPECT_TRUE(h.waitsCopy().empty()) << "a revoked loop does not wait for a redial";
  b->stop();
  b->close();
}

TEST(HubLoop, StopEndsSessionsAndConnected) {
  bridgeHarness h;
  ASSERT_TRUE(h.fc.ok()) << h.fc.why();
  auto b = h.make();
  b->start();
  ASSERT_TRUE(h.waitConnected(*b));
  b->stop();
  ASSERT_TRUE(eventually([&] { return !b->running(); }));
  EXPECT_FALSE(b->connected());
  EXPECT_EQ(b->views(), 0);
  EXPECT_TRUE(eventually([&] { return h.state()["conns"][0]["closed"] == true; }));
  b->close();
  EXPECT_TRUE(h.waitsCopy().empty()) << "a stopped loop does not sleep for a redial";
}
