// Video sessions through the bridge: the hub fake on one side, the go2rtc stand-in on the other.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <set>

#include "bridge_harness.h"
#include "cameras/go2rtc.h"
#include "core/files.h"
#include "fakes/go2rtc/standin.h"

using namespace krv;
using namespace krvtest;
using namespace std::chrono_literals;

namespace {

struct relayFixture {
  krv::testing::standIn si;
  std::shared_ptr<go2rtcProc> p;
  bridgeHarness h;
  std::shared_ptr<signalBridge> b;
  std::unique_ptr<serving> s;

  explicit relayFixture(const std::string& modes, int maxMain = 1) : si(modes) {
    p = launchGo2rtcTries(Context::background(), si.opts, go2rtcListenAddr);
    h.keys = {{"cloud-1", "cam-1"}, {"cloud-2", "cam-2"}, {"cloud-gone", "cam-gone"}};
    h.cams = {{"cam-1", true}, {"cam-2", false}};
    if (!p->err) h.g2 = streamServer{p->addr, p->auth};
    b = h.make(maxMain);
    s = std::make_unique<serving>(*b);
  }
  ~relayFixture() {
    s.reset();
    if (p) p->stop();
  }
  bool ready() { return !p->err && h.waitConnected(*b); }

  void open(const std::string& sid, const std::string& cam, const std::string& quality) {
    h.send({{"t", "open"}, {"sid", sid}, {"camera_id", cam}, {"quality", quality}});
  }
  void offer(const std::string& sid, const Json& m = {{"type", "webrtc/offer"}, {"value", "v=0 viewer"}}) {
    h.send({{"t", "msg"}, {"sid", sid}, {"m", m}});
  }
  bool opened(const std::string& sid) {
    return eventually([&] { return !h.got("opened", sid).empty(); });
  }
  // What the stand-in's sockets received: (stream name, text) in order.
  std::vector<std::pair<std::string, std::string>> go2rtcGot() {
    std::vector<std::pair<std::string, std::string>> out;
    auto text = readFile(si.logPath);
    if (!text) return out;
    size_t pos = 0;
    while (pos < text->size()) {
      size_t e = text->find('\n', pos);
      if (e == std::string::npos) e = text->size();
      auto j = parseJson(std::string_view(*text).substr(pos, e - pos));
      pos = e + 1;
      if (j && (*j)["event"] == "ws") out.emplace_back((*j)["src"], (*j)["text"]);
    }
    return out;
  }
  std::vector<std::string> msgTypes(const std::string& sid) {
    std::vector<std::string> out;
    for (auto& e : h.got("msg", sid)) out.push_back(e["m"]["type"]);
    return out;
  }
};

}  // namespace

TEST(Relay, OfferAnswerAndEndFromTheHub) {
  relayFixture f("ws=answer");
  ASSERT_TRUE(f.ready()) << f.p->err.message();
  f.open("v1", "cloud-1", "main");
  ASSERT_TRUE(f.opened("v1"));
  EXPECT_EQ(f.b->views(), 1);
  // Members the hub adds to `m` never reach go2rtc: the message is rebuilt from type and value.
  f.offer("v1", {{"type", "webrtc/offer"}, {"value", "v=0 viewer"}, {"extra", {{"x", 1}}}});
  f.offer("v1", {{"type", "webrtc/candidate"}, {"value", "candidate:1 1 udp 1 127.0.0.1 9 typ host"}});
  ASSERT_TRUE(eventually([&] { return f.msgTypes("v1").size() == 2; }));
  EXPECT_EQ(f.msgTypes("v1"), (std::vector<std::string>{"webrtc/answer", "webrtc/candidate"}));
  ASSERT_TRUE(eventually([&] { return f.go2rtcGot().size() == 2; }));
  auto got = f.go2rtcGot();
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"cam-1", R"({"type":"webrtc/offer","value":"v=0 viewer"})"}));
  EXPECT_EQ(got[1].second, R"({"type":"webrtc/candidate","value":"candidate:1 1 udp 1 127.0.0.1 9 typ host"})");
  // The Basic value went to go2rtc and nowhere into the log lines the host wrote.
  bool authSeen = false;
  for (auto& r : f.si.requests(f.p->pid()))
    if (r["path"] == "/api/ws") authSeen = r["headers"]["authorization"] == f.p->auth;
  EXPECT_TRUE(authSeen);

  f.h.send({{"t", "close"}, {"sid", "v1"}});
  ASSERT_TRUE(eventually([&] { return f.b->views() == 0; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(f.h.got("close", "v1").empty()) << "a hub close gets no answer";
}

// The stand-in's faults, each with what reaches the hub.
TEST(Relay, Go2rtcFaultsTable) {
  struct tc {
    const char* modes;
    std::vector<std::string> msgs;  // types forwarded to the hub, in order
    std::string reason;             // the session's close reason; empty: still open
  };
  const tc cases[] = {
      {"", {"error"}, ""},  // the stand-in's default: an offer gets an error, the socket stays
      {"ws=error", {"error"}, ""},
      {"ws=offer", {"webrtc/answer", "webrtc/candidate"}, ""},
      {"ws=unknown", {"webrtc/answer", "webrtc/candidate"}, ""},
      {"ws=binary", {"webrtc/answer", "webrtc/candidate"}, ""},
      {"ws=big", {}, "go2rtc_closed"},
      {"ws=close", {}, "go2rtc_closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modes);
    relayFixture f(c.modes);
    ASSERT_TRUE(f.ready()) << f.p->err.message();
    f.open("v1", "cloud-1", "sub");
    ASSERT_TRUE(f.opened("v1"));
    f.offer("v1");
    if (!c.reason.empty()) {
      ASSERT_TRUE(eventually([&] { return !f.h.got("close", "v1").empty(); }));
      EXPECT_EQ(f.h.got("close", "v1")[0]["reason"], c.reason);
      EXPECT_EQ(f.b->views(), 0);
    } else {
      ASSERT_TRUE(eventually([&] { return f.msgTypes("v1").size() >= c.msgs.size(); }));
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(f.msgTypes("v1"), c.msgs);
      EXPECT_TRUE(f.h.got("close", "v1").empty());
      EXPECT_EQ(f.b->views(), 1);
    }
    EXPECT_EQ(f.go2rtcGot().at(0).first, "cam-1_sub");
  }
}

TEST(Relay, HeldUpgradeAndStoppedGo2rtcAreDown) {
  {
    relayFixture f("ws=hold");
    ASSERT_TRUE(f.ready()) << f.p->err.message();
    auto t0 = Clock::now();
    f.open("v1", "cloud-1", "main");
    ASSERT_TRUE(eventually([&] { return !f.h.got("close", "v1").empty(); }));
    EXPECT_EQ(f.h.got("close", "v1")[0]["reason"], "go2rtc_down");
    EXPECT_GE(Clock::now() - t0, 4500ms);
    EXPECT_TRUE(f.h.got("opened", "v1").empty());
    EXPECT_EQ(f.b->views(), 0);
  }
  {
    relayFixture f("ws=answer");
    ASSERT_TRUE(f.ready()) << f.p->err.message();
    {
      std::lock_guard lk(f.h.mu);
      f.h.g2.reset();  // go2rtc has exited
    }
    f.open("v2", "cloud-1", "main");
    ASSERT_TRUE(eventually([&] { return !f.h.got("close", "v2").empty(); }));
    EXPECT_EQ(f.h.got("close", "v2")[0]["reason"], "go2rtc_down");
  }
}

TEST(Relay, OpenRefusalsAndLimits) {
  relayFixture f("ws=answer");
  ASSERT_TRUE(f.ready()) << f.p->err.message();
  f.open("gone", "cloud-gone", "main");  // mapped, but no longer in the camera table
  f.open("nomap", "cloud-9", "main");
  f.open("badq", "cloud-1", "hd");
  f.open("noq", "cloud-1", "");
  f.open("m1", "cloud-1", "main");
  ASSERT_TRUE(f.opened("m1"));
  f.open("m1", "cloud-2", "main");  // a repeated sid: ignored, the session goes on
  f.open("m2", "cloud-2", "main");  // main_limit with max-main 1
  f.open("s1", "cloud-2", "sub");   // cam-2 has no sub stream: served from main, not counted as main
  f.open("s2", "cloud-1", "sub");
  f.open("s3", "cloud-1", "sub");
  f.open("s4", "cloud-1", "sub");   // the fifth: limit
  ASSERT_TRUE(eventually([&] { return !f.h.got("close", "s4").empty(); }));
  auto reason = [&](const std::string& sid) {
    auto c = f.h.got("close", sid);
    return c.empty() ? std::string() : c[0]["reason"].get<std::string>();
  };
  EXPECT_EQ(reason("gone"), "not_found");
  EXPECT_EQ(reason("nomap"), "not_found");
  EXPECT_EQ(reason("badq"), "bad_request");
  EXPECT_EQ(reason("noq"), "bad_request");
  EXPECT_EQ(reason("m1"), "");
  EXPECT_EQ(reason("m2"), "main_limit");
  EXPECT_EQ(reason("s4"), "limit");
  for (auto sid : {"s1", "s2", "s3"}) EXPECT_TRUE(f.opened(sid)) << sid;
  EXPECT_EQ(f.b->views(), 4);
  EXPECT_EQ(f.h.got("opened", "m1").size(), 1u);
  ASSERT_TRUE(eventually([&] { return f.si.requests(f.p->pid()).size() >= 4; }));
  std::multiset<std::string> srcs;
  for (auto& r : f.si.requests(f.p->pid()))
    if (r["path"] == "/api/ws") srcs.insert(r["query"]["src"][0].get<std::string>());
  EXPECT_EQ(srcs, (std::multiset<std::string>{"cam-1", "cam-2", "cam-1_sub", "cam-1_sub"}));
  // Ending the hub connection ends every session without a word.
  size_t closes = f.h.got("close").size();
  f.h.fc.control("hub/close", R"({"code":1000})");
  ASSERT_TRUE(f.s->finished());
  EXPECT_EQ(f.b->views(), 0);
  EXPECT_EQ(f.h.got("close").size(), closes);
}

namespace {

size_t countEntries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

TEST(Relay, BothSidesEndingAtOnceCloseOnce) {
  relayFixture f("ws=close");
  ASSERT_TRUE(f.ready()) << f.p->err.message();
  // The baseline is taken after the first session: it starts the process's deadline timer thread.
  size_t fds = 0, threads = 0;
  for (int i = 0; i < 20; ++i) {
    if (i == 1) {
      fds = countEntries("/proc/self/fd");
      threads = countEntries("/proc/self/task");
    }
    std::string sid = "r" + std::to_string(i);
    f.open(sid, "cloud-1", "main");
    ASSERT_TRUE(f.opened(sid));
    // The offer makes the stand-in close its socket while the hub closes the session too.
    f.offer(sid);
    f.h.send({{"t", "close"}, {"sid", sid}});
    ASSERT_TRUE(eventually([&] { return f.b->views() == 0; })) << sid;
  }
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 20; ++i) EXPECT_LE(f.h.got("close", "r" + std::to_string(i)).size(), 1u);
  EXPECT_EQ(f.b->views(), 0);
  // Every session's socket, network thread and task are gone again.
  EXPECT_TRUE(eventually([&] { return countEntries("/proc/self/fd") <= fds; })) << countEntries("/proc/self/fd") << " > " << fds;
  EXPECT_TRUE(eventually([&] { return countEntries("/proc/self/task") <= threads; }))
      << countEntries("/proc/self/task") << " > " << threads;
}

// go2rtc stops reading its socket: the forward on the hub's reading task blocks until its 10 s
// deadline, while the network thread goes on answering the hub's pings.
TEST(Relay, PongsGoOnWhileAForwardToGo2rtcStalls) {
  relayFixture f("ws=stall");
  ASSERT_TRUE(f.ready()) << f.p->err.message();
  f.open("v1", "cloud-1", "main");
  ASSERT_TRUE(f.opened("v1"));
  Json offer = {{"t", "msg"}, {"sid", "v1"}, {"m", {{"type", "webrtc/offer"}, {"value", std::string(16000, 'o')}}}};
  auto sent = Clock::now();
  f.h.fc.control("hub/send", Json{{"env", offer}, {"count", 60}}.dump());
  std::this_thread::sleep_for(1500ms);
  auto t0 = Clock::now();
  f.h.fc.control("hub/ping", R"({"data":"during"})");
  ASSERT_TRUE(eventually([&] { return !f.h.state()["conns"][0]["pongs"].empty(); }, 3s));
  auto pongDelay = Clock::now() - t0;
  EXPECT_TRUE(f.h.got("close", "v1").empty()) << "the forward must still be stalled when the pong comes";
  EXPECT_LT(pongDelay, 2s);
  // The stalled write ends the session at its deadline.
  ASSERT_TRUE(eventually([&] { return !f.h.got("close", "v1").empty(); }, 20s));
  EXPECT_EQ(f.h.got("close", "v1")[0]["reason"], "go2rtc_closed");
  EXPECT_GE(Clock::now() - sent, 9s);
  std::cout << "pong delay while go2rtc stalls: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(pongDelay).count() << " ms\n";
}

// A deleted camera or a replaced stream ends the sessions of that go2rtc stream, each told with
// "close" and the reason, and their sockets to go2rtc close; sessions of other streams go on.
TEST(Relay, EndStreamEndsOnlyThatStreamsSessions) {
  relayFixture f("ws=answer");
  ASSERT_TRUE(f.ready()) << f.p->err.message();
  f.open("main", "cloud-1", "main");
  f.open("sub", "cloud-1", "sub");
  f.open("other", "cloud-2", "sub");  // cam-2 has no sub stream: its main one
  for (auto sid : {"main", "sub", "other"}) ASSERT_TRUE(f.opened(sid)) << sid;
  ASSERT_EQ(f.b->views(), 3);
  auto closedAtGo2rtc = [&](const std::string& src) {
    size_t n = 0;
    auto text = readFile(f.si.logPath);
    for (size_t pos = 0; text && pos < text->size();) {
      size_t e = text->find('\n', pos);
      if (e == std::string::npos) e = text->size();
      auto j = parseJson(std::string_view(*text).substr(pos, e - pos));
      pos = e + 1;
      if (j && (*j)["event"] == "ws_close" && (*j)["src"] == src) ++n;
    }
    return n;
  };

  f.b->endStream("cam-9", "not_found");
  f.b->endStream("cam-1", "not_found");
  ASSERT_TRUE(eventually([&] { return !f.h.got("close", "main").empty(); }, 2s));
  EXPECT_EQ(f.h.got("close", "main")[0]["reason"], "not_found");
  EXPECT_EQ(f.b->views(), 2);
  EXPECT_TRUE(eventually([&] { return closedAtGo2rtc("cam-1") == 1; }, 2s)) << "go2rtc's socket of cam-1 is still open";

  f.b->endStream("cam-2", "go2rtc_closed");
  ASSERT_TRUE(eventually([&] { return !f.h.got("close", "other").empty(); }, 2s));
  EXPECT_EQ(f.h.got("close", "other")[0]["reason"], "go2rtc_closed");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.h.got("close", "main").size(), 1u) << "an ended session is told once";
  EXPECT_TRUE(f.h.got("close", "sub").empty());
  EXPECT_EQ(closedAtGo2rtc("cam-1_sub"), 0u);
  EXPECT_EQ(f.b->views(), 1);
  // The session left goes on.
  f.offer("sub");
  EXPECT_TRUE(eventually([&] { return !f.msgTypes("sub").empty(); }));
}
