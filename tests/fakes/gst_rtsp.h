// Starts tests/fakes/rtsp_gst_server.py (GStreamer's RTSP server with a test pattern on a main
// and a sub path, Basic or Digest authentication) and stops it on destruction.
//
//   krvtest::GstRtsp cam({.auth = "digest", .user = "admin", .password = "pw"});
//   if (!cam.ok()) GTEST_SKIP() << cam.why();
//   ... rtsp://127.0.0.1:cam.port()/11 (main) and /12 (sub)
//
// The server reads its stdin; closing it (or the kill below) ends it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace krvtest {

struct GstRtspOpts {
  std::string auth = "none";  // "none", "basic", "digest"
  std::string user = "admin";
  std::string password = "secret";
  std::string realm;
  std::string main = "/11";
  std::string sub = "/12";
  std::string address = "127.0.0.1";
  int port = 0;
};

class GstRtsp {
 public:
  explicit GstRtsp(const GstRtspOpts& o) {
    std::string script = std::string(KRV_SOURCE_DIR) + "/tests/fakes/rtsp_gst_server.py";
    if (::access("/usr/bin/python3", X_OK) != 0) {
      why_ = "/usr/bin/python3 is missing";
      return;
    }
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {"/usr/bin/python3", script, "--auth", o.auth, "--user", o.user,
                                     "--password", o.password, "--main", o.main, "--sub", o.sub,
                                     "--address", o.address, "--port", std::to_string(o.port)};
    if (!o.realm.empty()) {
      args.push_back("--realm");
      args.push_back(o.realm);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    stdin_ = in[1];
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      why_ = "python3 did not start";
      return;
    }
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char b[256];
      ssize_t n = ::read(out[0], b, sizeof b);
      if (n <= 0) break;
      got.append(b, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (got.rfind("READY ", 0) == 0) port_ = std::stoi(got.substr(6));
    else why_ = "GStreamer RTSP server did not start: " + got;
  }
  ~GstRtsp() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      for (int i = 0; i < 50 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) ::usleep(20'000);
      if (::waitpid(pid_, &st, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
      }
    }
  }
  GstRtsp(const GstRtsp&) = delete;
  GstRtsp& operator=(const GstRtsp&) = delete;
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& why() const { return why_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::string why_;
};

}  // namespace krvtest
