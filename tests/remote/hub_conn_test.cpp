// One hub connection's session table without a network: a recording writer stands for the hub.
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "remote/hub.h"
#include "remote/relay.h"
#include "remote/ws_link.h"

using namespace krv;

namespace {

struct recorder {
  std::mutex mu;
  std::vector<std::string> sent;
  hubConn::writeFn fn() {
    return [this](std::string_view t) -> Status {
      std::lock_guard lk(mu);
      sent.emplace_back(t);
      return {};
    };
  }
};

bridgeHooks noHooks() {
  bridgeHooks h;
  h.go2rtcAlive = [] { return true; };
  h.go2rtcCur = [] { return std::optional<streamServer>(); };
  h.localKey = [](std::string_view) { return std::optional<std::string>(); };
  h.cameraHasSub = [](std::string_view) { return std::optional<bool>(); };
  h.session = [] { return std::pair<std::string, uint64_t>{"t", 1}; };
  h.refreshAccess = [](const Context&, uint64_t, const std::string&) -> Status { return {}; };
  h.onRevoked = [](uint64_t) {};
  h.markUnsupported = [] {};
  return h;
}

}  // namespace

TEST(HubConnTable, EndSessionRemovesOnceAndNotifiesWithACutReason) {
  signalBridge b(noHooks(), bridgeOpts{"http://127.0.0.1:9", 1, "1.0.0"}, nullptr);
  recorder r;
  auto c = std::make_shared<hubConn>(b, Context::background(), 1, r.fn());
  auto s = std::make_shared<bridgeSess>();
  s->sid = "v1";
  s->main = true;
  {
    std::lock_guard lk(c->mu);
    c->sess.emplace("v1", s);
    c->nMain = 1;
  }
  b.views_ = 1;

  c->endSession("nobody", "limit", true);
  EXPECT_TRUE(r.sent.empty()) << "an unknown sid sends nothing";

  c->endSession("v1", std::string(40, 'r'), true);
  c->endSession("v1", "go2rtc_closed", true);  // the other side, a moment later
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0], R"({"t":"close","sid":"v1","reason":")" + std::string(32, 'r') + R"("})");
  EXPECT_EQ(b.views(), 0);
  EXPECT_EQ(c->nMain, 0);
  EXPECT_TRUE(s->closed);

  // closeAll ends without a word.
  auto s2 = std::make_shared<bridgeSess>();
  s2->sid = "v2";
  {
    std::lock_guard lk(c->mu);
    c->sess.emplace("v2", s2);
  }
  b.views_ = 1;
  c->closeAll();
  EXPECT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(b.views(), 0);
  EXPECT_TRUE(c->sess.empty());
}

namespace {

// go2rtc's socket as the forward sees it: records what is written.
struct fakeLink : wsLink {
  std::mutex mu;
  std::vector<std::string> writes;
  Result<wsMessage> read(const Context&) override { return fail(errWsClosed); }
  Status write(std::string_view text, Duration) override {
    std::lock_guard lk(mu);
    writes.emplace_back(text);
    return {};
  }
  void shutdown() override {}
  int closeCode() const override { return 0; }
};

}  // namespace

TEST(HubConnTable, MessageFilterByTypeAndSize) {
  signalBridge b(noHooks(), bridgeOpts{"http://127.0.0.1:9", 1, "1.0.0"}, nullptr);
  recorder r;
  auto c = std::make_shared<hubConn>(b, Context::background(), 1, r.fn());
  auto link = std::make_shared<fakeLink>();
  auto s = std::make_shared<bridgeSess>();
  s->sid = "v";
  s->g2 = link;
  {
    std::lock_guard lk(c->mu);
    c->sess.emplace("v", s);
  }
  b.views_ = 1;
  auto msg = [](const std::string& type, size_t n) {
    return R"({"t":"msg","sid":"v","m":{"type":")" + type + R"(","value":")" + std::string(n, 'x') + R"("}})";
  };
  struct tc {
    std::string text;
    bool forwarded;
  };
  const tc cases[] = {
      {msg("webrtc/offer", 16384), true},
      {msg("webrtc/offer", 16385), false},
      {msg("webrtc/candidate", 1024), true},
      {msg("webrtc/candidate", 1025), false},
      {msg("webrtc/candidate", 0), true},  // the viewer's end of gathering
      {msg("webrtc/answer", 10), false},
      {msg("error", 10), false},
      {R"({"t":"msg","sid":"v"})", false},
      {R"({"t":"msg","sid":"other","m":{"type":"webrtc/offer","value":"v=0"}})", false},
  };
  for (const auto& cs : cases) {
    size_t before = link->writes.size();
    EXPECT_TRUE(c->onText(cs.text));
    EXPECT_EQ(link->writes.size(), before + (cs.forwarded ? 1 : 0)) << cs.text.substr(0, 60);
  }
  EXPECT_TRUE(r.sent.empty()) << "nothing goes back to the hub";
  auto rv = c->onText(R"({"t":"revoked"})");
  ASSERT_FALSE(rv);
  EXPECT_TRUE(rv.error().is(errRevoked));
  c->closeAll();
  EXPECT_EQ(b.views(), 0);
}

// A video "open" whose sid names a data session is ignored, as a data "open" is for a video
// sid: otherwise one sid would sit in both tables and "msg" and "close" could not tell them apart.
TEST(HubConnTable, VideoOpenOnADataSidIsIgnored) {
  auto hooks = noHooks();
  hooks.localKey = [](std::string_view) { return std::optional<std::string>("cam-1"); };
  hooks.cameraHasSub = [](std::string_view) { return std::optional<bool>(false); };
  signalBridge b(std::move(hooks), bridgeOpts{"http://127.0.0.1:9", 1, "1.0.0"}, nullptr);
  recorder r;
  auto c = std::make_shared<hubConn>(b, Context::background(), 1, r.fn());
  {
    std::lock_guard lk(c->mu);
    c->dsess.emplace("x", nullptr);  // stands for a data session; only the key is looked at
  }
  EXPECT_TRUE(c->onText(R"({"t":"open","sid":"x","camera_id":"c1","quality":"main"})"));
  {
    std::lock_guard lk(c->mu);
    EXPECT_TRUE(c->sess.empty());
    c->dsess.clear();
  }
  EXPECT_EQ(b.views(), 0);
  // The same open on a free sid is taken (and, with go2rtc down here, refused by its task).
  EXPECT_TRUE(c->onText(R"({"t":"open","sid":"y","camera_id":"c1","quality":"main"})"));
  EXPECT_TRUE(krvtest::eventually([&] {
    std::lock_guard lk(r.mu);
    return !r.sent.empty();
  }));
  c->finish();
  std::lock_guard lk(r.mu);
  EXPECT_EQ(r.sent, (std::vector<std::string>{R"({"t":"close","sid":"y","reason":"go2rtc_down"})"}));
}
