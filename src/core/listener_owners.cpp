#include "core/listener_owners.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/files.h"
#include "core/ipaddr.h"
#include "core/text.h"

namespace krv {

namespace {

std::vector<int> scanInodeOwners(unsigned long inode) {
  std::vector<int> out;
  const std::string want = fmt::format("socket:[{}]", inode);
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* de = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(de->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    std::string fdDir = fmt::format("/proc/{}/fd", pid);
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;  // another user's process: we cannot see its sockets
    int dfd = ::dirfd(fds);
    while (dirent* fe = ::readdir(fds)) {
      if (fe->d_name[0] == '.') continue;
      char buf[64];
      ssize_t n = ::readlinkat(dfd, fe->d_name, buf, sizeof buf - 1);
      if (n <= 0) continue;
      if (std::string_view(buf, n) == want) {
        out.push_back(static_cast<int>(pid));
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return out;
}

// "0100007F:07C0" style local address of /proc/net/tcp: the address as the kernel's 32-bit words
// in host byte order, the port in big-endian hex.
struct row {
  unsigned char addr[16];
  int alen;
  int port;
  int state;
  unsigned long inode;
};

bool parseHexAddr(std::string_view hex, unsigned char* out, int& alen) {
  if (hex.size() != 8 && hex.size() != 32) return false;
  alen = static_cast<int>(hex.size() / 2);
  for (size_t w = 0; w < hex.size() / 8; ++w) {
    auto v = parseUint<uint32_t>(hex.substr(w * 8, 8), 16);
    if (!v) return false;
    std::memcpy(out + w * 4, &*v, 4);  // the kernel printed the word in host order
  }
  return true;
}

std::vector<row> parseTable(const std::string& text) {
  std::vector<row> rows;
  size_t pos = text.find('\n');  // header line
  while (pos != std::string::npos && pos + 1 < text.size()) {
    size_t next = text.find('\n', pos + 1);
    std::string line = text.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    pos = next;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    std::vector<std::string> f;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j;
    }
    if (f.size() < 10) continue;
    row r{};
    auto colon = f[1].find(':');
    if (colon == std::string::npos) continue;
    if (!parseHexAddr(std::string_view(f[1]).substr(0, colon), r.addr, r.alen)) continue;
    auto port = parseUint<uint16_t>(std::string_view(f[1]).substr(colon + 1), 16);
    auto state = parseUint<unsigned>(f[3], 16);
    auto inode = parseUint<unsigned long>(f[9]);
    if (!port || !state || !inode) continue;
    r.port = *port;
    r.state = static_cast<int>(*state);
    r.inode = *inode;
    rows.push_back(r);
  }
  return rows;
}

}  // namespace

listenerOps listenerOps::real() {
  return {
      [](int family) -> Result<std::string> {
        auto r = readFile(family == 6 ? "/proc/net/tcp6" : "/proc/net/tcp");
        if (!r && family == 6 && r.error().isErrno(ENOENT)) return std::string();  // no IPv6 in this kernel
        return r;
      },
      scanInodeOwners,
  };
}

Result<std::vector<int>> tcpListenerPIDs(const std::string& addr, const listenerOps& ops) {
  auto bad = [&] { return failf("адрес \"{}\": нужен IPv4:порт", addr); };
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return bad();
  std::string host = addr.substr(0, colon), portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto bytes = parseIPv4OrMapped(host);
  if (!bytes) return bad();
  in_addr v4{};
  std::memcpy(&v4, bytes->data(), 4);
  auto parsed = parsePortText(portText);
  if (!parsed) return bad();
  int port = *parsed;

  std::vector<int> pids;
  auto addOwners = [&](unsigned long inode) {
    auto owners = ops.inodeOwners(inode);
    if (owners.empty()) pids.push_back(0);  // not visible to us: a stranger
    for (int p : owners) pids.push_back(p);
  };
  constexpr int kListen = 0x0A;
  for (int fam : {4, 6}) {
    auto text = ops.readTable(fam);
    if (!text) return fail(Error::wrap(errProcNetUnreadable.text, text.error()));
    for (const row& r : parseTable(*text)) {
      if (r.state != kListen || r.port != port) continue;
      bool match = false;
      if (fam == 4 && r.alen == 4) {
        uint32_t a;
        std::memcpy(&a, r.addr, 4);
        match = a == 0 || a == v4.s_addr;
      } else if (fam == 6 && r.alen == 16) {
        static const unsigned char zero16[16] = {};
        unsigned char want[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        std::memcpy(want + 12, &v4, 4);
        match = std::memcmp(r.addr, zero16, 16) == 0 || std::memcmp(r.addr, want, 16) == 0;
      }
      if (match) addOwners(r.inode);
    }
  }
  return pids;
}

}  // namespace krv
