#include "cameras/scan.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <thread>

#include "cameras/camurl.h"
#include "cameras/tcp.h"
#include "cameras/wsdiscovery.h"
#include "core/task.h"

namespace krv {

OrderedJson scanResult::toJSON() const {
  OrderedJson cams = OrderedJson::array();
  for (const auto& f : cameras) {
    OrderedJson e;
    e["ip"] = f.ip;
    e["ports"] = f.ports;
    e["source"] = f.source;
    cams.push_back(std::move(e));
  }
  OrderedJson j;
  j["cameras"] = std::move(cams);
  j["reason"] = reason;
  j["subnets"] = subnets;
  return j;
}

std::vector<scanIface> systemInterfaces() {
  std::vector<scanIface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    int fam = a->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    scanIface e;
    e.up = (a->ifa_flags & IFF_UP) != 0;
    e.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    char buf[INET6_ADDRSTRLEN];
    const void* src = fam == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr)
                                     : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr);
    if (!inet_ntop(fam, src, buf, sizeof buf)) continue;
    e.addr = buf;
    if (a->ifa_netmask && a->ifa_netmask->sa_family == fam) {
      const void* m = fam == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr)
                                     : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr);
      if (inet_ntop(fam, m, buf, sizeof buf)) e.mask = buf;
    }
    out.push_back(std::move(e));
  }
  freeifaddrs(list);
  return out;
}

namespace {
// The prefix length of a 4-byte mask, or 24 when the mask is not IPv4 (or not contiguous).
int maskOnes(std::string_view mask) {
  in_addr m{};
  if (inet_pton(AF_INET, std::string(mask).c_str(), &m) != 1) return 24;
  uint32_t v = ntohl(m.s_addr);
  int ones = std::countl_one(v);
  if (ones < 32 && (v << ones) != 0) return 24;
  return ones;
}
}  // namespace

std::vector<localSubnet> subnetsFromAddrs(const std::vector<scanIface>& addrs) {
  std::vector<localSubnet> out;
  for (const auto& a : addrs) {
    if (!a.up || a.loopback || a.mask.empty()) continue;
    auto v4 = ipv4Of(a.addr);
    if (!v4 || !isPrivateV4(*v4)) continue;
    unsigned char b[4];
    inet_pton(AF_INET, v4->c_str(), b);
    int ones = maskOnes(a.mask);
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const localSubnet& s) { return s.base[0] == b[0] && s.base[1] == b[1] && s.base[2] == b[2]; });
    if (it != out.end()) {
      if (ones < it->ones) it->ones = ones;
      continue;
    }
    localSubnet s;
    std::memcpy(s.ifaceIP.data(), b, 4);
    std::memcpy(s.base.data(), b, 3);
    s.ones = ones;
    out.push_back(s);
  }
  return out;
}

std::vector<localSubnet> localSubnets() { return subnetsFromAddrs(systemInterfaces()); }

std::map<std::string, std::vector<int>> scanPorts(const Context& ctx, const std::vector<localSubnet>& nets,
                                                  const scanOpts& o) {
  struct job {
    std::string ip;
    int port;
  };
  std::vector<job> jobs;
  for (const auto& n : nets)
    for (int h = 1; h <= 254; ++h) {
      if (h == n.ifaceIP[3] && n.base[0] == n.ifaceIP[0] && n.base[1] == n.ifaceIP[1] && n.base[2] == n.ifaceIP[2])
        continue;
      std::string ip = fmt::format("{}.{}.{}.{}", n.base[0], n.base[1], n.base[2], h);
      for (int p : o.ports) jobs.push_back({ip, p});
    }
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::map<std::string, std::vector<int>> open;
  {
    auto work = [&] {
      for (;;) {
        if (ctx.done()) return;
        size_t i = next.fetch_add(1);
        if (i >= jobs.size()) return;
        auto c = TcpConn::dial(ctx, jobs[i].ip, jobs[i].port, o.connectTimeout);
        if (!c) continue;
        c->close();
        std::lock_guard lk(mu);
        open[jobs[i].ip].push_back(jobs[i].port);
      }
    };
    std::vector<std::jthread> workers;
    const size_t nw = size_t(std::max(1, o.workers));
    for (size_t w = 0; w < nw; ++w) {
      auto t = startThread(work);
      if (!t) break;
      workers.push_back(std::move(*t));
    }
    // Fewer threads than asked (a pids limit): this thread works too, so the scan still ends.
    if (workers.size() < nw) work();
  }
  for (auto& [ip, ports] : open) std::sort(ports.begin(), ports.end());
  return open;
}

bool ipLess(std::string_view a, std::string_view b) {
  in_addr x{}, y{};
  if (inet_pton(AF_INET, std::string(a).c_str(), &x) == 1 && inet_pton(AF_INET, std::string(b).c_str(), &y) == 1)
    return ntohl(x.s_addr) < ntohl(y.s_addr);
  return a < b;
}

scanResult scanNetwork(const Context& ctx, const scanOpts& o) {
  auto nets = subnetsFromAddrs(o.interfaces ? o.interfaces() : systemInterfaces());
  std::vector<std::string> onvif;
  std::map<std::string, std::vector<int>> open;
  {
    std::vector<std::array<unsigned char, 4>> ips;
    for (const auto& n : nets) ips.push_back(n.ifaceIP);
    auto wsd = startThread([&] { onvif = discoverONVIF(ctx, ips, o.wsdWindow); });
    open = scanPorts(ctx, nets, o);
    if (!wsd) onvif = discoverONVIF(ctx, ips, o.wsdWindow);
  }
  scanResult r;
  for (auto& [ip, ports] : open) r.cameras.push_back({ip, ports, "port"});
  for (const auto& ip : onvif) {
    auto it = std::find_if(r.cameras.begin(), r.cameras.end(), [&](const found& f) { return f.ip == ip; });
    if (it != r.cameras.end()) it->source = "onvif";
    else r.cameras.push_back({ip, {}, "onvif"});
  }
  std::sort(r.cameras.begin(), r.cameras.end(), [](const found& a, const found& b) { return ipLess(a.ip, b.ip); });
  r.subnets = static_cast<int>(nets.size());
  if (r.cameras.empty()) {
    if (nets.empty()) r.reason = "no_private_if";
    else if (std::any_of(nets.begin(), nets.end(), [](const localSubnet& n) { return n.ones < 24; })) r.reason = "wide_mask";
    else r.reason = "no_reply";
  }
  return r;
}

}  // namespace krv
