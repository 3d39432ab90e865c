// Waiting on a non-blocking socket and writing all of a buffer to it, with a deadline and an
// optional cancellation context: the one loop the camera prober, the go2rtc client and the
// go2rtc proxy share; and the dial of a stream address (TCP "host:port" or a Unix socket's path)
// the go2rtc client and the proxy share. Free functions over a descriptor the caller owns; safe
// from any thread that may use the descriptor.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace krv {

// A read or write that ran into its deadline.
inline const ErrorId errIOTimeout{"i/o timeout"};

// What ends a wait besides the descriptor becoming ready.
struct fdWait {
  TimePoint until = TimePoint::max();  // deadline of the whole operation
  Duration idle = Duration::max();     // bound on each single wait: a peer that keeps making
                                       // progress is not cut off by it
  const Context* ctx = nullptr;        // its end ends the wait with its error
  int wakeFd = -1;  // an eventfd the context's cancel callback sets; without one the context is
                    // looked at every 100 ms
};

// Waits for `events` on fd. Ok when any event (errors and hang-up included) is reported;
// errIOTimeout at the deadline; the context's error (errCanceled when only the wake descriptor
// fired); the poll error otherwise.
Status waitFd(int fd, short events, const fdWait& w);

// Sends all of data (MSG_NOSIGNAL), waiting for room as `w` allows. A send error is reported
// with `what` as its context.
Status sendAll(int fd, std::string_view data, const fdWait& w, std::string_view what = "send");

// A stream address names a Unix socket when it is an absolute path, else "host:port" with an IP
// literal (IPv6 in brackets).
inline bool isUnixSocketAddr(std::string_view addr) { return addr.starts_with('/'); }
// The Host header of a request to addr: the address itself over TCP, "localhost" over a Unix
// socket (which has no host name of its own).
inline std::string hostHeaderOf(const std::string& addr) { return isUnixSocketAddr(addr) ? "localhost" : addr; }

// A connected non-blocking, close-on-exec stream socket to addr (TCP with TCP_NODELAY, or a Unix
// socket), the connect waited for as `w` allows: "некорректный адрес %s" for an address that is
// neither form (a path too long for a socket address included), the connect's error otherwise.
Result<int> dialStream(const std::string& addr, const fdWait& w);

}  // namespace krv
