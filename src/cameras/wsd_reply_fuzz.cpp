// Fuzz entry point: a WS-Discovery ProbeMatches datagram, which anyone on the LAN can send.
// Whatever it holds, only private IPv4 addresses come out, dotted, at most wsdMaxAddrs of them.
#include <arpa/inet.h>

#include <cstdlib>
#include <string>

#include "cameras/wsdiscovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > krv::wsdDatagramBuffer) return 0;  // no datagram is longer
  auto addrs = krv::parseProbeMatch(std::string_view(reinterpret_cast<const char*>(data), size));
  if (addrs.size() > krv::wsdMaxAddrs) std::abort();
  for (const auto& a : addrs) {
    in_addr v4{};
    if (::inet_pton(AF_INET, a.c_str(), &v4) != 1) std::abort();
    uint32_t h = ntohl(v4.s_addr);
    bool priv = (h >> 24) == 10 || (h >> 20) == ((172u << 4) | 1) || (h >> 16) == ((192u << 8) | 168);
    if (!priv) std::abort();
    char back[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &v4, back, sizeof back) || a != back) std::abort();
  }
  return 0;
}
