// Fuzz entry point: an RTSP reply as a camera sends it, over a real loopback connection. The
// reader must end on any bytes within its budget, report a status only for a whole header, and
// whatever challenges it gathers (raw camera text) must give an Authorization value that stays
// on one line.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "cameras/rtsp.h"

namespace {

// One listening socket for the whole run; each input gets a connection of its own.
struct listener {
  int fd = -1;
  int port = 0;
};

const listener& theListener() {
  static const listener l = [] {
    listener r;
    r.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (r.fd < 0 || ::bind(r.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(r.fd, 8) != 0 ||
        ::getsockname(r.fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      std::abort();
    r.port = ntohs(a.sin_port);
    return r;
  }();
  return l;
}

bool oneLine(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // More than the budget is never read; the run's -max_len keeps inputs near it.
  if (size > krv::rtspReplyBudget + 4096) return 0;
  const listener& l = theListener();
  auto c = krv::TcpConn::dial(krv::Context::background(), "127.0.0.1", l.port, std::chrono::seconds(5));
  if (!c) std::abort();
  int peer = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) std::abort();
  int room = 1 << 20;
  ::setsockopt(peer, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room);
  for (size_t off = 0; off < size;) {
    ssize_t n = ::send(peer, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    off += size_t(n);
  }
  ::close(peer);  // the reply ends where the input does
  c->setDeadline(krv::Clock::now() + std::chrono::seconds(5));
  krv::rtspReader rd(krv::bytesOf(*c));
  krv::describeResult r = krv::readResponse(rd);
  if (rd.count() > int64_t(krv::rtspReplyBudget)) std::abort();
  if (r.code != 0 && r.err) std::abort();
  if (r.code < 0 || r.code > 999) std::abort();
  if (r.challenges.size() > size_t(krv::rtspMaxHeaderLines)) std::abort();
  std::string authz = krv::buildAuth(r.challenges, "admin", "pw", "rtsp://10.0.0.1:554/live");
  if (!oneLine(authz)) std::abort();
  if (!authz.empty() && !authz.starts_with("Basic ") && !authz.starts_with("Digest ")) std::abort();
  return 0;
}
