// The account at the other end of a loopback TCP connection: the uid of the peer's own socket,
// which the kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag) find by the
// connection's four addresses (the peer's socket has them the other way round). Any account
// may ask this of its own connections; nothing here needs a privilege.
//
// One netlink socket per `peerUids`, opened at the first lookup; each lookup is one request and
// one reply on it (never waits: the kernel answers within the request's send). Not thread-safe:
// its owner (the server's accept task) calls it alone.
//
// Internal to src/server: the connection loop's files use it, no other module does.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>

namespace krv::wire {

// One end of a TCP connection: family, port and address, in network order.
struct tcpEnd {
  sa_family_t family = AF_UNSPEC;
  uint16_t port = 0;
  std::array<uint8_t, 16> addr{};
};

// The end an accept or getsockname gave; AF_UNSPEC for another family.
tcpEnd tcpEndOf(const sockaddr_storage& ss);

class peerUids {
 public:
  peerUids() = default;
  peerUids(const peerUids&) = delete;
  peerUids& operator=(const peerUids&) = delete;
  ~peerUids();

  // The uid of the socket at `peer` connected to `local`; nullopt when there is none any more,
  // its process let go of it (the kernel then keeps no account for it), it is in another network
  // namespace, or the diagnostics are not there.
  std::optional<uint32_t> lookup(const tcpEnd& local, const tcpEnd& peer);

 private:
  int fd_ = -1;
  bool broken_ = false;  // the netlink socket could not be made: no lookup is tried again
  uint32_t seq_ = 0;
};

}  // namespace krv::wire
