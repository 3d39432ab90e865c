#include "core/task.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/files.h"
#include "core/text.h"

namespace krv {

size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return size_t(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {
std::atomic<int> refusals{0};
}  // namespace

void refuseThreadStarts(int n) { refusals.store(n); }

bool threadStartRefused() {
  int n = refusals.load(std::memory_order_relaxed);
  while (n != 0) {
    if (n < 0) return true;
    if (refusals.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

namespace {

// pids.max of the cgroup this process is in (v2, or v1's pids hierarchy), when it is a number.
std::string pidsMaxText() {
  auto self = readFile("/proc/self/cgroup");
  if (!self) return {};
  std::string_view rest = *self;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // "0::/path" (v2) or "N:pids:/path" (v1)
    auto a = line.find(':'), b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    auto ctl = line.substr(a + 1, b - a - 1);
    std::string path(line.substr(b + 1));
    std::string file;
    if (ctl == "pids") file = "/sys/fs/cgroup/pids" + path + "/pids.max";
    else if (ctl.empty()) file = "/sys/fs/cgroup" + path + "/pids.max";
    else continue;
    auto v = readFile(file);
    if (!v) continue;
    std::string max(trimSpace(*v));
    if (!max.empty() && max != "max") return fmt::format("задач в группе {} (pids.max)", max);
  }
  return {};
}

}  // namespace

std::string processLimitsText() {
  std::vector<std::string> parts;
  rlimit r{};
  if (::getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
    parts.push_back(fmt::format("адресное пространство {} МиБ (ulimit -v)", r.rlim_cur >> 20));
  if (auto p = pidsMaxText(); !p.empty()) parts.push_back(std::move(p));
  if (::geteuid() != 0 && ::getrlimit(RLIMIT_NPROC, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
    parts.push_back(fmt::format("процессов пользователя {} (ulimit -u)", r.rlim_cur));
  if (parts.empty()) return {};
  std::string out = "предел: ";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

Error noThreadError(int err) {
  Error cause = Error::os(err);
  std::string limits = processLimitsText();
  std::string text = fmt::format("{}: {}", errNoThread.text, cause.message());
  if (!limits.empty()) text += " (" + limits + ")";
  return Error::withCause(std::move(text), cause).setId(errNoThread);
}

Error noMemoryError() {
  Error cause = Error::os(ENOMEM);
  std::string limits = processLimitsText();
  std::string text = fmt::format("{}: {}", errNoMemory.text, cause.message());
  if (!limits.empty()) text += " (" + limits + ")";
  return Error::withCause(std::move(text), cause).setId(errNoMemory);
}

Status Task::start(const Context& parent, std::function<void(const Context&)> fn) {
  try {
    return startBody(parent, std::move(fn));
  } catch (const std::bad_alloc&) {
    return fail(noThreadError(ENOMEM));
  }
}

Status Task::startBody(const Context& parent, std::function<void(const Context&)> fn) {
  stop();
  auto [ctx, cancel] = Context::withCancel(parent);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<Done>();
  auto t = startThread([ctx = ctx, fn = std::move(fn), finished, done] {
    fn(ctx);
    finished->store(true);
    std::lock_guard lk(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  if (!t) {
    cancel();
    return fail(t.error());
  }
  cancel_ = cancel;
  finished_ = std::move(finished);
  done_ = std::move(done);
  thread_ = std::move(*t);
  return {};
}

void Task::stop() {
  cancel();
  if (thread_.joinable()) thread_.join();
}

bool Task::waitFor(Duration d) {
  if (!thread_.joinable()) return true;
  std::unique_lock lk(done_->mu);
  if (!done_->cv.wait_for(lk, d, [&] { return done_->done; })) return false;
  lk.unlock();
  thread_.join();
  return true;
}

bool Task::stopFor(Duration d) {
  cancel();
  return waitFor(d);
}

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = Context::withCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() {
  cancel();
  std::list<Entry> all;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    all.swap(tasks_);
  }
  for (auto& e : all)
    if (e.thread.joinable()) e.thread.join();
}

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished) {
      if (it->thread.joinable()) it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

Status TaskGroup::spawn(std::function<void(const Context&)> fn) {
  std::lock_guard lk(mu_);
  if (stopped_ || ctx_.done()) return fail(errTasksStopped);
  reapLocked();
  std::list<Entry>::iterator it;
  try {
    it = tasks_.emplace(tasks_.end());
  } catch (const std::bad_alloc&) {
    return fail(noThreadError(ENOMEM));
  }
  auto& e = *it;
  // The body waits for mu_, held here until its entry is complete.
  auto t = startThread([this, &e, fn = std::move(fn)] {
    fn(ctx_);
    std::lock_guard lk2(mu_);
    e.finished = true;
    --running_;
    cv_.notify_all();
  });
  if (!t) {
    tasks_.pop_back();
    return fail(t.error());
  }
  ++running_;
  e.thread = std::move(*t);
  return {};
}

bool TaskGroup::waitFor(Duration d) {
  std::unique_lock lk(mu_);
  bool ok = cv_.wait_for(lk, d, [&] { return running_ == 0; });
  if (ok) reapLocked();
  return ok;
}

size_t TaskGroup::active() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace krv
