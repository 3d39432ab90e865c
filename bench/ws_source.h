// A WebSocket source for the relay bench that costs less than what it feeds. The go2rtc stand-in
// spends more CPU per MB than a relay and its readers together, so a relay's throughput measured
// from it is mostly the stand-in's; this one writes frames by hand, several to one send.
//
// It is a process of its own, forked before the bench starts any thread: it inherits the bench's
// cores (taskset), its CPU is read from /proc as the stand-in's is, and it shares no allocator or
// lock with the relay under test. It listens on 127.0.0.1 and gives each connection a thread that
// accepts the upgrade the proxy sends go2rtc (any path; the Basic credentials are not checked),
// reads the reader's first message (the stand-in's `{"type":"bench","size":N,...}`) and then sends
// binary frames of N bytes as fast as the socket takes them, with no pacing and no dropping: a
// slow reader holds it back through TCP. Each frame starts as the stand-in's do, with the send
// time (float64 ms since the epoch) and a sequence number (uint32), both little-endian.
//
// The owning object kills and reaps the process; the process also dies with its parent. The
// listener is the host's own loopback one.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "server/listener.h"

namespace wsSourceDetail {

// What one send carries at most: as much as a relay's read takes at once.
constexpr size_t kBatch = 64 * 1024;

// The frame size the reader asked for; 16 KiB when it named none.
inline size_t askedSize(std::string_view msg) {
  size_t size = 16384;
  auto at = msg.find("\"size\":");
  if (at == std::string_view::npos) return size;
  auto digits = msg.substr(at + 7);
  std::from_chars(digits.data(), digits.data() + digits.size(), size);
  return std::clamp<size_t>(size, 16, 1 << 20);
}

// A server frame head (FIN, binary, unmasked) for `size` payload bytes; its length.
inline size_t frameHead(unsigned char* p, size_t size) {
  p[0] = 0x82;
  if (size < 126) {
    p[1] = static_cast<unsigned char>(size);
    return 2;
  }
  if (size < 65536) {
    p[1] = 126;
    p[2] = static_cast<unsigned char>(size >> 8);
    p[3] = static_cast<unsigned char>(size);
    return 4;
  }
  p[1] = 127;
  for (int i = 0; i < 8; ++i) p[2 + i] = static_cast<unsigned char>(static_cast<uint64_t>(size) >> (56 - 8 * i));
  return 10;
}

// Sends frames of `size` bytes until the peer goes: a batch of whole frames is built once, and
// only the stamps change between sends.
inline void sendFrames(int fd, size_t size) {
  unsigned char head[10];
  const size_t hl = frameHead(head, size), step = hl + size;
  const size_t per = std::max<size_t>(1, kBatch / size);
  std::vector<unsigned char> batch(per * step, 0x5a);
  for (size_t i = 0; i < per; ++i) std::memcpy(&batch[i * step], head, hl);
  uint32_t seq = 0;
  for (;;) {
    for (size_t i = 0; i < per; ++i) {
      double sent = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
      std::memcpy(&batch[i * step + hl], &sent, 8);
      std::memcpy(&batch[i * step + hl + 8], &seq, 4);
      ++seq;
    }
    for (size_t off = 0; off < batch.size();) {
      ssize_t n = ::send(fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
}

inline void session(int fd) {
  namespace ws = boost::beast::websocket;
  using tcp = boost::asio::ip::tcp;
  try {
    boost::asio::io_context io;
    ws::stream<tcp::socket> s(io);
    s.next_layer().assign(tcp::v4(), fd);
    s.next_layer().set_option(tcp::no_delay(true));
    s.accept();
    boost::beast::flat_buffer first;
    s.read(first);
    sendFrames(fd, askedSize(boost::beast::buffers_to_string(first.data())));
  } catch (const std::exception&) {
    // The peer went during the handshake: nothing to send to.
  }
}

[[noreturn]] inline void serve(int lfd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) ::_exit(0);  // the bench ended before the line above took effect
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0 && errno == EINTR) continue;
    if (c < 0) ::_exit(0);
    std::thread(session, c).detach();
  }
}

}  // namespace wsSourceDetail

class wsSource {
 public:
  // Forks the source. Call before any thread starts (only the calling thread survives a fork).
  // port() is 0 when it could not start.
  wsSource() {
    auto lis = krv::listenLoopback("127.0.0.1:0");
    if (!lis) return;
    pid_t pid = ::fork();
    if (pid == 0) wsSourceDetail::serve(lis->release());
    if (pid < 0) return;
    pid_ = pid;
    port_ = lis->port();
  }
  ~wsSource() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  wsSource(const wsSource&) = delete;
  wsSource& operator=(const wsSource&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};
