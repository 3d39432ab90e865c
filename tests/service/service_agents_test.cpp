// quit-agents over real processes: agents of two users, a window child, an agent whose
// executable was renamed over, run from the program's own path and from the registered one,
// while the service's main process, an unrelated process and the command itself stay.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "service/service_cmd.h"
#include "service/service_fake_systemd.h"

namespace krv {
namespace {

using namespace std::chrono_literals;
using krv::testing::fakeSystemd;
using krv::testing::slurp;
using krv::testing::spawnWith;
using krv::testing::writeText;
namespace fs = std::filesystem;

const std::string kHostBin = std::string(KRV_BINARY_DIR) + "/src/app/korvane-host";

std::string copyExe(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
  return to;
}

bool alive(pid_t p) { return ::kill(p, 0) == 0; }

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
  std::this_thread::sleep_for(300ms);  // the set-ups have exec'd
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
