#include "server/peer_uid.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace krv::wire {

tcpEnd tcpEndOf(const sockaddr_storage& ss) {
  tcpEnd e;
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    e.family = AF_INET;
    e.port = a.sin_port;
    std::memcpy(e.addr.data(), &a.sin_addr, sizeof a.sin_addr);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    e.family = AF_INET6;
    e.port = a.sin6_port;
    std::memcpy(e.addr.data(), &a.sin6_addr, sizeof a.sin6_addr);
  }
  return e;
}

peerUids::~peerUids() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<uint32_t> peerUids::lookup(const tcpEnd& local, const tcpEnd& peer) {
  if (peer.family == AF_UNSPEC || peer.family != local.family || broken_) return std::nullopt;
  if (fd_ < 0) {
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) {
      // Out of descriptors is for a moment; no such protocol is for good.
      broken_ = errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM;
      return std::nullopt;
    }
  }
  // The peer's socket: its source is the peer's end, its destination ours. No dump: the kernel
  // looks the one socket up by its addresses.
  struct {
    nlmsghdr nh;
    inet_diag_req_v2 r;
  } req{};
  req.nh.nlmsg_len = sizeof req;
  req.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.nh.nlmsg_flags = NLM_F_REQUEST;
  req.nh.nlmsg_seq = ++seq_;
  req.r.sdiag_family = uint8_t(peer.family);
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = ~0u;
  req.r.id.idiag_sport = peer.port;
  req.r.id.idiag_dport = local.port;
  std::memcpy(req.r.id.idiag_src, peer.addr.data(), sizeof req.r.id.idiag_src);
  std::memcpy(req.r.id.idiag_dst, local.addr.data(), sizeof req.r.id.idiag_dst);
  req.r.id.idiag_cookie[0] = req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd_, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != ssize_t(sizeof req)) return std::nullopt;
  // The answer is queued before the send returns. Replies to earlier requests that were not read
  // (none are, but a sequence number tells) are skipped; the loop is bounded.
  alignas(nlmsghdr) char buf[8192];
  for (int tries = 0; tries < 8; ++tries) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    int len = int(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq_) continue;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;  // an error (no such socket) or something else
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->id.idiag_sport != peer.port || m->id.idiag_dport != local.port) return std::nullopt;
      // A socket no process holds (closed, in its last states) carries no account: the kernel
      // says 0 for it, which is not root's.
      if (m->idiag_inode == 0) return std::nullopt;
      return m->idiag_uid;
    }
  }
  return std::nullopt;
}

}  // namespace krv::wire
