#include "core/motion.h"

#include <algorithm>

#include "core/task.h"

namespace krv {

Error makeDetectError(std::string status, std::string reason, const Error* err) {
  std::string text = "детекция: " + status;
  if (!reason.empty()) text += " (" + reason + ")";
  if (err && *err) text += ": " + err->message();
  auto d = std::make_shared<detectError>();
  d->Status = std::move(status);
  d->Reason = std::move(reason);
  return Error::withDetail(std::move(text), std::move(d), err && *err ? err : nullptr);
}

decodePool::decodePool(int size) : size_(std::max(1, size)) {}

Status decodePool::run(const Context& ctx, const std::function<void()>& fn) {
  // Registered before the lock: a context that already ended runs the callback at once.
  auto reg = ctx.onCancel([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  {
    std::unique_lock lk(mu_);
    while (used_ >= size_ && !ctx.done()) cv_.wait(lk);
    if (ctx.done()) return fail(ctx.err());
    ++used_;
    peak_ = std::max(peak_, used_);
  }
  reg.reset();
  fn();
  {
    std::lock_guard lk(mu_);
    --used_;
  }
  cv_.notify_all();
  return {};
}

int decodePool::peak() const {
  std::lock_guard lk(mu_);
  return peak_;
}

int decodePoolSize() { return std::max(1, int(usableCores() / 4)); }

const std::shared_ptr<decodePool>& sharedDecodePool() {
  static const auto* p = new std::shared_ptr<decodePool>(std::make_shared<decodePool>(decodePoolSize()));
  return *p;
}

bool signalQueue::send(const Context& ctx, const motionSignal& s) {
  std::unique_lock lk(mu_);
  if (q_.size() >= cap_) {
    lk.unlock();
    auto reg = ctx.onCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    lk.lock();
    while (q_.size() >= cap_ && !ctx.done()) cv_.wait(lk);
    lk.unlock();
    reg.reset();
    lk.lock();
  }
  if (ctx.done()) return false;
  q_.push_back(s);
  // Woken after the lock is free, the runner takes the signal at once instead of waking only
  // to wait for the lock the sender still holds.
  lk.unlock();
  cv_.notify_all();
  return true;
}

std::optional<motionSignal> signalQueue::tryTake() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return std::nullopt;
  auto s = q_.front();
  q_.pop_front();
  cv_.notify_all();
  return s;
}

void signalQueue::waitUntil(const Context& ctx, TimePoint until) {
  auto reg = ctx.onCancel([this] { poke(); });
  std::unique_lock lk(mu_);
  uint64_t seen = pokes_;
  cv_.wait_until(lk, until, [&] { return !q_.empty() || pokes_ != seen || ctx.done(); });
}

void signalQueue::poke() {
  std::lock_guard lk(mu_);
  ++pokes_;
  cv_.notify_all();
}

size_t signalQueue::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

}  // namespace krv
