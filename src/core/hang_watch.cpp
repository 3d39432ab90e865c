#include "core/hang_watch.h"

#ifdef KRV_TEST_BUILD

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/task.h"

extern char** environ;

namespace krv::hangWatch {

namespace {

constexpr auto kTick = std::chrono::milliseconds(250);
// gdb reads the executable's line tables before it prints: seconds for a sanitizer build.
constexpr auto kGdbLimit = std::chrono::seconds(60);
// Requests listed in a report.
constexpr int kListed = 32;

long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

long long secondsOf(long long ns) { return ns / 1000000000; }

void writeAll(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(2, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(size_t(n));
  }
}

// Every thread's stack, by gdb attached to this process, on standard error.
void printStacks() {
  char pid[24];
  std::snprintf(pid, sizeof pid, "%d", int(::getpid()));
  const char* argv[] = {"gdb", "-batch", "-nx", "-iex", "set debuginfod enabled off", "-p", pid,
                        "-ex", "thread apply all bt", nullptr};
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&fa, 2, 1);
  pid_t child = -1;
  int err = ::posix_spawnp(&child, "gdb", &fa, nullptr, const_cast<char* const*>(argv), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  if (err != 0) {
    char line[160];
    std::snprintf(line, sizeof line, "watchdog: gdb не запущен: %s\n", std::strerror(err));
    writeAll(line);
    return;
  }
  const long long until = nowNs() + std::chrono::nanoseconds(kGdbLimit).count();
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (nowNs() > until) {
      writeAll("watchdog: gdb не закончил за 60 с\n");
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return;
    }
    ::usleep(100 * 1000);
  }
}

}  // namespace

// The requests in progress (a list through the request objects themselves: nothing allocated per
// request) and the stop. Made once and never destroyed.
struct watchState {
  std::atomic<bool> armed{false};
  limits lim;
  std::mutex mu;
  request* first = nullptr;
  long long stopNs = 0;
  char stopWhat[96] = {};

  static watchState& get() {
    static watchState* s = new watchState;
    return *s;
  }

  void link(request& r) {
    std::lock_guard lk(mu);
    r.next_ = first;
    if (first) first->prev_ = &r;
    first = &r;
    r.linked_ = true;
  }
  void unlink(request& r) {
    std::lock_guard lk(mu);
    if (r.prev_)
      r.prev_->next_ = r.next_;
    else
      first = r.next_;
    if (r.next_) r.next_->prev_ = r.prev_;
  }

  // The watchdog's thread: a look every tick, a report at the first hang.
  [[noreturn]] void watch() {
    while (true) {
      std::this_thread::sleep_for(kTick);
      char report[kListed * 160 + 256];
      if (look(report, sizeof report)) {
        writeAll(report);
        printStacks();
        writeAll("watchdog: abort\n");
        std::abort();
      }
    }
  }

  // True when something hangs; `out` then holds the report's lines: the hang, then every request
  // in progress with its age.
  bool look(char* out, size_t room) {
    const long long now = nowNs();
    std::lock_guard lk(mu);
    int used = 0;
    auto add = [&](auto... a) {
      if (size_t(used) < room) used += std::snprintf(out + used, room - size_t(used), a...);
    };
    if (stopNs != 0 && now - stopNs > std::chrono::nanoseconds(lim.stop).count()) {
      add("watchdog: остановка не закончилась за %lld с (%s)\n", secondsOf(now - stopNs), stopWhat);
    } else {
      const request* oldest = nullptr;
      for (const request* r = first; r; r = r->next_)
        if (!oldest || r->startNs_ < oldest->startNs_) oldest = r;
      if (!oldest || now - oldest->startNs_ <= std::chrono::nanoseconds(lim.request).count()) return false;
      add("watchdog: запрос без ответа %lld с: %s\n", secondsOf(now - oldest->startNs_), oldest->label_);
    }
    int listed = 0;
    for (const request* r = first; r && listed < kListed; r = r->next_, ++listed)
      add("watchdog: в работе %lld с: %s\n", secondsOf(now - r->startNs_), r->label_);
    return true;
  }
};

void arm(limits l) {
  auto& s = watchState::get();
  {
    std::lock_guard lk(s.mu);
    if (s.armed.load()) return;
    s.lim = l;
    s.armed.store(true);
  }
  // Detached: it watches the process up to its end, static destructors included.
  auto t = startThread([&s] { s.watch(); });
  if (!t) {
    writeAll("watchdog: поток не запущен, зависания не будут названы\n");
    return;
  }
  t->detach();
}

void stopBegan(std::string_view what) {
  auto& s = watchState::get();
  if (!s.armed.load()) return;
  std::lock_guard lk(s.mu);
  if (s.stopNs != 0) return;
  s.stopNs = nowNs();
  std::snprintf(s.stopWhat, sizeof s.stopWhat, "%.*s", int(what.size()), what.data());
}

request::request(std::string_view method, std::string_view path) {
  auto& s = watchState::get();
  if (!s.armed.load(std::memory_order_relaxed)) return;
  startNs_ = nowNs();
  std::snprintf(label_, sizeof label_, "%.*s %.*s", int(method.size()), method.data(), int(path.size()), path.data());
  s.link(*this);
}

request::~request() {
  if (linked_) watchState::get().unlink(*this);
}

}  // namespace krv::hangWatch

#endif
