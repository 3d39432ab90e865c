// quit-agents over real processes: agents of two users, a window child, an agent whose
// executable was renamed over, run from the program's own path and from the registered one,
// while the service's main process, an unrelated process and the command itself stay; and
// beside the built program running as the service, whose reaper and go2rtc stay too.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/eventually.h"
#include "support/tmp_dir.h"
#include "service/service_cmd.h"
#include "service/service_fake_systemd.h"
#include "service/service_tools.h"

namespace krv {
namespace {

using namespace std::chrono_literals;
using krv::testing::ensureServiceAccount;
using krv::testing::fakeSystemd;
using krv::testing::freePort;
using krv::testing::slurp;
using krv::testing::spawnWith;
using krv::testing::writeText;
namespace fs = std::filesystem;

const std::string kHostBin = std::string(KRV_BINARY_DIR) + "/src/app/korvane-host";
const std::string kWindowBin = std::string(KRV_BINARY_DIR) + "/src/app/korvane-window";

std::string copyExe(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
  return to;
}

bool alive(pid_t p) { return ::kill(p, 0) == 0; }

std::string procImage(pid_t p) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
  return ec ? std::string() : target.string();
}

// Alive and not a zombie: a killed helper stays a zombie until its parent reaps it.
bool running(pid_t p) {
  std::string stat = slurp("/proc/" + std::to_string(p) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Waits for a child of the test; true when it was killed by SIGKILL.
bool killedChild(pid_t p) {
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    pid_t r = ::waitpid(p, &status, WNOHANG);
    if (r == p) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ServiceQuitAgents, EndsEveryAgentButTheServiceAndItself) {
  fakeSystemd sd;
  const std::string own = copyExe(kHostBin, sd.root + "/app/korvane-host");
  // `--window-only` runs the window executable beside the program, under its own image, as the
  // window's user: the folders on the way must let that user through.
  copyExe(kWindowBin, sd.root + "/app/korvane-window");
  ASSERT_EQ(::chmod(sd.root.c_str(), 0711), 0);
  const std::string reg = copyExe("/bin/sleep", sd.root + "/reg/korvane-host");
  ::setenv("KRV_TEST_PIPE_PATH", (sd.root + "/no-channel.sock").c_str(), 1);

  // The registered service runs from the other path; it never reports ready, so it stays
  // "activating", which counts as running.
  writeText(sd.unitFile(), unitFileText(std::vector<std::string>{reg, "60"}));
  auto conn = openSystemd();
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->reload());
  ASSERT_TRUE((*conn)->startUnit(serviceUnitName));
  auto props = (*conn)->unit(serviceUnitName);
  ASSERT_TRUE(props) << props.error().message();
  const pid_t mainPID = pid_t(props->mainPID);
  ASSERT_GT(mainPID, 0);

  const std::string log = sd.root + "/agents.log";
  int keepOpen[2];
  ASSERT_EQ(::pipe(keepOpen), 0);
  // A window child of one user (it waits for its address on standard input).
  pid_t window = spawnWith({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", own, "--window-only"},
                           log, keepOpen[0]);
  // Another user's agent from the registered path.
  pid_t other = spawnWith({"/usr/bin/setpriv", "--reuid=1", "--regid=1", "--clear-groups", reg, "60"}, log);
  // An agent whose executable an update replaced.
  pid_t renamed = spawnWith({reg, "60"}, log);
  pid_t unrelated = spawnWith({"/bin/sleep", "60"}, log);
  for (pid_t p : {window, other, renamed, unrelated}) ASSERT_GT(p, 0);
  // Each has exec'd its last image (the window through korvane-host into korvane-window).
  for (auto [p, image] : {std::pair{window, sd.root + "/app/korvane-window"}, {other, reg}, {renamed, reg}})
    ASSERT_TRUE(krvtest::eventually([&] { return procImage(p) == image; }, 20s)) << p << " runs " << procImage(p) << "\n" << slurp(log);
  copyExe("/bin/sleep", sd.root + "/reg/.new");
  ASSERT_EQ(::rename((sd.root + "/reg/.new").c_str(), reg.c_str()), 0);
  ASSERT_NE(slurp("/proc/" + std::to_string(renamed) + "/cmdline").find("60"), std::string::npos);

  const std::string out = sd.root + "/quit.log";
  pid_t cmd = spawnWith({own, "service", "quit-agents"}, out);
  int status = 0;
  ASSERT_EQ(::waitpid(cmd, &status, 0), cmd);
  std::string text = slurp(out);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find("агентов нет\n"), std::string::npos) << text;
  // Without a channel it says so and ends them by force.
  EXPECT_NE(text.find("service: канал службы: "), std::string::npos) << text;

  EXPECT_TRUE(killedChild(window));
  EXPECT_TRUE(killedChild(other));
  EXPECT_TRUE(killedChild(renamed));
  EXPECT_TRUE(alive(mainPID));
  EXPECT_TRUE(alive(unrelated));
  ::close(keepOpen[0]);
  ::close(keepOpen[1]);
  ::kill(unrelated, SIGKILL);
  ::waitpid(unrelated, nullptr, 0);
  ::unsetenv("KRV_TEST_PIPE_PATH");
}

// A tray agent of the executable that runs none of the program's code: traced, it stops at its
// exec, in the test's session. -1 when it could not be made.
pid_t stoppedAgent(const std::string& exe) {
  const char* argv[] = {exe.c_str(), "--tray", nullptr};
  pid_t p = ::fork();
  if (p == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  if (p < 0 || ::waitpid(p, &status, 0) != p) return -1;
  return WIFSTOPPED(status) ? p : -1;
}

// The processes whose session is `sid`, but the leader.
std::vector<pid_t> sessionMembers(pid_t sid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = pid_t(std::stol(name));
    if (auto s = procSession(pid); s && pid != sid && *s == uint32_t(sid)) out.push_back(pid);
  }
  return out;
}

// The fault this catches: every process of the executable's image but the main one counted as
// an agent, so the reaper that guards go2rtc's group was killed.
TEST(ServiceQuitAgents, TheServiceKeepsItsReaperAndGo2rtc) {
  ASSERT_NO_FATAL_FAILURE(ensureServiceAccount());
  krvtest::tmpDir rootDir{"svcagents"};
  const std::string root = rootDir.path;
  const std::string own = copyExe(kHostBin, root + "/app/korvane-host");
  fs::create_directories(root + "/app/bin");
  fs::create_symlink(std::string(KRV_SOURCE_DIR) + "/tests/fakes/go2rtc/go2rtc", root + "/app/bin/go2rtc");
  fs::create_directories(root + "/pd/Korvane");
  ::chmod((root + "/pd/Korvane").c_str(), 0700);
  // The stand-in manager hands its environment to the service it starts.
  const std::pair<const char*, std::string> env[] = {
      {"KRV_TEST_IS_SERVICE", "1"},
      {"ProgramData", root + "/pd"},
      {"KRV_TEST_PIPE_PATH", root + "/host.sock"},
      {"KRV_SOURCE_DIR", KRV_SOURCE_DIR},
      {"KRV_FAKE_GO2RTC_LOG", root + "/go2rtc.jsonl"},
  };
  for (const auto& [k, v] : env) ::setenv(k, v.c_str(), 1);
  std::optional<fakeSystemd> sd;
  sd.emplace();
  ::unsetenv("KRV_TEST_IS_SERVICE");
  ::unsetenv("ProgramData");

  // Every outside address on loopback: the cloud's and the update check's default bases are the maker's.
  writeText(sd->unitFile(), unitFileText(std::vector<std::string>{own, "--go2rtc-addr=127.0.0.1:" + std::to_string(freePort()),
                                                                   "--webrtc-port=" + std::to_string(freePort()),
                                                                   "--api-base=http://127.0.0.1:9",
                                                                   "--update-base=http://127.0.0.1:9", "--stun-url="}));
  auto conn = openSystemd();
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->reload());
  ASSERT_TRUE((*conn)->startUnit(serviceUnitName));
  pid_t mainPID = 0;
  krvtest::eventually([&] {
    if (auto p = (*conn)->unit(serviceUnitName); p && p->activeState == "active") mainPID = pid_t(p->mainPID);
    return mainPID != 0;
  }, 90s);
  ASSERT_GT(mainPID, 0) << slurp(sd->root + "/manager.log");
  // The service's helpers: go2rtc's reaper, a copy of the host's image, and go2rtc itself.
  std::vector<pid_t> helpers;
  auto has = [&](const char* file, const std::string& part) {
    for (pid_t p : helpers)
      if (slurp("/proc/" + std::to_string(p) + "/" + file).find(part) != std::string::npos) return true;
    return false;
  };
  auto ready = [&] { return has("comm", "krv-reaper") && has("cmdline", std::string("-config\0", 8)); };
  krvtest::eventually([&] {
    helpers = sessionMembers(mainPID);
    return ready();
  }, 60s);
  ASSERT_TRUE(ready()) << slurp(sd->root + "/manager.log");

  // And an agent outside the service.
  const pid_t agent = stoppedAgent(own);
  ASSERT_GT(agent, 0);

  const std::string out = root + "/quit.log";
  pid_t cmd = spawnWith({own, "service", "quit-agents"}, out);
  int status = 0;
  ASSERT_EQ(::waitpid(cmd, &status, 0), cmd);
  const std::string text = slurp(out);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find("агентов нет\n"), std::string::npos) << text;
  EXPECT_TRUE(killedChild(agent));
  EXPECT_TRUE(running(mainPID));
  for (pid_t p : helpers) EXPECT_TRUE(running(p)) << p << " " << slurp("/proc/" + std::to_string(p) + "/comm");

  if (running(agent)) {
    ::kill(agent, SIGKILL);
    ::waitpid(agent, nullptr, 0);
  }
  ASSERT_TRUE((*conn)->stopUnit(serviceUnitName));
  krvtest::eventually([&] { return !alive(mainPID); }, 60s);
  if (alive(mainPID)) ::kill(mainPID, SIGKILL);
  conn->reset();
  sd.reset();
  ::unsetenv("KRV_TEST_PIPE_PATH");
  ::unsetenv("KRV_SOURCE_DIR");
  ::unsetenv("KRV_FAKE_GO2RTC_LOG");
}

TEST(ServiceQuitAgents, NothingToEnd) {
  fakeSystemd sd;
  const std::string own = copyExe(kHostBin, sd.root + "/app/korvane-host");
  const std::string out = sd.root + "/quit.log";
  pid_t cmd = spawnWith({own, "service", "quit-agents"}, out);
  int status = 0;
  ASSERT_EQ(::waitpid(cmd, &status, 0), cmd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Not installed: no channel call, nothing ended.
  EXPECT_EQ(slurp(out), "агентов нет\n");
}

}  // namespace
}  // namespace krv
