// The go2rtc supervisor inside a running core against the go2rtc stand-in: a dead or hung
// process comes back with every stored camera registered before it is published, a go2rtc that
// no longer comes back ends the core (unless the WebRTC port was taken at start), and a desktop
// core restarts go2rtc the same way but never gives up.
#include "app/core.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "cameras/camstore.h"
#include "cameras/go2rtc_supervise.h"
#include "core/files.h"
#include "core/log.h"
#include "core/secretstore_linux.h"
#include "fakes/go2rtc/standin.h"
#include "support/scoped_override.h"
#include "support/supervisor_rig.h"

namespace krv {
namespace {

using namespace std::chrono_literals;
using krv::testing::standIn;
using V = std::vector<std::string>;

// What the stream calls of one process must be: both stored cameras, the first with its sub.
const V kAllStreams{"PATCH cam-a", "PATCH cam-a_sub", "PATCH cam-b"};

camRecord rec(const std::string& name, int last, bool sub) {
  camRecord r;
  r.name = name;
  r.label = name;
  r.ip = "10.0.0." + std::to_string(last);
  r.port = 554;
  r.path = "/main";
  r.rtspURL = "rtsp://" + r.ip + ":554/main";
  if (sub) {
    r.subPath = "/sub";
    r.subRtspURL = "rtsp://" + r.ip + ":554/sub";
  }
  r.order = last;
  return r;
}

V sorted(V v) {
  std::sort(v.begin(), v.end());
  return v;
}

// One runCore in a temporary data folder with two cameras in its sealed camera file and the
// stand-in as its go2rtc. The supervisor the core builds keeps its real logic; only its waits
// are scaled down (20 ms to 160 ms back-off, a ping every 100 ms with a 300 ms bound), and
// every restart wait and launch is recorded.
struct coreRig : krvtest::supervisorRig {
  standIn si;
  std::string dataDir;
  // The process's key path, in the stand-in's folder until the rig goes.
  krvtest::ScopedOverride keyPath{sealKeyPath, setSealKeyPath, si.root + "/seal/key"};

  std::atomic<int> built{0};
  std::atomic<bool> busyGiven{false};
  bool portBusy = false;  // what the core's WebRTC port probe answers

  Context ctx;
  CancelFunc cancel;
  std::future<Status> done;
  app* a = nullptr;
  std::shared_ptr<go2rtc> g;

  explicit coreRig(const std::string& modes = "", bool portBusy = false) : si(modes), portBusy(portBusy) {
    dataDir = si.root + "/data";
    std::filesystem::create_directory(dataDir);
    forgetSealKeys();
    camStore store(dataDir + "/cameras.dat");
    auto st = store.save({rec("cam-a", 11, true), rec("cam-b", 12, false)});
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_TRUE(setupLogFile(si.root));
    si.opts.ops.newSupervisor = [this](camTable& t, bool busy) {
      ++built;
      busyGiven = busy;
      auto s = newGo2rtcSupervisor(t, busy);
      s.ping = [](const go2rtcProc& p) { return p.pingWithin(300ms); };
      tune(s);
      return s;
    };
  }
  ~coreRig() {
    if (cancel) cancel();
    // Only joins the core: a case that cares how it ended has read its result already.
    if (done.valid() && done.wait_for(20s) == std::future_status::ready) (void)done.get();
    closeLogFile();
    forgetSealKeys();
  }

  // Starts the core and waits for its ready callback. Callers wrap it in ASSERT_NO_FATAL_FAILURE:
  // without a ready core and its go2rtc there is nothing for the test to work on.
  void start(bool service = true, bool firstMayFail = false) {
    coreOpts o;
    o.dataDir = dataDir;
    o.apiBase = "http://127.0.0.1:9";
    o.addr = "127.0.0.1:0";
    o.service = service;
    o.go2rtc = si.opts;
    o.go2rtc.service = service;
    o.ops.webrtcPortBusy = [busy = portBusy](int) { return busy; };
    auto [c, cf] = Context::withCancel(Context::background());
    ctx = c;
    cancel = cf;
    auto ready = std::make_shared<std::promise<app*>>();
    done = std::async(std::launch::async, [this, o, ready] {
      return runCore(ctx, o, [ready](core& k) { ready->set_value(k.a); });
    });
    auto f = ready->get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << "the core did not become ready";
    a = f.get();
    g = a->t.g;
    ASSERT_TRUE(g);
    if (!firstMayFail) {
      ASSERT_FALSE(g->cur()->err) << "go2rtc stand-in did not start: " << g->cur()->err.message();
    }
    // The supervisor's task may still be on its way when the core reports ready.
    ASSERT_TRUE(waitUntil([&] { return built > 0; }, 10s)) << "no supervisor";
  }

  std::string hostLog() { return readFile(si.root + "/logs/host.log").value_or(""); }
  // Stand-in processes started so far (their "start" lines).
  int startsLogged() {
    int n = 0;
    auto text = readFile(si.logPath).value_or("");
    for (size_t pos = 0; (pos = text.find("\"event\":\"start\"", pos)) != std::string::npos; ++pos) ++n;
    return n;
  }
};

TEST(CoreService, DeadGo2rtcIsRestartedWithEveryCameraBeforePublication) {
  coreRig r;
  ASSERT_NO_FATAL_FAILURE(r.start());
  auto first = r.g->cur();
  EXPECT_EQ(sorted(r.si.streamCalls(first->pid())), kAllStreams) << "the stored cameras were not loaded";
  EXPECT_EQ(r.built.load(), 1);

  // Two deaths in a row: each new process is filled before the handle shows it, and the
  // second wait is the doubled first (the first process lived far less than a minute).
  std::vector<int> pids{first->pid()};
  for (uint64_t epoch = 2; epoch <= 3; ++epoch) {
    SCOPED_TRACE(epoch);
    auto chg = r.g->changed();
    uint64_t seenEpoch = 0;
    V atPublish;
    std::jthread watcher([&] {
      if (!chg->waitFor(Context::background(), 30s)) return;
      auto p = r.g->cur();
      seenEpoch = p->epoch;
      atPublish = r.si.streamCalls(p->pid());
    });
    ASSERT_EQ(::kill(r.g->cur()->pid(), SIGKILL), 0);
    ASSERT_TRUE(r.waitUntil([&] { return r.g->cur()->epoch == epoch; }));
    watcher.join();
    EXPECT_EQ(seenEpoch, epoch);
    EXPECT_EQ(sorted(atPublish), kAllStreams) << "the new process was published before every camera was in it";
    auto now = r.g->cur();
    EXPECT_TRUE(now->alive());
    EXPECT_EQ(std::count(pids.begin(), pids.end(), now->pid()), 0) << "no new process";
    pids.push_back(now->pid());
  }
  EXPECT_EQ(r.waitsSoFar(), (std::vector<Duration>{20ms, 40ms}));
  EXPECT_EQ(r.g->restarts.load(), 2u);
  EXPECT_FALSE(r.g->lastErr());
  EXPECT_FALSE(std::filesystem::exists(first->dir)) << "the dead process's folder was left behind";
  EXPECT_NE(r.hostLog().find("go2rtc: перезапущен, потоки камер зарегистрированы"), std::string::npos);
  EXPECT_EQ(r.done.wait_for(0s), std::future_status::timeout) << "the core ended";
}

TEST(CoreService, SilentGo2rtcIsKilledAndReplaced) {
  coreRig r;
  ASSERT_NO_FATAL_FAILURE(r.start());
  auto first = r.g->cur();
  ASSERT_EQ(::kill(first->pid(), SIGUSR2), 0);  // the API stops answering, the process stays
  ASSERT_TRUE(r.waitUntil([&] { return r.g->cur()->epoch == 2; }, 30s));
  EXPECT_TRUE(first->exited()) << "the hung process was left running";
  auto now = r.g->cur();
  EXPECT_TRUE(now->alive());
  EXPECT_EQ(sorted(r.si.streamCalls(now->pid())), kAllStreams);
  EXPECT_NE(r.hostLog().find("go2rtc: API не отвечает 3 раз подряд, процесс убивается"), std::string::npos);
}

// After a first good start every later launch starts and dies at once. With the WebRTC port
// free at start, five such launches end the core with the supervisor's error; with the port
// taken by another program the failures have that cause, so the core keeps trying.
TEST(CoreService, Go2rtcThatNoLongerComesBackEndsTheCoreUnlessThePortWasTaken) {
  struct tc {
    const char* name;
    bool portBusy;
  };
  for (const tc& c : {tc{"port free", false}, tc{"port taken at start", true}}) {
    SCOPED_TRACE(c.name);
    coreRig r("", c.portBusy);
    ASSERT_NO_FATAL_FAILURE(r.start());
    EXPECT_EQ(r.busyGiven.load(), c.portBusy) << "the supervisor was not told about the port";
    r.si.setModes("exit");
    ASSERT_EQ(::kill(r.g->cur()->pid(), SIGKILL), 0);
    if (!c.portBusy) {
      ASSERT_EQ(r.done.wait_for(60s), std::future_status::ready) << "the core did not end";
      auto st = r.done.get();
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(),
                "go2rtc не удалось перезапустить 5 раз подряд: go2rtc завершился сразу после запуска");
      EXPECT_EQ(r.launches.load(), 5);
      EXPECT_EQ(r.waitsSoFar(), (std::vector<Duration>{20ms, 40ms, 80ms, 160ms, 160ms}));
      EXPECT_EQ(r.g->cur()->epoch, 1u) << "a failed launch was published";
      EXPECT_NE(r.hostLog().find("go2rtc не поднимается, ядро завершается"), std::string::npos);
    } else {
      // A bound, not a timing check: each launch starts the node stand-in, which takes seconds on a
      // machine busy with browser tests.
      ASSERT_TRUE(r.waitUntil([&] { return r.launches >= 8; }, 180s));
      EXPECT_EQ(r.done.wait_for(0s), std::future_status::timeout) << "the core gave up";
      r.cancel();
      ASSERT_EQ(r.done.wait_for(20s), std::future_status::ready);
      EXPECT_TRUE(r.done.get());
    }
  }
}

// The desktop core supervises go2rtc too: a killed process comes back with every camera, and a
// go2rtc that keeps failing is retried for as long as the core runs instead of ending it.
TEST(CoreService, DesktopCoreRestartsGo2rtcAndNeverGivesUp) {
  coreRig r;
  ASSERT_NO_FATAL_FAILURE(r.start(false));
  auto first = r.g->cur();
  EXPECT_EQ(sorted(r.si.streamCalls(first->pid())), kAllStreams);
  ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
  ASSERT_TRUE(r.waitUntil([&] { return r.g->cur()->epoch == 2; }));
  auto second = r.g->cur();
  EXPECT_TRUE(second->alive());
  EXPECT_EQ(sorted(r.si.streamCalls(second->pid())), kAllStreams);
  EXPECT_EQ(r.waitsSoFar(), (std::vector<Duration>{20ms}));

  // Far more started-but-failed launches in a row than the service's limit of five.
  r.si.setModes("exit");
  ASSERT_EQ(::kill(second->pid(), SIGKILL), 0);
  ASSERT_TRUE(r.waitUntil([&] { return r.launches >= 8; }, 180s));
  EXPECT_EQ(r.done.wait_for(0s), std::future_status::timeout) << "the desktop core gave up";
  auto c = r.g->condition(*r.g->cur(), false);
  EXPECT_EQ(c.state, "restarting");
  EXPECT_TRUE(c.restartIn);
  r.si.setModes("");
  ASSERT_TRUE(r.waitUntil([&] { return r.g->cur()->epoch == 3; }, 30s));
  EXPECT_TRUE(r.g->alive());
  EXPECT_EQ(sorted(r.si.streamCalls(r.g->cur()->pid())), kAllStreams);
  EXPECT_FALSE(r.g->restartAt()) << "the plan stayed after publication";
  r.cancel();
  ASSERT_EQ(r.done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(r.done.get());
}

// A first launch that misses the 5 s readiness wait (a loaded machine) is not the end of video:
// the supervisor launches again and registers the stored cameras in the new process.
TEST(CoreService, DesktopFirstLaunchThatMissedReadinessIsLaunchedAgain) {
  coreRig r("listenafter=7");
  // Only the first launch is slow: a process reads its modes before it logs its start.
  std::jthread fast([&] {
    if (r.waitUntil([&] { return r.startsLogged() >= 1; }, 20s)) r.si.setModes("");
  });
  ASSERT_NO_FATAL_FAILURE(r.start(false, true));
  fast.join();
  EXPECT_NE(r.hostLog().find("go2rtc не ответил за 5 с"), std::string::npos) << r.hostLog();
  ASSERT_TRUE(r.waitUntil([&] { return r.g->cur()->epoch == 2; }, 30s));
  auto now = r.g->cur();
  EXPECT_TRUE(now->alive());
  EXPECT_EQ(sorted(r.si.streamCalls(now->pid())), kAllStreams);
  EXPECT_FALSE(r.g->lastErr());
  EXPECT_EQ(r.startsLogged(), 2);
}

}  // namespace
}  // namespace krv
