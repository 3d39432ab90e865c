// A raw loopback HTTP client for the server tests and benchmarks: exact bytes out, the whole
// reply in.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace krv::testing {

// With `rcvbuf`, the socket's receive buffer is that small (a client that never reads fills it
// at once).
inline int dialLoopback(int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of s, or as much as the peer takes before it fails.
inline void sendText(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += size_t(n);
  }
}

// Reads until the peer closes or `ms` pass without data.
inline std::string readAll(int fd, int ms = 3000) {
  std::string out;
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// One request on a fresh connection that asks the server to close it afterwards.
inline std::string roundTrip(int port, const std::string& request) {
  int fd = dialLoopback(port);
  if (fd < 0) return {};
  sendText(fd, request);
  std::string r = readAll(fd);
  ::close(fd);
  return r;
}

inline std::string bodyOf(const std::string& reply) {
  auto p = reply.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : reply.substr(p + 4);
}
inline int statusOf(const std::string& reply) {
  if (reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}
inline bool hasHeader(const std::string& reply, const std::string& line) {
  auto head = reply.substr(0, reply.find("\r\n\r\n"));
  return head.find("\r\n" + line + "\r\n") != std::string::npos || head.ends_with("\r\n" + line);
}

// Reads from a kept-alive connection until `n` replies have arrived (or nothing comes for 5 s).
inline size_t readReplies(int fd, size_t n) {
  static const std::string mark = "HTTP/1.1 200 OK";
  std::string tail;
  size_t seen = 0;
  char buf[65536];
  while (seen < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) break;
    tail.append(buf, size_t(k));
    for (size_t pos = 0; (pos = tail.find(mark, pos)) != std::string::npos; pos += mark.size()) ++seen;
    // Keep only what may be the start of a mark split across reads.
    tail.erase(0, tail.size() >= mark.size() ? tail.size() - mark.size() + 1 : 0);
  }
  return seen;
}

}  // namespace krv::testing
