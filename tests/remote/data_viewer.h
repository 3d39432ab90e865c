// Pieces shared by the data-session browser tests and the benchmark: a clip held in memory and
// the viewer script (dc_viewer.mjs) as a child process speaking JSON lines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "remote/dc_proto.h"
#include "support/eventually.h"

extern char** environ;

namespace krv {

inline const std::string viewerEvent = "a1111111-2222-4333-8444-555555555555";

struct memReader final : dcClipReader {
  explicit memReader(std::shared_ptr<const std::vector<uint8_t>> d) : data(std::move(d)) {}
  Result<size_t> readAt(uint64_t off, uint8_t* p, size_t n) override {
    if (off >= data->size()) return size_t(0);
    n = std::min<size_t>(n, data->size() - off);
    std::memcpy(p, data->data() + off, n);
    return n;
  }
  void close() override {}
  std::shared_ptr<const std::vector<uint8_t>> data;
};

struct memSource final : clipSource {
  explicit memSource(size_t n) {
    auto v = std::make_shared<std::vector<uint8_t>>(n);
    std::mt19937 rng(7);
    for (auto& b : *v) b = uint8_t(rng());
    file = v;
  }
  std::map<std::string, dcClipInfo> info(const std::vector<std::string>&) override { return {}; }
  Result<dcClipFile> openClip(const std::string& id) override {
    if (id != viewerEvent) return fail(Error("нет"));
    dcClipFile f;
    f.reader = std::make_unique<memReader>(file);
    f.size = file->size();
    f.meta.Codec = "avc1.64001f";
    f.meta.DurationMS = 1000;
    return f;
  }
  Result<dcPreview> preview(const std::string&) override { return fail(Error("нет")); }
  std::optional<std::string> eventCamera(const std::string&) override { return "cam-a"; }
  std::string sha() const {
    uint32_t h = 0x811c9dc5;  // FNV-1a, as the viewer computes it
    for (uint8_t b : *file) h = (h ^ b) * 0x01000193u;
    return fmt::format("{:08x}", h);
  }
  std::shared_ptr<const std::vector<uint8_t>> file;
};

// The viewer script as a child with line pipes.
struct viewer {
  bool start(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    wfd = in[1];
    rfd = out[0];
    return rc == 0;
  }
  ~viewer() {
    if (wfd >= 0) ::close(wfd);
    if (pid > 0) {
      // After its report the script closes Chromium and exits: let it, bounded, so that the
      // browser is not orphaned by a signal (and its CPU time is counted as the child's).
      int st;
      bool gone = krvtest::eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, std::chrono::seconds(3));
      if (gone) pid = -1;
    }
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st;
      krvtest::eventually([&] { return ::waitpid(pid, &st, WNOHANG) != 0; }, std::chrono::seconds(2));
      if (::waitpid(pid, &st, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
      }
    }
    if (rfd >= 0) ::close(rfd);
  }
  void write(std::string line) {
    std::lock_guard lk(wmu);
    line += '\n';
    (void)!::write(wfd, line.data(), line.size());
  }
  // The next line, or nothing after the bound.
  std::optional<std::string> line(std::chrono::milliseconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (true) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{rfd, POLLIN, 0};
      if (::poll(&p, 1, int(std::min<long>(left, 200))) <= 0) continue;
      char b[65536];
      ssize_t n = ::read(rfd, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf.append(b, size_t(n));
    }
  }
  pid_t pid = -1;
  int wfd = -1, rfd = -1;
  std::mutex wmu;
  std::string buf;
};

}  // namespace krv
