#include "desktop/shell.h"

#include "core/log.h"

namespace krv {

void windowEnd::deliver(bool v) {
  std::lock_guard lk(mu_);
  if (v_) return;
  v_ = v;
  cv_.notify_all();
}

std::optional<bool> windowEnd::wait(const Context& ctx) {
  // Registered before the lock is taken: on a context already cancelled the callback runs at
  // once, on this thread.
  auto reg = ctx.onCancel([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return v_.has_value() || ctx.done(); });
  return v_;
}

Result<std::shared_ptr<windowEnd>> browserHost::Open(const std::string& url) {
  if (open_) open_(url);
  return std::shared_ptr<windowEnd>{};
}

shell::shell(std::shared_ptr<coreLink> link, std::shared_ptr<windowHost> win, std::function<void()> hint,
             std::string dir)
    : link_(std::move(link)), win_(std::move(win)), hint_(std::move(hint)), dir_(std::move(dir)) {}

shell::~shell() { watchers_.stopFor(std::chrono::hours(1)); }

void shell::OpenUI() {
  std::unique_lock lk(mu_);
  if (quitting_) return;
  if (open_) {
    lk.unlock();
    win_->Raise();
    return;
  }
  std::string url = link_->SessionURL();
  if (url.empty()) return;
  // Read after the address: the tray agent learns the base from the same ticket reply.
  if (auto* bt = dynamic_cast<baseTaker*>(win_.get())) {
    if (auto* sb = dynamic_cast<siteBaser*>(link_.get())) bt->setSiteBase(sb->SiteBase());
  }
  auto q = win_->Open(url);
  if (!q) {
    logf("окно не открыто: {}", q.error().message());
    return;
  }
  if (!*q) return;
  open_ = true;
  auto queue = *q;
  if (!watchers_.spawn([this, queue](const Context& ctx) { watch(ctx, queue); })) open_ = false;
}

bool shell::windowOpen() {
  std::lock_guard lk(mu_);
  return open_;
}

void shell::watch(const Context& ctx, std::shared_ptr<windowEnd> q) {
  auto v = q->wait(ctx);
  if (!v) return;
  bool quitting;
  {
    std::lock_guard lk(mu_);
    open_ = false;
    quitting = quitting_;
  }
  if (quitting || !*v) return;
  if (trayUp.load()) {
    // Two windows ending close together must not both see the flag unset.
    std::lock_guard hk(hintMu_);
    if (!uiStateBool(dir_, "tray_hint_shown", false)) {
      if (hint_) hint_();
      setUIStateBool(dir_, "tray_hint_shown", true);
    }
    return;
  }
  Quit();
}

void shell::Quit() {
  {
    std::lock_guard lk(mu_);
    quitting_ = true;
  }
  win_->Close();
  link_->Quit();
}

}  // namespace krv
