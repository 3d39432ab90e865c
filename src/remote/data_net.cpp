#include "remote/data_net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

#include "core/text.h"

namespace krv {

bool dataKeepIface(std::string_view name) {
  std::string low = asciiLower(name);
  return std::none_of(dataIfaceDeny.begin(), dataIfaceDeny.end(), [&](std::string_view w) { return low.find(w) != std::string::npos; });
}

std::vector<ifaceAddr> systemIfaceAddrs() {
  std::vector<ifaceAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    if (!p->ifa_addr || !p->ifa_name) continue;
    int fam = p->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    ifaceAddr a;
    a.name = p->ifa_name;
    a.index = ::if_nametoindex(p->ifa_name);
    a.family = fam;
    a.up = (p->ifa_flags & IFF_UP) != 0;
    a.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
    char buf[INET6_ADDRSTRLEN] = {};
    if (fam == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr, buf, sizeof buf);
    } else {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(p->ifa_addr);
      ::inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
      a.linkLocal = IN6_IS_ADDR_LINKLOCAL(&s6->sin6_addr);
    }
    a.addr = buf;
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<ifaceAddr> dataLocalAddrs(const std::vector<ifaceAddr>& all, bool allowLoopback) {
  std::vector<ifaceAddr> out;
  for (const auto& a : all) {
    if (!a.up || a.addr.empty()) continue;
    if (a.loopback && !allowLoopback) continue;
    if (!dataKeepIface(a.name)) continue;
    out.push_back(a);
  }
  return out;
}

std::string candidateAddrText(const ifaceAddr& a) {
  if (a.family == AF_INET6 && a.linkLocal) return a.addr + "%" + a.name;
  return a.addr;
}

stunChoice stunServerFor(std::string_view url) {
  stunChoice c;
  if (url.starts_with("stuns:")) {
    c.overTLS = true;
    return c;
  }
  if (!url.starts_with("stun:")) return c;
  std::string_view rest = url.substr(5);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  if (rest.empty()) return c;
  std::string_view host, port;
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return c;
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (after.starts_with(":")) port = after.substr(1);
    else if (!after.empty()) return c;
  } else {
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
      host = rest;
    } else {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
  }
  if (host.empty() || host == "[]") return c;
  auto badHost = [](char ch) { return ch == '/' || ch == '?' || ch == '#' || ch == '@' || std::isspace(static_cast<unsigned char>(ch)); };
  if (std::any_of(host.begin(), host.end(), badHost)) return c;
  if (port.empty()) port = "3478";
  auto p = parsePortText(port);
  if (!p) return c;
  c.server = "stun://" + std::string(host) + ":" + std::to_string(*p);
  return c;
}

}  // namespace krv
