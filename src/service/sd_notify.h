// The notify socket of a Type=notify service: the datagram socket systemd names in
// NOTIFY_SOCKET ("/path" or "@abstract"). The variable is read once and removed from the
// environment, so no child process (go2rtc) can report in the service's name.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

#include "core/error.h"

namespace krv {

class notifySocket {
 public:
  // Reads and unsets NOTIFY_SOCKET; an error when it is unset or unusable. Call before any
  // thread starts (the environment is changed).
  static Result<notifySocket> fromEnv();

  notifySocket(notifySocket&& o) noexcept;
  notifySocket& operator=(notifySocket&&) = delete;
  notifySocket(const notifySocket&) = delete;
  ~notifySocket();

  // One message ("READY=1", "STOPPING=1", "EXTEND_TIMEOUT_USEC=..."), one datagram.
  Status send(std::string_view msg) const;

 private:
  notifySocket() = default;
  int fd_ = -1;
  sockaddr_un addr_{};
  socklen_t len_ = 0;
};

}  // namespace krv
