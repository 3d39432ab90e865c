// A pids cgroup of the test's own (v1's pids hierarchy, or v2), so that a test can make the
// system refuse threads as a full pids.max, TasksMax= or LimitNPROC= does. Only root can make
// one; `make` gives nothing where none can be made (the test then skips). The group is removed
// on destruction, once the processes moved into it have ended. Root ignores ulimit -u, but not
// a cgroup's pids.max.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace krvtest {

class pidsCgroup {
 public:
  static std::unique_ptr<pidsCgroup> make(std::string_view tag) {
    namespace fs = std::filesystem;
    for (const char* root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
      fs::path p = fs::path(root) / ("krv-" + std::string(tag) + "-" + std::to_string(::getpid()));
      std::error_code ec;
      if (fs::exists(fs::path(root) / "cgroup.procs") && fs::create_directory(p, ec) && fs::exists(p / "pids.max"))
        return std::unique_ptr<pidsCgroup>(new pidsCgroup(p, true));
      if (!ec) fs::remove(p, ec);
    }
    return nullptr;
  }
  // A group made by another process (a parent that passed its folder on); not removed here.
  static std::unique_ptr<pidsCgroup> attach(const std::string& dir) {
    return std::unique_ptr<pidsCgroup>(new pidsCgroup(dir, false));
  }
  ~pidsCgroup() {
    if (!owned_) return;
    std::error_code ec;
    std::filesystem::remove(dir_, ec);
  }
  pidsCgroup(const pidsCgroup&) = delete;
  pidsCgroup& operator=(const pidsCgroup&) = delete;

  const std::string& dir() const { return dir_; }
  // Moves the calling process into the group: only a process with one thread moves whole.
  bool enter() const { return put("cgroup.procs", std::to_string(::getpid())); }
  // "max", or the number of tasks (threads and processes) the group may hold.
  bool setMax(const std::string& max) const { return put("pids.max", max); }
  // The tasks in the group now; -1 when unreadable.
  long current() const {
    FILE* f = std::fopen((dir_ + "/pids.current").c_str(), "r");
    if (!f) return -1;
    long n = -1;
    if (std::fscanf(f, "%ld", &n) != 1) n = -1;
    std::fclose(f);
    return n;
  }
  // Lets `extra` more tasks start than the group holds now.
  bool allow(long extra) const {
    long n = current();
    return n >= 0 && setMax(std::to_string(n + extra));
  }

 private:
  pidsCgroup(std::filesystem::path dir, bool owned) : dir_(dir.string()), owned_(owned) {}
  // Control files take one write(2) each, in place.
  bool put(const char* file, const std::string& text) const {
    FILE* f = std::fopen((dir_ + "/" + file).c_str(), "w");
    if (!f) return false;
    bool ok = std::fputs(text.c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok;
  }
  std::string dir_;
  bool owned_;
};

}  // namespace krvtest
