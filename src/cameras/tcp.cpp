#include "cameras/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace krv {

std::string hostPort(std::string_view ip, int port) {
  std::string s;
  if (ip.find(':') != std::string_view::npos) {
    s += '[';
    s += ip;
    s += ']';
  } else {
    s += ip;
  }
  s += ':';
  s += std::to_string(port);
  return s;
}

TcpConn::TcpConn(TcpConn&& o) noexcept
    : fd_(o.fd_), wake_(o.wake_), ctx_(std::move(o.ctx_)), reg_(std::move(o.reg_)), deadline_(o.deadline_) {
  o.fd_ = -1;
  o.wake_ = -1;
}

TcpConn& TcpConn::operator=(TcpConn&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    wake_ = o.wake_;
    ctx_ = std::move(o.ctx_);
    reg_ = std::move(o.reg_);
    deadline_ = o.deadline_;
    o.fd_ = -1;
    o.wake_ = -1;
  }
  return *this;
}

void TcpConn::close() {
  // The callback must be gone before the eventfd number can be reused.
  reg_.reset();
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
  fd_ = wake_ = -1;
}

Status TcpConn::waitFor(short events, TimePoint until) {
  return waitFd(fd_, events, {.until = until, .ctx = &ctx_, .wakeFd = wake_});
}

Result<TcpConn> TcpConn::dial(const Context& ctx, std::string_view ip, int port, Duration timeout) {
  if (auto e = ctx.err()) return fail(e);
  sockaddr_storage ss{};
  socklen_t len = 0;
  std::string ipz(ip);
  int family = AF_INET;
  if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss); inet_pton(AF_INET, ipz.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss); inet_pton(AF_INET6, ipz.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return fail(Error::text("dial tcp " + hostPort(ip, port) + ": адрес не является IP"));
  }
  if (port < 1 || port > 65535) return fail(Error::text("dial tcp " + hostPort(ip, port) + ": некорректный порт"));

  TcpConn c;
  c.fd_ = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.fd_ < 0) return fail(Error::lastOS("socket"));
  c.wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (c.wake_ < 0) return fail(Error::lastOS("eventfd"));
  c.ctx_ = ctx;
  int wfd = c.wake_;
  c.reg_ = ctx.onCancel([wfd] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wfd, &one, sizeof one);
  });
  int one = 1;
  ::setsockopt(c.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::string what = "dial tcp " + hostPort(ip, port);
  if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return fail(Error::lastOS(what));
    if (auto w = c.waitFor(POLLOUT, Clock::now() + timeout); !w) {
      if (w.error().is(errIOTimeout)) return fail(Error::wrap(what, w.error()));
      return fail(w.error());
    }
    int err = 0;
    socklen_t el = sizeof err;
    ::getsockopt(c.fd_, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) return fail(Error::os(err, what));
  }
  return c;
}

Result<size_t> TcpConn::read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::lastOS("read"));
    if (auto w = waitFor(POLLIN, deadline_); !w) return fail(w.error());
  }
}

Status TcpConn::writeAll(std::string_view data) {
  return sendAll(fd_, data, {.until = deadline_, .ctx = &ctx_, .wakeFd = wake_}, "write");
}

bool TcpConn::idleUntil(TimePoint until) {
  if (until > deadline_) until = deadline_;
  auto w = waitFor(POLLIN, until);
  if (w) return false;  // data or end of stream arrived
  return w.error().is(errIOTimeout);
}

}  // namespace krv
