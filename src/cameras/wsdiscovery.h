// WS-Discovery as ONVIF uses it: one multicast Probe for network video transmitters per local
// network, and the unicast ProbeMatches answers read for their XAddrs. Anyone on the LAN can
// send a ProbeMatch, so answers are parsed without DTD processing and only private IPv4
// addresses are taken from them.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace krv {

inline constexpr std::string_view wsdMulticastAddr = "239.255.255.250";
inline constexpr int wsdPort = 3702;
inline constexpr size_t wsdMaxAddrs = 1024;
inline constexpr size_t wsdDatagramBuffer = 65535;

// The Probe envelope with a fresh "uuid:" + 32 hex MessageID.
std::string probeMessage();
// The private IPv4 addresses (dotted) named by the XAddrs of one datagram, in document order.
std::vector<std::string> parseProbeMatch(std::string_view datagram);
// Probes from each interface address at once and gathers answers for `window`; the distinct
// addresses named, in no particular order.
std::vector<std::string> discoverONVIF(const Context& ctx, const std::vector<std::array<unsigned char, 4>>& ifaceIPs,
                                       std::chrono::milliseconds window = std::chrono::seconds(3));

}  // namespace krv
