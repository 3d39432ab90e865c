// The HTTP/1.1 connection to go2rtc (its private Unix socket, or the loopback address given on
// the command line): dial, send and receive with a deadline (timeouts in this client's own
// words), the request head and the query text. Shared by the API calls (go2rtc_api.cpp) and the
// media stream (go2rtc_stream.cpp).
//
// Stateless; every function works on the descriptor its caller owns, from any thread.
#include "cameras/go2rtc_conn.h"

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
  auto fd = dialStream(addr, {.until = until, .ctx = ctx});
  if (!fd && fd.error().is(errIOTimeout)) return fail(Error::os(ETIMEDOUT, "ожидание"));
  return fd;
}

Status sendAllUntil(int fd, std::string_view data, TimePoint until, const Context* ctx) {
  return withTimeoutText(sendAll(fd, data, {.until = until, .ctx = ctx}));
}

std::string buildRequest(const std::string& method, const std::string& addr, const std::string& target,
                         const std::string& auth) {
  std::string r = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: korvane-host\r\nConnection: close\r\n",
                              method, target, hostHeaderOf(addr));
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
