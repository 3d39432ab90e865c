// Query-only multicast DNS for the ".local" names that viewers put in their ICE candidates.
//
// The engine would hand such names to the system resolver, which knows no mDNS, so a session
// resolves them itself first: one A and one AAAA question sent to 224.0.0.251 and ff02::fb,
// port 5353, on each kept interface, then replies are read (responders answer by multicast)
// until an address comes or the time bound ends. Nothing here ever answers a question or
// announces a name. The packet code is pure and safe from any thread; `mdnsResolve` blocks
// the calling thread for at most its bound.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "remote/data_net.h"

namespace krv {

inline constexpr uint16_t mdnsTypeA = 1;
inline constexpr uint16_t mdnsTypeAAAA = 28;

// A question for name (a dotted name ending in ".local"); empty for a name that does not fit
// DNS rules (labels of 1..63 bytes, at most 253 bytes in all).
std::vector<uint8_t> mdnsQuery(std::string_view name, uint16_t type);

// The first A or AAAA address for name in the answer and additional sections of a reply, as
// numeric text; nothing for a question, a malformed packet or a reply about other names.
// Compression pointers are followed with a bound, so a looping packet ends the parse.
std::optional<std::string> mdnsParseReply(std::span<const uint8_t> pkt, std::string_view name);

// The address field of an ICE candidate line ("candidate:f 1 udp p ADDR port typ ..."), or
// empty when the line has fewer fields.
std::string_view candidateAddress(std::string_view line);
// The line with its address field replaced.
std::string withCandidateAddress(std::string_view line, std::string_view addr);

// Resolves name on the given interfaces within `bound`; nothing when no reply came in time or
// ctx ended.
std::optional<std::string> mdnsResolve(const Context& ctx, std::string_view name,
                                       const std::vector<ifaceAddr>& ifaces, Duration bound);

}  // namespace krv
