#include "cloud/upload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cloud/client.h"
#include "core/reaper.h"
#include "detection/detect_fakes.h"
#include "detection/detect_manager.h"
#include "support/eventually.h"

namespace krv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using krvtest::eventually;

Error cloudErr(int status, std::string code, int64_t retryAfter = 0) {
  cloudError ce;
  ce.status = status;
  ce.code = std::move(code);
  ce.retryAfter = retryAfter;
  return makeCloudError(ce);
}

// One answer of the fake cloud: an error, or results by event id ("" status: no result).
struct answer {
  std::optional<Error> err;
  std::map<std::string, std::pair<std::string, std::string>> results;  // id -> status, code
  std::string all;  // a status given to every event sent, when set
  std::string allCode;
};

struct UploadFixture : ::testing::Test {
  std::string dir;
  std::shared_ptr<detect_test::fakeClock> clk = std::make_shared<detect_test::fakeClock>();
  std::shared_ptr<eventStore> store;
  std::map<std::string, std::string> ids{{"door", "c-door"}, {"yard", "c-yard"}};
  std::mutex mu;
  std::string host = "h1";
  bool blocked = false;
  std::vector<Json> sent;
  std::vector<std::string> lines;
  std::vector<std::string> dropped;
  std::deque<answer> answers;  // empty: everything accepted
  std::function<void(const Json&)> onPost;
  std::unique_ptr<cloudUploader> up;
  std::shared_ptr<const ageClock> ages;  // the uploader's age clock, when a test gives one
  int seqNo = 0;

  void SetUp() override {
    dir = fs::temp_directory_path() / ("krv-upload-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto c = clk;
    store = std::make_shared<eventStore>(dir, [c] { return c->wall(); });
    ASSERT_TRUE(store->load());
    up = make();
  }
  void TearDown() override { fs::remove_all(dir); }

  std::unique_ptr<cloudUploader> make(cloudUploader::seams s = {}) {
    uploaderEnv env;
    env.store = store;
    env.clock = clk;
    env.ages = ages;
    env.logEvery = [this](const std::string& key, const std::string& line) { lines.push_back(key + ": " + line); };
    env.hasApp = [] { return true; };
    uploadLink l;
    l.ready = [] { return true; };
    l.blocked = [this] { return blocked; };
    l.identity = [this] { return std::pair<std::string, uint64_t>(host, 7); };
    l.publicID = [this](std::string_view k) -> std::optional<std::string> {
      std::lock_guard lk(mu);
      auto it = ids.find(std::string(k));
      if (it == ids.end()) return std::nullopt;
      return it->second;
    };
    l.post = [this](const Context&, uint64_t gen, const Json* body, Json* out) -> Status {
      EXPECT_EQ(gen, 7u);
      sent.push_back(*body);
      if (onPost) onPost(*body);
      answer a;
      if (!answers.empty()) {
        a = answers.front();
        answers.pop_front();
      } else {
        a.all = "accepted";
      }
      if (a.err) return fail(*a.err);
      Json res = Json::array();
      for (auto& e : (*body)["events"]) {
        std::string id = e["event_uid"];
        if (!a.all.empty()) res.push_back({{"event_uid", id}, {"status", a.all}, {"code", a.allCode}});
        else if (auto it = a.results.find(id); it != a.results.end())
          res.push_back({{"event_uid", id}, {"status", it->second.first}, {"code", it->second.second}});
      }
      *out = {{"results", res}};
      return {};
    };
    return std::make_unique<cloudUploader>(std::move(env), std::move(l), std::move(s));
  }
  // A pending event of this host, created now (the clock moves on 1 ms per event).
  std::string addEvent(const std::string& camera, std::string hostID = "") {
    detectEvent e;
    e.ID = fmt::format("ev-{:04}", seqNo++);
    e.Camera = camera;
    e.Kind = "motion";
    e.Source = "snapshot";
    e.StartedAt = clk->wall();
    e.Cloud = "pending";
    e.CloudHost = hostID.empty() ? host : hostID;
    e.Created = clk->wall();
    EXPECT_TRUE(store->create(e));
    clk->advance(1ms);
    return e.ID;
  }
  Duration cycle() { return up->cycle(Context::background()); }
  // A cycle, then the clock moves on by its delay.
  Duration step() {
    auto d = cycle();
    clk->advance(d);
    return d;
  }
  static std::vector<std::string> uids(const Json& body) {
    std::vector<std::string> out;
    for (auto& e : body["events"]) out.push_back(e["event_uid"]);
    return out;
  }
};

// The queue's 24 hours are true time: a step of the wall clock expires nothing. An event of
// this run ages on the boot clock, one read at load on the age clock, which the step leaves.
TEST_F(UploadFixture, AStepOfTheWallClockExpiresNothing) {
  auto c = clk;
  auto restart = [&] {
    eventStoreOps ops;
    ops.boot = [c] { return c->boot(); };
    store = std::make_shared<eventStore>(dir, [c] { return c->wall(); }, ops);
    ASSERT_TRUE(store->load());
    up = make();
  };
  ages = std::make_shared<ageClock>(clk, [] { return false; });
  restart();
  const std::string before = addEvent("door");
  clk->jumpWall(72h);  // date -s three days ahead
  cycle();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(uids(sent[0]), std::vector<std::string>{before});
  EXPECT_EQ(store->get(before)->AckCloud, "sent");

  // The clock comes back; an event entered then is read at a restart, and the clock is set
  // three days ahead again.
  clk->jumpWall(-72h);
  const std::string loaded = addEvent("yard");
  restart();
  clk->jumpWall(72h);
  cycle();
  ASSERT_EQ(sent.size(), 2u);
  // The first goes again too: the load closed it, a revision the cloud has not heard of.
  EXPECT_EQ(uids(sent[1]), (std::vector<std::string>{before, loaded}));
  EXPECT_EQ(store->get(loaded)->AckCloud, "sent");
}

TEST_F(UploadFixture, SixtyEventsGoAsFiftyThenTenOldestFirst) {
  std::vector<std::string> all;
  for (int i = 0; i < 60; i++) all.push_back(addEvent(i % 2 ? "door" : "yard"));
  EXPECT_EQ(step(), 5s);
  EXPECT_EQ(step(), 5s);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(uids(sent[0]), std::vector<std::string>(all.begin(), all.begin() + 50));
  EXPECT_EQ(uids(sent[1]), std::vector<std::string>(all.begin() + 50, all.end()));
  for (auto& id : all) {
    auto e = store->get(id);
    EXPECT_EQ(e->AckCloud, "sent");
    EXPECT_EQ(e->AckRev, 1);
  }
  // Nothing left: idle.
  EXPECT_EQ(cycle(), 30s);
  EXPECT_EQ(sent.size(), 2u);
}

// A power cut right after the send must not leave the cloud an event this host forgot: the
// journal's lines are synced before the post, and a failed sync sends nothing.
TEST_F(UploadFixture, TheCloudHearsOfAnEventOnlyOnceItsLinesAreOnTheDisk) {
  for (bool syncFails : {false, true}) {
    SCOPED_TRACE(syncFails ? "sync fails" : "sync works");
    sent.clear();
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto synced = std::make_shared<std::atomic<int>>(0);
    eventStoreOps ops;
    ops.sync.fdatasync = [synced, syncFails](int fd) {
      if (syncFails) {
        errno = EIO;
        return -1;
      }
      ++*synced;
      return ::fdatasync(fd);
    };
    up.reset();
    auto c = clk;
    store = std::make_shared<eventStore>(dir, [c] { return c->wall(); }, ops);
    ASSERT_TRUE(store->load());
    up = make();
    addEvent("door");
    int syncedAtPost = -1;
    onPost = [&](const Json&) { syncedAtPost = synced->load(); };
    EXPECT_EQ(cycle(), 5s);
    if (syncFails) {
      EXPECT_TRUE(sent.empty()) << "sent though its line is not on the disk";
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_GT(syncedAtPost, 0) << "the event went out before its line was synced";
    }
  }
}

TEST_F(UploadFixture, WireFormClamps) {
  detectEvent e;
  e.ID = "w1";
  e.Camera = "door";
  e.Kind = "motion";
  e.Source = "onvif";
  e.StartedAt = WallTime(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1).time_since_epoch() + 8h + 5min +
                         9s + 42999999ns);
  struct {
    const char* name;
    std::optional<Duration> end;
    std::optional<double> score;
    Json wantEnd, wantScore;
  } cases[] = {
      {"open", std::nullopt, std::nullopt, nullptr, nullptr},
      {"7 h", 7h, 0.5, "2025-03-01T14:05:09.042Z", 0.5},
      {"exactly 6 h", 6h, 1.7, "2025-03-01T14:05:09.042Z", 1.0},
      {"before start", -1s, -0.2, "2025-03-01T08:05:09.042Z", 0.0},
      {"inside", 1500ms, 0.0, "2025-03-01T08:05:10.542Z", 0.0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    e.EndedAt = c.end ? std::optional<WallTime>(e.StartedAt + *c.end) : std::nullopt;
    e.Score = c.score;
    auto j = Json::parse(dumpJson(wireEvent(e, "cid")));
    EXPECT_EQ(j.size(), 9u);
    EXPECT_EQ(j["started_at"], "2025-03-01T08:05:09.042Z");
    EXPECT_EQ(j["ended_at"], c.wantEnd);
    EXPECT_EQ(j["score"], c.wantScore);
    EXPECT_TRUE(j["zone"].is_null());
    EXPECT_TRUE(j["armed"].is_null());
  }
  e.Zone = "porch";
  e.Armed = false;
  auto j = Json::parse(dumpJson(wireEvent(e, "cid")));
  std::string head = R"({"event_uid":"w1","camera_id":"cid","kind":"motion","source":"onvif","started_at")";
  EXPECT_EQ(dumpJson(wireEvent(e, "cid")).substr(0, head.size()), head);
  EXPECT_EQ(j["zone"], "porch");
  EXPECT_EQ(j["armed"], false);
  // Before 1970 the milliseconds are still truncated towards the past.
  EXPECT_EQ(uploadWireTime(WallTime(-1ns)), "1969-12-31T23:59:59.999Z");
}

TEST_F(UploadFixture, ResultCodes) {
  struct {
    std::string status, code, cloud, recorded;
  } cases[] = {
      {"accepted", "", "sent", ""},
      {"rejected", "", "rejected", "REJECTED"},
      {"rejected", "TOO_OLD", "rejected", "TOO_OLD"},
      {"rejected", "bad-code", "rejected", "UNKNOWN"},
      {"rejected", "lower", "rejected", "UNKNOWN"},
      {"rejected", std::string(33, 'A'), "rejected", "UNKNOWN"},
      {"maybe", "X", "", ""},
  };
  answer a;
  std::vector<std::string> evs;
  for (auto& c : cases) {
    evs.push_back(addEvent("door"));
    a.results[evs.back()] = {c.status, c.code};
  }
  evs.push_back(addEvent("door"));  // no result at all
  answers.push_back(a);
  EXPECT_EQ(cycle(), 5s);
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].code);
    auto e = store->get(evs[i]);
    EXPECT_EQ(e->AckCloud, cases[i].cloud);
    EXPECT_EQ(e->AckCode, cases[i].recorded);
  }
  EXPECT_EQ(store->get(evs.back())->AckCloud, "");
  EXPECT_EQ(sanitizeUploadCode(std::string(32, 'Z')), std::string(32, 'Z'));
}

// The pacing after each kind of answer: the delay each cycle returns, and what goes out.
TEST_F(UploadFixture, PacingTable) {
  struct {
    const char* name;
    std::vector<answer> answers;
    std::vector<Duration> delays;
    size_t posts;
  } cases[] = {
      {"normal", {}, {5s, 30s}, 1},
      {"clock skew holds 60 s", {answer{std::nullopt, {}, "rejected", "CLOCK_SKEW"}}, {60s, 5s, 30s}, 2},
      {"feature disabled", {answer{cloudErr(403, "FEATURE_DISABLED")}}, {1h, 5s}, 2},
      {"404", {answer{cloudErr(404, "NOT_FOUND")}}, {1h, 5s}, 2},
      {"other 403 backs off", {answer{cloudErr(403, "FORBIDDEN")}}, {5s, 5s}, 2},
      {"429 of 10 s pauses 60 s", {answer{cloudErr(429, "RATE_LIMITED", 10)}}, {60s, 5s}, 2},
      {"429 of 7200 s pauses 1 h", {answer{cloudErr(429, "RATE_LIMITED", 7200)}}, {1h, 5s}, 2},
      {"back-off 5, 10, 20 then reset",
       {answer{cloudErr(500, "X")}, answer{Error::text("connection refused")}, answer{cloudErr(502, "")},
        answer{}, answer{cloudErr(500, "X")}},
       {5s, 10s, 20s, 5s, 30s},
       4},
      {"batch refused as a whole", {answer{cloudErr(413, "TOO_LARGE")}}, {5s, 30s}, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    up = make();
    addEvent("door");
    answers.assign(c.answers.begin(), c.answers.end());
    // An all-empty answer stands for "accepted".
    for (auto& a : answers)
      if (!a.err && a.results.empty() && a.all.empty()) a.all = "accepted";
    if (std::string(c.name) == "back-off 5, 10, 20 then reset") {
      // After the success a new event fails once more: the delay starts again at 5 s.
      std::vector<Duration> got;
      for (int i = 0; i < 3; i++) got.push_back(step());
      got.push_back(step());  // success
      addEvent("door");
      got.push_back(step());
      EXPECT_EQ(got, (std::vector<Duration>{5s, 10s, 20s, 5s, 5s}));
      EXPECT_EQ(sent.size(), 5u);
      answers.clear();
      store->dropPending("");
      continue;
    }
    std::vector<Duration> got;
    for (size_t i = 0; i < c.delays.size(); i++) got.push_back(step());
    EXPECT_EQ(got, c.delays);
    EXPECT_EQ(sent.size(), c.posts);
    store->dropPending("");
  }
}

TEST_F(UploadFixture, WholeBatchRefusalsAreRecordedAndKeepTheBackOff) {
  for (int status : {400, 413, 422}) {
    SCOPED_TRACE(status);
    up = make();
    answers = {answer{cloudErr(500, "X")}, answer{cloudErr(status, "NOPE")}, answer{cloudErr(500, "X")}};
    auto a = addEvent("door");
    EXPECT_EQ(step(), 5s);
    auto b = addEvent("yard");
    EXPECT_EQ(step(), 5s);
    EXPECT_EQ(store->get(a)->AckCloud, "rejected");
    EXPECT_EQ(store->get(a)->AckCode, "REQUEST_REJECTED");
    EXPECT_EQ(store->get(b)->AckCode, "REQUEST_REJECTED");
    // The refusal did not reset the back-off: the next failure waits 10 s.
    addEvent("door");
    EXPECT_EQ(step(), 10s);
    store->dropPending("");
  }
}

TEST_F(UploadFixture, ClockSkewMarksTheCameraForFiveMinutes) {
  auto d1 = addEvent("door");
  auto y1 = addEvent("yard");
  answer a;
  a.results[d1] = {"rejected", "CLOCK_SKEW"};
  a.results[y1] = {"accepted", ""};
  answers.push_back(a);
  EXPECT_EQ(cycle(), 60s);
  EXPECT_TRUE(up->clockSkew("door"));
  EXPECT_FALSE(up->clockSkew("yard"));
  EXPECT_EQ(store->get(d1)->AckCloud, "");  // still pending
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "upload-skew: детекция: сервер не принимает события: часы компьютера спешат больше чем на 5 минут, "
            "проверьте время системы");
  clk->advance(4min + 59s);
  EXPECT_TRUE(up->clockSkew("door"));
  clk->advance(1s);
  EXPECT_FALSE(up->clockSkew("door"));
  // A fresh mark goes away with the camera's next accepted event.
  up->markSkew("door", true);
  EXPECT_TRUE(up->clockSkew("door"));
  EXPECT_EQ(cycle(), 5s);
  EXPECT_EQ(store->get(d1)->AckCloud, "sent");
  EXPECT_FALSE(up->clockSkew("door"));
}

TEST_F(UploadFixture, DailyModeSendsOnlyUpdatesOfAcceptedEvents) {
  auto old = addEvent("door");
  EXPECT_EQ(step(), 5s);  // accepted at revision 1
  auto fresh = addEvent("door");
  answers.push_back(answer{std::nullopt, {}, "rejected", "DAILY_LIMIT"});
  EXPECT_EQ(step(), 5s);
  EXPECT_EQ(lines.back(), "upload-daily: детекция: суточный предел событий на сервере, новые события отправляются позже");
  ASSERT_TRUE(store->closeEvent(old, clk->wall(), 0.9));
  EXPECT_EQ(step(), 5s);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(uids(sent[2]), std::vector<std::string>{old});
  EXPECT_EQ(sent[2]["events"][0]["ended_at"].is_string(), true);
  EXPECT_EQ(store->get(old)->AckRev, 2);
  // Nothing else may go for the rest of the hour; afterwards the new one does.
  EXPECT_EQ(step(), 30s);
  EXPECT_EQ(sent.size(), 3u);
  clk->advance(1h);
  EXPECT_EQ(step(), 5s);
  EXPECT_EQ(uids(sent.back()), std::vector<std::string>{fresh});
}

TEST_F(UploadFixture, KickInAPauseSendsNothingBeforeItEnds) {
  addEvent("door");
  answers.push_back(answer{cloudErr(429, "RATE_LIMITED", 120)});
  EXPECT_EQ(cycle(), 120s);
  clk->advance(30s);
  addEvent("door");
  EXPECT_EQ(cycle(), 90s - 1ms);  // a kicked cycle only tells the time left (the event took 1 ms)
  EXPECT_EQ(sent.size(), 1u);
  clk->advance(90s - 1ms);
  EXPECT_EQ(cycle(), 5s);
  EXPECT_EQ(uids(sent.back()).size(), 2u);
}

TEST_F(UploadFixture, EventClosedWhileItsBatchIsOutIsSentAgainAtRevisionTwo) {
  auto id = addEvent("door");
  bool closed = false;
  onPost = [&](const Json&) {
    if (std::exchange(closed, true)) return;
    ASSERT_TRUE(store->closeEvent(id, clk->wall(), 0.4));
  };
  EXPECT_EQ(step(), 5s);
  EXPECT_EQ(store->get(id)->AckRev, 1);
  EXPECT_EQ(store->get(id)->Rev, 2);
  EXPECT_TRUE(sent[0]["events"][0]["ended_at"].is_null());
  EXPECT_EQ(step(), 5s);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(uids(sent[1]), std::vector<std::string>{id});
  EXPECT_TRUE(sent[1]["events"][0]["ended_at"].is_string());
  EXPECT_EQ(store->get(id)->AckRev, 2);
  EXPECT_EQ(cycle(), 30s);
}

TEST_F(UploadFixture, CamerasWithoutACloudIdWait) {
  auto g = addEvent("gate");
  auto d = addEvent("door");
  EXPECT_EQ(step(), 5s);
  EXPECT_EQ(uids(sent[0]), std::vector<std::string>{d});
  EXPECT_EQ(sent[0]["events"][0]["camera_id"], "c-door");
  EXPECT_EQ(step(), 30s);
  {
    std::lock_guard lk(mu);
    ids["gate"] = "c-gate";
  }
  EXPECT_EQ(step(), 5s);
  EXPECT_EQ(uids(sent[1]), std::vector<std::string>{g});
}

// The take fills its batch with the oldest events of cameras that have a cloud id, however many
// of the older ones it walks past.
TEST_F(UploadFixture, BatchIsFullOfTheOldestSendableEvents) {
  std::vector<std::string> sendable;
  for (int i = 0; i < 120; i++) {
    auto id = addEvent(i % 2 ? "gate" : "door");
    if (i % 2 == 0) sendable.push_back(id);
  }
  EXPECT_EQ(step(), 5s);
  EXPECT_EQ(uids(sent[0]), std::vector<std::string>(sendable.begin(), sendable.begin() + 50));
  EXPECT_EQ(step(), 5s);
  EXPECT_EQ(uids(sent[1]), std::vector<std::string>(sendable.begin() + 50, sendable.end()));
  EXPECT_EQ(step(), 30s);
}

TEST_F(UploadFixture, IdleWithoutALinkAndRevocationDropsTheQueue) {
  auto a = addEvent("door");
  addEvent("door", "other-host");
  blocked = true;
  EXPECT_EQ(cycle(), 30s);
  blocked = false;
  host = "";
  EXPECT_EQ(cycle(), 30s);
  EXPECT_TRUE(sent.empty());
  host = "h1";
  answers.push_back(answer{Error(errRevoked)});
  EXPECT_EQ(cycle(), 5s);
  EXPECT_EQ(store->get(a)->AckCloud, "");  // the host id is still h1: its own events stay
  auto n = lines.size();
  host = "";
  clk->advance(5s);
  EXPECT_EQ(cycle(), 30s);
  EXPECT_EQ(lines.size(), n);
  host = "h1";
  answers.push_back(answer{Error(errRevoked)});
  // After a revocation the identity reads empty: everything awaiting is dropped.
  std::string* hp = &host;
  onPost = [hp](const Json&) { *hp = ""; };
  EXPECT_EQ(cycle(), 5s);
  EXPECT_EQ(store->get(a)->AckCloud, "dropped");
  EXPECT_EQ(store->get(a)->AckCode, "REVOKED");
}

TEST_F(UploadFixture, RunHonoursKicksAndStops) {
  std::atomic<int> waits{0};
  cloudUploader::seams s;
  s.wait = [&](const Context& c, Duration d, Wake& w) {
    waits++;
    if (c.done()) return false;
    if (!w.take()) clk->advance(d);
    std::this_thread::sleep_for(1ms);
    return !c.done();
  };
  up = make(s);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread t([&, c = ctx] { up->run(c); });
  addEvent("door");
  up->kick();
  EXPECT_TRUE(eventually([&] { return store->get("ev-0000")->AckCloud == "sent"; }));
  cancel();
  t.join();
  EXPECT_GT(waits.load(), 0);
}

}  // namespace
}  // namespace krv

namespace krv {
namespace {

// The uploader as the detection manager builds it: a clock-skew rejection of a camera's event
// shows as that camera's "CLOCK_SKEW" reason in the detection status.
TEST(UploadInManager, ClockSkewRejectionShowsInTheStatus) {
  std::string dir = fs::temp_directory_path() / ("krv-upload-mgr-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  camRecord door;
  door.name = "door";
  door.ip = "127.0.0.5";
  door.port = 554;
  door.rtspURL = "rtsp://127.0.0.5:554/s";
  detectHooks h;
  h.records = [door] { return std::vector<camRecord>{door}; };
  h.cloudIdentity = [] { return std::optional<cloudIdent>(cloudIdent{"h1", 1, true}); };
  std::atomic<int> posts{0};
  detectManagerOpts o;
  o.makeUploader = [&posts](uploaderEnv env) {
    uploadLink l;
    l.ready = [] { return true; };
    l.identity = [] { return std::pair<std::string, uint64_t>("h1", 1); };
    l.publicID = [](std::string_view) { return std::optional<std::string>("c-door"); };
    l.post = [&posts](const Context&, uint64_t, const Json* body, Json* out) -> Status {
      posts++;
      Json res = Json::array();
      for (auto& e : (*body)["events"]) res.push_back({{"event_uid", e["event_uid"]}, {"status", "rejected"}, {"code", "CLOCK_SKEW"}});
      *out = {{"results", res}};
      return {};
    };
    return std::make_shared<cloudUploader>(std::move(env), std::move(l));
  };
  o.sourceFactory = [](const std::string&, const camRecord&, sourceEnv env) -> std::shared_ptr<motionSource> {
    auto e = std::make_shared<sourceEnv>(std::move(env));
    return std::make_shared<detect_test::scriptSource>([e](const Context& c, signalQueue&) -> Status {
      e->report({"running", "", "snapshot", 1000});
      c.wait();
      return fail(c.err());
    });
  };
  auto m = detectManager::create(h, dir, o);
  camSettingsPatch p;
  p.Mode = "motion";
  p.Source = "snapshot";
  ASSERT_TRUE(m->core()->settingsP->patchCamera("door", p));
  detectEvent ev;
  ev.ID = "ev-1";
  ev.Camera = "door";
  ev.Kind = "motion";
  ev.Source = "snapshot";
  ev.StartedAt = m->core()->clk->wall();
  ev.Cloud = "pending";
  ev.CloudHost = "h1";
  ASSERT_TRUE(m->core()->store->create(ev));
  m->start(Context::background());
  auto reason = [&] {
    auto st = m->status();
    return st["cameras"][0]["state"]["reason"].get<std::string>();
  };
  EXPECT_TRUE(eventually([&] { return reason() == "CLOCK_SKEW"; })) << m->status().dump();
  EXPECT_EQ(posts.load(), 1);
  EXPECT_EQ(m->core()->store->get("ev-1")->AckCloud, "");
  m->stop();
  m->detach();
  // The stop is bounded: the manager's threads may still be ending. Let them end, so that the
  // process does not exit with their per-thread state still held (LeakSanitizer reads it as a leak).
  EXPECT_TRUE(eventually([] { return reapedPending() == 0; }, 10s));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace krv
