// Child-process jobs and listener owners.
#include "core/job_linux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/scoped_override.h"

using namespace krv;
using namespace std::chrono_literals;

namespace {

procCmd sh(const std::string& script) { return procCmd{"/bin/sh", {"sh", "-c", script}, "", -1, -1}; }

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Reads a pid the child wrote into a file, waiting at most 5 s.
pid_t readPid(const std::string& file) {
  pid_t p = 0;
  krvtest::eventually([&] {
    std::ifstream in(file);
    return in >> p && p > 0;
  }, 5s);
  return p > 0 ? p : 0;
}


}  // namespace

TEST(Job, StartRunsInOwnGroupAndKillGroupEndsGrandchildren) {
  std::string tmp = ::testing::TempDir() + "/job-gc-" + std::to_string(::getpid());
  auto child = startProcess(sh("sleep 30 & echo $! > " + tmp + "; wait"));
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(::getpgid((*child)->pid()), (*child)->pgid());
  EXPECT_NE((*child)->pgid(), ::getpgrp());
  EXPECT_EQ((*child)->pgid(), (*child)->reaperPid()) << "the reaper leads the group";
  pid_t grandchild = readPid(tmp);
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(::getpgid(grandchild), (*child)->pgid());
  (*child)->killGroup();
  EXPECT_TRUE((*child)->waitFor(5s));
  EXPECT_TRUE(krvtest::eventually([&] { return !alive(grandchild); }, 2s)) << "a process started by the child outlived the group kill";
  ::unlink(tmp.c_str());
}

TEST(Job, WorkingFolderAndExitStatus) {
  auto child = startProcess(procCmd{"/bin/sh", {"sh", "-c", "test \"$(pwd)\" = /tmp && exit 7"}, "/tmp"});
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->waitFor(5s));
  EXPECT_TRUE(WIFEXITED((*child)->status()));
  EXPECT_EQ(WEXITSTATUS((*child)->status()), 7);
}

// A child given an oom_score_adj has it from its first instruction on, in both ways to start; one
// without keeps the host's. The value above the host's is capped at the kernel's 1000.
TEST(Job, OomScoreAdjIsTheChildsOwn) {
  auto own = [] {
    std::ifstream f("/proc/self/oom_score_adj");
    int v = 0;
    f >> v;
    return v;
  };
  const int host = own();
  EXPECT_EQ(oomScoreAdjAbove(500), std::min(host + 500, 1000));
  EXPECT_EQ(oomScoreAdjAbove(5000), 1000);
  struct tc {
    const char* what;
    std::optional<int> set;
    bool suspended;
    int want;
  };
  procJob job;
  for (const tc& c : {tc{"raised", 900, false, 900}, tc{"raised, suspended start", 800, true, 800},
                      tc{"not set", std::nullopt, false, host}}) {
    SCOPED_TRACE(c.what);
    procCmd cmd{"/bin/sh", {"sh", "-c", "read v < /proc/self/oom_score_adj; exit $(((v + 1000) / 10))"}};
    cmd.oomScoreAdj = c.set;
    auto child = c.suspended ? job.start(cmd) : startProcess(cmd);
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE((*child)->waitFor(5s));
    EXPECT_EQ(WEXITSTATUS((*child)->status()), (c.want + 1000) / 10);
  }
}

TEST(Job, HostDescriptorsDoNotReachTheChild) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
  std::string probe = fmt::format("test -e /proc/self/fd/{} && exit 9; exit 0", fds[1]);
  auto child = startProcess(sh(probe));
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->waitFor(5s));
  EXPECT_EQ(WEXITSTATUS((*child)->status()), 0) << "an inherited descriptor of the host reached the child";
}

TEST(Job, ExecFailureIsReportedNotAZombieSuccess) {
  auto child = startProcess(procCmd{"/nonexistent/go2rtc", {"go2rtc"}});
  ASSERT_FALSE(child);
  EXPECT_TRUE(child.error().isErrno(ENOENT)) << child.error().message();
  auto rel = startProcess(procCmd{"bin/go2rtc", {}});
  EXPECT_FALSE(rel) << "a relative path would depend on the host's working folder";
}

// When this binary is started with KRV_JOB_TEST_HOST=<file>, it plays a host: it starts one
// child through the job layer (one through a job with KRV_JOB_TEST_SUSPENDED) with <file>.d as
// the folder its reaper removes; the child starts a process of its own and writes both pids into
// the file; then the host waits to be killed.
[[maybe_unused]] static const bool kPlaysHost = [] {
  const char* f = std::getenv("KRV_JOB_TEST_HOST");
  if (!f) return false;
  std::string file = f;
  procCmd cmd = sh("sleep 30 & echo \"$$ $!\" > " + file + ".tmp && mv " + file + ".tmp " + file + "; wait");
  cmd.reapDir = file + ".d";
  static Result<std::shared_ptr<childProcess>> c;
  static std::unique_ptr<procJob> job;
  if (std::getenv("KRV_JOB_TEST_SUSPENDED")) {
    job = std::move(*newProcJob());
    c = job->start(cmd);
  } else {
    c = startProcess(cmd);
  }
  if (!c) ::_exit(1);
  for (;;) ::pause();
}();

namespace {
// Gone, or a zombie nobody reaps yet (what init does with it is not ours to wait for).
bool gone(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(st, line)) return true;
  auto p = line.rfind(')');
  return p != std::string::npos && p + 2 < line.size() && line[p + 2] == 'Z';
}
// Live members of a process group.
std::vector<pid_t> groupMembers(pid_t pgid) {
  std::vector<pid_t> out;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid > 0 && ::getpgid(pid) == pgid && !gone(pid)) out.push_back(pid);
  }
  return out;
}
}  // namespace

TEST(Job, HostKilledTakesTheWholeGroupAndTheFolder) {
  for (bool suspended : {false, true}) {
    SCOPED_TRACE(suspended ? "through a job" : "plain start");
    std::string tmp = ::testing::TempDir() + "/job-pd-" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    std::filesystem::create_directories(tmp + ".d/sub");
    std::ofstream(tmp + ".d/go2rtc.yaml") << "password: secret\n";
    std::filesystem::create_directory_symlink(::testing::TempDir(), tmp + ".d/link");
    pid_t host = ::fork();
    if (host == 0) {
      ::setenv("KRV_JOB_TEST_HOST", tmp.c_str(), 1);
      if (suspended) ::setenv("KRV_JOB_TEST_SUSPENDED", "1", 1);
      ::execl("/proc/self/exe", "job-host", "--gtest_filter=-*", nullptr);
      ::_exit(127);
    }
    pid_t child = 0, grandchild = 0;
    krvtest::eventually([&] {
      std::ifstream in(tmp);
      if (!(in >> child >> grandchild)) grandchild = 0;
      return grandchild != 0;
    }, 5s);
    ASSERT_GT(grandchild, 0);
    pid_t pgid = ::getpgid(child);
    ASSERT_GT(pgid, 0);
    EXPECT_NE(pgid, ::getpgrp());
    EXPECT_EQ(::getpgid(grandchild), pgid);
    ::kill(host, SIGKILL);
    ::waitpid(host, nullptr, 0);
    krvtest::eventually([&] { return groupMembers(pgid).empty(); }, 5s);
    EXPECT_TRUE(gone(child)) << "the child outlived its killed host";
    EXPECT_TRUE(gone(grandchild)) << "a process the child started outlived the killed host";
    EXPECT_TRUE(groupMembers(pgid).empty()) << "the reaper or a member of the group is still alive";
    EXPECT_FALSE(std::filesystem::exists(tmp + ".d")) << "the reaper did not remove the folder";
    EXPECT_TRUE(std::filesystem::exists(::testing::TempDir())) << "a link was followed";
    std::error_code ec;
    std::filesystem::remove_all(tmp + ".d", ec);
    ::unlink(tmp.c_str());
  }
}

TEST(Job, ChildEndedLeavesNothingBehindOnKillGroup) {
  // A child that ends by itself while what it started lives on (a crashed go2rtc with its ffmpeg):
  // killGroup still takes the rest, and the reaper with it.
  std::string tmp = ::testing::TempDir() + "/job-left-" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  auto child = startProcess(sh("sleep 30 & echo $! > " + tmp));
  ASSERT_TRUE(child);
  pid_t left = readPid(tmp);
  ASSERT_GT(left, 0);
  ASSERT_TRUE((*child)->waitFor(5s));
  EXPECT_FALSE(gone(left));
  pid_t reaper = (*child)->reaperPid();
  (*child)->killGroup();
  EXPECT_TRUE(krvtest::eventually([&] { return gone(left); }, 3s));
  EXPECT_TRUE(gone(reaper));
  ::unlink(tmp.c_str());
}

TEST(ProcJob, SuspendedStartExecsOnlyAfterAssign) {
  krvtest::ScopedOverride restore{procJobOps()};
  std::string tmp = ::testing::TempDir() + "/job-sus-" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  bool ranBeforeAssign = true;
  procJobOps().assign = [&](pid_t pid) -> Status {
    std::this_thread::sleep_for(200ms);
    ranBeforeAssign = ::access(tmp.c_str(), F_OK) == 0;
    return {};
  };
  auto job = newProcJob();
  ASSERT_TRUE(job);
  auto child = (*job)->start(sh("touch " + tmp + "; exec sleep 30"));
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_FALSE(ranBeforeAssign) << "the child ran before it was attached";
  EXPECT_TRUE(krvtest::eventually([&] { return ::access(tmp.c_str(), F_OK) == 0; }, 5s)) << "the resumed child did not run";
  (*job)->close();
  (*job)->close();
  EXPECT_EQ((*job)->closeCount(), 1);
  EXPECT_TRUE((*child)->waitFor(5s)) << "closing the job did not end its process";
  ::unlink(tmp.c_str());
}

TEST(ProcJob, FailedStepKillsAndReapsTheChild) {
  struct tc {
    const char* name;
    bool failAssign;
    const char* want;
  };
  for (const tc& c : {tc{"assign", true, "assign: "}, tc{"resume", false, "resume: "}}) {
    SCOPED_TRACE(c.name);
    krvtest::ScopedOverride restore{procJobOps()};
    pid_t seen = 0;
    procJobOps().assign = [&](pid_t pid) -> Status {
      seen = pid;
      if (c.failAssign) return fail(Error("отказ"));
      return {};
    };
    if (!c.failAssign) procJobOps().resume = [](int) -> Status { return fail(Error("отказ")); };
    auto job = newProcJob();
    auto child = (*job)->start(sh("exec sleep 30"));
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message().rfind(c.want, 0), 0u) << child.error().message();
    ASSERT_GT(seen, 0);
    EXPECT_FALSE(alive(seen)) << "the failed child was left running or unreaped";
  }
}
