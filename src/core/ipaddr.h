// IPv4 address literals, also in their IPv4-mapped IPv6 form ("::ffff:192.0.2.1"), which the
// host treats as the same address wherever a user or a peer may write either. Pure and
// thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace krv {

using ipv4Bytes = std::array<uint8_t, 4>;

// The four bytes of a dotted IPv4 literal (inet_pton rules: exactly four decimal parts, no
// leading zeros) or of an IPv4-mapped IPv6 literal; nullopt for anything else, brackets, ports
// and embedded NUL bytes included.
std::optional<ipv4Bytes> parseIPv4OrMapped(std::string_view text);
// "a.b.c.d".
std::string formatIPv4(const ipv4Bytes& b);
// An IP literal (no brackets, no port) in 127.0.0.0/8, its IPv4-mapped form, or ::1.
bool isLoopbackIP(std::string_view text);
// Two IP literals (IPv4, IPv6, IPv4-mapped; no brackets) naming the same address; false when
// either is not an IP literal.
bool sameIPAddress(std::string_view a, std::string_view b);

// The address as a URL host: an IPv6 literal (any text with a colon) in brackets, else as it is.
std::string urlHostOf(std::string_view ip);

}  // namespace krv
