// Many data sessions on the real engine, each answered and then ended by the hub, leave the
// process's descriptors and threads where they were: no pipeline, agent socket or task is kept.
#include <gtest/gtest.h>

#include <thread>

#include "data_harness.h"
#include "support/eventually.h"
#include "fakes/netns.h"
#include "remote/data_session.h"

namespace krv {
namespace {

using namespace std::chrono_literals;

const std::string camA = "11111111-2222-4333-8444-555555555555";

// A data-channel offer as a browser makes it; the engine answers it and starts gathering.
const std::string offerSDP =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "a=msid-semantic: WMS\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Qx7b\r\na=ice-pwd:mX2d9vJk1Lr0aZ8cT5yWq3nB\r\na=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 9A:3C:5E:1B:7D:2F:4A:6C:8E:0B:1D:3F:5A:7C:9E:2B:4D:6F:8A:0C:1E:3B:5D:7F:9A:2C:4E:6B:8D:0F:1A:3C\r\n"
    "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";

std::string jsonText(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '\r') o += "\\r";
    else if (c == '\n') o += "\\n";
    else o += c;
  }
  return o;
}

TEST(DataCycles, TwoHundredSessionsLeaveFdsAndThreadsAtBaseline) {
  std::string why;
  bool ran = krvtest::InFreshNetns([&] {
    dataStackOpts o;
    gstEngineConfig cfg;
    cfg.allowLoopback = true;
    o.api = newGstEngine(cfg);
    o.src = std::make_shared<cameraFilter>(nullptr, std::set<std::string>{});
    auto stack = std::make_shared<dataStack>(std::move(o));
    signalBridge bridge(krvtest::stubHooks(camA, "cam-a"), bridgeOpts{"http://127.0.0.1:1"}, stack);
    std::mutex mu;
    int answers = 0;
    auto conn = std::make_shared<hubConn>(bridge, Context::background(), 1, [&](std::string_view t) -> Status {
      if (t.find("webrtc/answer") != std::string_view::npos) {
        std::lock_guard lk(mu);
        ++answers;
      }
      return {};
    });
    auto cycle = [&](int i) {
      std::string sid = "c" + std::to_string(i);
      ASSERT_TRUE(conn->onText(R"({"t":"open","sid":")" + sid + R"(","kind":"data","cameras":[")" + camA + R"("]})"));
      ASSERT_TRUE(conn->onText(R"({"t":"msg","sid":")" + sid + R"(","m":{"type":"webrtc/offer","value":")" +
                               jsonText(offerSDP) + R"("}})"));
      ASSERT_TRUE(krvtest::eventually([&] {
        std::lock_guard lk(mu);
        return answers > i;
      }, 20s)) << "no answer in cycle " << i;
      ASSERT_TRUE(conn->onText(R"({"t":"close","sid":")" + sid + R"("})"));
    };
    // Warm-up: GStreamer's registry, type system and shared pools come up on first use.
    for (int i = 0; i < 5; ++i) cycle(i);
    std::this_thread::sleep_for(500ms);
    const int fds = krvtest::procCount("fd"), threads = krvtest::procCount("task");
    for (int i = 5; i < 205 && !HasFatalFailure(); ++i) cycle(i);
    EXPECT_TRUE(krvtest::eventually([&] {
      return krvtest::procCount("fd") <= fds && krvtest::procCount("task") <= threads;
    }, 30s)) << "fds " << fds << " -> " << krvtest::procCount("fd") << ", threads " << threads << " -> "
             << krvtest::procCount("task");
    conn->finish();
  }, &why);
  if (!ran) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace krv
