// A scripted TCP peer for tests: listens on 127.0.0.1 (port 0 by default), runs a handler per
// accepted connection on its own thread, and joins everything on destruction. Every wait is
// bounded (reads give up after a few seconds), so a test that goes wrong cannot hang.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace krvtest {

class FakeConn {
 public:
  explicit FakeConn(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
  ~FakeConn() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(std::string_view s) {
    while (!s.empty() && fd_ >= 0) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return fd_ >= 0;
  }
  // Bytes up to and including the first "\r\n\r\n"; nullopt on close or after `wait`.
  std::optional<std::string> readHead(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto p = buf_.find("\r\n\r\n"); p != std::string::npos) {
        std::string head = buf_.substr(0, p + 4);
        buf_.erase(0, p + 4);
        return head;
      }
      if (!fill(until)) return std::nullopt;
    }
  }
  // Waits until the peer closes or `wait` passes; true when it closed.
  bool waitClosed(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (fill(until)) {
    }
    return closed_;
  }
  // Reads until `n` bytes of body are buffered.
  std::optional<std::string> readBytes(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (buf_.size() < n)
      if (!fill(until)) return std::nullopt;
    std::string b = buf_.substr(0, n);
    buf_.erase(0, n);
    return b;
  }
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point until) {
    while (fd_ >= 0 && !stop_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left, 50)));
      if (r <= 0) continue;
      char b[4096];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      buf_.append(b, static_cast<size_t>(n));
      return true;
    }
    return false;
  }
  int fd_;
  const std::atomic<bool>& stop_;
  std::string buf_;
  bool closed_ = false;
};

class TcpFake {
 public:
  using Handler = std::function<void(FakeConn&)>;
  explicit TcpFake(Handler h, int port = 0, const char* addr = "127.0.0.1") : h_(std::move(h)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    ok_ = ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(lfd_, 64) == 0;
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (ok_) acceptor_ = std::thread([this] { loop(); });
  }
  ~TcpFake() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lk(mu_);
    for (auto& t : conns_) t.join();
    ::close(lfd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, fd] {
        FakeConn c(fd, stop_);
        h_(c);
      });
    }
  }
  Handler h_;
  int lfd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

// The request line and headers of an RTSP or HTTP request head.
struct ParsedHead {
  std::string line;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string header(const std::string& n) const {
    auto it = headers.find(n);
    return it == headers.end() ? std::string() : it->second;
  }
};
inline ParsedHead parseHead(const std::string& head) {
  ParsedHead h;
  size_t i = 0;
  bool first = true;
  while (i < head.size()) {
    size_t e = head.find("\r\n", i);
    if (e == std::string::npos) e = head.size();
    std::string l = head.substr(i, e - i);
    i = e + 2;
    if (first) {
      h.line = l;
      first = false;
      continue;
    }
    auto c = l.find(':');
    if (c == std::string::npos) continue;
    std::string name = l.substr(0, c), v = l.substr(c + 1);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    h.headers.emplace(name, v);
  }
  return h;
}

}  // namespace krvtest
