// The loopback listener of the local server. The host serves its interface and API only on a
// loopback address: "localhost" is read as 127.0.0.1, and anything that is not a loopback IP
// literal is refused before a socket is made.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace krv {

// A listening TCP socket; owns its descriptor.
class loopbackListener {
 public:
  loopbackListener() = default;
  loopbackListener(int fd, std::string hostPort, int port) : fd_(fd), hostPort_(std::move(hostPort)), port_(port) {}
  loopbackListener(loopbackListener&& o) noexcept { *this = std::move(o); }
  loopbackListener& operator=(loopbackListener&& o) noexcept;
  loopbackListener(const loopbackListener&) = delete;
  loopbackListener& operator=(const loopbackListener&) = delete;
  ~loopbackListener() { close(); }

  int fd() const { return fd_; }
  // Hands the descriptor over to the caller (the server); the listener no longer closes it.
  int release();
  // The actual address, "127.0.0.1:8080" or "[::1]:8080" (port 0 resolved).
  const std::string& hostPort() const { return hostPort_; }
  int port() const { return port_; }
  void close();

 private:
  int fd_ = -1;
  std::string hostPort_;
  int port_ = 0;
};

// Splits "host:port" / "[v6]:port". The port must be present (it may be empty text, which the
// caller then refuses or not).
struct hostPortParts {
  std::string host;
  std::string port;
};
Result<hostPortParts> splitHostPort(std::string_view addr);

// Listens on a loopback address: "--addr: %w" for an address that does not split, "--addr:
// разрешён только loopback (127.0.0.1), получено %q" for a host that is not a loopback IP literal
// (an empty host included); a failing listen is returned as the OS reports it.
Result<loopbackListener> listenLoopback(std::string_view addr);

// True when addr splits into host and port and the host is a loopback IP literal ("localhost"
// is not one).
bool loopbackHostPort(std::string_view addr);

// A loopback IPv4 (127.0.0.0/8) or IPv6 (::1) literal.
bool isLoopbackIPLiteral(std::string_view host);

}  // namespace krv
