#include "core/net.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace krv {

namespace {
int pollMs(TimePoint until) {
  auto now = Clock::now();
  if (until <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}
}  // namespace

Status waitFd(int fd, short events, const fdWait& w) {
  TimePoint limit = w.until;
  if (w.idle != Duration::max()) limit = std::min(limit, Clock::now() + w.idle);
  for (;;) {
    if (w.ctx && w.ctx->done()) return fail(w.ctx->err());
    int ms = pollMs(limit);
    if (w.ctx && w.wakeFd < 0) ms = std::min(ms, 100);
    pollfd p[2] = {{fd, events, 0}, {w.wakeFd, POLLIN, 0}};
    int r = ::poll(p, w.wakeFd >= 0 ? 2 : 1, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::lastOS("poll"));
    }
    if (w.wakeFd >= 0 && p[1].revents) return fail(w.ctx && w.ctx->err() ? w.ctx->err() : Error(errCanceled));
    if (p[0].revents) return {};
    if (Clock::now() >= limit) return fail(errIOTimeout);
  }
}

Status sendAll(int fd, std::string_view data, const fdWait& w, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::lastOS(what));
    if (auto st = waitFd(fd, POLLOUT, w); !st) return st;
  }
  return {};
}

}  // namespace krv
