// A TCP connection to a camera with deadlines and cancellation, for the RTSP prober and the LAN
// scan. Sockets are non-blocking; every wait is a poll that also watches an eventfd which the
// caller's Context sets when it ends, so a cancelled request stops waiting at once.
//
// A TcpConn is used by one thread at a time. It owns its descriptors (move-only).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/net.h"  // errIOTimeout, waitFd, sendAll

namespace krv {

class TcpConn {
 public:
  TcpConn() = default;
  TcpConn(TcpConn&&) noexcept;
  TcpConn& operator=(TcpConn&&) noexcept;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;
  ~TcpConn() { close(); }

  // Connects to a numeric IPv4 or IPv6 address. A connect that does not finish within
  // `timeout` fails with errIOTimeout wrapped in "dial tcp"; the context's end gives its error.
  static Result<TcpConn> dial(const Context& ctx, std::string_view ip, int port, Duration timeout);

  void setDeadline(TimePoint t) { deadline_ = t; }
  TimePoint deadline() const { return deadline_; }

  // Up to n bytes; 0 means the peer closed. errIOTimeout at the deadline.
  Result<size_t> read(char* buf, size_t n);
  Status writeAll(std::string_view data);
  // Waits until `until` (bounded by the deadline) for readability without consuming anything:
  // true when nothing arrived (the connection is idle and still open).
  bool idleUntil(TimePoint until);
  void close();
  bool open() const { return fd_ >= 0; }

 private:
  // Waits for `events` on the socket; errIOTimeout, the context's error, or ok.
  Status waitFor(short events, TimePoint until);
  int fd_ = -1;
  int wake_ = -1;  // eventfd set by the context's cancel callback
  Context ctx_;
  CancelRegistration reg_;
  TimePoint deadline_ = TimePoint::max();
};

// "ip:port", with the IP in square brackets when it holds a colon.
std::string hostPort(std::string_view ip, int port);

}  // namespace krv
