// Data sessions over a stub hub connection and a scripted engine: refusals at "open", the order
// of the answer and the candidates, the one channel, the watchdog on an injected clock, and the
// teardown off the caller's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/log_capture.h"
#include "remote/data_session.h"
#include "remote/hub.h"
#include "remote/relay.h"

namespace krv {
namespace {

using namespace std::chrono_literals;
using krvtest::eventually;

// ---- a scripted engine ----

struct fakeChannel final : rtcChannel {
  explicit fakeChannel(std::string l) : lbl(std::move(l)) {}
  std::string label() const override { return lbl; }
  uint64_t bufferedAmount() const override { return 0; }
  void setBufferedAmountLowThreshold(uint64_t) override {}
  Status send(std::span<const uint8_t> d) override {
    std::lock_guard lk(mu);
    bins.emplace_back(d.begin(), d.end());
    return {};
  }
  Status sendText(std::string_view t) override {
    std::lock_guard lk(mu);
    texts.emplace_back(t);
    return {};
  }
  void close() override { closed = true; }
  void setEvents(events e) override {
    std::lock_guard lk(mu);
    ev = std::move(e);
  }
  void deliver(std::string_view text) {
    events e;
    {
      std::lock_guard lk(mu);
      e = ev;
    }
    if (e.onMessage) e.onMessage(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), true);
  }
  void hangUp() {
    events e;
    {
      std::lock_guard lk(mu);
      e = ev;
    }
    if (e.onClose) e.onClose();
  }
  std::vector<std::string> sentTexts() {
    std::lock_guard lk(mu);
    return texts;
  }
  std::string lbl;
  std::mutex mu;
  events ev;
  std::vector<std::string> texts;
  std::vector<std::vector<uint8_t>> bins;
  std::atomic<bool> closed{false};
};

struct fakePeer final : rtcPeer {
  void setEvents(rtcPeerEvents e) override {
    std::lock_guard lk(mu);
    ev = std::move(e);
  }
  Result<std::string> answer(std::string_view offer) override {
    ++answers;
    {
      std::unique_lock lk(mu);
      seen.push_back("offer " + std::string(offer));
      cv.wait(lk, [&] { return !hold; });
    }
    if (offer == "bad") return fail(errRtcOffer);
    if (offer == "broken") return fail(errRtcEngine);
    if (offer == "huge") return std::string(16385, 'a');
    return "v=0 answer to " + std::string(offer);
  }
  void addRemoteCandidate(std::string_view line) override {
    std::lock_guard lk(mu);
    remote.emplace_back(line);
    seen.emplace_back(line);
  }
  std::string selectedPair() const override { return "локальный host, удалённый host"; }
  void close() override {
    closeThread = std::this_thread::get_id();
    closed = true;
  }
  rtcPeerEvents events() {
    std::lock_guard lk(mu);
    return ev;
  }
  void release() {
    {
      std::lock_guard lk(mu);
      hold = false;
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  rtcPeerEvents ev;
  std::vector<std::string> remote;
  std::vector<std::string> seen;  // offers and remote candidates, in the order given
  std::atomic<int> answers{0};
  std::atomic<bool> closed{false};
  std::thread::id closeThread;
};

struct fakeEngine final : rtcEngine {
  Result<std::shared_ptr<rtcPeer>> newPeer() override {
    if (loading) loading();  // the module's load, before the first peer
    if (refuse) return fail(errRtcEngine);
    auto p = std::make_shared<fakePeer>();
    p->hold = holdAnswers;
    std::lock_guard lk(mu);
    peers.push_back(p);
    return std::shared_ptr<rtcPeer>(p);
  }
  std::shared_ptr<fakePeer> peer(size_t i = 0) {
    std::lock_guard lk(mu);
    return i < peers.size() ? peers[i] : nullptr;
  }
  std::mutex mu;
  std::vector<std::shared_ptr<fakePeer>> peers;
  bool refuse = false;
  bool holdAnswers = false;
  std::function<void()> loading;
};

// Clips of two cameras; each event id names its camera by its first letter.
struct fakeSource final : clipSource {
  std::map<std::string, dcClipInfo> info(const std::vector<std::string>& ids) override {
    std::map<std::string, dcClipInfo> out;
    for (auto& id : ids) out[id] = dcClipInfo{"ready", "h264", 1000, 10};
    return out;
  }
  Result<dcClipFile> openClip(const std::string&) override { return fail(Error("нет")); }
  Result<dcPreview> preview(const std::string&) override { return fail(Error("нет")); }
  std::optional<std::string> eventCamera(const std::string& id) override {
    return id[0] == 'a' ? std::optional<std::string>("cam-a") : std::optional<std::string>("cam-b");
  }
};

const std::string camA = "11111111-2222-4333-8444-555555555555";
const std::string camB = "AAAAAAAA-2222-4333-8444-555555555555";  // upper case is a UUID too
const std::string camUnknown = "99999999-2222-4333-8444-555555555555";
const std::string evA = "a1111111-2222-4333-8444-555555555555";
const std::string evB = "b1111111-2222-4333-8444-555555555555";

// The hub connection over a recording writer, a bridge with a stub camera table and a stack
// on the scripted engine and an injected clock.
struct harness {
  explicit harness(bool withStack = true) {
    bridgeHooks hk;
    hk.go2rtcAlive = [] { return true; };
    hk.go2rtcCur = [] { return std::nullopt; };
    hk.localKey = [](std::string_view id) -> std::optional<std::string> {
      if (id == camA) return "cam-a";
      if (id == camB) return "cam-b";
      return std::nullopt;
    };
    hk.cameraHasSub = [](std::string_view) { return std::nullopt; };
    hk.session = [] { return std::pair<std::string, uint64_t>{"tok", 1}; };
    hk.refreshAccess = [](const Context&, uint64_t, const std::string&) -> Status { return {}; };
    hk.onRevoked = [](uint64_t) {};
    hk.markUnsupported = [] {};
    if (withStack) {
      dataStackOpts o;
      o.api = engine;
      o.src = std::make_shared<fakeSource>();
      o.tick = 5ms;
      o.now = [this] { return TimePoint(Duration(clock.load())); };
      o.mdnsIfaces = [] { return std::vector<ifaceAddr>{}; };
      o.mdnsBound = 50ms;
      stack = std::make_shared<dataStack>(std::move(o));
    }
    bridge = std::make_unique<signalBridge>(hk, bridgeOpts{"http://127.0.0.1:1"}, stack);
    conn = std::make_shared<hubConn>(*bridge, Context::background(), 1, [this](std::string_view t) -> Status {
      if (failWrites) return fail(Error("запись не удалась"));
      auto e = decodeHubEnv(t);
      std::lock_guard lk(mu);
      if (e) out.push_back(*e);
      return {};
    });
  }
  ~harness() {
    conn->finish();
    conn.reset();
    bridge.reset();
    stack.reset();
  }
  void advance(Duration d) { clock += d.count(); }
  void hub(const std::string& json) { ASSERT_TRUE(conn->onText(json)); }
  void open(const std::string& sid, std::vector<std::string> cams = {camA}, bool clips = true) {
    std::string list;
    for (auto& c : cams) list += (list.empty() ? "\"" : ",\"") + c + "\"";
    hub(R"({"t":"open","sid":")" + sid + R"(","kind":"data","clips":)" + (clips ? "true" : "false") +
        R"(,"cameras":[)" + list + "]}");
  }
  void msg(const std::string& sid, const std::string& type, const std::string& value) {
    hub(R"({"t":"msg","sid":")" + sid + R"(","m":{"type":")" + type + R"(","value":")" + value + R"("}})");
  }
  std::vector<hubEnv> sent() {
    std::lock_guard lk(mu);
    return out;
  }
  // The reason of the "close" sent for sid, once one has been.
  std::optional<std::string> closedWith(const std::string& sid) {
    for (auto& e : sent())
      if (e.t == "close" && e.sid == sid) return e.reason;
    return std::nullopt;
  }
  bool waitClose(const std::string& sid, const std::string& reason, std::chrono::milliseconds limit = 5s) {
    return eventually([&] { return closedWith(sid) == reason; }, limit);
  }
  bool opened(const std::string& sid) {
    return eventually([&] {
      for (auto& e : sent())
        if (e.t == "opened" && e.sid == sid) return true;
      return false;
    });
  }
  size_t live() {
    std::lock_guard lk(conn->mu);
    return conn->dsess.size();
  }

  std::shared_ptr<fakeEngine> engine = std::make_shared<fakeEngine>();
  std::atomic<int64_t> clock{1'000'000'000'000};
  std::shared_ptr<dataStack> stack;
  std::unique_ptr<signalBridge> bridge;
  std::shared_ptr<hubConn> conn;
  std::atomic<bool> failWrites{false};
  std::mutex mu;
  std::vector<hubEnv> out;
};

TEST(DataOpen, RefusalsCreateNothing) {
  std::vector<std::string> many(65, camA);
  struct {
    const char* what;
    std::vector<std::string> cams;
    const char* reason;
  } cases[] = {
      {"65 ids", many, "bad_request"},
      {"no ids", {}, "bad_request"},
      {"not a UUID", {camA, "cam-a"}, "bad_request"},
      {"UUID with braces", {"{" + camA + "}"}, "bad_request"},
      {"no synced camera", {camUnknown}, "not_found"},
  };
  harness t;
  int n = 0;
  for (auto& c : cases) {
    std::string sid = "r" + std::to_string(n++);
    t.open(sid, c.cams);
    EXPECT_EQ(t.closedWith(sid), c.reason) << c.what;
  }
  EXPECT_EQ(t.live(), 0u);
  EXPECT_EQ(t.engine->peer(), nullptr);
}

TEST(DataOpen, WithoutStackUnsupportedAndThirdSessionLimit) {
  {
    harness t(false);
    t.open("s1");
    EXPECT_EQ(t.closedWith("s1"), "unsupported");
  }
  harness t;
  t.open("s1");
  t.open("s2");
  t.open("s3");
  EXPECT_EQ(t.closedWith("s3"), "limit");
  EXPECT_EQ(t.live(), 2u);
  // The same sid again, as data or as the sid of a video session: no reply at all.
  t.open("s1");
  {
    auto vs = std::make_shared<bridgeSess>();
    vs->sid = "v1";
    std::lock_guard lk(t.conn->mu);
    t.conn->sess.emplace("v1", vs);
    t.bridge->views_++;
  }
  t.open("v1");
  EXPECT_TRUE(t.opened("s1"));
  EXPECT_TRUE(t.opened("s2"));
  for (auto& e : t.sent()) {
    EXPECT_FALSE(e.t == "close" && (e.sid == "s1" || e.sid == "v1")) << e.sid;
    EXPECT_FALSE(e.t == "opened" && e.sid == "v1");
  }
  EXPECT_EQ(t.live(), 2u);
}

TEST(DataOpen, MixedListReadsOnlyMappedCameras) {
  harness t;
  t.open("s1", {camUnknown, camA});
  ASSERT_TRUE(t.opened("s1"));
  auto p = t.engine->peer();
  auto ch = std::make_shared<fakeChannel>("kx-ev1");
  p->events().onChannel(ch);
  ch->deliver(R"({"id":1,"op":"info","events":[")" + evA + R"(",")" + evB + R"("]})");
  ASSERT_TRUE(eventually([&] { return !ch->sentTexts().empty(); }));
  auto reply = nlohmann::json::parse(ch->sentTexts()[0]);
  EXPECT_EQ(reply["clips"][evA]["state"], "ready");
  EXPECT_EQ(reply["clips"][evB]["state"], "none");
}

TEST(DataSignalling, AnswerFirstThenBufferedCandidatesInOrderEmptyLast) {
  harness t;
  t.engine->holdAnswers = true;
  t.open("s1");
  ASSERT_TRUE(t.opened("s1"));
  auto p = t.engine->peer();
  t.msg("s1", "webrtc/offer", "o1");
  ASSERT_TRUE(eventually([&] { return p->answers == 1; }));
  auto ev = p->events();
  ev.onCandidate("candidate:1 1 udp 1 10.9.0.1 5000 typ host");
  ev.onCandidate("candidate:2 1 udp 1 10.9.0.1 5001 typ host");
  p->release();
  ASSERT_TRUE(eventually([&] { return t.sent().size() >= 4; }));
  ev.onCandidate("candidate:3 1 udp 1 10.9.0.1 5002 typ host");
  ev.onCandidate("");
  ASSERT_TRUE(eventually([&] { return t.sent().size() >= 6; }));
  auto s = t.sent();
  using sp = std::pair<std::string, std::string>;
  std::vector<sp> got;
  for (auto& e : s)
    if (e.t == "msg") got.emplace_back(e.m->type, e.m->value);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], (sp{"webrtc/answer", "v=0 answer to o1"}));
  EXPECT_EQ(got[1].second, "candidate:1 1 udp 1 10.9.0.1 5000 typ host");
  EXPECT_EQ(got[2].second, "candidate:2 1 udp 1 10.9.0.1 5001 typ host");
  EXPECT_EQ(got[3].second, "candidate:3 1 udp 1 10.9.0.1 5002 typ host");
  EXPECT_EQ(got[4], (sp{"webrtc/candidate", ""}));
  EXPECT_EQ(s[0].t, "opened");
}

// Both sessions of a connection may be offered while the first peer still waits for the engine's
// module to load (the second waits behind it): what comes meanwhile waits in each session's own
// queue and reaches that session's peer once it exists, the offer first and then the
// candidates in their order, whichever session the engine serves first.
TEST(DataSignalling, WhatArrivesWhileTheEngineLoadsReachesEachPeerInOrder) {
  harness t;
  std::mutex lm;
  std::condition_variable lcv;
  bool loaded = false;
  std::atomic<int> waiting{0};
  t.engine->loading = [&] {
    ++waiting;
    std::unique_lock lk(lm);
    lcv.wait(lk, [&] { return loaded; });
  };
  auto cand = [](int n) { return "candidate:" + std::to_string(n) + " 1 udp 1 192.0.2.1 " + std::to_string(5000 + n) + " typ host"; };
  t.open("s1");
  t.open("s2");
  ASSERT_TRUE(eventually([&] { return waiting.load() == 2; }));
  t.msg("s2", "webrtc/offer", "o2");
  t.msg("s1", "webrtc/offer", "o1");
  for (int i = 1; i <= 3; ++i) {
    t.msg("s1", "webrtc/candidate", cand(10 + i));
    t.msg("s2", "webrtc/candidate", cand(20 + i));
  }
  t.msg("s1", "webrtc/candidate", "");
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(t.sent().empty()) << "signalled before the engine was there";
  {
    std::lock_guard lk(lm);
    loaded = true;
  }
  lcv.notify_all();
  ASSERT_TRUE(t.opened("s1"));
  ASSERT_TRUE(t.opened("s2"));
  std::map<std::string, std::vector<std::string>> want = {
      {"offer o1", {"offer o1", cand(11), cand(12), cand(13)}},
      {"offer o2", {"offer o2", cand(21), cand(22), cand(23)}},
  };
  for (size_t i = 0; i < 2; ++i) {
    auto p = t.engine->peer(i);
    ASSERT_TRUE(p);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(p->mu);
      return p->seen.size() >= 4;
    }));
    std::lock_guard lk(p->mu);
    ASSERT_TRUE(want.contains(p->seen[0])) << p->seen[0];
    EXPECT_EQ(p->seen, want[p->seen[0]]);
    want.erase(p->seen[0]);
  }
  EXPECT_TRUE(eventually([&] {
    int answers = 0;
    for (auto& e : t.sent()) answers += e.t == "msg" && e.m->type == "webrtc/answer";
    return answers == 2;
  }));
}

TEST(DataSignalling, SecondOfferAnd65thCandidateDroppedEmptyCandidateIgnored) {
  harness t;
  t.open("s1");
  ASSERT_TRUE(t.opened("s1"));
  auto p = t.engine->peer();
  t.msg("s1", "webrtc/offer", "o1");
  t.msg("s1", "webrtc/offer", "o2");
  t.msg("s1", "webrtc/candidate", "");
  for (int i = 0; i < 70; ++i) t.msg("s1", "webrtc/candidate", "candidate:" + std::to_string(i) + " 1 udp 1 10.9.0.1 5000 typ host");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(p->mu);
    return p->remote.size() == 63;  // the empty one counted among the first 64
  }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p->answers, 1);
  std::lock_guard lk(p->mu);
  EXPECT_EQ(p->remote.size(), 63u);
  EXPECT_EQ(p->remote.front(), "candidate:0 1 udp 1 10.9.0.1 5000 typ host");
}

TEST(DataSignalling, UnresolvedLocalNameNeverReachesTheEngine) {
  harness t;
  t.open("s1");
  ASSERT_TRUE(t.opened("s1"));
  auto p = t.engine->peer();
  t.msg("s1", "webrtc/candidate", "candidate:1 1 udp 1 0b9e2e1c-6a0d-4a3e-9d1b-1f2e3d4c5b6a.local 5000 typ host");
  t.msg("s1", "webrtc/candidate", "candidate:2 1 udp 1 10.9.0.1 5000 typ host");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(p->mu);
    return !p->remote.empty();
  }));
  std::lock_guard lk(p->mu);
  ASSERT_EQ(p->remote.size(), 1u);
  EXPECT_EQ(p->remote[0], "candidate:2 1 udp 1 10.9.0.1 5000 typ host");
}

TEST(DataSignalling, FailuresEndTheSessionWithTheirReason) {
  struct {
    const char* what;
    std::function<void(harness&)> act;
    const char* reason;
  } cases[] = {
      {"peer not made", [](harness& t) { t.engine->refuse = true; t.open("s1"); }, "internal"},
      {"offer refused", [](harness& t) { t.open("s1"); t.msg("s1", "webrtc/offer", "bad"); }, "bad_request"},
      {"answer failed", [](harness& t) { t.open("s1"); t.msg("s1", "webrtc/offer", "broken"); }, "internal"},
      {"answer over 16384 bytes", [](harness& t) { t.open("s1"); t.msg("s1", "webrtc/offer", "huge"); }, "internal"},
      {"ICE failed",
       [](harness& t) {
         t.open("s1");
         ASSERT_TRUE(t.opened("s1"));
         t.engine->peer()->events().onState("failed");
       },
       "ice_failed"},
      {"viewer closed the channel",
       [](harness& t) {
         t.open("s1");
         ASSERT_TRUE(t.opened("s1"));
         auto ch = std::make_shared<fakeChannel>("kx-ev1");
         t.engine->peer()->events().onChannel(ch);
         ch->hangUp();
       },
       "closed"},
  };
  for (auto& c : cases) {
    harness t;
    c.act(t);
    EXPECT_TRUE(t.waitClose("s1", c.reason)) << c.what << ": " << t.closedWith("s1").value_or("(none)");
    EXPECT_TRUE(eventually([&] { return t.live() == 0; })) << c.what;
    if (auto p = t.engine->peer()) {
      EXPECT_TRUE(eventually([&] { return p->closed.load(); })) << c.what;
    }
  }
}

TEST(DataSignalling, OpenedWriteFailureEndsWithoutNotice) {
  harness t;
  t.failWrites = true;
  t.open("s1");
  ASSERT_TRUE(eventually([&] { return t.engine->peer() && t.live() == 0; }));
  t.failWrites = false;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(t.closedWith("s1"), std::nullopt);
  EXPECT_TRUE(eventually([&] { return t.engine->peer()->closed.load(); }));
}

TEST(DataChannel, OnlyTheFirstKxChannelServes) {
  harness t;
  t.open("s1");
  ASSERT_TRUE(t.opened("s1"));
  auto ev = t.engine->peer()->events();
  auto other = std::make_shared<fakeChannel>("chat");
  auto first = std::make_shared<fakeChannel>("kx-ev1");
  auto second = std::make_shared<fakeChannel>("kx-ev1");
  ev.onChannel(other);
  ev.onChannel(first);
  ev.onChannel(second);
  EXPECT_TRUE(eventually([&] { return other->closed && second->closed; }));
  EXPECT_FALSE(first->closed);
  first->deliver(R"({"id":1,"op":"info","events":[")" + evA + R"("]})");
  second->deliver(R"({"id":1,"op":"info","events":[")" + evA + R"("]})");
  ASSERT_TRUE(eventually([&] { return first->sentTexts().size() == 1; }));
  EXPECT_TRUE(second->sentTexts().empty());
  EXPECT_EQ(t.closedWith("s1"), std::nullopt);
}

TEST(DataChannel, ElevenBadRequestsEndTheSession) {
  harness t;
  t.open("s1");
  ASSERT_TRUE(t.opened("s1"));
  auto ch = std::make_shared<fakeChannel>("kx-ev1");
  t.engine->peer()->events().onChannel(ch);
  for (int i = 0; i < 11; ++i) ch->deliver("not json");
  EXPECT_TRUE(t.waitClose("s1", "bad_request"));
}

TEST(DataEnd, HubCloseEndsQuietlyAndTearsDownOffTheCallersThread) {
  harness t;
  t.open("s1");
  ASSERT_TRUE(t.opened("s1"));
  auto p = t.engine->peer();
  auto ch = std::make_shared<fakeChannel>("kx-ev1");
  p->events().onChannel(ch);
  t.hub(R"({"t":"close","sid":"s1"})");
  EXPECT_EQ(t.live(), 0u);
  ASSERT_TRUE(eventually([&] { return p->closed.load(); }));
  EXPECT_NE(p->closeThread, std::this_thread::get_id());
  EXPECT_TRUE(ch->closed);
  EXPECT_EQ(t.closedWith("s1"), std::nullopt);
  // Events after the end do nothing.
  p->events().onCandidate("candidate:9 1 udp 1 10.9.0.1 5009 typ host");
  auto late = std::make_shared<fakeChannel>("kx-ev1");
  p->events().onChannel(late);
  std::this_thread::sleep_for(20ms);
  for (auto& e : t.sent()) EXPECT_NE(e.t, "msg");
}

TEST(DataWatchdog, LimitsOnTheInjectedClock) {
  struct {
    const char* what;
    bool clips;
    bool connect;
    bool busy;           // a message every minute
    Duration quiet;      // must not end before this
    Duration end;        // ends by this
    const char* reason;
  } cases[] = {
      {"never connected", true, false, false, 30s, 31s, "ice_timeout"},
      {"idle without grant", false, true, false, 2min, 2min + 1s, "idle"},
      {"idle with grant", true, true, false, 10min, 10min + 1s, "idle"},
      {"busy without grant", false, true, true, 10min, 10min + 1s, "expired"},
      {"busy with grant", true, true, true, 1h, 1h + 1s, "expired"},
  };
  for (auto& c : cases) {
    harness t;
    t.open("s1", {camA}, c.clips);
    ASSERT_TRUE(t.opened("s1"));
    auto p = t.engine->peer();
    auto ch = std::make_shared<fakeChannel>("kx-ev1");
    if (c.connect) {
      p->events().onState("connected");
      p->events().onChannel(ch);
    }
    int id = 1;
    // Walk the clock to the quiet point in steps of at most a minute, letting ticks see it.
    for (Duration at{0}; at < c.quiet;) {
      Duration step = std::min<Duration>(1min, c.quiet - at);
      t.advance(step);
      at += step;
      if (c.busy) ch->deliver(R"({"id":)" + std::to_string(id++) + R"(,"op":"cancel","ref":1})");
      std::this_thread::sleep_for(15ms);
    }
    EXPECT_EQ(t.closedWith("s1"), std::nullopt) << c.what;
    t.advance(c.end - c.quiet);
    EXPECT_TRUE(t.waitClose("s1", c.reason)) << c.what << ": " << t.closedWith("s1").value_or("(none)");
  }
}

// The first peer of a host waits for the engine's module to load, which on a loaded machine can
// take most of the ICE limit: the limit counts from the peer, since ICE cannot start before it.
// A session that ends before it had a channel says in the log how far it came.
TEST(DataWatchdog, IceLimitCountsFromThePeerNotTheEngineLoad) {
  struct {
    const char* what;
    bool connect;             // the peer connects 20 s after it exists
    const char* reason;       // the end once 31 s have passed since the peer
    const char* logged;       // what the end without a channel logs, or nothing
  } cases[] = {
      {"connects after a slow load", true, "idle", nullptr},
      {"never connects", false, "ice_timeout", "(ice_timeout) через 56 с: ответ отправлен, состояние соединения connecting, кандидатов своих 1, от зрителя 1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    krvtest::logCapture log;
    harness t;
    t.engine->loading = [&t] { t.advance(25s); };
    t.open("s1", {camA}, false);
    ASSERT_TRUE(t.opened("s1"));
    auto p = t.engine->peer();
    t.msg("s1", "webrtc/offer", "o1");
    t.msg("s1", "webrtc/candidate", "candidate:1 1 udp 1 192.0.2.1 5000 typ host");
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(p->mu);
      return p->answers.load() == 1 && !p->remote.empty();
    }));
    p->events().onCandidate("candidate:2 1 udp 1 198.51.100.1 5000 typ host");
    p->events().onState("connecting");
    t.advance(20s);  // 45 s since the session was accepted, 20 s since its peer
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(t.closedWith("s1"), std::nullopt) << "the engine's load counted against the ICE limit";
    if (c.connect) {
      p->events().onState("connected");
      p->events().onChannel(std::make_shared<fakeChannel>("kx-ev1"));
    }
    t.advance(11s);
    if (c.connect) t.advance(2min);
    EXPECT_TRUE(t.waitClose("s1", c.reason)) << t.closedWith("s1").value_or("(none)");
    ASSERT_TRUE(eventually([&] { return t.live() == 0; }));
    std::string text = log.stop();
    if (c.logged)
      EXPECT_NE(text.find("данные: сессия s1: завершена без канала " + std::string(c.logged)), std::string::npos) << text;
    else
      EXPECT_EQ(text.find("без канала"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace krv
