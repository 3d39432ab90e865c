// A test peer run as a child process that says on its first line of standard output that it is
// ready. The test holds the child's standard input: closing it asks the peer to end; SIGTERM,
// then SIGKILL after a grace time, make sure it does.
//
//   krvtest::ReadyChild child(std::chrono::seconds(2));
//   auto line = child.start({"node", script}, true);  // nullopt: it could not be started
//   if (line && line->rfind("LISTEN ", 0) == 0) ...
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <utility>
#include <string>
#include <vector>

extern char** environ;

namespace krvtest {

class ReadyChild {
 public:
  explicit ReadyChild(std::chrono::milliseconds grace) : grace_(grace) {}
  ~ReadyChild() { stop(); }
  ReadyChild(const ReadyChild&) = delete;
  ReadyChild& operator=(const ReadyChild&) = delete;

  // Starts args[0] (looked up on PATH when searchPath) and returns what it wrote up to its first
  // line end, read for at most 15 s (empty or partial when it said nothing in time); nullopt
  // when it could not be started.
  std::optional<std::string> start(std::vector<std::string> args, bool searchPath) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(in, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return std::nullopt;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = searchPath ? posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ)
                        : posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    stdin_ = in[1];
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      return std::nullopt;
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
    return got;
  }

  void stop() {
    if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    for (auto waited = std::chrono::milliseconds(0); waited < grace_ && ::waitpid(pid_, &st, WNOHANG) == 0;
         waited += std::chrono::milliseconds(20))
      ::usleep(20'000);
    if (::waitpid(pid_, &st, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    pid_ = -1;
  }

 private:
  std::chrono::milliseconds grace_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace krvtest
