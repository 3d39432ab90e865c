#include "server/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/ipaddr.h"

namespace krv {

loopbackListener& loopbackListener::operator=(loopbackListener&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
    hostPort_ = std::move(o.hostPort_);
    port_ = o.port_;
  }
  return *this;
}

int loopbackListener::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void loopbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<hostPortParts> splitHostPort(std::string_view addr) {
  hostPortParts p;
  if (!addr.empty() && addr.front() == '[') {
    auto end = addr.find(']');
    if (end == std::string_view::npos) return failf("адрес {}: нет закрывающей ']'", addr);
    p.host = std::string(addr.substr(1, end - 1));
    auto rest = addr.substr(end + 1);
    if (rest.empty() || rest.front() != ':') return failf("адрес {}: нет порта", addr);
    p.port = std::string(rest.substr(1));
    return p;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return failf("адрес {}: нет порта", addr);
  if (addr.substr(0, colon).find(':') != std::string_view::npos)
    return failf("адрес {}: слишком много двоеточий", addr);
  p.host = std::string(addr.substr(0, colon));
  p.port = std::string(addr.substr(colon + 1));
  return p;
}

bool isLoopbackIPLiteral(std::string_view host) { return isLoopbackIP(host); }

bool loopbackHostPort(std::string_view addr) {
  auto p = splitHostPort(addr);
  return p && isLoopbackIPLiteral(p->host);
}

namespace {
std::string quoted(std::string_view s) {
  // A double-quoted text with backslash escapes, as the error texts show a refused host.
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(char(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(char(c));
    }
  }
  out.push_back('"');
  return out;
}

Result<int> parsePort(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 0 || v > 65535)
    return failf("неверный порт {}", quoted(s));
  return v;
}
}  // namespace

Result<loopbackListener> listenLoopback(std::string_view addr) {
  auto parts = splitHostPort(addr);
  if (!parts) return fail(Error::wrap("--addr", parts.error()));
  if (parts->host == "localhost") parts->host = "127.0.0.1";
  if (!isLoopbackIPLiteral(parts->host))
    return failf("--addr: разрешён только loopback (127.0.0.1), получено {}", quoted(parts->host));
  auto port = parsePort(parts->port);
  if (!port) return fail(Error::wrap("--addr", port.error()));

  bool v6 = parts->host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::lastOS("socket"));
  int one = 1;
  // Lets a restarted host take its port back while old connections sit in TIME_WAIT; it does
  // not allow two live listeners on one port.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(uint16_t(*port));
    ::inet_pton(AF_INET6, parts->host.c_str(), &sa->sin6_addr);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(uint16_t(*port));
    ::inet_pton(AF_INET, parts->host.c_str(), &sa->sin_addr);
    len = sizeof *sa;
  }
  std::string joined = v6 ? "[" + parts->host + "]:" + parts->port : parts->host + ":" + parts->port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 512) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::os(e, "listen tcp " + joined));
  }
  sockaddr_storage got{};
  socklen_t gl = sizeof got;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gl);
  int actual = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port)
                  : ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port);
  std::string hp = v6 ? "[" + parts->host + "]:" + std::to_string(actual) : parts->host + ":" + std::to_string(actual);
  return loopbackListener(fd, std::move(hp), actual);
}

}  // namespace krv
