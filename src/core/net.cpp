#include "core/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/text.h"

namespace krv {

namespace {
int pollMs(TimePoint until) {
  auto now = Clock::now();
  if (until <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

struct sockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

std::optional<sockAddr> parseStreamAddr(const std::string& addr) {
  sockAddr a;
  if (isUnixSocketAddr(addr)) {
    auto* un = reinterpret_cast<sockaddr_un*>(&a.ss);
    if (addr.size() >= sizeof un->sun_path || addr.find('\0') != std::string::npos) return std::nullopt;
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, addr.data(), addr.size());
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr.size() + 1);
    return a;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = addr.substr(0, colon);
  auto port = parsePortText(std::string_view(addr).substr(colon + 1));
  if (!port || *port == 0) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(*port);
    a.len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(*port);
    a.len = sizeof *v6;
  } else {
    return std::nullopt;
  }
  return a;
}

}  // namespace

Result<int> dialStream(const std::string& addr, const fdWait& w) {
  auto a = parseStreamAddr(addr);
  if (!a) return failf("некорректный адрес {}", addr);
  int fd = ::socket(a->ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::lastOS("socket"));
  if (a->ss.ss_family != AF_UNIX) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a->ss), a->len) != 0) {
    if (errno != EINPROGRESS) {
      auto e = Error::lastOS("connect");
      ::close(fd);
      return fail(e);
    }
    if (auto st = waitFd(fd, POLLOUT, w); !st) {
      ::close(fd);
      return fail(st.error());
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr) {
      ::close(fd);
      return fail(Error::os(soerr, "connect"));
    }
  }
  return fd;
}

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
