// The tray agent over a fake service channel, a fake window host and a tray that waits for the
// quit signal, with the real single-instance lock in a test runtime folder: a second start
// raises the first, the icon switch, quitting on the service's word (with the report of a launch
// waited for, at most 5 s), one launch per burst of launch events, the launch and its report
// without and with an updater, the clean-up of watcher copies and the start-up failures.
#include "desktop/agent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "core/files.h"
#include "core/log.h"
#include "core/reaper.h"
#include "support/eventually.h"
#include "support/scoped_override.h"
#include "support/tmp_dir.h"

namespace krv {
namespace {

using namespace std::chrono_literals;
using krvtest::eventually;
using krvtest::tmpDir;

struct fakeChannel : agentChannel {
  eventQueue q;
  std::mutex mu;
  std::vector<std::string> applied;
  std::atomic<int> closes{0}, tickets{0};
  // Holds Apply until released (a report that takes long).
  std::atomic<bool> holdApply{false};
  bool failApply = false;
  std::atomic<int> applyCalls{0};  // reports begun (counted as Apply is entered)

  krv::Status Apply(const std::string& result) override {
    ++applyCalls;
    for (int i = 0; holdApply && i < 3000; ++i) std::this_thread::sleep_for(10ms);
    std::lock_guard lk(mu);
    applied.push_back(result);
    if (failApply) return fail(Error::text("служба не ответила"));
    return {};
  }
  void Close() override {
    ++closes;
    q.close();
  }
  eventQueue& Events() override { return q; }
  Result<statusReply> Status() override { return statusReply{}; }
  Result<ticketReply> Ticket() override {
    int n = ++tickets;
    return ticketReply{8080, "t" + std::to_string(n), ""};
  }
  Result<updateReply> Update() override { return updateReply{false, "", "idle"}; }
  std::vector<std::string> appliedNow() {
    std::lock_guard lk(mu);
    return applied;
  }
};

struct fakeWindow : windowHost {
  std::mutex mu;
  std::vector<std::string> opened;
  std::atomic<int> closes{0};
  void Close() override { ++closes; }
  Result<std::shared_ptr<windowEnd>> Open(const std::string& url) override {
    std::lock_guard lk(mu);
    opened.push_back(url);
    return std::make_shared<windowEnd>();
  }
  void Raise() override { ++raises; }
  std::atomic<int> raises{0};
  size_t openCount() {
    std::lock_guard lk(mu);
    return opened.size();
  }
  // Opened, or raised while open.
  size_t shown() { return openCount() + size_t(raises.load()); }
};

// The agent's run with its system parts replaced: the state folder and the runtime folder are
// fresh, the tray waits for the quit signal.
struct agentRig {
  tmpDir root{"agent"};
  std::string stateDir = root.file("state/Korvane");
  // A runtime folder of the rig's own for the agent's instance lock.
  krvtest::ScopedOverride runtimeDir = krvtest::scopedEnv("XDG_RUNTIME_DIR", root.file("run"));
  std::ostringstream err;
  std::shared_ptr<fakeChannel> ch = std::make_shared<fakeChannel>();
  std::shared_ptr<fakeWindow> win = std::make_shared<fakeWindow>();
  std::atomic<int> trays{0}, notifies{0};
  std::atomic<bool> trayUp{false};
  std::atomic<bool> installed{true};  // the service, as the manager reports it
  agentOps ops = defaultAgentOps();

  agentRig() {
    std::filesystem::create_directory(root.file("run"));
    ::chmod(root.file("run").c_str(), 0700);
    ops.stateDir = [this]() -> Result<std::string> { return stateDir; };
    auto realNotify = ops.notifyRunning;
    ops.notifyRunning = [this, realNotify](const std::string& d) {
      ++notifies;
      return realNotify(d);
    };
    ops.setupLog = [](const std::string&) { return Status(); };
    ops.closeLog = [] {};
    ops.openChannel = [this]() -> Result<std::shared_ptr<agentChannel>> { return std::shared_ptr<agentChannel>(ch); };
    ops.window = [this](const std::string&) -> std::shared_ptr<windowHost> { return win; };
    ops.hint = [] {};
    ops.serviceInstalled = [this] { return installed.load(); };
    ops.tray = [this](shell&, const Context& quit) {
      ++trays;
      trayUp = true;
      for (int i = 0; i < 3000 && quit.sleepFor(10ms);) ++i;
      trayUp = false;
    };
    ops.err = &err;
  }
  std::future<int> startAsync(bool open, bool restore) {
    return std::async(std::launch::async, [this, open, restore] { return runAgent(open, restore, ops); });
  }
  void touch(const std::string& name) { std::ofstream(stateDir + "/" + name) << "x"; }
  bool exists(const std::string& name) { return std::filesystem::exists(stateDir + "/" + name); }
};

TEST(Agent, ASecondStartRaisesTheRunningAgentAndEnds) {
  agentRig r;
  auto first = r.startAsync(false, false);
  ASSERT_TRUE(eventually([&] { return r.trayUp.load(); }, 10s));
  EXPECT_EQ(r.win->openCount(), 0u);

  struct tc {
    bool open, restore;
    bool raises, cleans;
  };
  for (auto c : std::vector<tc>{
           {true, false, true, false},   // --open: the first opens its window
           {false, false, true, false},  // plain start: the same
           {false, true, false, true},   // bare --restore: cleans the copies, opens nothing
           {true, true, true, true},
       }) {
    r.touch("update-wait-old.exe");
    size_t before = r.win->shown();
    int notifiesBefore = r.notifies.load();
    agentOps second = r.ops;
    second.openChannel = []() -> Result<std::shared_ptr<agentChannel>> {
      ADD_FAILURE() << "a second agent must not open the channel";
      return fail(Error::text("x"));
    };
    EXPECT_EQ(runAgent(c.open, c.restore, second), 0);
    EXPECT_EQ(r.notifies.load() - notifiesBefore, c.raises ? 1 : 0) << c.open << c.restore;
    EXPECT_EQ(!r.exists("update-wait-old.exe"), c.cleans) << c.open << c.restore;
    if (c.raises) {
      EXPECT_TRUE(eventually([&] { return r.win->shown() > before; }, 10s)) << "the first agent did not open";
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(r.win->shown(), before);
    }
    std::filesystem::remove(r.stateDir + "/update-wait-old.exe");
  }
  // The window was opened once, with a ticket of the service, and raised after that.
  {
    std::lock_guard lk(r.win->mu);
    EXPECT_EQ(r.win->opened, std::vector<std::string>{"http://127.0.0.1:8080/session?t=t1"});
  }

  r.ch->q.push({"quit_for_update", ""}, Context::background());
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(r.ch->closes.load(), 1);
  EXPECT_GE(r.win->closes.load(), 1);
  // Nothing of the agent holds the channel any more: its event loop was joined.
  EXPECT_EQ(r.ch.use_count(), 1);
  // The lock is free again.
  auto again = acquireAgentInstance(r.stateDir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, acquireCode::owner);
}

// The icon switch off, or no service installed, ends a plain start (the sign-in's) at once;
// --open and --restore start the agent anyway.
TEST(Agent, TheIconSwitchAndAMissingServiceEndOnlyAPlainStart) {
  struct tc {
    bool open, restore;
    bool autostart, installed;
    bool runs;
  };
  for (auto c : std::vector<tc>{{false, false, false, true, false},
                                {true, false, false, true, true},
                                {false, true, false, true, true},
                                {false, false, true, false, false},
                                {true, false, true, false, true},
                                {false, false, true, true, true}}) {
    agentRig r;
    ASSERT_TRUE(makeAgentStateDir(r.stateDir));
    if (!c.autostart) setUIStateBool(r.stateDir, "tray_autostart", false);
    r.installed = c.installed;
    r.touch("update-wait-a.exe");
    auto f = r.startAsync(c.open, c.restore);
    if (c.runs) {
      ASSERT_TRUE(eventually([&] { return r.trayUp.load(); }, 10s));
      EXPECT_EQ(r.win->openCount() > 0, c.open || false);
      r.ch->q.push({"quit_for_update", ""}, Context::background());
    }
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);
    EXPECT_EQ(r.trays.load(), c.runs ? 1 : 0) << c.open << c.restore << c.autostart << c.installed;
    EXPECT_FALSE(r.exists("update-wait-a.exe"));  // cleaned at every start of the holder
  }
}

TEST(Agent, StartUpFailures) {
  struct tc {
    const char* what;
    std::function<void(agentRig&)> spoil;
    const char* stderrStart;  // empty: nothing on standard error
  };
  std::vector<tc> cases = {
      {"state dir", [](agentRig& r) {
         r.ops.stateDir = []() -> Result<std::string> { return fail(Error::text("каталог состояния агента не определён: нет HOME")); };
       }, "--tray: каталог состояния агента: каталог состояния агента не определён: нет HOME\n"},
      {"state dir is a file", [](agentRig& r) {
         std::filesystem::create_directories(r.root.file("state"));
         std::ofstream(r.stateDir) << "x";
       }, "--tray: каталог состояния агента: "},
      {"state dir is a link", [](agentRig& r) {
         std::filesystem::create_directories(r.root.file("state"));
         std::filesystem::create_directories(r.root.file("elsewhere"));
         std::filesystem::create_directory_symlink(r.root.file("elsewhere"), r.stateDir);
       }, "--tray: каталог состояния агента: "},
      {"lock", [](agentRig& r) {
         r.ops.acquire = [](const std::string&) -> Result<acquired> { return fail(Error::text("сокет не создан")); };
       }, "--tray: сокет не создан\n"},
      {"log", [](agentRig& r) {
         r.ops.setupLog = [](const std::string&) { return Status(fail(Error::text("диск полон"))); };
       }, "--tray: журнал: диск полон\n"},
      {"channel", [](agentRig& r) {
         r.ops.openChannel = []() -> Result<std::shared_ptr<agentChannel>> { return fail(Error::text("нет канала")); };
       }, ""},
  };
  for (auto& c : cases) {
    agentRig r;
    c.spoil(r);
    EXPECT_EQ(runAgent(true, false, r.ops), 1) << c.what;
    EXPECT_TRUE(r.err.str().starts_with(c.stderrStart)) << c.what << ": " << r.err.str();
    if (!*c.stderrStart) {
      EXPECT_EQ(r.err.str(), "") << c.what;
    }
    EXPECT_EQ(r.trays.load(), 0) << c.what;
    // Whatever failed, the lock is not left held.
    if (std::string(c.what) != "lock" && std::filesystem::is_directory(std::filesystem::symlink_status(r.stateDir))) {
      auto again = acquireAgentInstance(r.stateDir);
      ASSERT_TRUE(again) << c.what;
      EXPECT_EQ(again->code, acquireCode::owner) << c.what;
    }
  }
  // The state folder is made with its parents, owner-only.
  agentRig r;
  ASSERT_TRUE(makeAgentStateDir(r.stateDir));
  struct stat st {};
  ASSERT_EQ(::stat(r.stateDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(r.root.file("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AgentEvents, OneLaunchPerBurstAndQuitOnTheServicesWord) {
  eventQueue q(32);
  std::atomic<int> launches{0}, quits{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> names;
  auto launch = [&](const std::string& name) {
    {
      std::lock_guard lk(mu);
      names.push_back(name);
    }
    ++launches;
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return release; });
  };
  std::jthread loop([&] { agentEventLoop(q, [&] { ++quits; }, launch); });
  q.push({"update_ready_to_launch", "a.msi"}, Context::background());
  q.push({"update_ready_to_launch", "b.msi"}, Context::background());
  q.push({"ping", ""}, Context::background());
  q.push({"something_new", "x"}, Context::background());
  ASSERT_TRUE(eventually([&] { return launches.load() == 1 && q.size() == 0; }, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(launches.load(), 1);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // Once the launch is done the next event launches again.
  ASSERT_TRUE(eventually([&] { return reapedPending() == 0; }, 5s));
  q.push({"update_ready_to_launch", "c.msi"}, Context::background());
  ASSERT_TRUE(eventually([&] { return launches.load() == 2; }, 5s));
  q.push({"quit_for_update", ""}, Context::background());
  ASSERT_TRUE(eventually([&] { return quits.load() == 1; }, 5s));
  q.close();
  loop.join();
  std::lock_guard lk(mu);
  EXPECT_EQ(names, (std::vector<std::string>{"a.msi", "c.msi"}));
}

TEST(AgentUpdate, LaunchAndReport) {
  tmpDir logs{"agentlog"};
  ASSERT_TRUE(setupLogFile(logs.path));
  struct tc {
    const char* what;
    bool updater;                 // rule, launcher and watcher present
    bool nameOK;
    std::string answer;           // the launcher's
    int pid;
    std::string reported;
    bool waiter;
    bool refusedLine;
  };
  for (auto c : std::vector<tc>{
           {"no updater", false, true, "launched", 42, "failed", false, true},
           {"name refused", true, false, "launched", 42, "failed", false, true},
           {"launched", true, true, "launched", 42, "launched", true, false},
           {"launched, no service pid", true, true, "launched", 0, "launched", false, false},
           {"uac denied", true, true, "uac_denied", 42, "uac_denied", false, false},
           {"odd answer", true, true, "maybe", 42, "failed", false, false},
       }) {
    fakeChannel ch;
    finishLock finishMu;
    agentUpdateOps ops;
    std::vector<std::string> launched;
    std::vector<std::tuple<std::string, int, bool>> waiters;
    ops.servicePID = [&] { return c.pid; };
    if (c.updater) {
      ops.validName = [&](std::string_view) { return c.nameOK; };
      ops.launchElevated = [&](const std::string& n) {
        launched.push_back(n);
        return c.answer;
      };
      ops.startWaiter = [&](const std::string& d, int pid, bool open) {
        waiters.emplace_back(d, pid, open);
        return Status();
      };
    }
    auto logBefore = readFile(logs.path + "/logs/host.log").value_or("").size();
    agentApplyUpdateWith(ch, "Korvane-Setup.exe", "/state", [] { return true; }, finishMu, ops);
    EXPECT_EQ(ch.appliedNow(), std::vector<std::string>{c.reported}) << c.what;
    EXPECT_EQ(waiters.size(), c.waiter ? 1u : 0u) << c.what;
    if (c.waiter) {
      EXPECT_EQ(waiters[0], std::make_tuple(std::string("/state"), 42, true));
    }
    EXPECT_EQ(launched.size(), c.updater && c.nameOK ? 1u : 0u) << c.what;
    auto log = readFile(logs.path + "/logs/host.log").value_or("").substr(logBefore);
    EXPECT_EQ(log.find("агент: запуск обновления отклонён") != std::string::npos, c.refusedLine) << c.what << log;
    EXPECT_TRUE(finishMu.waitFree(0ms)) << c.what;  // the report let it go
  }
  // A report that does not arrive is logged.
  fakeChannel ch;
  ch.failApply = true;
  finishLock finishMu;
  agentApplyUpdateWith(ch, "x.exe", "", {}, finishMu, agentUpdateOps{});
  auto log = readFile(logs.path + "/logs/host.log").value_or("");
  EXPECT_NE(log.find("агент: результат запуска обновления не передан: служба не ответила"), std::string::npos) << log;
  closeLogFile();
}

// quit_for_update while a launch is being reported: the agent waits for the report, at most its
// bound (agentFinishWait in the product, a short one here), and then quits with the report still
// on its way (it holds what it uses).
TEST(AgentUpdate, QuitDuringAReportWaitsAtMostTheFinishBound) {
  EXPECT_EQ(agentFinishWait, 5s);
  EXPECT_EQ(defaultAgentOps().finishWait, agentFinishWait);
  agentRig r;
  r.ops.finishWait = 700ms;
  r.ops.update.validName = [](std::string_view) { return true; };
  r.ops.update.launchElevated = [](const std::string&) { return std::string("uac_denied"); };
  r.ops.update.startWaiter = {};
  r.ops.update.servicePID = [] { return 0; };
  r.ch->holdApply = true;
  auto f = r.startAsync(false, false);
  ASSERT_TRUE(eventually([&] { return r.trayUp.load(); }, 10s));
  r.ch->q.push({"update_ready_to_launch", "Korvane-Setup.exe"}, Context::background());
  // The launch holds finishMu while it reports: once its report has begun, the quit must wait.
  ASSERT_TRUE(eventually([&] { return r.ch->applyCalls.load() > 0; }, 10s));
  auto t0 = std::chrono::steady_clock::now();
  r.ch->q.push({"quit_for_update", ""}, Context::background());
  ASSERT_EQ(f.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(f.get(), 0);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, r.ops.finishWait);
  EXPECT_LT(took, r.ops.finishWait + 4s);
  EXPECT_TRUE(r.ch->appliedNow().empty());
  // The report finishes after the agent has gone, on the channel it still holds, with the
  // update parts the run was given.
  r.ch->holdApply = false;
  ASSERT_TRUE(eventually([&] { return r.ch->appliedNow().size() == 1; }, 10s));
  EXPECT_EQ(r.ch->appliedNow()[0], "uac_denied");
  ASSERT_TRUE(eventually([&] { return reapedPending() == 0; }, 10s));
}

TEST(AgentUpdate, TheExitWaitsBoundedForTheReportAndTakesNothing) {
  finishLock m;
  EXPECT_TRUE(m.waitFree(10ms));
  EXPECT_TRUE(m.waitFree(0ms));  // the wait took nothing
  {
    std::lock_guard lk(m);
    auto t0 = std::chrono::steady_clock::now();
    std::jthread other([&] { EXPECT_FALSE(m.waitFree(200ms)); });
    other.join();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);
  }
  // A report that ends while the exit waits releases it at once.
  std::promise<void> held;
  std::jthread reporter([&] {
    std::lock_guard lk(m);
    held.set_value();
    std::this_thread::sleep_for(100ms);
  });
  held.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(m.waitFree(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  reporter.join();
  EXPECT_TRUE(m.waitFree(0ms));
}

TEST(AgentFiles, CleanUpdateWaitersRemovesOnlyWatcherCopies) {
  tmpDir d{"agentclean"};
  auto f = [&](const std::string& n) { std::ofstream(d.file(n)) << "x"; };
  f("update-wait-1.exe");
  f("UPDATE-WAIT-2.EXE");
  f("update-wait-.exe");
  f("update-wait-3.exe.part");
  f("xupdate-wait-4.exe");
  f("update-wait-5");
  f("ui-state.json");
  std::filesystem::create_directory(d.file("update-wait-dir.exe"));
  f("target");
  ASSERT_EQ(::symlink(d.file("target").c_str(), d.file("update-wait-link.exe").c_str()), 0);
  cleanUpdateWaiters(d.path);
  std::set<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(d.path)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"update-wait-3.exe.part", "xupdate-wait-4.exe", "update-wait-5",
                                         "ui-state.json", "update-wait-dir.exe", "target"}));
  cleanUpdateWaiters(d.file("missing"));  // nothing to list: nothing happens
}

}  // namespace
}  // namespace krv
