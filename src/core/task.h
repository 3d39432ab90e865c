// Background tasks. A Task is one std::jthread with its own child context; its owner starts it,
// stops it (cancel, then join) and nothing outlives the owner: the destructor stops and joins.
//
// A stop with a time bound (`stopFor`) cancels and waits at most that long; a task still running
// then keeps its thread, and the owner's destructor joins it later. Task bodies therefore touch
// only objects that outlive the Task object itself, or that they share ownership of.
//
// TaskGroup holds many tasks started over time (one per connection, one per camera) and waits
// for all of them; finished tasks are reaped as new ones start.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "core/context.h"
#include "core/error.h"

namespace krv {

// A thread the system would not make: EAGAIN at a pids, task or process limit (a cgroup's
// pids.max, TasksMax=, LimitNPROC=) or without address space for its stack. Every start of a
// thread returns it instead of throwing, and its caller fails the one thing that needed the
// thread; the program goes on.
inline const ErrorId errNoThread{"поток не создан"};
inline const ErrorId errTasksStopped{"задачи остановлены"};

// Tests only: the next n thread starts (all of them while n is negative, none after 0) are
// refused as a full pids limit refuses them.
void refuseThreadStarts(int n);
bool threadStartRefused();
Error noThreadError(int err);
// Memory the limits in force refused (a std::bad_alloc that reached the top of a thread's body,
// where the program ends): "нет памяти: …" with those limits named.
inline const ErrorId errNoMemory{"нет памяти"};
Error noMemoryError();
// The limits in force that refuse threads and memory, for the texts of those errors: "предел:
// адресное пространство 256 МиБ (ulimit -v)", pids.max of the process's cgroup, ulimit -u for a
// user other than root; empty when none is set.
std::string processLimitsText();

// The one way a thread is made: fn on a new std::jthread, or errNoThread.
template <class F>
Result<std::jthread> startThread(F&& fn) {
  if (threadStartRefused()) return fail(noThreadError(EAGAIN));
  try {
    return std::jthread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return fail(noThreadError(e.code().value()));
  } catch (const std::bad_alloc&) {
    return fail(noThreadError(ENOMEM));
  }
}

class Task {
 public:
  Task() = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  Task(Task&&) = delete;
  ~Task() { stop(); }

  // Starts fn(ctx) on a new thread, ctx being a child of parent. A Task runs one body at a time:
  // starting again first stops the previous body. errNoThread when no thread could be made (the
  // Task is then idle).
  [[nodiscard]] Status start(const Context& parent, std::function<void(const Context&)> fn);
  void cancel() const {
    if (cancel_) cancel_();
  }
  // Cancels and joins.
  void stop();
  // Cancels and waits at most d; true when the body has returned.
  bool stopFor(Duration d);
  // Waits without cancelling, at most d; true when finished.
  bool waitFor(Duration d);
  bool running() const { return thread_.joinable() && !finished_->load(); }

 private:
  Status startBody(const Context& parent, std::function<void(const Context&)> fn);
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::jthread thread_;
  CancelFunc cancel_;
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<Done> done_;
};

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  const Context& context() const { return ctx_; }
  // Starts fn on its own thread under the group's context. errTasksStopped once the group stops,
  // errNoThread when no thread could be made; fn is then dropped without running.
  [[nodiscard]] Status spawn(std::function<void(const Context&)> fn);
  void cancel() const { cancel_(); }
  // Waits at most d for every task; true when none is left.
  bool waitFor(Duration d);
  // Cancels and waits at most d.
  bool stopFor(Duration d) {
    cancel();
    return waitFor(d);
  }
  size_t active() const;

 private:
  void reapLocked();
  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  struct Entry {
    std::jthread thread;
    bool finished = false;
  };
  std::list<Entry> tasks_;
  size_t running_ = 0;
  bool stopped_ = false;
};

// Counts tasks that run on detached threads (reaper threads) so that their owner can wait for
// them, with or without a bound. Shared by the tasks it counts: it outlives a bounded wait.
class WaitGroup {
 public:
  void add() {
    std::lock_guard lk(mu_);
    ++n_;
  }
  void done() {
    std::lock_guard lk(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return n_ == 0; });
  }
  // True when every counted task has ended within d.
  bool waitFor(Duration d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [this] { return n_ == 0; });
  }
  size_t count() const {
    std::lock_guard lk(mu_);
    return n_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t n_ = 0;
};

// The cores this process may run on (its affinity mask, as `taskset` sets it), at least one:
// how many threads a parallel step can use.
size_t usableCores();

}  // namespace krv
