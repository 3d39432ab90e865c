#include "core/ipaddr.h"

#include <arpa/inet.h>

#include <cstring>

namespace krv {

namespace {
// inet_pton wants a terminated text; longer ones are no address anyway.
bool terminated(std::string_view text, char (&buf)[64]) {
  if (text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) return false;
  if (!text.empty()) std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  return true;
}
}  // namespace

std::optional<ipv4Bytes> parseIPv4OrMapped(std::string_view text) {
  char buf[64];
  if (!terminated(text, buf)) return std::nullopt;
  ipv4Bytes out{};
  in_addr a4{};
  if (::inet_pton(AF_INET, buf, &a4) == 1) {
    std::memcpy(out.data(), &a4, 4);
    return out;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, buf, &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(out.data(), &a6.s6_addr[12], 4);
    return out;
  }
  return std::nullopt;
}

std::string formatIPv4(const ipv4Bytes& b) {
  return std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' + std::to_string(b[2]) + '.' +
         std::to_string(b[3]);
}

bool isLoopbackIP(std::string_view text) {
  if (auto v4 = parseIPv4OrMapped(text)) return (*v4)[0] == 127;
  char buf[64];
  if (!terminated(text, buf)) return false;
  in6_addr a6{};
  return ::inet_pton(AF_INET6, buf, &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

bool sameIPAddress(std::string_view a, std::string_view b) {
  auto v4a = parseIPv4OrMapped(a), v4b = parseIPv4OrMapped(b);
  if (v4a || v4b) return v4a && v4b && *v4a == *v4b;
  auto v6 = [](std::string_view s, in6_addr& out) {
    if (s.empty() || s.size() > 64 || s.find('\0') != std::string_view::npos) return false;
    std::string t(s);
    return inet_pton(AF_INET6, t.c_str(), &out) == 1;
  };
  in6_addr x{}, y{};
  return v6(a, x) && v6(b, y) && std::memcmp(&x, &y, sizeof x) == 0;
}

std::string urlHostOf(std::string_view ip) {
  // Appended piece by piece: GCC 12 reports a false overlap (-Wrestrict) in "[" + s + "]".
  std::string out;
  if (ip.find(':') == std::string_view::npos) return out.assign(ip);
  out.reserve(ip.size() + 2);
  out += '[';
  out += ip;
  out += ']';
  return out;
}

}  // namespace krv
