#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/mutex.h"
#include "core/timer_queue.h"

namespace krv {

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  const ErrorId* why = nullptr;
  std::optional<TimePoint> deadline;
  unsigned long nextId = 1;
  std::map<unsigned long, std::function<void()>> callbacks;
  // Live children by their key. A child leaves this map itself when it ends or is destroyed, so
  // a long-lived parent (the server's, one child per connection and per request) stays small.
  std::map<unsigned long, std::weak_ptr<State>> children;
  std::shared_ptr<State> parent;  // keeps the chain alive for deadline() queries
  unsigned long childKey = 0;     // key in parent->children; 0 when not linked
  // Thread running callbacks right now, so a registration reset from inside a callback
  // does not wait for itself.
  std::thread::id firing;
  unsigned long firingId = 0;
  std::condition_variable firedCv;

  ~State() { unlink(); }

  // Leaves the parent's child map. Never called with our own lock held, and the parent's lock
  // is never held while a child's is taken, so the two orders cannot deadlock. A parent that
  // cancels at the same time has already moved its map out; erasing then finds nothing.
  void unlink() {
    if (!childKey) return;
    std::lock_guard lk(parent->mu);
    parent->children.erase(childKey);
    childKey = 0;
  }

  void cancel(const ErrorId& reason) {
    std::map<unsigned long, std::weak_ptr<State>> kids;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      why = &reason;
      kids.swap(children);
      firing = std::this_thread::get_id();
    }
    cv.notify_all();
    // childKey is written only before the context is shared and here, by the one thread that
    // set `done`, so reading it without our lock is safe.
    unlink();
    for (auto& [key, w] : kids)
      if (auto k = w.lock()) k->cancel(reason);
    kids.clear();  // drops the last strong references before callbacks run, outside any lock
    // Run callbacks one at a time, dropping the lock around each, so reset() can remove
    // callbacks not yet run and wait for the one running now.
    for (;;) {
      std::function<void()> cb;
      {
        std::unique_lock lk(mu);
        if (callbacks.empty()) {
          firingId = 0;
          firing = {};
          firedCv.notify_all();
          return;
        }
        auto it = callbacks.begin();
        firingId = it->first;
        cb = std::move(it->second);
        callbacks.erase(it);
      }
      cb();
      {
        std::lock_guard lk(mu);
        firingId = 0;
      }
      firedCv.notify_all();
    }
  }

};

namespace {

// One thread fires every deadline of the process. A thread the system refuses is asked for
// again with the next deadline; until then deadlines do not fire, and the contexts still end
// through their parents.
TimerQueue& deadlineTimer() {
  static TimerQueue t;
  return t;
}

std::shared_ptr<Context::State> rootState() {
  static auto s = std::make_shared<Context::State>();
  return s;
}

}  // namespace

Context::Context() : s_(rootState()) {}
Context Context::background() { return Context(rootState()); }

std::pair<Context, CancelFunc> Context::withCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.s_;
  {
    std::lock_guard lk(parent.s_->mu);
    s->deadline = parent.s_->deadline;
  }
  Context child(s);
  if (parent.s_ != rootState()) {
    std::weak_ptr<State> w = s;
    bool parentDone = false;
    const ErrorId* why = nullptr;
    {
      std::lock_guard lk(parent.s_->mu);
      if (parent.s_->done) {
        parentDone = true;
        why = parent.s_->why;
      } else {
        s->childKey = parent.s_->nextId++;
        parent.s_->children.emplace(s->childKey, w);
      }
    }
    if (parentDone) s->cancel(*why);
  }
  CancelFunc cf;
  cf.state_ = s;
  return {child, cf};
}

std::pair<Context, CancelFunc> Context::withDeadline(const Context& parent, TimePoint deadline) {
  auto [ctx, cancel] = withCancel(parent);
  bool expired = false;
  {
    std::lock_guard lk(ctx.s_->mu);
    if (!ctx.s_->deadline || deadline < *ctx.s_->deadline) ctx.s_->deadline = deadline;
    expired = Clock::now() >= deadline;
  }
  if (expired) ctx.s_->cancel(errDeadline);
  else
    ignoreError(deadlineTimer().add(deadline, [w = std::weak_ptr<State>(ctx.s_)] {
                  if (auto s = w.lock()) s->cancel(errDeadline);
                }),
                "without its thread the timer keeps the deadline queued for its next start");
  return {ctx, cancel};
}

void CancelFunc::operator()() const {
  if (state_) static_cast<Context::State*>(state_.get())->cancel(errCanceled);
}

size_t Context::children() const {
  std::lock_guard lk(s_->mu);
  return s_->children.size();
}

bool Context::done() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}

Error Context::err() const {
  std::lock_guard lk(s_->mu);
  if (!s_->done) return {};
  return Error(*s_->why);
}

std::optional<TimePoint> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

std::optional<Duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Duration::zero() ? Duration::zero() : std::chrono::duration_cast<Duration>(left);
}

bool Context::sleepUntil(TimePoint t) const {
  std::unique_lock lk(s_->mu);
  while (!s_->done) {
    if (s_->cv.wait_until(lk, t) == std::cv_status::timeout) return !s_->done;
  }
  return false;
}

bool Context::sleepFor(Duration d) const { return sleepUntil(Clock::now() + d); }

void Context::wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done; });
}

CancelRegistration Context::onCancel(std::function<void()> cb) const {
  CancelRegistration reg;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done) {
      reg.id_ = s_->nextId++;
      s_->callbacks.emplace(reg.id_, std::move(cb));
      reg.state_ = s_;
      return reg;
    }
  }
  // Ended already: the callback runs on this thread, but never under a krv::Mutex the caller
  // holds (its body may take the same one): then at the release of the caller's last.
  afterLocks(std::move(cb));
  return reg;
}

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CancelRegistration::reset() {
  if (!state_) return;
  auto* s = static_cast<Context::State*>(state_.get());
  std::function<void()> cb;  // destroyed after the lock is released: it may hold contexts
  std::unique_lock lk(s->mu);
  if (auto it = s->callbacks.find(id_); it != s->callbacks.end()) {
    cb = std::move(it->second);
    s->callbacks.erase(it);
  }
  // If our callback runs right now on another thread, wait for it to finish.
  if (s->firing != std::this_thread::get_id())
    s->firedCv.wait(lk, [&] { return s->firingId != id_; });
  lk.unlock();
  state_.reset();
  id_ = 0;
}

struct WakeState {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
};

std::shared_ptr<WakeState> Wake::makeState() { return std::make_shared<WakeState>(); }

void Wake::notify() {
  {
    std::lock_guard lk(s_->mu);
    s_->pending = true;
  }
  s_->cv.notify_all();
}

bool Wake::take() {
  std::lock_guard lk(s_->mu);
  return std::exchange(s_->pending, false);
}

bool Wake::waitFor(const Context& ctx, Duration d) { return sleepOrWake(ctx, d, this); }

bool sleepOrWake(const Context& ctx, Duration d, Wake* wake) {
  if (!wake) return ctx.sleepFor(d);
  auto s = wake->s_;
  auto reg = ctx.onCancel([s] {
    std::lock_guard lk(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lk(s->mu);
  auto until = Clock::now() + d;
  while (!ctx.done()) {
    if (s->pending) {
      s->pending = false;
      return true;
    }
    if (s->cv.wait_until(lk, until) == std::cv_status::timeout) return !ctx.done();
  }
  return false;
}

}  // namespace krv
