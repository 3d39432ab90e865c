// The loopback HTTP/1.1 connection to go2rtc: address parsing, dial, send and receive with a
// deadline (timeouts in this client's own words), the request head and the query text. Shared by
// the API calls (go2rtc_api.cpp) and the media stream (go2rtc_stream.cpp).
//
// Stateless; every function works on the descriptor its caller owns, from any thread.
#include "cameras/go2rtc_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/http.h"
#include "core/net.h"
#include "core/text.h"

namespace krv {

namespace {

struct sockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

std::optional<sockAddr> parseAddr(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = addr.substr(0, colon);
  auto port = parseUint<uint16_t>(std::string_view(addr).substr(colon + 1));
  if (!port || *port == 0) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  sockAddr a;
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

// The shared wait and send, with a timeout reported in this client's own words.
Status withTimeoutText(Status st) {
  if (!st && st.error().is(errIOTimeout)) return fail(Error::os(ETIMEDOUT, "ожидание"));
  return st;
}
Status waitReady(int fd, short ev, TimePoint until, const Context* ctx) {
  return withTimeoutText(waitFd(fd, ev, {.until = until, .ctx = ctx}));
}

}  // namespace

Result<int> dial(const std::string& addr, TimePoint until, const Context* ctx) {
  auto a = parseAddr(addr);
  if (!a) return failf("некорректный адрес {}", addr);
  int fd = ::socket(a->ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::lastOS("socket"));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a->ss), a->len) != 0) {
    if (errno != EINPROGRESS) {
      auto e = Error::lastOS("connect");
      ::close(fd);
      return fail(e);
    }
    if (auto st = waitReady(fd, POLLOUT, until, ctx); !st) {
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

Status sendAllUntil(int fd, std::string_view data, TimePoint until, const Context* ctx) {
  return withTimeoutText(sendAll(fd, data, {.until = until, .ctx = ctx}));
}

std::string buildRequest(const std::string& method, const std::string& addr, const std::string& target,
                         const std::string& auth) {
  std::string r = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: korvane-host\r\nConnection: close\r\n",
                              method, target, addr);
  if (!auth.empty()) r += "Authorization: " + auth + "\r\n";
  r += "Accept-Encoding: identity\r\n\r\n";
  return r;
}

Result<size_t> recvUntil(int fd, char* buf, size_t n, TimePoint until, const Context* ctx) {
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::lastOS("recv"));
    if (auto st = waitReady(fd, POLLIN, until, ctx); !st) return fail(st.error());
  }
}

std::string encodeQuery(go2rtcProc::query q) {
  std::stable_sort(q.begin(), q.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::string out;
  for (auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += encodeQueryComponent(k) + "=" + encodeQueryComponent(v);
  }
  return out;
}

}  // namespace krv
