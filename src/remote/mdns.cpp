#include "remote/mdns.h"

#include "core/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace krv {

namespace {

// Reads a possibly compressed name at off; returns the offset after it in the packet (not
// after the pointer target) or nothing for a malformed name.
std::optional<size_t> readName(std::span<const uint8_t> p, size_t off, std::string& out) {
  out.clear();
  std::optional<size_t> end;
  int jumps = 0;
  size_t total = 0;
  while (true) {
    if (off >= p.size()) return std::nullopt;
    uint8_t len = p[off];
    if (len == 0) {
      if (!end) end = off + 1;
      return end;
    }
    if ((len & 0xC0) == 0xC0) {
      if (off + 1 >= p.size() || ++jumps > 16) return std::nullopt;
      size_t target = (size_t(len & 0x3F) << 8) | p[off + 1];
      if (!end) end = off + 2;
      if (target >= off) return std::nullopt;  // only backwards: no loops
      off = target;
      continue;
    }
    if ((len & 0xC0) != 0) return std::nullopt;
    if (off + 1 + len > p.size()) return std::nullopt;
    total += len + 1;
    if (total > 255) return std::nullopt;
    if (!out.empty()) out += '.';
    out.append(reinterpret_cast<const char*>(p.data() + off + 1), len);
    off += 1 + len;
  }
}

uint16_t be16(std::span<const uint8_t> p, size_t off) { return uint16_t(p[off] << 8 | p[off + 1]); }

}  // namespace

std::vector<uint8_t> mdnsQuery(std::string_view name, uint16_t type) {
  if (name.ends_with(".")) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return {};
  std::vector<uint8_t> q = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};  // id 0, no flags, one question
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) return {};
    q.push_back(uint8_t(len));
    q.insert(q.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  q.push_back(0);
  q.push_back(uint8_t(type >> 8));
  q.push_back(uint8_t(type));
  q.push_back(0);
  q.push_back(1);  // class IN, multicast reply wanted (QU bit clear)
  return q;
}

std::optional<std::string> mdnsParseReply(std::span<const uint8_t> p, std::string_view name) {
  if (name.ends_with(".")) name.remove_suffix(1);
  if (p.size() < 12) return std::nullopt;
  if ((p[2] & 0x80) == 0) return std::nullopt;  // a question, not a reply
  size_t qd = be16(p, 4), an = be16(p, 6), ns = be16(p, 8), ar = be16(p, 10);
  size_t off = 12;
  std::string n;
  for (size_t i = 0; i < qd; ++i) {
    auto e = readName(p, off, n);
    if (!e || *e + 4 > p.size()) return std::nullopt;
    off = *e + 4;
  }
  size_t records = an + ns + ar;
  for (size_t i = 0; i < records; ++i) {
    auto e = readName(p, off, n);
    if (!e || *e + 10 > p.size()) return std::nullopt;
    off = *e;
    uint16_t type = be16(p, off), cls = be16(p, off + 2) & 0x7FFF;  // top bit: cache flush
    size_t rdlen = be16(p, off + 8);
    off += 10;
    if (off + rdlen > p.size()) return std::nullopt;
    bool mine = cls == 1 && equalsAsciiCaseless(n, name);
    if (mine && type == mdnsTypeA && rdlen == 4) {
      char buf[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, p.data() + off, buf, sizeof buf);
      return std::string(buf);
    }
    if (mine && type == mdnsTypeAAAA && rdlen == 16) {
      char buf[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET6, p.data() + off, buf, sizeof buf);
      return std::string(buf);
    }
    off += rdlen;
  }
  return std::nullopt;
}

std::string_view candidateAddress(std::string_view line) {
  size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    pos = line.find(' ', pos);
    if (pos == std::string_view::npos) return {};
    while (pos < line.size() && line[pos] == ' ') ++pos;
  }
  size_t end = line.find(' ', pos);
  if (end == std::string_view::npos) return {};  // the port must follow
  return line.substr(pos, end - pos);
}

std::string withCandidateAddress(std::string_view line, std::string_view addr) {
  std::string_view old = candidateAddress(line);
  if (old.empty()) return std::string(line);
  size_t at = size_t(old.data() - line.data());
  std::string out(line.substr(0, at));
  out += addr;
  out += line.substr(at + old.size());
  return out;
}

namespace {

struct fdGuard {
  int fd = -1;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

int openGroupSocket(int family, const std::vector<ifaceAddr>& ifaces) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  bool bound;
  if (family == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5353);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    unsigned char ttl = 255;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(5353);
    sa.sin6_addr = in6addr_any;
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    int hops = 255;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
  }
  if (!bound) {
    ::close(fd);
    return -1;
  }
  std::set<unsigned> joined;
  for (const auto& a : ifaces) {
    if (a.family != family || !joined.insert(a.index).second) continue;
    if (family == AF_INET) {
      ip_mreqn m{};
      ::inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
      m.imr_ifindex = int(a.index);
      ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    } else {
      ipv6_mreq m{};
      ::inet_pton(AF_INET6, "ff02::fb", &m.ipv6mr_multiaddr);
      m.ipv6mr_interface = a.index;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
    }
  }
  return fd;
}

void sendQueries(int fd, int family, const std::vector<ifaceAddr>& ifaces, std::string_view name) {
  auto qa = mdnsQuery(name, mdnsTypeA), q6 = mdnsQuery(name, mdnsTypeAAAA);
  std::set<unsigned> sent;
  for (const auto& a : ifaces) {
    if (a.family != family || !sent.insert(a.index).second) continue;
    if (family == AF_INET) {
      ip_mreqn m{};
      m.imr_ifindex = int(a.index);
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(5353);
      ::inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
      for (auto* q : {&qa, &q6})
        ::sendto(fd, q->data(), q->size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
      unsigned idx = a.index;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx);
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(5353);
      to.sin6_scope_id = a.index;
      ::inet_pton(AF_INET6, "ff02::fb", &to.sin6_addr);
      for (auto* q : {&qa, &q6})
        ::sendto(fd, q->data(), q->size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
}

}  // namespace

std::optional<std::string> mdnsResolve(const Context& ctx, std::string_view name,
                                       const std::vector<ifaceAddr>& ifaces, Duration bound) {
  if (mdnsQuery(name, mdnsTypeA).empty() || ifaces.empty()) return std::nullopt;
  fdGuard v4{openGroupSocket(AF_INET, ifaces)}, v6{openGroupSocket(AF_INET6, ifaces)};
  if (v4.fd < 0 && v6.fd < 0) return std::nullopt;
  if (v4.fd >= 0) sendQueries(v4.fd, AF_INET, ifaces, name);
  if (v6.fd >= 0) sendQueries(v6.fd, AF_INET6, ifaces, name);
  const auto until = Clock::now() + bound;
  uint8_t buf[9000];
  // Each wake reads at most a few packets; the loop is bounded by the deadline alone, and a
  // flood of foreign replies cannot hold it past the bound.
  while (!ctx.done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd fds[2] = {{v4.fd, POLLIN, 0}, {v6.fd, POLLIN, 0}};
    int n = ::poll(fds, 2, int(std::min<long long>(left, 100)));
    if (n < 0 && errno != EINTR) break;
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & POLLIN)) continue;
      for (int i = 0; i < 16; ++i) {
        ssize_t got = ::recv(f.fd, buf, sizeof buf, 0);
        if (got <= 0) break;
        if (auto addr = mdnsParseReply(std::span(buf, size_t(got)), name)) return addr;
      }
    }
  }
  return std::nullopt;
}

}  // namespace krv
