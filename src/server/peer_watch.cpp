#include "server/peer_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "core/task.h"

namespace krv {

peerWatch::peerWatch() {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, stop_, &ev);
}

Status peerWatch::begin() {
  auto t = startThread([this] { run(); });
  if (!t) return fail(t.error());
  thread_ = std::move(*t);
  return {};
}

peerWatch::~peerWatch() {
  uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);  // a full eventfd is already raised
  if (thread_.joinable()) thread_.join();
  ::close(ep_);
  ::close(stop_);
}

uint64_t peerWatch::add(int fd) {
  std::lock_guard lk(mu_);
  uint64_t gen = ++gen_;
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLET;
  ev.data.u64 = gen;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  live_[gen];
  return gen;
}

void peerWatch::remove(int fd, uint64_t gen) {
  if (gen == 0) return;
  std::lock_guard lk(mu_);
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  live_.erase(gen);
}

void peerWatch::setActive(uint64_t gen, CancelFunc c) {
  std::lock_guard lk(mu_);
  auto it = live_.find(gen);
  if (it == live_.end()) return;
  if (it->second.gone) {
    c();
    return;
  }
  it->second.cur = std::move(c);
}

void peerWatch::clearActive(uint64_t gen) {
  std::lock_guard lk(mu_);
  if (auto it = live_.find(gen); it != live_.end()) it->second.cur = CancelFunc();
}

void peerWatch::run() {
  epoll_event evs[32];
  while (true) {
    int n = ::epoll_wait(ep_, evs, 32, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 == 0) return;
      std::lock_guard lk(mu_);
      auto it = live_.find(evs[i].data.u64);
      if (it == live_.end()) continue;
      it->second.gone = true;
      if (it->second.cur) it->second.cur();
    }
  }
}

}  // namespace krv
