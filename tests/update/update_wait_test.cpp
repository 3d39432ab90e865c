// The restart watcher: its arguments, its polling decisions on scripted probes (simulated time),
// and the Linux probes on real processes, pidfds and flock locks.
#include "update/update_wait.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "launch_testlib.h"
#include "update/launch.h"

using namespace krv;
using namespace krvtest;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> argsOf(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

const std::vector<std::string> kGood =
    argsOf({"--service-pid", "100", "--agent-pid", "200", "--agent-image", "/opt/korvane/korvane-host"});

TEST(UpdateWaitArgs, Parse) {
  struct {
    std::vector<std::string> args;
    bool ok;
    bool open;
  } cases[] = {
      {kGood, true, false},
      {argsOf({"-service-pid=100", "-agent-pid", "200", "-agent-image=/opt/korvane/../korvane/korvane-host", "-open"}), true, true},
      {argsOf({"--open=false", "--service-pid", "100", "--agent-pid", "200", "--agent-image", "/opt/korvane-host"}), true, false},
      {argsOf({"--service-pid", "4294967295", "--agent-pid", "1", "--agent-image", "/korvane-host"}), true, false},
      {argsOf({"--service-pid", "0", "--agent-pid", "200", "--agent-image", "/opt/korvane/korvane-host"}), false, false},
      {argsOf({"--service-pid", "4294967296", "--agent-pid", "200", "--agent-image", "/opt/korvane/korvane-host"}), false, false},
      {argsOf({"--service-pid", "-5", "--agent-pid", "200", "--agent-image", "/opt/korvane/korvane-host"}), false, false},
      {argsOf({"--service-pid", "1x", "--agent-pid", "200", "--agent-image", "/opt/korvane/korvane-host"}), false, false},
      {argsOf({"--agent-pid", "200", "--agent-image", "/opt/korvane/korvane-host"}), false, false},
      {argsOf({"--service-pid", "100", "--agent-pid", "200", "--agent-image", "korvane/korvane-host"}), false, false},
      {argsOf({"--service-pid", "100", "--agent-pid", "200", "--agent-image", "/x/notkorvane-host"}), false, false},
      {argsOf({"--service-pid", "100", "--agent-pid", "200", "--agent-image", "/x/korvane-host.exe"}), false, false},
      {argsOf({"--service-pid", "100", "--agent-pid", "200", "--agent-image", "/x/Korvane-Host"}), false, false},
      {argsOf({"--service-pid", "100", "--agent-pid", "200", "--agent-image", "/opt/korvane/korvane-host", "extra"}), false, false},
      {argsOf({"--service-pid", "100", "--agent-pid", "200", "--agent-image", "/opt/korvane/korvane-host", "--verbose"}), false, false},
      {argsOf({"--service-pid", "100", "--agent-pid", "200", "--agent-image"}), false, false},
      {argsOf({"---service-pid", "100", "--agent-pid", "200", "--agent-image", "/opt/korvane/korvane-host"}), false, false},
  };
  for (const auto& c : cases) {
    auto a = parseUpdateWaitArgs(c.args);
    std::string shown;
    for (const auto& s : c.args) shown += s + " ";
    ASSERT_EQ(a.has_value(), c.ok) << shown;
    if (c.ok) {
      EXPECT_EQ(a->open, c.open) << shown;
    }
  }
  auto a = parseUpdateWaitArgs(cases[1].args);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->agentImage, "/opt/korvane/korvane-host");
  EXPECT_EQ(a->servicePid, 100u);
  EXPECT_EQ(a->agentPid, 200u);
}

// A scripted world on simulated time: each probe is a function of the waited time.
struct world {
  Duration t{0};
  std::function<bool(Duration)> agentUp = [](Duration) { return true; };
  std::function<std::optional<uint32_t>(Duration)> servicePid = [](Duration) { return std::optional<uint32_t>(100); };
  std::function<bool(Duration)> setup = [](Duration) { return true; };
  std::function<bool(Duration)> pipe = [](Duration) { return true; };
  Result<std::vector<std::string>> image = std::vector<std::string>{"/opt/korvane/korvane-host", "--service"};
  std::string exe = "/opt/korvane/korvane-host";
  Status startResult;
  std::vector<std::pair<std::string, std::vector<std::string>>> starts;
  Duration startedAt{-1};
  int setupAsked = 0;
  int sleeps = 0;

  updateWaitDeps deps() {
    updateWaitDeps d;
    d.procAlive = [this](uint64_t pid, const std::string& img) {
      EXPECT_EQ(pid, 200u);
      EXPECT_EQ(img, "/opt/korvane/korvane-host");
      return agentUp(t);
    };
    d.serviceState = [this]() -> Result<waitServiceState> {
      auto p = servicePid(t);
      if (!p) return fail(Error::text("no service"));
      return waitServiceState{true, true, *p};
    };
    d.setupRunning = [this] {
      ++setupAsked;
      EXPECT_GE(t, 10s) << "asked during the grace time";
      return setup(t);
    };
    d.pipeReady = [this] { return pipe(t); };
    d.imagePath = [this] { return image; };
    d.registeredExe = [this](std::span<const std::string> argv) {
      EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end()), *image);
      return exe;
    };
    d.start = [this](const std::string& e, const std::vector<std::string>& a) {
      starts.emplace_back(e, a);
      startedAt = t;
      return startResult;
    };
    d.sleep = [this](Duration x) {
      ++sleeps;
      t += x;
    };
    return d;
  }
};

TEST(UpdateWait, Scenarios) {
  auto after = [](Duration at) { return [at](Duration t) { return t >= at; }; };
  auto before = [](Duration at) { return [at](Duration t) { return t < at; }; };
  struct scenario {
    const char* name;
    std::function<void(world&)> setup;
    bool open;
    int wantCode;
    Duration wantEnd;  // simulated time of the exit
    bool wantStart;
  } cases[] = {
      // The installer ends early: agent still up, same service; exit 0 once the grace time is over.
      {"installer ends early", [&](world& w) { w.setup = before(3s); }, false, 0, 10s, false},
      // The installer restarts the service: new pid as soon as the old agent is gone.
      {"service restarted",
       [&](world& w) {
         w.agentUp = before(2s);
         w.servicePid = [](Duration t) { return t < 3s ? std::optional<uint32_t>(100) : std::optional<uint32_t>(101); };
       },
       true, 0, 3s, true},
      // The service is down for a while in between: not up is not restarted.
      {"service down then new",
       [&](world& w) {
         w.agentUp = before(1s);
         w.servicePid = [](Duration t) {
           return t < 4s ? std::optional<uint32_t>() : std::optional<uint32_t>(t < 6s ? 0 : 102);
         };
       },
       false, 0, 6s, true},
      // The agent was stopped but the service kept its pid: wait for the installer's lock to go.
      {"same service waits for installer",
       [&](world& w) {
         w.agentUp = before(1s);
         w.setup = before(20s);
       },
       false, 0, 20s, true},
      // The installer ended at once, but the grace time still counts it as running.
      {"same service not before grace",
       [&](world& w) {
         w.agentUp = before(1s);
         w.setup = [](Duration) { return false; };
       },
       false, 0, 10s, true},
      // The channel answers late: the start waits for it.
      {"pipe late",
       [&](world& w) {
         w.agentUp = before(1s);
         w.servicePid = [](Duration) { return std::optional<uint32_t>(101); };
         w.pipe = after(5s);
       },
       false, 0, 5s, true},
      {"registered path unreadable",
       [&](world& w) {
         w.agentUp = [](Duration) { return false; };
         w.servicePid = [](Duration) { return std::optional<uint32_t>(101); };
         w.image = fail(Error::text("no unit"));
       },
       false, 1, 0s, false},
      {"registered exe not korvane-host",
       [&](world& w) {
         w.agentUp = [](Duration) { return false; };
         w.servicePid = [](Duration) { return std::optional<uint32_t>(101); };
         w.exe.clear();
       },
       false, 1, 0s, false},
      {"start fails",
       [&](world& w) {
         w.agentUp = [](Duration) { return false; };
         w.servicePid = [](Duration) { return std::optional<uint32_t>(101); };
         w.startResult = fail(Error::text("exec"));
       },
       false, 1, 0s, true},
      // The service never comes back: give up after 15 minutes.
      {"service never back",
       [&](world& w) {
         w.agentUp = [](Duration) { return false; };
         w.servicePid = [](Duration) { return std::optional<uint32_t>(); };
       },
       false, 1, 15min, false},
      // The agent never goes away and the installer never ends.
      {"installer never ends", [&](world&) {}, false, 1, 15min, false},
  };
  for (const auto& c : cases) {
    world w;
    c.setup(w);
    auto args = kGood;
    if (c.open) args.push_back("--open");
    int code = runUpdateWaitWith(args, w.deps());
    EXPECT_EQ(code, c.wantCode) << c.name;
    EXPECT_EQ(w.t, c.wantEnd) << c.name;
    EXPECT_EQ(!w.starts.empty(), c.wantStart) << c.name;
    if (!w.starts.empty()) {
      EXPECT_EQ(w.starts.size(), 1u) << c.name;
      EXPECT_EQ(w.starts[0].first, "/opt/korvane/korvane-host") << c.name;
      auto want = c.open ? argsOf({"--tray", "--restore", "--open"}) : argsOf({"--tray", "--restore"});
      EXPECT_EQ(w.starts[0].second, want) << c.name;
    }
  }
}

TEST(UpdateWait, GivesUpAfter1800Passes) {
  world w;
  w.agentUp = [](Duration) { return false; };
  w.servicePid = [](Duration) { return std::optional<uint32_t>(); };
  EXPECT_EQ(runUpdateWaitWith(kGood, w.deps()), 1);
  EXPECT_EQ(w.sleeps, 1800);
}

TEST(UpdateWait, BadArgumentsTouchNothing) {
  world w;
  updateWaitDeps d = w.deps();
  int probes = 0;
  d.procAlive = [&](uint64_t, const std::string&) { return ++probes, true; };
  EXPECT_EQ(runUpdateWaitWith(argsOf({"--service-pid", "1", "--agent-pid", "2", "--agent-image", "/x/notkorvane-host"}), d), 2);
  EXPECT_EQ(runUpdateWaitWith({}, d), 2);
  EXPECT_EQ(probes, 0);
}

// ---- Linux probes ------------------------------------------------------------------------------

struct child {
  pid_t pid = -1;
  explicit child(const std::string& exe) {
    pid = ::fork();
    if (pid == 0) {
      ::execl(exe.c_str(), exe.c_str(), "30", nullptr);
      ::_exit(127);
    }
  }
  void end() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~child() { end(); }
};

std::string procExe(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

TEST(UpdateWaitProbes, AgentAliveByPidfdAndExactImage) {
  tempDir d;
  std::string img = d / "korvane-host";
  fs::copy_file("/bin/sleep", img);
  ::chmod(img.c_str(), 0755);
  child c(img);
  ASSERT_GT(c.pid, 0);
  ASSERT_TRUE(eventually([&] { return procExe(c.pid) == img; }));
  EXPECT_TRUE(agentAlive(static_cast<uint64_t>(c.pid), img));
  EXPECT_FALSE(agentAlive(static_cast<uint64_t>(c.pid), d / "KORVANE-HOST"));
  EXPECT_FALSE(agentAlive(static_cast<uint64_t>(c.pid), d / "other/korvane-host"));
  // The binary replaced by the installer: the old agent still runs.
  std::string fresh = d / "new";
  writeBytes(fresh, "new bytes", 0755);
  ASSERT_EQ(::rename(fresh.c_str(), img.c_str()), 0);
  EXPECT_EQ(procExe(c.pid), img + " (deleted)");
  EXPECT_TRUE(agentAlive(static_cast<uint64_t>(c.pid), img));
  // A pid that is not that program: this test binary itself, and one that has ended.
  EXPECT_FALSE(agentAlive(static_cast<uint64_t>(::getpid()), img));
  c.end();
  EXPECT_FALSE(agentAlive(static_cast<uint64_t>(c.pid > 0 ? c.pid : 1), img));
  EXPECT_FALSE(agentAlive(0, img));
  EXPECT_FALSE(agentAlive(4294967295ULL, img));
}

TEST(UpdateWaitProbes, ZombieIsNotAlive) {
  tempDir d;
  std::string img = d / "korvane-host";
  fs::copy_file("/bin/true", img);
  ::chmod(img.c_str(), 0755);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(img.c_str(), img.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  siginfo_t info{};
  // Wait for the exit without reaping: the pid stays taken by the zombie.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(agentAlive(static_cast<uint64_t>(pid), img));
  ::waitpid(pid, nullptr, 0);
}

TEST(UpdateWaitProbes, SetupLockFiles) {
  tempDir d;
  std::string lock = d / "KorvaneSetup.lock";
  EXPECT_FALSE(lockFileHeld(lock)) << "missing";
  writeBytes(lock, "", 0644);
  EXPECT_FALSE(lockFileHeld(lock)) << "left behind by an ended installer";
  {
    // flock belongs to the open file description: a second open in this process conflicts.
    int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_TRUE(lockFileHeld(lock));
    ::flock(fd, LOCK_UN);
    EXPECT_FALSE(lockFileHeld(lock));
    // A shared holder does not block a shared probe: only an exclusive holder is the installer.
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    EXPECT_FALSE(lockFileHeld(lock));
    ::close(fd);
  }
  // A link or a FIFO in the lock's place counts as no installer, and never blocks.
  fs::create_symlink(lock, d / "link.lock");
  ASSERT_EQ(::mkfifo((d / "fifo.lock").c_str(), 0644), 0);
  EXPECT_FALSE(lockFileHeld(d / "link.lock"));
  EXPECT_FALSE(lockFileHeld(d / "fifo.lock"));

  // The two places in the test build, and the probe over both.
  std::string session = d / "session.lock";
  scopedEnv g("KRV_TEST_SETUP_LOCK", lock);
  scopedEnv s("KRV_TEST_SETUP_LOCK_SESSION", session);
  EXPECT_EQ(setupLockPaths(), (std::vector<std::string>{lock, session}));
  EXPECT_FALSE(setupRunning());
  int fd = ::open(session.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_TRUE(setupRunning());
  ::close(fd);
  EXPECT_FALSE(setupRunning());
}

// A lock file the watcher's user cannot open is no installer: the probe runs as "nobody" in a
// child (root opens any file).
TEST(UpdateWaitProbes, UnreadableLockFileIsNotRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  tempDir d;
  ::chmod(d.path.c_str(), 0755);
  std::string lock = d / "KorvaneSetup.lock";
  writeBytes(lock, "", 0600);
  int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    if (::open(lock.c_str(), O_RDONLY) >= 0) ::_exit(4);  // the fixture must really be unreadable
    ::_exit(lockFileHeld(lock) ? 1 : 0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(fd);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "3: no setuid, 4: readable, 1: counted as running";
}

// ---- the agent's side: the copy and its start ---------------------------------------------------

TEST(UpdateWaiter, CopyIsExclusiveOwnerOnlyAndWhole) {
  tempDir d;
  std::string src = d / "src";
  writeBytes(src, std::string(200000, 'k'), 0644);
  auto a = createWaiterCopy(src, d.path);
  auto b = createWaiterCopy(src, d.path);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(readAll(*a), readAll(src));
  struct stat st{};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::string name = fs::path(*a).filename().string();
  EXPECT_TRUE(name.starts_with("update-wait-") && name.ends_with(".exe") && name.size() == 12 + 16 + 4) << name;
  EXPECT_FALSE(createWaiterCopy(d / "missing", d.path));
  EXPECT_FALSE(createWaiterCopy(src, d / "nodir"));
}

TEST(UpdateWaiter, StartRetriesTextBusy) {
  struct {
    const char* name;
    int busy;  // how many starts fail with ETXTBSY before one succeeds (99: all)
    bool otherError;
    int wantCalls;
    bool wantCopyKept;
  } cases[] = {
      {"first", 0, false, 1, true},
      {"busy three times", 3, false, 4, true},
      {"always busy", 99, false, 11, false},
      {"other error", 0, true, 1, false},
  };
  for (const auto& c : cases) {
    tempDir d;
    std::string self = d / "korvane-host";
    writeBytes(self, "self", 0755);
    waiterOps ops = waiterOps::real();
    int calls = 0, sleeps = 0;
    std::string started;
    std::vector<std::string> args;
    ops.executable = [&] { return Result<std::string>(self); };
    ops.sleep = [&](Duration x) {
      EXPECT_EQ(x, 50ms);
      ++sleeps;
    };
    ops.start = [&](const std::string& exe, const std::vector<std::string>& a) -> Status {
      ++calls;
      started = exe;
      args = a;
      if (c.otherError) return fail(Error::os(ENOENT, "exec"));
      if (calls <= c.busy) return fail(Error::os(ETXTBSY, "exec"));
      return {};
    };
    spawnUpdateWaiter(d.path, 4242, true, ops);
    EXPECT_EQ(calls, c.wantCalls) << c.name;
    EXPECT_EQ(sleeps, c.wantCalls - 1) << c.name;
    EXPECT_EQ(fs::exists(started), c.wantCopyKept) << c.name;
    EXPECT_EQ(args, argsOf({"update-wait", "--service-pid", "4242", "--agent-pid", std::to_string(::getpid()).c_str(),
                            "--agent-image", self.c_str(), "--open"}))
        << c.name;
  }
}

TEST(UpdateWaiter, NothingWithoutFolderOrServicePid) {
  waiterOps ops = waiterOps::real();
  int calls = 0;
  ops.executable = [&] { return ++calls, Result<std::string>("/x/korvane-host"); };
  spawnUpdateWaiter("", 10, false, ops);
  spawnUpdateWaiter("/tmp", 0, false, ops);
  EXPECT_EQ(calls, 0);
}

// The watcher copy started for real: the copy's bytes run as a detached process.
TEST(UpdateWaiter, RealCopyRuns) {
  tempDir d;
  waiterOps ops = waiterOps::real();
  ops.executable = [] { return Result<std::string>(fakeInstallerELF()); };
  scopedEnv out("FAKE_INSTALLER_OUT", d / "record");
  spawnUpdateWaiter(d.path, 77, false, ops);
  installerRecord r;
  ASSERT_TRUE(waitRecord(d / "record", r));
  ASSERT_GE(r.args.size(), 2u);
  EXPECT_TRUE(fs::path(r.args[0]).filename().string().starts_with("update-wait-")) << r.args[0];
  EXPECT_EQ(r.args[1], "update-wait");
  EXPECT_EQ(r.get("sha256"), sha256Hex(readAll(fakeInstallerELF())));
}

}  // namespace
