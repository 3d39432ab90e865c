// A private D-Bus system bus with the systemd1 stand-in on it (tests/fakes/systemd1), in a
// temporary folder: the unit folder, the stand-in's notify socket, its refusal file and the
// sysusers folders live there too. DBUS_SYSTEM_BUS_ADDRESS points at it while the fixture lives.
// Beside it the small helpers of the tests that run the built program as the service.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "clipstore/data_tree.h"
#include "support/eventually.h"
#include "support/tmp_dir.h"
#include "service/service_cmd.h"
#include "service/service_tools.h"

extern char** environ;

namespace krv::testing {

inline pid_t spawnWith(const std::vector<std::string>& argv, const std::string& outFile, int stdinFd = -1) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

inline std::string slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The account the unit runs as must exist for the data tree check, as the install makes it.
inline void ensureServiceAccount() {
  if (!serviceSIDString(kServiceName).empty()) return;
  krvtest::tmpDir dir{"sysusers"};
  writeText(dir.file("korvane-host.conf"), sysusersText());
  auto st = runSysusers(dir.file("korvane-host.conf"), "");
  ASSERT_TRUE(st) << st.error().message();
}

struct fakeSystemd {
  krvtest::tmpDir tmp{"systemd"};
  std::string root = tmp.path;
  std::string unitDir = root + "/units";
  std::string sysusersDir = root + "/sysusers.d";
  std::string sysusersRoot = root + "/sysroot";
  std::string refuseFile = root + "/refuse";
  std::string busPath = root + "/bus";
  pid_t daemon = -1, manager = -1;

  fakeSystemd() {
    namespace fs = std::filesystem;
    fs::create_directories(unitDir);
    fs::create_directories(sysusersDir);
    fs::create_directories(sysusersRoot + "/etc");
    writeText(refuseFile, "");
    writeText(root + "/bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>krvtest</type><listen>unix:path=" + busPath + "</listen><auth>EXTERNAL</auth>"
              "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
              "<allow receive_sender=\"*\"/></policy></busconfig>\n");
    daemon = spawnWith({"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + root + "/bus.conf"},
                       root + "/dbus.log");
    krvtest::eventually([&] { return fs::exists(busPath); }, std::chrono::seconds(5));
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + busPath).c_str(), 1);
    manager = spawnWith({std::string(KRV_BINARY_DIR) + "/tests/fakes/systemd1/fake_systemd1", "--unit-dir", unitDir,
                         "--notify", root + "/notify", "--refuse", refuseFile},
                        root + "/manager.log");
    krvtest::eventually([] {
      auto c = openSystemd();
      return c && (*c)->unit("probe.service");
    }, std::chrono::seconds(5));
  }
  ~fakeSystemd() {
    for (pid_t p : {manager, daemon})
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  void refuse(const std::string& lines) { writeText(refuseFile, lines); }
  // Ends the stand-in and leaves the bus running without a manager on it.
  void stopManager() {
    if (manager <= 0) return;
    ::kill(manager, SIGTERM);
    ::waitpid(manager, nullptr, 0);
    manager = -1;
  }
  std::string unitFile() const { return unitDir + "/korvane-host.service"; }
};

}  // namespace krv::testing
