#include "core/task.h"

#include <sched.h>

#include <algorithm>

namespace krv {

size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return size_t(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

void Task::start(const Context& parent, std::function<void(const Context&)> fn) {
  stop();
  auto [ctx, cancel] = Context::withCancel(parent);
  cancel_ = cancel;
  finished_ = std::make_shared<std::atomic<bool>>(false);
  done_ = std::make_shared<Done>();
  thread_ = std::jthread([ctx = ctx, fn = std::move(fn), finished = finished_, done = done_] {
    fn(ctx);
    finished->store(true);
    std::lock_guard lk(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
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

bool TaskGroup::spawn(std::function<void(const Context&)> fn) {
  std::lock_guard lk(mu_);
  if (stopped_ || ctx_.done()) return false;
  reapLocked();
  auto& e = tasks_.emplace_back();
  ++running_;
  e.thread = std::jthread([this, &e, fn = std::move(fn)] {
    fn(ctx_);
    std::lock_guard lk2(mu_);
    e.finished = true;
    --running_;
    cv_.notify_all();
  });
  return true;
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
