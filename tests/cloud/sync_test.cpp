#include "cloud/sync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/files.h"
#include "support/eventually.h"
#include "support/scoped_override.h"
#include "fakes/fake_cloud.h"

namespace krv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using krvtest::eventually;

// A clock that only the loop's waits move; actions run when the clock reaches their time, and
// a wait past the horizon ends the loop as a stop would.
struct loopClock {
  std::mutex mu;
  TimePoint start = TimePoint() + 1000h;
  TimePoint t = start;
  Duration horizon = 1h;
  std::multimap<Duration, std::function<void()>> actions;
  TimePoint now() {
    std::lock_guard lk(mu);
    return t;
  }
  double at() {
    std::lock_guard lk(mu);
    return std::chrono::duration<double>(t - start).count();
  }
  bool wait(const Context& c, Duration d, Wake&) {
    if (c.done()) return false;
    std::function<void()> act;
    {
      std::lock_guard lk(mu);
      TimePoint target = t + d;
      if (!actions.empty() && start + actions.begin()->first <= target) {
        t = std::max(t, start + actions.begin()->first);
        act = actions.begin()->second;
        actions.erase(actions.begin());
      } else {
        t = target;
      }
      if (t - start > horizon) return false;
    }
    if (act) act();
    return true;
  }
};

struct call {
  double at;
  std::string method, path;
  Json body;
};

Error cloudErr(int status, std::string code, int64_t currentSeq = 0) {
  cloudError ce;
  ce.status = status;
  ce.code = std::move(code);
  ce.currentSeq = currentSeq;
  return makeCloudError(ce);
}

camRecord cam(std::string name, std::string label = {}) {
  camRecord r;
  r.name = std::move(name);
  r.label = std::move(label);
  return r;
}

struct stubBridge : syncBridge {
  std::atomic<bool> up{false};
  std::atomic<int> starts{0}, stops{0};
  void start() override { starts++; }
  void stop() override { stops++; }
  bool connected() const override { return up.load(); }
};

struct SyncFixture : ::testing::Test {
  std::string dir;
  loopClock clk;
  std::mutex mu;
  std::vector<call> calls;
  std::vector<camRecord> recs{cam("door", "Дверь"), cam("yard")};
  std::atomic<bool> storeBlocked{false}, gateBlocked{false};
  std::vector<std::string> dropped;
  std::string linkedHost;
  // The cloud's answer to a call; by default it echoes the cameras with ids "id-<name>".
  std::function<Status(const std::string& method, const Json& body, Json* out)> reply =
      [](const std::string& method, const Json& body, Json* out) -> Status {
    if (method == "PUT" && out) {
      Json cs = Json::array();
      for (auto& c : body["cameras"]) cs.push_back({{"local_key", c["local_key"]}, {"id", "id-" + c["local_key"].get<std::string>()}});
      *out = {{"seq", body["seq"]}, {"cameras", cs}};
    }
    return {};
  };
  std::unique_ptr<cloudSync> sync;

  void SetUp() override {
    dir = fs::temp_directory_path() / ("krv-sync-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    sync = make();
  }
  void TearDown() override {
    sync.reset();
    fs::remove_all(dir);
  }
  std::unique_ptr<cloudSync> make() {
    cloudSync::hooks h;
    h.records = [this] {
      std::lock_guard lk(mu);
      return recs;
    };
    h.storeBlocked = [this] { return storeBlocked.load(); };
    h.go2rtcAlive = [] { return true; };
    h.blocked = [this] { return gateBlocked.load(); };
    h.linkedHostLocked = [this] { return linkedHost; };
    h.dropPending = [this](const std::string& host) { dropped.push_back(host); };
    h.call = [this](const Context&, std::string_view method, std::string_view path, const Json* body, Json* out) {
      {
        std::lock_guard lk(mu);
        calls.push_back({clk.at(), std::string(method), std::string(path), body ? *body : Json()});
      }
      return reply(std::string(method), body ? *body : Json(), out);
    };
    syncSeams s;
    s.now = [this] { return clk.now(); };
    s.wait = [this](const Context& c, Duration d, Wake& w) { return clk.wait(c, d, w); };
    return std::make_unique<cloudSync>(std::move(h), dir, s);
  }
  // Runs the loop until the clock passes the horizon; the calls made, in order.
  std::vector<call> runFor(Duration horizon) {
    clk.horizon = horizon;
    sync->start();
    EXPECT_TRUE(eventually([&] { return !sync->running(); }));
    sync->stop();
    std::lock_guard lk(mu);
    return calls;
  }
  static std::vector<double> times(const std::vector<call>& cs, const std::string& path) {
    std::vector<double> out;
    for (auto& c : cs)
      if (c.path == path) out.push_back(c.at);
    return out;
  }
  size_t ncalls() {
    std::lock_guard lk(mu);
    return calls.size();
  }
  std::string file() { return dir + "/sync.json"; }
  std::string readState() {
    std::ifstream in(file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(SyncFixture, FirstSyncAtOnceKicksDebounceAndTicks) {
  // Three camera changes within one second: one sync 2 s after the last of them.
  clk.actions.emplace(100s, [this] { sync->kick(); });
  clk.actions.emplace(100300ms, [this] { sync->kick(); });
  clk.actions.emplace(100900ms, [this] { sync->kick(); });
  auto cs = runFor(1250s);
  EXPECT_EQ(times(cs, "/host/cameras"), (std::vector<double>{0, 102.9, 600, 1200}));
  auto beats = times(cs, "/host/heartbeat");
  ASSERT_EQ(beats.size(), 20u);
  for (size_t i = 0; i < beats.size(); i++) EXPECT_EQ(beats[i], 60.0 * double(i + 1));
  auto& hb = cs[1];
  ASSERT_EQ(hb.path, "/host/heartbeat");
  EXPECT_EQ(hb.method, "POST");
  EXPECT_EQ(hb.body, Json({{"app_version", "0.5.1"}, {"go2rtc_ok", true}}));
  // Each sync used a fresh number.
  std::vector<int64_t> seqs;
  for (auto& c : cs)
    if (c.path == "/host/cameras") seqs.push_back(c.body["seq"]);
  EXPECT_EQ(seqs, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(sync->publicID("door"), "id-door");
  EXPECT_EQ(sync->localKey("id-yard"), "yard");
  EXPECT_EQ(readState(), R"({"version":1,"seq":4,"map":{"id-door":"door","id-yard":"yard"}})");
}

TEST_F(SyncFixture, RetryScheduleDoublesToFiveMinutesAndKeepsIt) {
  int fails = 9;
  reply = [&](const std::string& method, const Json& body, Json* out) -> Status {
    if (method != "PUT") return {};
    if (fails-- > 0) return fail(cloudErr(503, "UNAVAILABLE"));
    *out = {{"seq", body["seq"]}, {"cameras", Json::array()}};
    return {};
  };
  // A kick during a wait re-arms at 2 s but the doubled delay stays.
  clk.actions.emplace(400s, [this] { sync->kick(); });
  auto cs = runFor(1100s);
  EXPECT_EQ(times(cs, "/host/cameras"), (std::vector<double>{0, 5, 15, 35, 75, 155, 315, 402, 600, 900}));
}

TEST_F(SyncFixture, StaleSequenceIsCorrectedOnce) {
  struct {
    const char* name;
    std::vector<Error> errs;  // answers of the PUTs before success
    std::vector<int64_t> seqs;
    std::vector<double> at;
  } cases[] = {
      {"stale 7 then seq 8", {cloudErr(409, "SYNC_STALE", 7)}, {1, 8}, {0, 0}},
      {"stale twice: retried after 5 s, then 10 s",
       {cloudErr(409, "SYNC_STALE", 7), cloudErr(409, "SYNC_STALE", 9), cloudErr(409, "SYNC_STALE", 20),
        cloudErr(409, "SYNC_STALE", 30)},
       {1, 8, 9, 21, 22},
       {0, 0, 5, 5, 15}},
      {"negative current_seq", {cloudErr(409, "SYNC_STALE", -1)}, {1, 2}, {0, 5}},
      // One past the top has no successor: that sync fails instead of wrapping.
      {"current_seq at the top", {cloudErr(409, "SYNC_STALE", INT64_MAX)}, {1, 2}, {0, 5}},
      {"other code", {cloudErr(409, "CONFLICT", 7)}, {1, 2}, {0, 5}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    fs::remove(file());
    sync = make();
    size_t n = 0;
    reply = [&](const std::string& method, const Json& body, Json* out) -> Status {
      if (method != "PUT") return {};
      if (n < c.errs.size()) return fail(c.errs[n++]);
      *out = {{"seq", body["seq"]}, {"cameras", Json::array()}};
      return {};
    };
    clk.t = clk.start;
    auto cs = runFor(50s);
    std::vector<int64_t> seqs;
    for (auto& x : cs)
      if (x.path == "/host/cameras") seqs.push_back(x.body["seq"]);
    EXPECT_EQ(seqs, c.seqs);
    EXPECT_EQ(times(cs, "/host/cameras"), c.at);
    EXPECT_EQ(sync->stateCopy().seq, c.seqs.back());
  }
}

TEST_F(SyncFixture, SequenceAtTheTopIsNeverWrapped) {
  std::ofstream(file()) << R"({"version":1,"seq":9223372036854775807,"map":{"a":"door"}})";
  sync->loadState();
  auto st = sync->syncOnce(Context::background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errSyncSeqExhausted));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(sync->stateCopy().seq, INT64_MAX);
  EXPECT_EQ(sync->publicID("door"), "a");
}

TEST_F(SyncFixture, CamerasSentAsTheCloudWantsThem) {
  recs.clear();
  for (int i = 0; i < 40; i++) recs.push_back(cam(fmt::format("cam-{:02}", i), fmt::format("Камера {}", i)));
  recs[0].label = "";
  recs[1].label = std::string(70, 'x');
  recs[2].label = "a\tb\x7f" "c\xc2\x85" "d";
  recs[3].label = std::string(63, 'y') + "ё" + "z";
  recs[4].label = "bad\xff";
  ASSERT_TRUE(sync->syncOnce(Context::background()));
  ASSERT_EQ(calls.size(), 1u);
  auto& b = calls[0].body;
  EXPECT_EQ(calls[0].method, "PUT");
  EXPECT_EQ(calls[0].path, "/host/cameras");
  ASSERT_EQ(b["cameras"].size(), 32u);
  for (int i = 0; i < 32; i++) {
    auto& c = b["cameras"][size_t(i)];
    EXPECT_EQ(c["order"], i);
    EXPECT_EQ(c["local_key"], fmt::format("cam-{:02}", i));
    EXPECT_EQ(c["capabilities"], Json({{"video_codec", "unknown"}}));
    EXPECT_EQ(c["status"], "online");
  }
  EXPECT_EQ(b["cameras"][0]["label"], "cam-00");
  EXPECT_EQ(b["cameras"][1]["label"], std::string(64, 'x'));
  EXPECT_EQ(b["cameras"][2]["label"], "a b c d");
  EXPECT_EQ(b["cameras"][3]["label"], std::string(63, 'y') + "ё");
  EXPECT_EQ(b["cameras"][4]["label"], "bad\xef\xbf\xbd");
  EXPECT_EQ(b["cameras"][5]["label"], "Камера 5");
  // An empty list is sent as [], never null.
  recs.clear();
  ASSERT_TRUE(sync->syncOnce(Context::background()));
  EXPECT_TRUE(calls.back().body["cameras"].is_array());
  EXPECT_TRUE(calls.back().body["cameras"].empty());
}

TEST_F(SyncFixture, ReplyDecidesSeqAndMap) {
  struct {
    const char* name;
    std::string reply;
    bool ok;
    int64_t seq;  // stored afterwards (the sent one is 1)
    std::map<std::string, std::string> map;
  } cases[] = {
      {"lower seq keeps the sent one", R"({"seq":0,"cameras":[{"local_key":"door","id":"c1"}]})", true, 1, {{"c1", "door"}}},
      {"higher seq stored", R"({"seq":41,"cameras":[{"local_key":"door","id":"c1"},{"local_key":"yard","id":"c2"}]})",
       true, 41, {{"c1", "door"}, {"c2", "yard"}}},
      {"later duplicate id wins", R"({"seq":1,"cameras":[{"local_key":"door","id":"c1"},{"local_key":"yard","id":"c1"}],"x":1})",
       true, 1, {{"c1", "yard"}}},
      {"no cameras", R"({"seq":1,"cameras":null})", true, 1, {}},
      {"list", R"([1])", false, 1, {{"old", "door"}}},
      {"cameras not a list", R"({"seq":1,"cameras":{}})", false, 1, {{"old", "door"}}},
      {"id not text", R"({"seq":1,"cameras":[{"local_key":"door","id":5}]})", false, 1, {{"old", "door"}}},
      {"seq not a number", R"({"seq":"1","cameras":[]})", false, 1, {{"old", "door"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file()) << R"({"version":1,"seq":0,"map":{"old":"door"}})";
    sync->loadState();
    reply = [&](const std::string&, const Json&, Json* out) -> Status {
      *out = Json::parse(c.reply);
      return {};
    };
    auto st = sync->syncOnce(Context::background());
    EXPECT_EQ(bool(st), c.ok);
    if (!st) {
      EXPECT_TRUE(st.error().is(errBadResponse)) << st.error().message();
    }
    auto s = sync->stateCopy();
    EXPECT_EQ(s.seq, c.seq);
    EXPECT_EQ(s.map, c.map);
    // The number is on disk before any request carries it.
    EXPECT_EQ(decodeSyncState(readState())->seq, c.seq);
  }
}

TEST_F(SyncFixture, PublicIDTakesTheSmallestIdOfACamera) {
  std::ofstream(file()) << R"({"version":1,"seq":3,"map":{"b2":"door","a9":"door","\u00ff":"door","c":"yard"}})";
  sync->loadState();
  EXPECT_EQ(sync->publicID("door"), "a9");
  EXPECT_EQ(sync->publicID("yard"), "c");
  EXPECT_EQ(sync->publicID("gate"), std::nullopt);
  EXPECT_EQ(sync->localKey("b2"), "door");
  EXPECT_EQ(sync->localKey("zz"), std::nullopt);
}

TEST_F(SyncFixture, UnreadableCameraFileSendsNothingAndKeepsTheMap) {
  std::ofstream(file()) << R"({"version":1,"seq":5,"map":{"c1":"door"}})";
  sync->loadState();
  storeBlocked = true;
  clk.actions.emplace(10s, [this] { sync->kick(); });
  auto cs = runFor(700s);
  EXPECT_TRUE(times(cs, "/host/cameras").empty());
  EXPECT_FALSE(times(cs, "/host/heartbeat").empty());
  EXPECT_EQ(sync->stateCopy().seq, 5);
  EXPECT_EQ(sync->publicID("door"), "c1");
}

TEST_F(SyncFixture, FailedSaveSendsNothing) {
  auto st = [&] {
    krvtest::ScopedOverride failing{atomicWriteOps().rename, [](const char*, const char*) {
                                      errno = EIO;
                                      return -1;
                                    }};
    return sync->syncOnce(Context::background());
  }();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errSyncNotSaved));
  EXPECT_EQ(st.error().message(), "sync.json не записан");
  EXPECT_TRUE(calls.empty());
  // The raised number stays in memory: the next attempt goes higher.
  ASSERT_TRUE(sync->syncOnce(Context::background()));
  EXPECT_EQ(calls.at(0).body["seq"], 2);
}

TEST_F(SyncFixture, LoadStateTable) {
  struct {
    const char* name;
    std::function<void(const std::string&)> make;
    int64_t seq;
    size_t entries;
  } cases[] = {
      {"missing", [](const std::string&) {}, 0, 0},
      {"good", [](const std::string& p) { std::ofstream(p) << R"({"version":1,"seq":12,"map":{"a":"door"}})"; }, 12, 1},
      {"map null", [](const std::string& p) { std::ofstream(p) << R"({"version":1,"seq":12,"map":null})"; }, 12, 0},
      {"not json", [](const std::string& p) { std::ofstream(p) << "{"; }, 0, 0},
      {"version 2", [](const std::string& p) { std::ofstream(p) << R"({"version":2,"seq":12,"map":{}})"; }, 0, 0},
      {"negative seq", [](const std::string& p) { std::ofstream(p) << R"({"version":1,"seq":-1,"map":{}})"; }, 0, 0},
      {"seq past the range", [](const std::string& p) { std::ofstream(p) << R"({"version":1,"seq":9223372036854775808})"; }, 0, 0},
      {"map value not text", [](const std::string& p) { std::ofstream(p) << R"({"version":1,"seq":1,"map":{"a":1}})"; }, 0, 0},
      {"link", [](const std::string& p) {
         std::ofstream(p + ".real") << R"({"version":1,"seq":12,"map":{}})";
         fs::create_symlink(p + ".real", p);
       }, 0, 0},
      {"folder", [](const std::string& p) { fs::create_directory(p); }, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file());
    fs::remove(file() + ".real");
    c.make(file());
    auto s = make();
    s->loadState();
    EXPECT_EQ(s->stateCopy().seq, c.seq);
    EXPECT_EQ(s->stateCopy().map.size(), c.entries);
  }
}

TEST_F(SyncFixture, ResetAndRevocationDropThePendingQueue) {
  ASSERT_TRUE(sync->syncOnce(Context::background()));
  ASSERT_TRUE(fs::exists(file()));
  linkedHost = "h2";
  sync->reset();
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(sync->stateCopy().seq, 0);
  EXPECT_EQ(sync->publicID("door"), std::nullopt);
  linkedHost = "";
  sync->reset();
  sync->revoked();
  EXPECT_EQ(dropped, (std::vector<std::string>{"h2", "", ""}));
}

TEST_F(SyncFixture, RevokedEndsTheLoopUntilStopped) {
  reply = [](const std::string& method, const Json&, Json*) -> Status {
    if (method == "PUT") return fail(errRevoked);
    return {};
  };
  sync->start();
  ASSERT_TRUE(eventually([&] { return !sync->running(); }));
  size_t n = ncalls();
  EXPECT_EQ(n, 1u);
  // The ended loop keeps its place: start does nothing until stop.
  sync->start();
  EXPECT_FALSE(sync->running());
  EXPECT_EQ(ncalls(), n);
  sync->stop();
  reply = [](const std::string&, const Json&, Json*) -> Status { return {}; };
  clk.horizon = 1s;
  sync->start();
  EXPECT_TRUE(eventually([&] { return ncalls() > n; }));
  sync->close();
}

TEST_F(SyncFixture, GateAndBridge) {
  gateBlocked = true;
  sync->start();
  EXPECT_FALSE(sync->running());
  gateBlocked = false;
  // While the hub connection is up no heartbeat goes; once it drops, the next tick sends one.
  auto b = std::make_shared<stubBridge>();
  b->up = true;
  sync->attachBridge(b);
  clk.actions.emplace(150s, [b] { b->up = false; });
  auto cs = runFor(250s);
  EXPECT_EQ(times(cs, "/host/heartbeat"), (std::vector<double>{180, 240}));
  EXPECT_EQ(b->starts.load(), 1);
  EXPECT_GE(b->stops.load(), 1);
}

TEST_F(SyncFixture, HeartbeatFailuresNeverMoveTheSyncSchedule) {
  reply = [](const std::string& method, const Json& body, Json* out) -> Status {
    if (method == "POST") return fail(cloudErr(500, "X"));
    *out = {{"seq", body["seq"]}, {"cameras", Json::array()}};
    return {};
  };
  auto cs = runFor(650s);
  EXPECT_EQ(times(cs, "/host/cameras"), (std::vector<double>{0, 600}));
  EXPECT_EQ(times(cs, "/host/heartbeat").size(), 10u);
}

TEST_F(SyncFixture, RevokedHeartbeatEndsTheLoop) {
  reply = [](const std::string& method, const Json& body, Json* out) -> Status {
    if (method == "POST") return fail(errRevoked);
    *out = {{"seq", body["seq"]}, {"cameras", Json::array()}};
    return {};
  };
  auto cs = runFor(2h);
  EXPECT_EQ(times(cs, "/host/cameras"), std::vector<double>{0});
  EXPECT_EQ(times(cs, "/host/heartbeat"), std::vector<double>{60});
  EXPECT_LT(clk.at(), 7200.0);  // it ended on the refusal, not at the horizon
}

// A stop while the loop's call hangs: stop returns at once (the caller may hold the account
// lock), the loop ends with its context, and close joins it.
TEST_F(SyncFixture, StopNeverWaitsForTheLoop) {
  std::atomic<bool> inCall{false};
  reply = [&](const std::string&, const Json&, Json*) -> Status { return {}; };
  cloudSync::hooks h;
  h.call = [&](const Context& c, std::string_view, std::string_view, const Json*, Json*) -> Status {
    inCall = true;
    c.wait();
    return fail(c.err());
  };
  syncSeams s = syncSeams::real();
  auto sy = std::make_unique<cloudSync>(std::move(h), dir, s);
  sy->start();
  ASSERT_TRUE(eventually([&] { return inCall.load(); }));
  auto t0 = std::chrono::steady_clock::now();
  sy->stop();
  sy->start();  // a new loop while the old one may still be ending
  sy->stop();
  sy->close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(sy->running());
}

// ---- with the account manager against the fake cloud ----------------------------------------

// The loop's first call needs a token refresh, which the cloud holds. An unlink (which stops
// the sync under the account lock, then calls the cloud itself) and the core's stop after it
// both finish. The unlink waits for the refresh on the wire, which only the HTTP client's
// time-out ends; the manager's is short here so that it ends well inside the bound.
TEST(SyncWithAccount, UnlinkThenCoreStopWhileTheCloudHoldsTheLoopsRefresh) {
  krvtest::FakeCloud fc;
  ASSERT_TRUE(fc.ok()) << fc.why();
  std::string dir = fs::temp_directory_path() / ("krv-sync-acct-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto link = fc.control("link");
  accountData d;
  d.apiBase = fc.url();
  d.hostID = link["host_id"];
  d.refreshToken = link["refresh_token"];
  std::string plain = encodeAccountData(d);
  auto s = accountMgr::defaultSeams();
  s.openAccount = [plain](const std::string&) -> Result<std::string> { return plain; };
  s.sealAccount = [](const std::string&, std::string_view) -> Status { return {}; };
  s.storeAvailable = [] { return true; };
  auto m = std::make_shared<accountMgr>(dir, fc.url(), "install-1", s, newDevClient(3s, kCloudBodyCap));
  m->init();
  ASSERT_TRUE(m->isLinked());

  std::vector<std::string> dropped;
  cloudSync::hooks h;
  h.records = [] { return std::vector<camRecord>{cam("door")}; };
  h.linkedHostLocked = [m] { return m->cloudIdentityLocked().hostID; };
  h.dropPending = [&](const std::string& host) { dropped.push_back(host); };
  h.call = [m](const Context& c, std::string_view method, std::string_view path, const Json* body, Json* out) {
    return m->client().doCall(c, method, path, body, out);
  };
  auto sy = std::make_shared<cloudSync>(std::move(h), dir);
  sy->loadState();
  m->setSyncer(sy.get());
  fc.control("script", R"({"method":"POST","path":"/api/v1/device/token","silence":true})");
  sy->start();
  ASSERT_TRUE(eventually([&] { return fc.requests("/api/v1/device/token").size() == 1; }));

  auto t0 = std::chrono::steady_clock::now();
  auto u = m->unpair(Context::background());
  EXPECT_EQ(u.status, 200);
  EXPECT_EQ(u.view["state"], "none");
  EXPECT_FALSE(u.view.contains("warning"));
  EXPECT_EQ(fc.requests("/api/v1/host/self").size(), 1u);
  EXPECT_TRUE(fc.requests("/api/v1/host/cameras").empty());
  EXPECT_EQ(dropped, std::vector<std::string>{""});
  m->close();
  sy->stop();
  sy->close();
  EXPECT_FALSE(sy->running());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace krv
