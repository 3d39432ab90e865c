#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/instance.h"
#include "support/eventually.h"
#include "support/tmp_dir.h"

using namespace krv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

extern char** environ;

namespace {

const std::string kProbe = KRV_BINARY_DIR "/tests/fakes/instance_probe";

// A child process with its standard output read line by line, each read bounded in time.
class Proc {
 public:
  // env: "NAME=value" entries replacing those of this process; "NAME=" alone removes NAME.
  Proc(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    out_ = fds[0];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      bool replaced = false;
      for (auto& o : env)
        if (kv.substr(0, kv.find('=') + 1) == o.substr(0, o.find('=') + 1)) replaced = true;
      if (!replaced) envs.push_back(kv);
    }
    for (auto& o : env)
      if (o.back() != '=') envs.push_back(o);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    EXPECT_EQ(rc, 0) << "spawn " << argv[0];
    if (rc != 0) pid_ = -1;
  }
  ~Proc() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  pid_t pid() const { return pid_; }

  // The next line, or nullopt after `limit` (or at end of output).
  std::optional<std::string> line(std::chrono::milliseconds limit = 5000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char b[256];
      ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, size_t(n));
    }
  }
  // Exit code, or -1 when it did not end within the limit.
  int wait(std::chrono::milliseconds limit = 10000ms) {
    int st = 0;
    if (!krvtest::eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, limit)) return -1;
    exited_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string buf_;
};

// Waits for a signal on the channel (consuming it), at most d.
bool gotSignal(Wake& w, std::chrono::milliseconds d = 2000ms) {
  return krvtest::eventually([&] { return w.take(); }, d);
}

class Instance : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = root + "/run";
    fs::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    data = root + "/data";
    fs::create_directory(data);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) savedRuntime = old;
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ASSERT_TRUE(fs::exists(kProbe)) << "helper not built: " << kProbe;
  }
  void TearDown() override {
    if (savedRuntime) ::setenv("XDG_RUNTIME_DIR", savedRuntime->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
  std::unique_ptr<Proc> hold(const std::string& dir, std::vector<std::string> env = {}) {
    auto p = std::make_unique<Proc>(std::vector<std::string>{kProbe, "hold", dir, "60"}, std::move(env));
    EXPECT_EQ(p->line(), "owner");
    EXPECT_EQ(p->line(), "ready");
    return p;
  }
  krvtest::tmpDir tmp{"inst"};
  std::string root = tmp.path, runtime, data;
  std::optional<std::string> savedRuntime;
};

TEST_F(Instance, SuffixFollowsTheRealFolder) {
  fs::create_directory(data + "/Sub");
  fs::create_directory(data + "/sub");
  fs::create_directory_symlink(data + "/Sub", data + "/link");
  const std::string s = instanceSuffix(data + "/Sub");
  EXPECT_EQ(s.size(), 16u);
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto cwd = fs::current_path();
  fs::current_path(data);
  EXPECT_EQ(instanceSuffix("Sub"), s);  // relative
  fs::current_path(cwd);
  EXPECT_EQ(instanceSuffix(data + "/Sub/"), s);
  EXPECT_EQ(instanceSuffix(data + "/./Sub"), s);
  EXPECT_EQ(instanceSuffix(data + "/link"), s);    // another spelling of the same folder
  EXPECT_NE(instanceSuffix(data + "/sub"), s);     // another folder, differing only in case
  EXPECT_EQ(instanceSuffix(data + "/missing"), instanceSuffix(data + "/missing/"));
}

TEST_F(Instance, RuntimeFolderIsPrivate) {
  auto n = newInstanceNames(data);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->show, runtime + "/korvane/KorvaneHost-" + instanceSuffix(data) + ".Show");
  EXPECT_EQ(n->mutexGlobal, data + "/.KorvaneHost-" + instanceSuffix(data) + ".lock");
  struct stat st{};
  ASSERT_EQ(::stat((runtime + "/korvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder put there by someone else is refused, not used.
  fs::remove(runtime + "/korvane");
  if (::geteuid() == 0) {
    fs::create_directory(runtime + "/korvane");
    ASSERT_EQ(::chown((runtime + "/korvane").c_str(), 65534, 65534), 0);
  } else {
    fs::create_directory_symlink(root, runtime + "/korvane");
  }
  EXPECT_FALSE(newInstanceNames(data));
  EXPECT_FALSE(acquireInstance(data));
}

TEST_F(Instance, InProcessAcquireSignalsAndClose) {
  auto a = acquireInstance(data);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(a->code, acquireCode::owner);
  instance& inst = *a->inst;

  // A second acquisition sees the copy at its first probe.
  auto t0 = std::chrono::steady_clock::now();
  auto b = acquireInstance(data);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->code, acquireCode::held);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);  // no second probe

  // Three show signals before the owner reads give one pending signal.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(notifyRunningInstance(data));
  EXPECT_TRUE(gotSignal(inst.Any));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(inst.Show.take());
  EXPECT_FALSE(inst.Show.take());
  EXPECT_FALSE(inst.Quit.take());

  ASSERT_TRUE(signalEvent(inst.names().quit));
  EXPECT_TRUE(gotSignal(inst.Quit));

  inst.close();
  inst.close();  // idempotent
  EXPECT_FALSE(eventExists(inst.names().show));
  EXPECT_FALSE(fs::exists(inst.names().show));
  auto c = acquireInstance(data);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->code, acquireCode::owner);
}

TEST_F(Instance, NoCopyRunning) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(quitInstance(data), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(notifyRunningInstance(data));
}

// A crashed owner leaves its socket files behind: they count as absent and are replaced.
TEST_F(Instance, StaleSocketFromCrashedOwner) {
  auto n = newInstanceNames(data);
  ASSERT_TRUE(n);
  for (const auto& path : {n->show, n->quit}) {
    int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(s);  // no unlink: what a crash leaves
  }
  EXPECT_FALSE(eventExists(n->show));
  EXPECT_FALSE(signalEvent(n->show));
  EXPECT_EQ(quitInstance(data), 0);
  auto a = acquireInstance(data);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->code, acquireCode::owner);
  EXPECT_TRUE(eventExists(n->show));
}

TEST_F(Instance, SecondProcessRaisesFirstAndQuitReachesIt) {
  auto first = hold(data);
  Proc second({kProbe, "acquire", data});
  EXPECT_EQ(second.line(), "held");
  EXPECT_EQ(second.line(), "notified");
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(first->line(), "show");

  // Also seen from here, by the same rule.
  auto a = acquireInstance(data);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->code, acquireCode::held);

  EXPECT_EQ(quitInstance(data), 0);
  EXPECT_EQ(first->line(), "quit");
  EXPECT_EQ(first->wait(), 0);
  a = acquireInstance(data);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->code, acquireCode::owner);
}

// A copy that does not end is waited for up to the bound (kQuitInstanceWait by default; a short
// one here) and then reported.
TEST_F(Instance, QuitTimesOutOnAStoppedCopy) {
  EXPECT_EQ(kQuitInstanceWait, 15s);
  auto first = hold(data);
  ASSERT_EQ(::kill(first->pid(), SIGSTOP), 0);
  const auto bound = 1500ms;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(quitInstance(data, bound), kExitQuitTimeout);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, bound);
  EXPECT_LT(took, bound + 15s);
  // The request was kept: once resumed the copy quits.
  ASSERT_EQ(::kill(first->pid(), SIGCONT), 0);
  EXPECT_EQ(first->line(), "quit");
  EXPECT_EQ(first->wait(), 0);
}

// A copy of the same user whose runtime folder is another (another login session) holds the
// lock but shows no event here: "another user" after the probes.
TEST_F(Instance, CopyOfAnotherSession) {
  const std::string otherRuntime = root + "/run2";
  fs::create_directory(otherRuntime);
  ::chmod(otherRuntime.c_str(), 0700);
  auto first = hold(data, {"XDG_RUNTIME_DIR=" + otherRuntime});
  auto t0 = std::chrono::steady_clock::now();
  auto a = acquireInstance(data);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->code, acquireCode::heldByOther);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 450ms);
  EXPECT_EQ(quitInstance(data), 0);  // no copy of this session to ask
}

TEST_F(Instance, CopyOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the other copy as user nobody (setpriv)";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  // A folder both users may use; the other copy gets a runtime folder of its own.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
  const std::string nobodyRuntime = root + "/run-nobody";
  fs::create_directory(nobodyRuntime);
  ASSERT_EQ(::chown(nobodyRuntime.c_str(), 65534, 65534), 0);
  ::chmod(nobodyRuntime.c_str(), 0700);
  Proc other({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kProbe, "hold", data, "60"},
             {"XDG_RUNTIME_DIR=" + nobodyRuntime});
  auto l = other.line();
  if (l && l->starts_with("error")) GTEST_SKIP() << "the other user cannot run the helper here: " << *l;
  ASSERT_EQ(l, "owner");
  ASSERT_EQ(other.line(), "ready");

  auto t0 = std::chrono::steady_clock::now();
  auto a = acquireInstance(data);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->code, acquireCode::heldByOther);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 450ms);  // told by the holder record, not after the probes

  Proc second({kProbe, "acquire", data});
  EXPECT_EQ(second.line(), "other");
  EXPECT_EQ(second.wait(), 2);
}

// Without a runtime folder of the session (su, cron, ssh without a session manager, or one that
// belongs to the account `su` came from), the folder is the user's own inside the data
// directory, and every party of that directory finds it: a second copy sees the first and
// raises it, the tray agent of that directory names the same Window event.
TEST_F(Instance, WithoutARuntimeFolderOfTheUserTheDataDirectoryHoldsIt) {
  const std::string own = data + "/.run-" + std::to_string(::geteuid());
  const std::string foreign = root + "/run-other";
  fs::create_directory(foreign);
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  struct variant {
    const char* what;
    std::optional<std::string> xdg;
  };
  std::vector<variant> variants = {{"unset", std::nullopt}, {"relative", "run"}};
  if (asRoot) variants.push_back({"another account's", foreign});
  for (const auto& v : variants) {
    SCOPED_TRACE(v.what);
    if (v.xdg) {
      ::setenv("XDG_RUNTIME_DIR", v.xdg->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    auto n = newInstanceNames(data);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(n->show, own + "/KorvaneHost-" + instanceSuffix(data) + ".Show");
    EXPECT_EQ(n->mutexLocal, own + "/KorvaneHost-" + instanceSuffix(data) + ".lock");
    auto agent = agentInstanceNames(data);
    ASSERT_TRUE(agent) << agent.error().message();
    EXPECT_EQ(agent->window, n->window);
    EXPECT_EQ(agent->show, own + "/KorvaneTray.Show");
    EXPECT_EQ(instanceRuntimeDir(data).value_or(""), own);
    struct stat st{};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(foreign)) << "another account's runtime folder was written";
  }
  // No data directory to fall back to: an error, not a shared name.
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_FALSE(instanceRuntimeDir({}));

  // Two processes, both without the variable.
  auto first = hold(data, {"XDG_RUNTIME_DIR="});
  Proc second({kProbe, "acquire", data}, {"XDG_RUNTIME_DIR="});
  EXPECT_EQ(second.line(), "held");
  EXPECT_EQ(second.line(), "notified");
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(first->line(), "show");
  EXPECT_EQ(quitInstance(data), 0);
  EXPECT_EQ(first->line(), "quit");
  EXPECT_EQ(first->wait(), 0);
}

// The fallback place used to be /tmp/korvane-<uid>, which another account could make first
// (sticky /tmp: the owner cannot remove it), and then no start got past "каталог другого
// пользователя". Such a folder no longer matters. It is planted in a mount namespace of the
// copy's own (a bind mount over the path), so that no other run on this machine meets it.
TEST_F(Instance, AFolderAnotherAccountMadeInTmpDoesNotStopTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another account's folder and a mount namespace";
  if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "unshare (util-linux) is not installed";
  const std::string old = "/tmp/korvane-0";
  std::error_code ec;
  // Made as the old code made it, when missing, so that the bind mount has a place to go.
  const bool made = fs::create_directory(old, ec);
  if (made) ::chmod(old.c_str(), 0700);
  const std::string plant = root + "/plant";
  fs::create_directory(plant);
  ASSERT_EQ(::chown(plant.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(plant.c_str(), 0755), 0);
  const std::string script =
      "mount --bind \"$1\" /tmp/korvane-0 || { echo nomount; exit 7; }; "
      "[ \"$(stat -c %u /tmp/korvane-0)\" = 65534 ] || { echo notplanted; exit 7; }; exec \"$2\" acquire \"$3\"";
  Proc copy({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh", plant, kProbe,
             data},
            {"XDG_RUNTIME_DIR="});
  auto line = copy.line();
  if (line == "nomount") GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(line, "owner");
  EXPECT_EQ(copy.wait(), 0);
  if (made) fs::remove(old, ec);
}

// A data directory where the lock file cannot be made falls back to the per-user lock, which
// still keeps a second copy of this user out.
TEST_F(Instance, LockFallsBackWhenDataDirRefusesIt) {
  auto check = [&] {
    auto a = acquireInstance(data);
    if (!a || a->code != acquireCode::owner) return 1;
    if (a->inst->names().mutexGlobal.empty() || fs::exists(a->inst->names().mutexGlobal)) return 2;
    auto b = acquireInstance(data);
    if (!b || b->code != acquireCode::held) return 3;
    return 0;
  };
  ASSERT_EQ(::chmod(data.c_str(), 0555), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(check(), 0);
    return;
  }
  // Root may write anywhere: run the check as another user, with a runtime folder of its own.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(9);
    _exit(check());
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(Instance, TrayAgentIsOnePerUser) {
  auto a = acquireAgentInstance(root + "/agent1");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(a->code, acquireCode::owner);
  EXPECT_TRUE(a->inst->names().mutexGlobal.empty());
  auto b = acquireAgentInstance(root + "/agent2");  // whatever its state directory
  ASSERT_TRUE(b);
  EXPECT_EQ(b->code, acquireCode::held);
  EXPECT_TRUE(notifyAgentInstance(root + "/agent2"));
  EXPECT_TRUE(gotSignal(a->inst->Show));
  EXPECT_NE(agentInstanceNames(root + "/agent1")->window, agentInstanceNames(root + "/agent2")->window);
}

TEST_F(Instance, WindowEventReachesItsListener) {
  auto n = newInstanceNames(data);
  ASSERT_TRUE(n);
  EXPECT_FALSE(signalEvent(n->window));
  auto l = eventListener::listen(n->window);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_TRUE(signalEvent(n->window));
  EXPECT_TRUE(gotSignal((*l)->signal));
  EXPECT_FALSE(eventListener::listen(n->window));  // a second listener does not take it over
  EXPECT_TRUE(signalEvent(n->window));
  EXPECT_TRUE(gotSignal((*l)->signal));
  (*l)->close();
  EXPECT_FALSE(eventExists(n->window));
}

}  // namespace
