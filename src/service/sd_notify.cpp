#include "service/sd_notify.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace krv {

Result<notifySocket> notifySocket::fromEnv() {
  const char* v = std::getenv("NOTIFY_SOCKET");
  std::string path = v ? v : "";
  ::unsetenv("NOTIFY_SOCKET");
  if (path.empty()) return failf("NOTIFY_SOCKET не задан: процесс запущен не менеджером служб");
  notifySocket s;
  s.addr_.sun_family = AF_UNIX;
  if ((path[0] != '/' && path[0] != '@') || path.size() >= sizeof s.addr_.sun_path)
    return failf("NOTIFY_SOCKET: недопустимый адрес {}", path);
  std::memcpy(s.addr_.sun_path, path.data(), path.size());
  if (path[0] == '@') s.addr_.sun_path[0] = '\0';
  s.len_ = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '/' ? 1 : 0));
  s.fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s.fd_ < 0) return fail(Error::lastOS("NOTIFY_SOCKET"));
  return s;
}

notifySocket::notifySocket(notifySocket&& o) noexcept : fd_(o.fd_), addr_(o.addr_), len_(o.len_) { o.fd_ = -1; }

notifySocket::~notifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

Status notifySocket::send(std::string_view msg) const {
  ssize_t n;
  do n = ::sendto(fd_, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr_), len_);
  while (n < 0 && errno == EINTR);
  if (n < 0) return fail(Error::lastOS("NOTIFY_SOCKET"));
  return {};
}

}  // namespace krv
