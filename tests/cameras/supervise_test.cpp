// The go2rtc supervisor with short back-offs against the stand-in, and its restart against the
// real go2rtc when KRV_REAL_GO2RTC names one; the camera API while it restarts go2rtc.
#include "cameras/go2rtc_supervise.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "cameras/camera_api.h"
#include "cameras/streams.h"
#include "core/task.h"
#include "fakes/go2rtc/standin.h"
#include "fakes/rtsp_camera.h"
#include "support/supervisor_rig.h"

using namespace krv;
using namespace std::chrono_literals;
using krv::testing::standIn;
using V = std::vector<std::string>;

namespace {

cameraPtr cam(const std::string& name, bool hasSub) {
  auto c = std::make_shared<camera>();
  c->name = name;
  c->rtspURL = "rtsp://10.0.0.1/" + name;
  c->hasSub = hasSub;
  c->subRtspURL = hasSub ? "rtsp://10.0.0.1/" + name + "-sub" : "";
  return c;
}

// A supervisor over a table with two cameras and the stand-in, with waits scaled down and
// every restart wait recorded.
struct harness : krvtest::supervisorRig {
  standIn si;
  camTable t;
  go2rtcSupervisor sup;
  std::atomic<bool> noBinary{false};  // the supervisor's launches look in a folder without go2rtc
  std::optional<Status> result;
  std::atomic<bool> finished{false};  // set once `result` is written: the test reads it after
  Task task;

  // `binDir`: a folder whose "go2rtc" is launched in place of the stand-in.
  explicit harness(const std::string& modes = "", bool busy = false, const std::string& binDir = "") : si(modes) {
    si.opts.service = true;
    if (!binDir.empty()) si.opts.ops.binDir = [binDir] { return binDir; };
    t.g = std::make_shared<go2rtc>(si.opts);
    t.cams["cam-1"] = cam("cam-1", true);
    t.cams["cam-2"] = cam("cam-2", false);
    sup = newGo2rtcSupervisor(t, busy);
    sup.stableAfter = 60s;
    auto realLaunch = sup.launch;
    sup.launch = [this, realLaunch](const Context& ctx, const go2rtcOpts& o, const std::string& a) {
      if (!noBinary) return realLaunch(ctx, o, a);
      go2rtcOpts elsewhere = o;
      elsewhere.ops.binDir = [this] { return si.root; };
      return realLaunch(ctx, elsewhere, a);
    };
    tune(sup);
  }
  ~harness() {
    task.stop();
    t.g->stop();
  }
  // The first process, published with every camera registered. Callers wrap it in
  // ASSERT_NO_FATAL_FAILURE: without it there is no process for the test to work on.
  void startFirst() {
    auto p = launchGo2rtcTries(Context::background(), si.opts, "");
    ASSERT_FALSE(p->err) << "go2rtc stand-in did not start: " << p->err.message();
    std::lock_guard reg(t.addMu);
    registerStreams(t, Context::background(), *p);
    t.g->publish(p);
  }
  void run() {
    ASSERT_TRUE(task.start(Context::background(), [this](const Context& ctx) {
      result = sup.run(ctx);
      finished = true;
    })) << "the supervisor's task did not start";
  }
};

}  // namespace

TEST(Supervisor, DeadProcessIsRestartedAndFilledBeforePublication) {
  harness h;
  ASSERT_NO_FATAL_FAILURE(h.startFirst());
  auto first = h.t.g->cur();
  // Read the new process's log at the moment of publication.
  auto chg = h.t.g->changed();
  std::vector<std::string> atPublish;
  std::jthread watcher([&] {
    if (chg->waitFor(Context::background(), 20s)) atPublish = h.si.streamCalls(h.t.g->cur()->pid());
  });
  h.run();
  first->cmd->killGroup();  // killed from outside
  ASSERT_TRUE(h.waitUntil([&] { return h.t.g->cur()->epoch == 2; }));
  watcher.join();
  auto now = h.t.g->cur();
  EXPECT_NE(now->pid(), first->pid());
  EXPECT_NE(now->addr, first->addr) << "a service launch takes a fresh port";
  EXPECT_TRUE(now->alive());
  EXPECT_EQ(h.t.g->restarts.load(), 1u);
  std::sort(atPublish.begin(), atPublish.end());
  EXPECT_EQ(atPublish, (V{"PATCH cam-1", "PATCH cam-1_sub", "PATCH cam-2"}))
      << "the new process was published before every camera was registered in it";
  EXPECT_EQ(h.waitsSoFar(), (std::vector<Duration>{20ms}));
  EXPECT_FALSE(std::filesystem::exists(first->dir)) << "the dead process's folder was left behind";
}

// Whether this process's network namespace holds no interface but "lo" (/proc/net/dev).
static bool onlyLoopback() {
  auto text = readFile("/proc/net/dev");
  if (!text) return false;
  size_t pos = 0;
  for (int line = 0; pos < text->size(); ++line) {
    size_t e = text->find('\n', pos);
    if (e == std::string::npos) e = text->size();
    std::string_view l = std::string_view(*text).substr(pos, e - pos);
    pos = e + 1;
    auto colon = l.find(':');
    if (line < 2 || colon == std::string_view::npos) continue;
    auto name = l.substr(0, colon);
    name.remove_prefix(std::min(name.find_first_not_of(' '), name.size()));
    if (name != "lo") return false;
  }
  return true;
}

// The names in go2rtc's own stream table (GET /api/streams) of one process.
static V tableOf(const go2rtcProc& p) {
  V out;
  auto r = p.doRequest("GET", "/api/streams");
  if (!r || r->status != 200) return out;
  auto j = parseJson(r->body);
  if (!j || !j->is_object()) return out;
  for (auto& [name, v] : j->items()) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Supervisor, RealGo2rtcKilledIsReplacedHoldingEveryStreamWhenPublished) {
  const char* real = std::getenv("KRV_REAL_GO2RTC");
  if (!real || !*real) GTEST_SKIP() << "KRV_REAL_GO2RTC names no go2rtc";
  if (!onlyLoopback()) GTEST_SKIP() << "the real go2rtc runs only in a network with nothing but loopback";
  krvtest::tmpDir bin{"realgo2rtc"};
  std::filesystem::create_symlink(std::filesystem::absolute(real), bin.path + "/go2rtc");
  harness h("", false, bin.path);
  ASSERT_NO_FATAL_FAILURE(h.startFirst());
  auto first = h.t.g->cur();
  ASSERT_EQ(tableOf(*first), (V{"cam-1", "cam-1_sub", "cam-2"}));
  auto chg = h.t.g->changed();
  V atPublish;
  std::jthread watcher([&] {
    if (chg->waitFor(Context::background(), 20s)) atPublish = tableOf(*h.t.g->cur());
  });
  h.run();
  first->cmd->killGroup();
  ASSERT_TRUE(h.waitUntil([&] { return h.t.g->cur()->epoch == 2; }));
  watcher.join();
  auto now = h.t.g->cur();
  EXPECT_NE(now->pid(), first->pid());
  EXPECT_TRUE(now->alive());
  EXPECT_EQ(atPublish, (V{"cam-1", "cam-1_sub", "cam-2"}))
      << "the new go2rtc was published before every camera was registered in it";
  EXPECT_FALSE(std::filesystem::exists(first->dir)) << "the dead process's folder was left behind";
}

TEST(Supervisor, BackOffStartsOverAfterAStableProcess) {
  struct tc {
    const char* name;
    Duration livedFor;
    Duration secondWait;
  };
  for (const tc& c : {tc{"died young", 1s, 40ms}, tc{"lived 60 s", 61s, 20ms}}) {
    SCOPED_TRACE(c.name);
    harness h;
    std::atomic<int64_t> offset{0};
    h.sup.now = [&] { return Clock::now() + Duration(offset.load()); };
    ASSERT_NO_FATAL_FAILURE(h.startFirst());
    h.run();
    h.t.g->cur()->cmd->killGroup();
    ASSERT_TRUE(h.waitUntil([&] { return h.t.g->cur()->epoch == 2; }));
    offset = c.livedFor.count();
    h.t.g->cur()->cmd->killGroup();
    ASSERT_TRUE(h.waitUntil([&] { return h.t.g->cur()->epoch == 3; }));
    EXPECT_EQ(h.waitsSoFar(), (std::vector<Duration>{20ms, c.secondWait}));
  }
}

// Three launches in a row miss their readiness bound, the fourth comes up, then dies: the bound
// doubles after each miss up to 20 s and starts over at 5 s once a launch came up.
TEST(Supervisor, ReadinessBoundGrowsAfterEachMissAndStartsOverAfterALaunchThatCameUp) {
  harness h;
  ASSERT_NO_FATAL_FAILURE(h.startFirst());
  std::vector<Duration> bounds;
  int calls = 0;  // under h.mu
  auto realLaunch = h.sup.launch;
  h.sup.launch = [&](const Context& ctx, const go2rtcOpts& o, const std::string& a) {
    int n;
    {
      std::lock_guard lk(h.mu);
      bounds.push_back(o.readyWithin);
      n = ++calls;
    }
    if (n > 3) return realLaunch(ctx, o, a);
    auto missed = std::make_shared<go2rtcProc>();
    missed->started = true;
    missed->err = Error(errGo2rtcNotReady);
    return missed;
  };
  h.run();
  h.t.g->cur()->cmd->killGroup();
  ASSERT_TRUE(h.waitUntil([&] { return h.t.g->cur()->epoch == 2; }, 30s));
  h.t.g->cur()->cmd->killGroup();
  ASSERT_TRUE(h.waitUntil([&] { return h.t.g->cur()->epoch == 3; }, 30s));
  h.task.stop();
  std::lock_guard lk(h.mu);
  EXPECT_EQ(bounds, (std::vector<Duration>{5s, 10s, 20s, 20s, 5s}));
}

TEST(Supervisor, SilentApiIsKilledAfterThreeMissedPings) {
  harness h("silentafter=0.5");
  ASSERT_NO_FATAL_FAILURE(h.startFirst());
  auto first = h.t.g->cur();
  h.si.setModes("");  // the next launch answers normally
  h.run();
  ASSERT_TRUE(h.waitUntil([&] { return h.t.g->cur()->epoch == 2; }, 30s));
  EXPECT_TRUE(first->exited()) << "the hung process was not killed";
  EXPECT_TRUE(h.t.g->cur()->alive());
}

TEST(Supervisor, GivesUpAfterFiveStartedButFailedLaunches) {
  harness h;
  ASSERT_NO_FATAL_FAILURE(h.startFirst());
  h.si.setModes("exit");  // every later launch starts and dies at once
  h.run();
  h.t.g->cur()->cmd->killGroup();
  ASSERT_TRUE(h.waitUntil([&] { return h.finished.load(); }, 60s));
  ASSERT_FALSE(*h.result);
  EXPECT_EQ(h.result->error().message(),
            "go2rtc не удалось перезапустить 5 раз подряд: go2rtc завершился сразу после запуска");
  EXPECT_EQ(h.waitsSoFar(), (std::vector<Duration>{20ms, 40ms, 80ms, 160ms, 160ms}));
  EXPECT_EQ(h.t.g->lastErr().message(), "go2rtc завершился сразу после запуска");
  EXPECT_EQ(h.t.g->cur()->epoch, 1u) << "a failed launch was published";
}

TEST(Supervisor, NeverGivesUpWhenThePortWasBusyOrNothingStartedOrItDiesAfterPublication) {
  struct tc {
    const char* name;
    bool busy;
    bool missingBinary;
    const char* modes;  // of the launches after the first
  };
  for (const tc& c : {tc{"webrtc port busy", true, false, "exit"}, tc{"binary missing", false, true, ""},
                      tc{"dies 0.3 s after every publication", false, false, "dieafter=0.3"}}) {
    SCOPED_TRACE(c.name);
    harness h("", c.busy);
    ASSERT_NO_FATAL_FAILURE(h.startFirst());
    if (c.missingBinary)
      h.noBinary = true;
    else
      h.si.setModes(c.modes);
    h.run();
    h.t.g->cur()->cmd->killGroup();
    // A bound, not a timing check: each launch starts the node stand-in, which takes seconds on a
    // machine busy with browser tests.
    ASSERT_TRUE(h.waitUntil([&] { return h.launches >= 8; }, 180s));
    EXPECT_FALSE(h.finished.load()) << "the supervisor gave up";
    auto w = h.waitsSoFar();
    EXPECT_EQ(w.back(), 160ms) << "the wait did not grow to its limit";
    if (c.missingBinary) { EXPECT_TRUE(h.t.g->lastErr().is(errGo2rtcNotFound)) << h.t.g->lastErr().message(); }
    h.task.stop();
    ASSERT_TRUE(h.result.has_value());
    EXPECT_TRUE(*h.result);
  }
}

TEST(Supervisor, CancelDuringRegistrationDoesNotPublish) {
  harness h;
  ASSERT_NO_FATAL_FAILURE(h.startFirst());
  auto first = h.t.g->cur();
  h.si.setModes("slow=400");
  h.run();
  first->cmd->killGroup();
  // Wait until the new process is being filled, then stop the core.
  int newPid = 0;
  ASSERT_TRUE(h.waitUntil([&] {
    for (auto& r : h.si.requests())
      if (r["path"] == "/api/streams" && r["pid"] != first->pid()) {
        newPid = r["pid"];
        return true;
      }
    return false;
  }));
  h.task.stop();
  ASSERT_TRUE(h.result.has_value());
  EXPECT_TRUE(*h.result);
  EXPECT_EQ(h.t.g->cur()->epoch, 1u) << "a process was published after the stop";
  EXPECT_NE(::kill(newPid, 0), 0) << "the unpublished process was left running";
}

// While the supervisor restarts go2rtc, a camera add and a stream edit are refused 503
// "go2rtc_down" with the words health shows, and neither the table nor any go2rtc changes: before
// the request, and when go2rtc dies while the request probes the camera. Once the restarted
// process is published, the add goes through. Catches the camera API reading only launch and
// restart errors: a process that died after it worked has neither, so the request went on to the
// dead process and answered 502 "go2rtc_failed".
TEST(Supervisor, CameraApiRefusesStreamChangesUntilTheRestartIsPublished) {
  krvtest::RtspCamera rtsp;
  rtsp.paths = {"/live", "/sub", "/live2"};
  std::atomic<bool> killOnProbe{false};
  std::shared_ptr<go2rtcProc> victim;
  krvtest::TcpFake camPeer([&](krvtest::FakeConn& c) {
    if (killOnProbe.exchange(false)) {
      victim->cmd->killGroup();
      victim->done->waitFor(Context::background(), 5s);
    }
    rtsp.serve(c);
  });
  const std::string at = "rtsp://127.0.0.1:" + std::to_string(camPeer.port());
  auto probes = [&] {
    std::lock_guard lk(rtsp.mu);
    return rtsp.seen.size();
  };
  // The restart waits until the test lets it go; health counts down the 30 s it plans.
  signalChan restartGate;
  harness h;
  auto c = std::make_shared<camera>();
  c->name = "cam-127-0-0-1";
  c->ip = "127.0.0.1";
  c->port = camPeer.port();
  c->path = "/live";
  c->rtspURL = at + "/live";
  c->hasSub = true;
  c->subPath = "/sub";
  c->subRtspURL = at + "/sub";
  h.t.cams[c->name] = c;
  h.sup.backoffMin = 30s;
  h.sup.sleep = [&restartGate](const Context& ctx, Duration d, const signalChan* wake) {
    return wake ? sleepOrWake(ctx, d, wake) : sleepOrWake(ctx, 60s, &restartGate);
  };
  ASSERT_NO_FATAL_FAILURE(h.startFirst());
  victim = h.t.g->cur();
  h.run();
  camApi api{h.t, {}};
  std::vector<std::string> outcomes;
  api.hooks.record = [&](std::string_view, std::string_view o, std::string_view, int) { outcomes.emplace_back(o); };
  const std::string addBody = R"({"ip":"127.0.0.1","port":)" + std::to_string(camPeer.port()) + R"(,"main":"/live2"})";
  const size_t callsBefore = h.si.streamCalls().size();
  const std::string down = "go2rtc остановился, перезапуск";

  struct {
    const char* what;
    bool dieDuringProbe;
    const char* method;
    std::string body;
  } cases[] = {
      {"add, go2rtc killed while the camera is probed", true, "POST", addBody},
      {"add during the back-off", false, "POST", addBody},
      {"sub-stream removal during the back-off", false, "PATCH", R"({"remove_sub":true})"},
      {"new main stream during the back-off", false, "PATCH", R"({"main":"/live2"})"},
  };
  for (auto& k : cases) {
    killOnProbe = k.dieDuringProbe;
    outcomes.clear();
    const size_t probed = probes();
    HttpRequest req;
    req.body = k.body;
    HttpResponse res;
    if (std::string_view(k.method) == "POST") {
      api.addCamera(req, res);
    } else {
      req.pathParams["name"] = c->name;
      api.patchCamera(req, res);
    }
    EXPECT_EQ(res.status, 503) << k.what << ": " << res.body;
    auto j = parseJson(res.body);
    ASSERT_TRUE(j) << res.body;
    EXPECT_EQ((*j)["code"], "go2rtc_down") << k.what;
    EXPECT_EQ(j->value("error", "").rfind(down, 0), 0u) << k.what << ": " << res.body;
    EXPECT_FALSE(j->contains("field")) << k.what;
    EXPECT_EQ(outcomes, (V{"go2rtc_down"})) << k.what;
    EXPECT_EQ(probes() > probed, k.dieDuringProbe) << k.what << ": probed only while go2rtc was up";
    EXPECT_EQ(h.t.cams.size(), 3u) << k.what;
    EXPECT_EQ(h.t.cams.at(c->name), c) << k.what;
    EXPECT_TRUE(h.t.pending.empty()) << k.what;
  }
  EXPECT_EQ(h.si.streamCalls().size(), callsBefore) << "a refused change reached go2rtc";
  EXPECT_EQ(h.t.g->cur(), victim) << "published while the restart was held";

  restartGate.close();
  ASSERT_TRUE(h.waitUntil([&] { return h.t.g->cur()->epoch == 2 && h.t.g->cur()->running(); }));
  auto now = h.t.g->cur();
  HttpRequest req;
  req.body = addBody;
  HttpResponse res;
  api.addCamera(req, res);
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_NE(res.body.find(R"("name":"cam-127-0-0-1-2")"), std::string::npos) << res.body;
  auto calls = h.si.streamCalls(now->pid());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "PATCH cam-127-0-0-1-2"), calls.end());
}

TEST(SleepOrWake, EndedContextAndClosedSignal) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  signalChan sig;
  auto t0 = Clock::now();
  sig.close();
  EXPECT_TRUE(sleepOrWake(ctx, 10s, &sig));
  cancel();
  EXPECT_FALSE(sleepOrWake(ctx, 10s, &sig));
  EXPECT_FALSE(sleepOrWake(ctx, 10s, static_cast<const signalChan*>(nullptr)));
  EXPECT_LT(Clock::now() - t0, 1s);
  signalChan open;
  EXPECT_TRUE(sleepOrWake(Context::background(), 30ms, &open));
}
