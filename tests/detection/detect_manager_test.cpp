// Runner passes, the manager's limits and slots, pacing, the battery probe, the status overlay
// and the detection API, over fake sources, a fake clock and a temporary data directory.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/reaper.h"
#include "detection/detect_api.h"
#include "detection/detect_fakes.h"
#include "detection/detect_manager.h"
#include "detection/detect_testutil.h"
#include "support/eventually.h"
#include "support/log_capture.h"

using namespace krv;
using namespace detect_test;
using krvtest::tmpDir;

namespace {

camRecord rec(const std::string& name, int order = 0) {
  camRecord r;
  r.name = name;
  r.label = "L-" + name;
  r.ip = "127.0.0.5";
  r.port = 554;
  r.rtspURL = "rtsp://127.0.0.5:554/s";
  r.order = order;
  return r;
}

Status endWith(const std::string& status, const std::string& reason) {
  return fail(makeDetectError(status, reason));
}

struct fixture {
  tmpDir dir;
  std::shared_ptr<fakeClock> clk = std::make_shared<fakeClock>();
  std::mutex mu;
  std::vector<camRecord> cams;
  std::map<std::string, std::function<Status(const Context&, signalQueue&)>> byKind;
  std::vector<std::string> ran;
  std::optional<cloudIdent> ident;  // what the account says; none: no account manager
  std::shared_ptr<detectManager> m;

  explicit fixture(std::function<bool()> power = [] { return false; }) {
    detectHooks h;
    h.records = [this] {
      std::lock_guard lk(mu);
      return cams;
    };
    h.cloudIdentity = [this] {
      std::lock_guard lk(mu);
      return ident;
    };
    detectManagerOpts o;
    o.clock = clk;
    o.powerFn = std::move(power);
    o.sourceFactory = [this](const std::string& kind, const camRecord&, sourceEnv env) -> std::shared_ptr<motionSource> {
      std::function<Status(const Context&, signalQueue&)> f;
      {
        std::lock_guard lk(mu);
        ran.push_back(kind);
        f = byKind[kind];
      }
      if (!f) f = [](const Context& c, signalQueue&) -> Status {
        c.wait();
        return fail(c.err());
      };
      auto e = std::make_shared<sourceEnv>(std::move(env));
      return std::make_shared<scriptSource>([f, e](const Context& c, signalQueue& q) { return f(c, q); });
    };
    m = detectManager::create(h, dir.path, o);
  }
  void add(const camRecord& r) {
    std::lock_guard lk(mu);
    cams.push_back(r);
  }
};

}  // namespace

TEST(Runner, PassOutcomes) {
  struct row {
    std::string name, source;
    std::function<Status(const Context&, signalQueue&)> camera, snapshot;
    camState want;
    Duration wait;
    std::string support;
    std::vector<std::string> ran;
  } rows[] = {
      {"auto, no ONVIF twice", "auto", [](auto&, auto&) { return endWith("unsupported", "NO_ONVIF"); },
       [](auto&, auto&) { return endWith("unsupported", "NO_ONVIF"); }, {"unsupported", "none", "NO_ONVIF"}, 30min,
       "none", {"camera", "snapshot"}},
      {"auto, no events and no snapshot", "auto", [](auto&, auto&) { return endWith("unsupported", "NO_EVENTS"); },
       [](auto&, auto&) { return endWith("unsupported", "NO_SNAPSHOT"); },
       {"unsupported", "none", "NO_EVENTS_NO_SNAPSHOT"}, 30min, "none", {"camera", "snapshot"}},
      {"auto, unsafe snapshot address", "auto", [](auto&, auto&) { return endWith("unsupported", "NO_ONVIF"); },
       [](auto&, auto&) { return endWith("unsupported", "UNSAFE_URI"); }, {"unsupported", "none", "UNSAFE_URI"}, 30min,
       "none", {"camera", "snapshot"}},
      {"camera only, no events", "camera", [](auto&, auto&) { return endWith("unsupported", "NO_EVENTS"); }, nullptr,
       {"unsupported", "none", "NO_EVENTS_NO_SNAPSHOT"}, 30min, "", {"camera"}},
      {"auth refused: snapshot not tried", "auto", [](auto&, auto&) { return endWith("auth_failed", ""); }, nullptr,
       {"auth_failed", "none", ""}, 30min, "", {"camera"}},
      {"plain failure", "snapshot", nullptr, [](auto&, auto&) -> Status { return fail(Error::text("rtsp://u:secret@x")); },
       {"error", "none", ""}, 5min, "", {"snapshot"}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    fixture f;
    f.add(rec("cam"));
    f.byKind["camera"] = r.camera;
    f.byKind["snapshot"] = r.snapshot;
    camSettings cfg;
    cfg.Mode = "motion";
    cfg.Source = r.source;
    auto runner = std::make_shared<camRunner>(f.m->core(), rec("cam"), cfg);
    Duration wait = runner->pass(Context::background());
    EXPECT_EQ(wait, r.wait);
    EXPECT_EQ(runner->stateCopy(), r.want);
    EXPECT_EQ(f.ran, r.ran);
    auto all = f.m->core()->settingsP->all();
    EXPECT_EQ(all.count("cam") ? all["cam"].Support : std::string(), r.support);
    EXPECT_TRUE(f.m->core()->slotHolders().empty());
  }
}

TEST(Runner, SignalsBecomeEventsClosedAtTheEnd) {
  fixture f;
  f.add(rec("cam"));
  auto clk = f.clk;
  f.byKind["camera"] = [clk](const Context& c, signalQueue& q) -> Status {
    // A first "running" report comes from the runner's env in real sources; here signals only.
    q.send(c, {clk->wall(), true, 0, clk->boot()});
    clk->advance(2s);
    q.send(c, {clk->wall(), false, 0, clk->boot()});
    return endWith("unsupported", "NO_EVENTS");
  };
  f.byKind["snapshot"] = [](auto&, auto&) { return endWith("unsupported", "NO_SNAPSHOT"); };
  camSettings cfg;
  cfg.Mode = "motion";
  auto runner = std::make_shared<camRunner>(f.m->core(), rec("cam"), cfg);
  runner->pass(Context::background());
  auto page = f.m->events("", "", 10);
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].Source, "camera");
  EXPECT_FALSE(page.items[0].Score);
  ASSERT_TRUE(page.items[0].EndedAt);
  EXPECT_EQ(page.items[0].Label, "L-cam");
}

TEST(Runner, APauseBetweenTicksStartsTheRunAnew) {
  // Three active samples; between the first and the second the clocks jump, and the second is
  // sent only once the runner has handled a tick after the jump. A gap counts by boot time
  // (which counts a suspend), never by the wall clock alone.
  struct row {
    std::string name;
    Duration wallJump, bootJump;
    int startedBySample;  // the sample whose time the one event starts at
  } rows[] = {
      {"no pause", 0s, 0s, 1},
      {"suspended 20 s", 20s, 20s, 2},
      {"paused 14 s", 14s, 14s, 1},
      {"wall clock set 20 s ahead", 20s, 0s, 1},
      {"boot time 20 s ahead alone", 0s, 20s, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fixture f;
    f.add(rec("cam"));
    auto clk = f.clk;
    std::vector<WallTime> sent;
    bool ticked = false;
    f.byKind["snapshot"] = [&](const Context& c, signalQueue& q) -> Status {
      auto sample = [&] {
        sent.push_back(clk->wall());
        q.send(c, {sent.back(), true, 0.6, clk->boot()});
      };
      sample();
      clk->jumpWall(r.wallJump);
      clk->jumpBoot(r.bootJump);
      int64_t reads = clk->bootReads();
      // The runner reads boot time once per tick; the bound only guards against a hang.
      ticked = krvtest::eventually([&] { return clk->bootReads() > reads; }, 10s);
      sample();
      clk->advance(1s);
      sample();
      return endWith("unsupported", "NO_SNAPSHOT");
    };
    camSettings cfg;
    cfg.Mode = "motion";
    cfg.Source = "snapshot";
    auto runner = std::make_shared<camRunner>(f.m->core(), rec("cam"), cfg);
    runner->pass(Context::background());
    ASSERT_TRUE(ticked);
    auto page = f.m->events("", "", 10);
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].StartedAt, sent[r.startedBySample - 1]);
    ASSERT_TRUE(page.items[0].EndedAt);
  }
}

// A 9 s motion whose wall clock is stepped 5 s in, through a runner: the journal stores the
// start and the 9 s it would have stored without the step, and one event only.
TEST(Runner, AWallClockStepChangesNoStoredEvent) {
  for (Duration step : {Duration(-std::chrono::hours(2)), Duration(std::chrono::hours(72))}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::hours>(step).count());
    fixture f;
    f.add(rec("cam"));
    auto clk = f.clk;
    WallTime start{};
    f.byKind["camera"] = [&, clk](const Context& c, signalQueue& q) -> Status {
      start = clk->wall();
      for (int s = 0; s <= 9; ++s) {
        if (s == 5) clk->jumpWall(step);
        q.send(c, {clk->wall(), true, 0, clk->boot()});
        if (s < 9) clk->advance(1s);
      }
      q.send(c, {clk->wall(), false, 0, clk->boot()});
      return endWith("unsupported", "NO_EVENTS");
    };
    f.byKind["snapshot"] = [](auto&, auto&) { return endWith("unsupported", "NO_SNAPSHOT"); };
    camSettings cfg;
    cfg.Mode = "motion";
    cfg.Source = "camera";
    auto runner = std::make_shared<camRunner>(f.m->core(), rec("cam"), cfg);
    runner->pass(Context::background());
    auto page = f.m->events("", "", 10);
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].StartedAt, start);
    ASSERT_TRUE(page.items[0].EndedAt);
    EXPECT_EQ(*page.items[0].EndedAt - page.items[0].StartedAt, 9s);
  }
}

// The housekeeping loop says each step of the wall clock once, with its size.
TEST(Manager, AWallClockStepIsLoggedOnce) {
  fixture f;
  krvtest::logCapture capture;
  f.m->start(Context::background());
  auto passes = [&](size_t n) {
    size_t at = f.clk->sleeps().size();
    return krvtest::eventually([&] { return f.clk->sleeps().size() >= at + n; }, 10s);
  };
  const std::string head = "детекция: системные часы переставлены на ",
                    tail = "; длительности событий и клипов считаются по монотонным часам";
  ASSERT_TRUE(passes(2));
  EXPECT_EQ(capture.count(head), 0u);  // time passing alone is no step
  f.clk->jumpWall(-std::chrono::hours(2));
  EXPECT_TRUE(krvtest::eventually([&] { return capture.count(head + "-2h0m0s" + tail) > 0; }, 10s));
  f.clk->jumpWall(std::chrono::hours(74) + 5s);
  EXPECT_TRUE(krvtest::eventually([&] { return capture.count(head + "+74h0m5s" + tail) > 0; }, 10s));
  ASSERT_TRUE(passes(3));
  f.m->stop();
  EXPECT_EQ(capture.count(head + "-2h0m0s" + tail), 1u);
  EXPECT_EQ(capture.count(head + "+74h0m5s" + tail), 1u);
  EXPECT_EQ(capture.count(head), 2u);
}

TEST(Slots, HolderOwnsItsSlotAndTheLimitHolds) {
  fixture f;
  auto& c = *f.m->core();
  EXPECT_TRUE(c.acquireSlot("a", 1));
  // A successor of the same camera takes the slot over; the late runner's release frees nothing.
  EXPECT_TRUE(c.acquireSlot("a", 2));
  c.releaseSlot("a", 1);
  EXPECT_EQ(c.slotHolders().count("a"), 1u);
  c.releaseSlot("a", 2);
  EXPECT_TRUE(c.slotHolders().empty());
  for (int i = 0; i < kSnapshotSlots; ++i) EXPECT_TRUE(c.acquireSlot("c" + std::to_string(i), 10 + i));
  EXPECT_FALSE(c.acquireSlot("late", 99));
  EXPECT_TRUE(c.acquireSlot("c3", 50));
  EXPECT_EQ(c.slotHolders().size(), static_cast<size_t>(kSnapshotSlots));
}

TEST(Manager, SettingLimits) {
  fixture f;
  for (int i = 0; i < 18; ++i) f.add(rec("c" + std::to_string(i), i));
  camSettingsPatch snap;
  snap.Mode = "motion";
  snap.Source = "snapshot";
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(f.m->setCamera("c" + std::to_string(i), snap));
  auto r = f.m->setCamera("c16", snap);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errDetectLimit));
  camSettingsPatch autoSrc = snap;
  autoSrc.Source = "auto";
  EXPECT_TRUE(f.m->setCamera("c16", autoSrc));
  EXPECT_TRUE(f.m->setCamera("c3", snap));  // one of the sixteen, again
  auto nf = f.m->setCamera("nobody", snap);
  ASSERT_FALSE(nf);
  EXPECT_TRUE(nf.error().is(errDetectCameraNotFound));

  camSettingsPatch clip;
  clip.Clip = true;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(f.m->setCamera("c" + std::to_string(i), clip));
  auto cl = f.m->setCamera("c8", clip);
  ASSERT_FALSE(cl);
  EXPECT_TRUE(cl.error().is(errClipLimit));
  EXPECT_TRUE(f.m->setCamera("c2", clip));
}

TEST(Manager, ReconcileStartsRestartsAndStops) {
  fixture f;
  f.add(rec("cam"));
  f.m->start(Context::background());
  camSettingsPatch p;
  p.Mode = "motion";
  p.Source = "camera";
  ASSERT_TRUE(f.m->setCamera("cam", p));
  auto r1 = f.m->runnerOf("cam");
  ASSERT_NE(r1, nullptr);
  camSettingsPatch sens;
  sens.Sensitivity = "high";
  ASSERT_TRUE(f.m->setCamera("cam", sens));
  EXPECT_EQ(f.m->runnerOf("cam"), r1);
  EXPECT_EQ(r1->sensitivity(), "high");
  camSettingsPatch src;
  src.Source = "auto";
  ASSERT_TRUE(f.m->setCamera("cam", src));
  auto r2 = f.m->runnerOf("cam");
  EXPECT_NE(r2, r1);
  EXPECT_TRUE(r1->waitDone(0s));
  camSettingsPatch off;
  off.Mode = "off";
  ASSERT_TRUE(f.m->setCamera("cam", off));
  EXPECT_EQ(f.m->runnerOf("cam"), nullptr);
  // A camera deleted while its runner runs loses it at the next sweep, and its settings go.
  ASSERT_TRUE(f.m->setCamera("cam", p));
  {
    std::lock_guard lk(f.mu);
    f.cams.clear();
  }
  f.m->sweep();
  EXPECT_EQ(f.m->runnerOf("cam"), nullptr);
  f.m->reconcile("cam");
  EXPECT_EQ(f.m->core()->settingsP->all().count("cam"), 0u);
  f.m->stop();
}

TEST(Manager, EachOpenAsksTheAccountAnew) {
  // One manager; the account changes between events, and every event takes the state of the
  // moment it opened, while earlier events keep theirs.
  fixture f;
  for (int i = 0; i < 34; ++i) f.add(rec("c" + std::to_string(i), i));
  const cloudIdent linked{"host-7", 3, true};
  struct row {
    std::string name;
    std::optional<cloudIdent> ident;
    bool upload;
    int cam;
    std::string cloud, host;
    bool available;
  } rows[] = {
      {"no account manager", std::nullopt, true, 0, "local", "", false},
      {"linked, events on", linked, true, 0, "pending", "host-7", true},
      {"unlinked at runtime", cloudIdent{"", 4, false}, true, 0, "local", "", false},
      {"linked again, cloud turned events off", cloudIdent{"host-7", 5, false}, true, 1, "local", "", false},
      {"events back on", cloudIdent{"host-8", 6, true}, true, 1, "pending", "host-8", true},
      {"upload switched off", linked, false, 0, "local", "", true},
      {"32nd camera", linked, true, 31, "pending", "host-7", true},
      {"33rd camera", linked, true, 32, "local", "", true},
  };
  std::vector<std::pair<std::string, const row*>> opened;
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    {
      std::lock_guard lk(f.mu);
      f.ident = r.ident;
    }
    ASSERT_TRUE(f.m->setCloudUpload(r.upload));
    eventChange c;
    c.Type = "open";
    c.ID = fmt::format("00000000-0000-4000-8000-{:012}", n++);
    c.Camera = "c" + std::to_string(r.cam);
    c.Source = "snapshot";
    c.StartedAt = f.clk->wall();
    c.Score = 0.4;
    f.m->core()->openEvent(c);
    opened.emplace_back(c.ID, &r);
    EXPECT_EQ(f.m->status()["cloud_available"], r.available);
  }
  for (const auto& [id, r] : opened) {
    SCOPED_TRACE(r->name);
    auto ev = f.m->core()->store->get(id);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Cloud, r->cloud);
    EXPECT_EQ(ev->CloudHost, r->host);
  }
}

// Motion detection on for "cam" from its camera source, the manager started, and its source
// running.
void startCameraMotion(fixture& f) {
  camSettingsPatch p;
  p.Mode = "motion";
  p.Source = "camera";
  ASSERT_TRUE(f.m->setCamera("cam", p));
  f.m->start(Context::background());
  krvtest::eventually([&] {
    std::lock_guard lk(f.mu);
    return !f.ran.empty();
  }, 2s);
}

TEST(Manager, StopIsBoundedAndLateSourcesTouchNothingFreed) {
  std::atomic<bool> release{false}, ended{false};
  {
    fixture f;
    f.add(rec("cam"));
    f.byKind["camera"] = [&](const Context& c, signalQueue& q) -> Status {
      // Ignores cancellation until released, then still uses its queue and reports.
      while (!release) std::this_thread::sleep_for(5ms);
      q.send(Context::background(), {});
      ended = true;
      return fail(c.err());
    };
    startCameraMotion(f);
    auto t0 = Clock::now();
    f.m->stop();
    EXPECT_LT(Clock::now() - t0, 7s);
    f.m->detach();
    std::lock_guard lk(f.mu);
    ASSERT_EQ(f.ran, std::vector<std::string>{"camera"});
  }  // the manager, its settings and the data directory are gone
  release = true;
  EXPECT_TRUE(krvtest::eventually([&] { return ended.load(); }, 5s));
  krvtest::eventually([] { return reapedPending() == 0; }, 5s);
}

// Health counts the running runners on every request, on the server's event loops: the count
// must not wait for the manager's lock while a runner's stop holds it (up to its bound).
TEST(Manager, RunningCountDoesNotWaitForARunnersStop) {
  std::atomic<bool> release{false}, cancelSeen{false};
  fixture f;
  f.add(rec("cam"));
  f.byKind["camera"] = [&](const Context& c, signalQueue&) -> Status {
    // Ignores its cancellation until released; the manager's stop then waits under its lock.
    while (!release) {
      if (c.done()) cancelSeen = true;
      std::this_thread::sleep_for(5ms);
    }
    return fail(c.err());
  };
  startCameraMotion(f);
  std::thread off([&] {
    camSettingsPatch o;
    o.Mode = "off";
    (void)f.m->setCamera("cam", o);  // stops the runner under the manager's lock, waiting its bound
  });
  ASSERT_TRUE(krvtest::eventually([&] { return cancelSeen.load(); }, 2s));
  auto t0 = Clock::now();
  auto n = f.m->runningCount();
  auto took = Clock::now() - t0;
  release = true;
  off.join();
  EXPECT_LT(took, 500ms) << "the count waited for the runner's stop";
  EXPECT_EQ(n, 0);
  f.m->stop();
}

// Health's count reads each runner's status without its lock: it must follow every change of
// a runner's status at once, and a runner that leaves the table leaves the count.
TEST(Manager, RunningCountFollowsEachRunnersStatus) {
  fixture f;
  f.add(rec("a", 1));
  f.add(rec("b", 2));
  camSettingsPatch on;
  on.Mode = "motion";
  on.Source = "camera";
  ASSERT_TRUE(f.m->setCamera("a", on));
  ASSERT_TRUE(f.m->setCamera("b", on));
  f.m->start(Context::background());
  // Both sources wait for their end; the runners then change their state no more by themselves.
  for (const char* name : {"a", "b"})
    ASSERT_TRUE(krvtest::eventually([&] {
      auto r = f.m->runnerOf(name);
      return r && r->stateCopy().ActiveSource == "camera";
    }, 2s)) << name;
  EXPECT_EQ(f.m->runningCount(), 0);
  struct step {
    const char* camera;
    const char* status;  // nullptr: the camera's mode goes off
    int64_t want;
  };
  const step steps[] = {
      {"a", "running", 1}, {"b", "running", 2}, {"a", "error", 1}, {"a", "running", 2},
      {"b", "limit", 1},   {"b", "running", 2}, {"b", nullptr, 1},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(std::string(s.camera) + " " + (s.status ? s.status : "off"));
    if (s.status) {
      f.m->runnerOf(s.camera)->setState({s.status, "camera", "", std::nullopt, 0});
    } else {
      camSettingsPatch off;
      off.Mode = "off";
      ASSERT_TRUE(f.m->setCamera(s.camera, off));
    }
    EXPECT_EQ(f.m->runningCount(), s.want);
  }
  f.m->stop();
}

TEST(Pacing, CpuStepSequences) {
  fixture f;
  auto& c = *f.m->core();
  std::vector<double> mults;
  Duration t = 0s;
  for (int i = 0; i < 5; ++i) {
    c.cpuStep(t += 10s, 200);
    mults.push_back(c.cpuMultiplier());
  }
  EXPECT_EQ(mults, (std::vector<double>{1.5, 2.25, 3.375, 5, 5}));
  fixture g;
  auto& d = *g.m->core();
  d.cpuStep(0s, 200);
  EXPECT_DOUBLE_EQ(d.cpuMultiplier(), 1.5);
  for (Duration at : {10s, 20s, 30s, 50s}) {
    d.cpuStep(at, 50);
    EXPECT_DOUBLE_EQ(d.cpuMultiplier(), 1.5) << at.count();
  }
  d.cpuStep(60s, 50);
  EXPECT_DOUBLE_EQ(d.cpuMultiplier(), 1.0);
  d.battery = true;
  d.cpuStep(70s, 400);
  EXPECT_DOUBLE_EQ(d.slowdown(), 3.0);
}

TEST(Power, BatteryFromSysfs) {
  struct supply {
    std::string name, type, online, status, scope;
  };
  struct row {
    std::string name;
    std::vector<supply> tree;
    bool want;
  } rows[] = {
      {"none", {}, false},
      {"mains offline, battery", {{"AC", "Mains", "0", "", ""}, {"BAT0", "Battery", "", "Discharging", ""}}, true},
      {"mains online", {{"AC", "Mains", "1", "", ""}, {"BAT0", "Battery", "", "Charging", ""}}, false},
      {"usb online counts", {{"AC", "Mains", "0", "", ""}, {"USB", "USB", "1", "", ""}, {"BAT0", "Battery", "", "Discharging", ""}}, false},
      {"no line supply, discharging", {{"BAT0", "Battery", "", "Discharging", ""}}, true},
      {"no line supply, full", {{"BAT0", "Battery", "", "Full", ""}}, false},
      {"device battery only", {{"AC", "Mains", "0", "", ""}, {"hid", "Battery", "", "Discharging", "Device"}}, false},
      {"unreadable online", {{"AC", "Mains", "-", "", ""}, {"BAT0", "Battery", "", "Discharging", ""}}, false},
  };
  for (const auto& r : rows) {
    tmpDir d;
    for (const auto& s : r.tree) {
      std::filesystem::create_directory(d.file(s.name));
      writeText(d.file(s.name + "/type"), s.type + "\n");
      if (s.online == "-") continue;
      if (!s.online.empty()) writeText(d.file(s.name + "/online"), s.online + "\n");
      if (!s.status.empty()) writeText(d.file(s.name + "/status"), s.status + "\n");
      if (!s.scope.empty()) writeText(d.file(s.name + "/scope"), s.scope + "\n");
    }
    EXPECT_EQ(onBatteryPower(d.path), r.want) << r.name;
  }
  EXPECT_FALSE(onBatteryPower("/nonexistent/power_supply"));
}

TEST(Status, ViewsAndOverlay) {
  fixture f;
  f.add(rec("off"));
  f.add(rec("fresh"));
  camSettingsPatch p;
  p.Mode = "motion";
  ASSERT_TRUE(f.m->core()->settingsP->patchCamera("fresh", p));
  auto st = f.m->status();
  ASSERT_EQ(st["cameras"].size(), 2u);
  EXPECT_EQ(st["cameras"][0]["state"]["status"], "off");
  EXPECT_EQ(st["cameras"][0]["state"]["active_source"], "none");
  EXPECT_EQ(st["cameras"][1]["state"]["status"], "starting");
  EXPECT_EQ(st["cloud_available"], false);
  EXPECT_EQ(st["limits"]["snapshot_cameras"], 16);
  std::string text = st.dump();
  EXPECT_LT(text.find("cloud_upload"), text.find("cloud_available"));
  EXPECT_LT(text.find("\"cameras\""), text.find("\"clips\""));

  camSettings cfg;
  cfg.Mode = "motion";
  camRunner r(f.m->core(), rec("fresh"), cfg);
  camState running{"running", "snapshot", "", std::nullopt, 1000};
  EXPECT_EQ(f.m->overlay(r, running).Reason, "");
  f.m->core()->battery = true;
  EXPECT_EQ(f.m->overlay(r, running).Reason, "BATTERY_SLOW");
  f.m->core()->cpuStep(0s, 500);
  EXPECT_EQ(f.m->overlay(r, running).Reason, "CPU_SLOW");
  camState cam{"running", "camera", "", std::nullopt, 0};
  EXPECT_EQ(f.m->overlay(r, cam).Reason, "");
  camState unreachable{"unreachable", "snapshot", "", std::nullopt, 0};
  EXPECT_EQ(f.m->overlay(r, unreachable).Reason, "");
}

// ---- the API ----

namespace {

HttpResponse call(const HttpHandler& h, const std::string& body, std::map<std::string, std::string> params = {},
                  std::string query = "") {
  HttpRequest rq;
  rq.body = body;
  rq.pathParams = std::move(params);
  rq.rawQuery = std::move(query);
  HttpResponse res;
  h(rq, res);
  return res;
}

Json bodyOf(const HttpResponse& r) { return Json::parse(r.body, nullptr, false); }

}  // namespace

TEST(DetectAPI, WithoutAManagerNothingIsRead) {
  for (auto h : {handleDetection(nullptr), handleDetectionCamera(nullptr), handleDetectionSettings(nullptr),
                 handleClipsDirCheck(nullptr), handleDetectionEvents(nullptr)}) {
    auto r = call(h, "{not json");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(bodyOf(r)["code"], "DETECTION_UNAVAILABLE");
  }
}

TEST(DetectAPI, BodiesAndValues) {
  fixture f;
  f.add(rec("cam"));
  auto cam = handleDetectionCamera(f.m);
  auto set = handleDetectionSettings(f.m);
  struct row {
    std::string name;
    HttpHandler h;
    std::string body;
    int status;
    std::string code, field;
  } rows[] = {
      {"too long", cam, "{\"mode\":\"motion\"" + std::string(4090, ' ') + "}", 400, "INVALID_BODY", ""},
      {"two objects", cam, "{}{}", 400, "INVALID_BODY", ""},
      {"unknown member", cam, R"({"zone":1})", 400, "INVALID_BODY", ""},
      {"wrong type", cam, R"({"clip":"yes"})", 400, "INVALID_BODY", ""},
      {"objects mode", cam, R"({"mode":"objects"})", 422, "MODE_UNAVAILABLE", "mode"},
      {"fast mode", cam, R"({"mode":"fast"})", 400, "INVALID_VALUE", ""},
      {"empty patch", cam, "{}", 200, "", ""},
      {"nulls are absent", cam, R"({"mode":null,"clip":null})", 200, "", ""},
      {"mixed clips_dir", set, R"({"clips_dir":null,"cloud_upload":true})", 400, "INVALID_VALUE", "clips_dir"},
      {"no member", set, R"({"cloud_upload":null})", 400, "INVALID_VALUE", ""},
      {"days 0", set, R"({"cloud_upload":false,"clips_retain_days":0})", 400, "INVALID_VALUE", "clips_retain_days"},
      {"bytes too small", set, R"({"clips_max_bytes":5})", 400, "INVALID_VALUE", "clips_max_bytes"},
      {"huge integer", set, R"({"clips_max_bytes":18446744073709551615})", 400, "INVALID_VALUE", "clips_max_bytes"},
      {"float days", set, R"({"clips_retain_days":1.5})", 400, "INVALID_BODY", ""},
      {"clips_dir with the idle clip manager", set, R"({"clips_dir":null})", 500, "DETECTION_FAILED", ""},
      {"good settings", set, R"({"cloud_upload":false,"clips_retain_days":3})", 200, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = call(r.h, r.body, {{"name", "cam"}});
    EXPECT_EQ(res.status, r.status) << res.body;
    auto j = bodyOf(res);
    if (!r.code.empty()) {
      EXPECT_EQ(j["code"], r.code);
      EXPECT_EQ(j.contains("field") ? j["field"].get<std::string>() : std::string(), r.field);
    }
  }
  EXPECT_TRUE(f.m->core()->settingsP->cloudUploadEnabled() == false);
  EXPECT_EQ(f.m->core()->settingsP->clipsConfig().retainDays, 3);
  auto fast = bodyOf(call(cam, R"({"mode":"fast"})", {{"name", "cam"}}));
  EXPECT_TRUE(fast["error"].get<std::string>().starts_with("mode:"));
  auto nf = call(cam, "{}", {{"name", "ghost"}});
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(bodyOf(nf)["code"], "CAMERA_NOT_FOUND");
  auto chk = call(handleClipsDirCheck(f.m), R"({"path":"/tmp"})");
  EXPECT_EQ(chk.status, 500);
  EXPECT_EQ(bodyOf(chk)["code"], "DETECTION_FAILED");
  // Both refusals say that no clip recording is wired to this manager.
  auto& clips = *f.m->core()->clips;
  EXPECT_TRUE(clips.checkDir("/tmp").error().is(errClipsUnwired));
  EXPECT_TRUE(clips.applyDir("").error().is(errClipsUnwired));
}

TEST(DetectAPI, ErrorTables) {
  struct row {
    Error e;
    int status;
    std::string code, field;
  } rows[] = {
      {Error::wrap("x", Error(errDetectCameraNotFound)), 404, "CAMERA_NOT_FOUND", ""},
      {Error(errDetectModeUnavailable), 422, "MODE_UNAVAILABLE", "mode"},
      {Error(errDetectReadOnly), 409, "DATA_READ_ONLY", ""},
      {Error(errDetectLimit), 409, "LIMIT", "source"},
      {Error(errClipLimit), 409, "LIMIT_CLIP", "clip"},
      {Error(errClipNotFound), 404, "CLIP_NOT_FOUND", ""},
      {Error(errClipRecording), 409, "CLIP_RECORDING", ""},
      {Error(errClipUnavailable), 409, "CLIP_UNAVAILABLE", ""},
      {Error(errClipBusy), 409, "CLIP_BUSY", ""},
      // A clips-folder error is clip storage's type anywhere along the chain, never a bare code.
      {Error::wrap("подпапка", clipDirErr("CLIPS_DIR_NETWORK", "", "сетевой диск")), 422, "CLIPS_DIR_NETWORK", "clips_dir"},
      {Error::coded("CLIPS_DIR_NETWORK", "сетевая папка"), 500, "DETECTION_FAILED", ""},
      {clipDirErr("", "", "без кода"), 500, "DETECTION_FAILED", ""},
      {Error::text("boom"), 500, "DETECTION_FAILED", ""},
  };
  for (const auto& r : rows) {
    HttpResponse res;
    writeDetectErr(res, r.e);
    auto j = bodyOf(res);
    EXPECT_EQ(res.status, r.status) << r.code;
    EXPECT_EQ(j["code"], r.code);
    EXPECT_EQ(j.contains("field") ? j["field"].get<std::string>() : std::string(), r.field) << r.code;
  }
  struct dirRow {
    std::string code;
    int status;
    std::string reason;
  } dirs[] = {{"CLIPS_DIR_ACL", 409, ""},           {"CLIPS_DIR_LIMIT", 409, ""},       {"CLIPS_DIR_OWNER", 409, ""},
              {"CLIPS_DIR_INVALID", 400, ""},       {"CLIPS_DIR_NETWORK", 422, ""},     {"CLIPS_DIR_REPARSE", 422, ""},
              {"CLIPS_DIR_NOT_FOUND", 422, ""},     {"CLIPS_DIR_NO_ACCESS", 422, ""},   {"CLIPS_DIR_FORBIDDEN", 422, "nested"},
              {"CLIPS_DIR_LOW_SPACE", 422, ""},     {"CLIPS_DIR_FILESYSTEM", 422, ""},  {"CLIPS_DIR_UNSUPPORTED", 422, ""},
              {"CLIPS_DIR_NOT_PREPARED", 422, ""},  {"CLIPS_DIR_FOREIGN", 500, "SOME"}, {"CLIPS_DIR_NOT_EMPTY", 500, ""}};
  for (const auto& d : dirs) {
    HttpResponse res;
    writeClipDirErr(res, Error::wrap("проверка", clipDirErr(d.code, d.reason, "папка rtsp://u:pw@h/")), "path");
    auto j = bodyOf(res);
    EXPECT_EQ(res.status, d.status) << d.code;
    EXPECT_EQ(j["code"], d.code);
    EXPECT_EQ(j["field"], "path");
    EXPECT_EQ(j.contains("reason") ? j["reason"].get<std::string>() : std::string(), d.reason) << d.code;
    EXPECT_EQ(j["error"].get<std::string>().find("pw"), std::string::npos);
    EXPECT_NE(j["error"].get<std::string>().find(d.code + ": папка"), std::string::npos) << j["error"];
  }
  for (const Error& e : {Error::text("x"), Error::coded("CLIPS_DIR_INVALID", "путь пуст")}) {
    HttpResponse plain;
    writeClipDirErr(plain, e, "path");
    EXPECT_EQ(plain.status, 500) << e.message();
    EXPECT_EQ(bodyOf(plain)["code"], "DETECTION_FAILED");
  }
}

TEST(DetectAPI, EventPages) {
  fixture f;
  f.add(rec("cam"));
  auto ev = handleDetectionEvents(f.m);
  for (std::string q : {"limit=0", "limit=201", "limit=abc", "limit=-1", "limit=+5"}) {
    auto r = call(ev, "", {}, q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(bodyOf(r)["field"], "limit");
  }
  auto empty = call(ev, "", {}, "limit=");
  ASSERT_EQ(empty.status, 200);
  auto j = bodyOf(empty);
  EXPECT_TRUE(j["events"].is_array());
  EXPECT_TRUE(j["events"].empty());
  EXPECT_TRUE(j["next"].is_null());
  // Three events, pages of two.
  for (int i = 0; i < 3; ++i) {
    eventChange c;
    c.Type = "open";
    c.ID = "00000000-0000-4000-8000-00000000000" + std::to_string(i);
    c.Camera = i == 2 ? "gone" : "cam";
    c.Source = "snapshot";
    c.StartedAt = WallTime(std::chrono::hours(24 * 20000) + std::chrono::seconds(i));
    c.Score = 0.5;
    f.m->core()->openEvent(c);
  }
  auto p1 = bodyOf(call(ev, "", {}, "limit=2"));
  ASSERT_EQ(p1["events"].size(), 2u);
  EXPECT_EQ(p1["events"][0]["label"], "");  // camera no longer listed
  EXPECT_TRUE(p1["events"][0]["ended_at"].is_null());
  EXPECT_EQ(p1["events"][0]["cloud"], "local");
  ASSERT_TRUE(p1["next"].is_string());
  auto p2 = bodyOf(call(ev, "", {}, "limit=2&before=" + p1["next"].get<std::string>()));
  ASSERT_EQ(p2["events"].size(), 1u);
  EXPECT_EQ(p2["events"][0]["label"], "L-cam");
  EXPECT_TRUE(p2["next"].is_null());
}
