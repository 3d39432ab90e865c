// Data sessions on the real engine with headless Chromium as the viewer, inside namespaces the
// test makes: one with only "lo", and two joined by a veth where Chromium announces ".local"
// names. The hub connection is the real one over a writer that carries envelopes to and from
// the viewer script (dc_viewer.mjs).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/log_capture.h"
#include "data_harness.h"
#include "data_layouts.h"
#include "data_viewer.h"
#include "dc_fakes.h"
#include "fakes/netns.h"
#include "remote/data_session.h"
#include "remote/hub.h"

extern char** environ;

namespace krv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string camA = "11111111-2222-4333-8444-555555555555";
const std::string evA = viewerEvent;

bool haveBrowser(std::string* why) {
  namespace fs = std::filesystem;
  if (!fs::exists("/usr/bin/chromium")) return *why = "no /usr/bin/chromium", false;
  if (!fs::exists(fs::path(KRV_SOURCE_DIR) / "node_modules" / "playwright-core")) return *why = "no playwright-core", false;
  if (std::system("node --version >/dev/null 2>&1") != 0) return *why = "no node", false;
  return true;
}

// An SSDP listener: counts M-SEARCH datagrams on 239.255.255.250:1900 on the given interface.
struct ssdpEar {
  explicit ssdpEar(const char* ifAddr) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(1900);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ip_mreq m{};
    ::inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
    ::inet_pton(AF_INET, ifAddr, &m.imr_interface);
    ok = ok && ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
  }
  ~ssdpEar() { ::close(fd); }
  int searches() {
    char b[2048];
    ssize_t n;
    while ((n = ::recv(fd, b, sizeof b, 0)) > 0)
      if (std::string_view(b, size_t(n)).find("M-SEARCH") != std::string_view::npos) ++count;
    return count;
  }
  int fd = -1;
  bool ok = false;
  int count = 0;
};

struct fetchResult {
  json result;
  std::vector<hubEnv> sent;  // what the host sent, in order
  std::string fileSha;
  size_t fileSize = 0;
  std::vector<std::string> viewerCands;
  json ended;  // the viewer's report of the session's end, when the host was made to end it
};

// How the host is made to end a session once the viewer has its clip: `tune` adjusts the stack
// before it is made, `now` ends the session (the viewer gets every envelope the host sends, and
// must be handed the hub's "close" when the test plays the hub).
struct hostEnd {
  std::function<void(dataStackOpts&)> tune;
  std::function<void(hubConn&, viewer&)> now;
};

// One data session from "open" to the viewer's report, on the calling thread's namespace.
fetchResult runFetch(gstEngineConfig cfg, std::vector<std::string> viewerPrefix, bool loopback,
                     std::function<std::vector<ifaceAddr>()> mdnsIfaces, std::vector<std::string> viewerFlags = {},
                     const hostEnd* end = nullptr) {
  fetchResult r;
  auto src = std::make_shared<memSource>(16380 * 3 + 1);
  r.fileSha = src->sha();
  r.fileSize = src->file->size();
  dataStackOpts o;
  o.api = newGstEngine(cfg);
  o.src = src;
  o.mdnsIfaces = std::move(mdnsIfaces);
  if (end && end->tune) end->tune(o);
  auto stack = std::make_shared<dataStack>(std::move(o));

  auto hk = krvtest::stubHooks(camA, "cam-a");
  auto bridge = std::make_unique<signalBridge>(hk, bridgeOpts{"http://127.0.0.1:1"}, stack);

  viewer v;
  std::mutex mu;
  auto conn = std::make_shared<hubConn>(*bridge, Context::background(), 1, [&](std::string_view t) -> Status {
    if (auto e = decodeHubEnv(t)) {
      std::lock_guard lk(mu);
      r.sent.push_back(*e);
    }
    v.write(std::string(t));
    return {};
  });
  auto args = viewerPrefix;
  args.insert(args.end(), {"node", std::string(KRV_SOURCE_DIR) + "/tests/remote/dc_viewer.mjs", "s1", evA});
  if (loopback) args.push_back("--loopback");
  args.insert(args.end(), viewerFlags.begin(), viewerFlags.end());
  if (end) args.push_back("--await-close");
  // Started before the open: the session's first envelope ("opened") is written to it.
  EXPECT_TRUE(v.start(args));
  EXPECT_TRUE(conn->onText(R"({"t":"open","sid":"s1","kind":"data","clips":true,"cameras":[")" + camA + R"("]})"));
  // Passes the viewer's envelopes to the host until its line of type `until` comes.
  auto relay = [&](std::string_view until, json& into) {
    for (auto stop = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < stop;) {
      auto l = v.line(1s);
      if (!l) continue;
      auto j = json::parse(*l, nullptr, false);
      if (!j.is_object()) continue;
      if (j.value("t", "") == until) {
        into = j;
        return;
      }
      if (j.value("t", "") == "msg" && j.contains("m") && j["m"].value("type", "") == "webrtc/candidate")
        r.viewerCands.push_back(j["m"].value("value", ""));
      (void)conn->onText(*l);
    }
  };
  relay("result", r.result);
  if (end && r.result.is_object() && !r.result.contains("error")) {
    end->now(*conn, v);
    relay("ended", r.ended);
  }
  EXPECT_TRUE(conn->onText(R"({"t":"close","sid":"s1"})"));
  conn->finish();
  conn.reset();
  bridge.reset();
  stack.reset();
  std::lock_guard lk(mu);
  return r;
}

void checkFetch(const fetchResult& r, const std::vector<std::string>& deniedAddrs) {
  ASSERT_TRUE(r.result.is_object()) << "no report from the viewer";
  std::string trace;
  for (auto& e : r.sent) trace += e.t + " " + (e.m ? e.m->type + " " + e.m->value.substr(0, 120) : e.reason) + "\n";
  for (auto& c : r.viewerCands) trace += "viewer: " + c + "\n";
  ASSERT_FALSE(r.result.contains("error")) << r.result.dump() << "\n" << trace;
  // What the host signalled: opened, the answer, candidates, the empty one last.
  std::vector<std::string> order;
  for (auto& e : r.sent)
    if (e.t == "msg") order.push_back(e.m->type == "webrtc/answer" ? "answer" : e.m->value.empty() ? "end" : "cand");
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order.front(), "answer");
  EXPECT_EQ(order.back(), "end");
  EXPECT_EQ(std::count(order.begin(), order.end(), "answer"), 1);
  EXPECT_EQ(std::count(order.begin(), order.end(), "end"), 1);
  for (auto& e : r.sent) {
    if (e.t != "msg" || e.m->type != "webrtc/candidate" || e.m->value.empty()) continue;
    std::string low = e.m->value;
    for (auto& c : low) c = char(std::tolower(c));
    EXPECT_EQ(low.find(" tcp "), std::string::npos) << e.m->value;
    for (auto& d : deniedAddrs) EXPECT_EQ(e.m->value.find(" " + d + " "), std::string::npos) << e.m->value;
  }
  // 16380 * 3 + 1 bytes as three full chunks and one of 5 bytes on the wire, equal to the file.
  EXPECT_EQ(r.result["chunks"], json::array({16384, 16384, 16384, 5}));
  EXPECT_EQ(r.result["sha"], r.fileSha);
  EXPECT_EQ(r.result["bytes"], r.fileSize);
  EXPECT_EQ(r.result["end"]["done"], true);
  EXPECT_EQ(r.result["header"]["size"], r.fileSize);
  EXPECT_TRUE(r.result["secondClosed"].get<bool>()) << "the second kx-ev1 channel stayed open";
}

// The second channel opens once the first serves; with both opened together the host may see
// either first (SCTP orders messages within a stream only, and the engine delivers each stream
// on its own thread): exactly one serves the whole clip and the other is closed.
TEST(DataBrowser, LoopbackOnlyNamespace) {
  std::string why;
  if (!haveBrowser(&why)) GTEST_SKIP() << why;
  struct {
    const char* name;
    std::vector<std::string> flags;
  } cases[] = {{"second once the first serves", {}}, {"two channels at once", {"--two-at-once"}}};
  bool ran = krvtest::InFreshNetns([&] {
    (void)std::system("ip link set lo multicast on >/dev/null 2>&1");
    ssdpEar ear("127.0.0.1");
    gstEngineConfig cfg;
    cfg.allowLoopback = true;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = runFetch(cfg, {}, true, [] { return std::vector<ifaceAddr>{}; }, c.flags);
      checkFetch(r, {});
    }
    if (ear.ok) {
      EXPECT_EQ(ear.searches(), 0) << "an M-SEARCH was sent";
    }
  }, &why);
  if (!ran) GTEST_SKIP() << why;
}

// When the host ends a session, the viewer hears of it over the connection itself: its channel
// closes and the connection's DTLS transport is closed long before its ICE checks (about 6 s in
// Chromium) would have told it, however the end came. The peer connection's own state stays
// "connected" until then: a DTLS transport the other side closed still counts as connected.
// An ICE sink slow over the close_notify must not lose it to the pipeline's stop.
TEST(DataBrowser, HostEndedSessionClosesTheViewersChannelAndConnection) {
  std::string why;
  if (!haveBrowser(&why)) GTEST_SKIP() << why;
  dctest::fakeClock clock;
  const hostEnd idle{[&](dataStackOpts& o) {
                       o.now = [&clock] { return clock.now(); };
                       o.tick = 50ms;
                     },
                     [&](hubConn&, viewer&) { clock.advance(dataStackOpts{}.idleWithClips + 1s); }};
  const struct {
    const char* name;
    hostEnd end;
    const char* reason;  // of the host's "close" to the hub; none when the hub ended it
    std::chrono::milliseconds alertLag{0};
  } cases[] = {
      {"idle", idle, "idle"},
      {"the hub's close",
       {nullptr,
        [](hubConn& conn, viewer& v) {
          const std::string close = R"({"t":"close","sid":"s1"})";
          v.write(close);
          EXPECT_TRUE(conn.onText(close));
        }},
       nullptr},
      {"idle, the ICE sink slow over the alert", idle, "idle", 300ms},
  };
  bool ran = krvtest::InFreshNetns([&] {
    gstEngineConfig cfg;
    cfg.allowLoopback = true;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      cfg.alertLag = c.alertLag;
      auto r = runFetch(cfg, {}, true, [] { return std::vector<ifaceAddr>{}; }, {"--no-second"}, &c.end);
      ASSERT_NO_FATAL_FAILURE(checkFetch(r, {}));
      ASSERT_TRUE(r.ended.is_object()) << "the viewer did not report the end";
      auto closed = [&](auto& e) { return e.t == "close" && (!c.reason || e.reason == c.reason); };
      EXPECT_EQ(std::ranges::any_of(r.sent, closed), c.reason != nullptr) << "the host's close to the hub";
      auto ms = [&](const char* k) { return r.ended[k].is_number() ? r.ended[k].get<int>() : INT_MAX; };
      // Bounds well below the consent time, generous for a loaded machine.
      EXPECT_LT(ms("channelMs"), 3000) << r.ended.dump();
      EXPECT_LT(ms("dtlsMs"), 3000) << r.ended.dump();
      EXPECT_EQ(r.ended["dtls"], "closed") << r.ended.dump();
      // The channel went by its own stream reset, not with the transport under it.
      EXPECT_LE(ms("channelMs"), ms("dtlsMs")) << r.ended.dump();
    }
  }, &why);
  if (!ran) GTEST_SKIP() << why;
}

TEST(DataBrowser, VethBetweenTwoNamespacesWithLocalNames) {
  std::string why;
  if (!haveBrowser(&why)) GTEST_SKIP() << why;
  krvtest::vethLayout net(std::to_string(::getpid()));
  if (!net.ok()) GTEST_SKIP() << net.why();
  bool ran = krvtest::RunIn(net.host(), [&] {
    ssdpEar ear(krvtest::vethHostAddr);
    gstEngineConfig cfg;  // no loopback: only krvh0 survives the filter
    auto r = runFetch(cfg, net.viewerPrefix(), false, [] { return dataLocalAddrs(systemIfaceAddrs(), false); });
    checkFetch(r, {krvtest::vethDeniedAddr});
    // Chromium named itself by ".local" names only; the session resolved them by mDNS.
    EXPECT_TRUE(std::ranges::any_of(r.viewerCands, [](auto& c) { return c.find(".local ") != std::string::npos; }));
    EXPECT_TRUE(ear.ok);
    EXPECT_EQ(ear.searches(), 0) << "an M-SEARCH was sent";
  });
  EXPECT_TRUE(ran);
}

// The first data sessions of a fresh process, offered at once while the engine is still coming up
// (GStreamer's init and plugins, the DTLS certificate): the hub hands the host both "open"s with
// each viewer's offer and first candidates right behind them, as it does for viewers that offer
// at once. Then two more sessions on the warm engine, the same way. Every session must be
// served; the times from the "open"s to each session's "opened", answer and served clip are
// printed. Left out of the suite: scripts/data-first-stress runs it many times, each in a new
// process, on a machine it keeps busy.
TEST(DataBrowser, DISABLED_FirstSessionsWhileTheEngineLoads) {
  std::string why;
  if (!haveBrowser(&why)) GTEST_SKIP() << why;
  krvtest::vethLayout net(std::to_string(::getpid()));
  if (!net.ok()) GTEST_SKIP() << net.why();
  constexpr int n = 2;  // the host's limit per hub connection
  using tp = std::chrono::steady_clock::time_point;
  bool ran = krvtest::RunIn(net.host(), [&] {
    krvtest::logCapture log;
    auto src = std::make_shared<memSource>(16380 * 3 + 1);
    dataStackOpts o;
    o.api = newGstEngine(gstEngineConfig{});
    o.src = src;
    o.mdnsIfaces = [] { return dataLocalAddrs(systemIfaceAddrs(), false); };
    auto stack = std::make_shared<dataStack>(std::move(o));
    auto bridge = std::make_unique<signalBridge>(krvtest::stubHooks(camA, "cam-a"), bridgeOpts{"http://127.0.0.1:1"}, stack);
    // The round's sessions: their viewers and when each one's "opened" and answer went.
    struct sess {
      std::string sid;
      std::unique_ptr<viewer> v;
      tp opened{}, answered{}, done{};
      json result;
    };
    std::mutex mu;
    std::vector<sess*> cur;
    auto conn = std::make_shared<hubConn>(*bridge, Context::background(), 1, [&](std::string_view t) -> Status {
      auto e = decodeHubEnv(t);
      std::lock_guard lk(mu);
      for (auto* s : cur) {
        if (!e || e->sid != s->sid) continue;
        if (e->t == "opened") s->opened = std::chrono::steady_clock::now();
        if (e->m && e->m->type == "webrtc/answer") s->answered = std::chrono::steady_clock::now();
        s->v->write(std::string(t));
      }
      return {};
    });
    std::string report;
    auto round = [&](const std::string& tag) {
      std::vector<sess> ss(n);
      for (int i = 0; i < n; ++i) {
        ss[i].sid = tag + std::to_string(i + 1);
        ss[i].v = std::make_unique<viewer>();
        auto args = net.viewerPrefix();
        args.insert(args.end(), {"node", std::string(KRV_SOURCE_DIR) + "/tests/remote/dc_viewer.mjs", ss[i].sid, evA,
                                 "--no-second", "--bound-ms=150000"});
        ASSERT_TRUE(ss[i].v->start(args));
      }
      {
        std::lock_guard lk(mu);
        cur.clear();
        for (auto& s : ss) cur.push_back(&s);
      }
      // Each viewer's lines up to its offer (and what follows within 200 ms) are held back.
      std::vector<std::vector<std::string>> held(n);
      const auto until = std::chrono::steady_clock::now() + 90s;
      for (int i = 0; i < n; ++i)
        for (bool offered = false; !offered && std::chrono::steady_clock::now() < until;)
          if (auto l = ss[i].v->line(1s)) {
            held[i].push_back(*l);
            offered = l->find("webrtc/offer") != std::string::npos;
          }
      for (int i = 0; i < n; ++i)
        while (auto l = ss[i].v->line(200ms)) held[i].push_back(*l);
      const tp t0 = std::chrono::steady_clock::now();
      for (auto& s : ss)
        ASSERT_TRUE(conn->onText(R"({"t":"open","sid":")" + s.sid + R"(","kind":"data","clips":true,"cameras":[")" + camA + R"("]})"));
      for (int i = 0; i < n; ++i)
        for (auto& l : held[i]) (void)conn->onText(l);
      // Then the viewers live, until each reports.
      for (auto stop = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < stop;) {
        bool all = true;
        for (auto& s : ss) {
          if (s.result.is_object()) continue;
          all = false;
          auto l = s.v->line(50ms);
          if (!l) continue;
          auto j = json::parse(*l, nullptr, false);
          if (j.is_object() && j.value("t", "") == "result") {
            s.result = j;
            s.done = std::chrono::steady_clock::now();
          } else {
            (void)conn->onText(*l);
          }
        }
        if (all) break;
      }
      for (auto& s : ss) (void)conn->onText(R"({"t":"close","sid":")" + s.sid + R"("})");
      std::lock_guard lk(mu);
      auto ms = [&](tp t) { return t == tp{} ? -1L : long(std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count()); };
      for (auto& s : ss) {
        report += fmt::format("{}: opened {} ms, answer {} ms, served {} ms after the opens\n", s.sid, ms(s.opened),
                              ms(s.answered), ms(s.done));
        EXPECT_TRUE(s.result.is_object() && !s.result.contains("error") && s.result["sha"] == src->sha())
            << s.sid << ": " << s.result.dump();
      }
      cur.clear();
    };
    round("a");
    if (!HasFatalFailure()) round("b");
    conn->finish();
    conn.reset();
    bridge.reset();
    stack.reset();
    std::string text = log.stop();
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      if (std::string_view(text).substr(at, nl - at).find("данные:") != std::string_view::npos) report += text.substr(at, nl - at + 1);
      at = nl + 1;
    }
    std::cout << report;
  });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace krv
