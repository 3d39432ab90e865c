// Starts tests/fakes/cloud/cloud.mjs (the fake cloud, under node) on 127.0.0.1 and stops it on
// destruction; `control` drives it through /__fake/.
//
//   krvtest::FakeCloud fc;
//   ASSERT_TRUE(fc.ok()) << fc.why();
//   fc.control("script", R"({"path":"/api/v1/ping","status":302})");
//   auto log = fc.log();   // every request, raw
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/httpclient.h"
#include "core/json.h"

extern char** environ;

namespace krvtest {

class FakeCloud {
 public:
  FakeCloud() {
    std::string script = std::string(KRV_SOURCE_DIR) + "/tests/fakes/cloud/cloud.mjs";
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {"node", script};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    stdin_ = in[1];
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      why_ = "node did not start";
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
    if (got.rfind("LISTEN ", 0) == 0) port_ = std::stoi(got.substr(7));
    else why_ = "fake cloud did not start: " + got;
  }
  ~FakeCloud() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      for (int i = 0; i < 100 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) ::usleep(20'000);
      if (::waitpid(pid_, &st, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
      }
    }
  }
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& why() const { return why_; }

  // One control call; the reply's JSON (null on failure).
  krv::Json control(const std::string& what, const std::string& body = "{}") const {
    krv::HttpClient c;
    krv::httpReq r;
    r.method = what == "log" || what == "funnel" || what == "state" ? "GET" : "POST";
    r.url = url() + "/__fake/" + what;
    if (r.method == "POST") {
      r.body = body;
      r.headers.emplace_back("Content-Type", "application/json");
    }
    auto rep = c.send(krv::Context::background(), r);
    if (!rep) return nullptr;
    return krv::Json::parse(rep->body, nullptr, false);
  }
  krv::Json log() const { return control("log"); }
  // The logged requests for one path.
  std::vector<krv::Json> requests(const std::string& path) const {
    std::vector<krv::Json> out;
    for (auto& e : log())
      if (e["path"] == path) out.push_back(e);
    return out;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::string why_;
};

}  // namespace krvtest
