// The built program as korvane-host.service: started the way the manager starts it (the test
// build's manager test, a notify socket the test binds, a temporary ProgramData, the go2rtc
// stand-in beside the executable, loopback ports), it reports ready only once its HTTP server
// answers, stops on SIGTERM in either phase with status 0, and ends with 2 or 1 when its data
// directory fails the check or the core cannot start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "clipstore/data_tree.h"
#include "service/service_cmd.h"
#include "service/service_fake_systemd.h"
#include "service/service_tools.h"
#include "support/tmp_dir.h"

namespace krv {
namespace {

using namespace std::chrono_literals;
using krv::testing::ensureServiceAccount;
using krv::testing::freePort;
using krv::testing::slurp;
using krv::testing::writeText;
namespace fs = std::filesystem;

const std::string kHostBin = std::string(KRV_BINARY_DIR) + "/src/app/korvane-host";

// The status line of GET /api/health, or empty when nothing answers.
std::string healthStatus(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  std::string line;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) == 1) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) line.assign(buf, size_t(n));
    }
  }
  ::close(fd);
  return line.substr(0, line.find("\r\n"));
}

struct serviceProc {
  krvtest::tmpDir tmp{"svcproc"};
  std::string root = tmp.path;
  std::string dataDir = root + "/pd/Korvane";
  std::string errFile = root + "/stderr";
  int notifyFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<std::string> got;
  pid_t pid = -1;
  bool withNotify = true;

  serviceProc() {
    fs::create_directories(root + "/app/bin");
    fs::create_directories(dataDir);
    ::chmod(dataDir.c_str(), 0700);
    fs::copy_file(kHostBin, root + "/app/korvane-host");
    ::chmod((root + "/app/korvane-host").c_str(), 0755);
    fs::create_symlink(std::string(KRV_SOURCE_DIR) + "/tests/fakes/go2rtc/go2rtc", root + "/app/bin/go2rtc");
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, (root + "/notify").c_str());
    EXPECT_EQ(::bind(notifyFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~serviceProc() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(notifyFd);
  }
  void start() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v = *e;
      if (v.starts_with("NOTIFY_SOCKET=") || v.starts_with("ProgramData=")) continue;
      env.emplace_back(v);
    }
    if (withNotify) env.push_back("NOTIFY_SOCKET=" + root + "/notify");
    env.push_back("KRV_TEST_IS_SERVICE=1");
    env.push_back("ProgramData=" + root + "/pd");
    env.push_back("KRV_TEST_PIPE_PATH=" + root + "/host.sock");
    env.push_back("KRV_SOURCE_DIR=" KRV_SOURCE_DIR);
    env.push_back("KRV_FAKE_GO2RTC_LOG=" + root + "/go2rtc.jsonl");
    // Every outside address on loopback: the cloud's and the update check's default bases are the maker's.
    std::vector<std::string> argv{root + "/app/korvane-host", "--go2rtc-addr=127.0.0.1:" + std::to_string(freePort()),
                                  "--webrtc-port=" + std::to_string(freePort()), "--api-base=http://127.0.0.1:9",
                                  "--update-base=http://127.0.0.1:9", "--stun-url="};
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    ASSERT_EQ(posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  bool waitFor(const std::string& want, std::chrono::milliseconds limit = 90s) {
    for (const auto& m : got)
      if (m == want) return true;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{notifyFd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      char buf[512];
      ssize_t n = ::recv(notifyFd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      got.emplace_back(buf, size_t(n));
      if (got.back() == want) return true;
    }
    return false;
  }
  int exitCode(std::chrono::seconds limit = 90s) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  int serverPort() {
    std::smatch m;
    std::string err = slurp(errFile);
    static const std::regex re("сервер: http://127\\.0\\.0\\.1:(\\d+)/");
    return std::regex_search(err, m, re) ? std::stoi(m[1]) : 0;
  }
};

TEST(ServiceHostProcess, ReadyOnlyOnceServingThenStopsOnSIGTERM) {
  ASSERT_NO_FATAL_FAILURE(ensureServiceAccount());
  serviceProc s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_TRUE(s.waitFor("EXTEND_TIMEOUT_USEC=30000000")) << slurp(s.errFile);
  ASSERT_TRUE(s.waitFor("READY=1")) << slurp(s.errFile);
  // At the moment of the report the server answers already.
  int port = s.serverPort();
  ASSERT_GT(port, 0) << slurp(s.errFile);
  EXPECT_TRUE(healthStatus(port).starts_with("HTTP/1.1 ")) << slurp(s.errFile);
  if (fs::exists(s.root + "/host.sock")) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, (s.root + "/host.sock").c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  ::kill(s.pid, SIGTERM);
  EXPECT_TRUE(s.waitFor("STOPPING=1")) << slurp(s.errFile);
  EXPECT_EQ(s.exitCode(), 0) << slurp(s.errFile);
  std::string log = slurp(s.dataDir + "/logs/host.log");
  EXPECT_NE(log.find("служба: запущена"), std::string::npos) << log;
  // The service's own folders of its core options.
  EXPECT_TRUE(fs::is_directory(s.dataDir + "/go2rtc"));
  EXPECT_TRUE(fs::is_directory(s.dataDir + "/updates"));
}

TEST(ServiceHostProcess, SIGTERMDuringTheStart) {
  ASSERT_NO_FATAL_FAILURE(ensureServiceAccount());
  serviceProc s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_TRUE(s.waitFor("EXTEND_TIMEOUT_USEC=30000000")) << slurp(s.errFile);
  ::kill(s.pid, SIGTERM);
  EXPECT_TRUE(s.waitFor("STOPPING=1")) << slurp(s.errFile);
  EXPECT_EQ(s.exitCode(), 0) << slurp(s.errFile);
}

TEST(ServiceHostProcess, ExitStatusesOfAFailedStart) {
  ASSERT_NO_FATAL_FAILURE(ensureServiceAccount());
  struct {
    const char* name;
    std::function<void(serviceProc&)> setUp;
    int code;
    const char* line;
  } cases[] = {
      {"data directory missing", [](serviceProc& s) { fs::remove_all(s.dataDir); }, 2, "служба: каталог данных "},
      {"install.json a folder", [](serviceProc& s) { fs::create_directory(s.dataDir + "/install.json"); }, 1,
       "служба: ядро не поднялось: "},
      {"no notify socket", [](serviceProc& s) { s.withNotify = false; }, 1, "служба: NOTIFY_SOCKET"},
  };
  for (const auto& c : cases) {
    serviceProc s;
    c.setUp(s);
    ASSERT_NO_FATAL_FAILURE(s.start());
    EXPECT_EQ(s.exitCode(), c.code) << c.name << "\n" << slurp(s.errFile);
    EXPECT_NE(slurp(s.errFile).find(c.line), std::string::npos) << c.name << "\n" << slurp(s.errFile);
    s.waitFor("\x01never", 100ms);
    for (const auto& m : s.got) EXPECT_NE(m, "READY=1") << c.name;
  }
}

}  // namespace
}  // namespace krv
