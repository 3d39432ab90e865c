#include "cameras/camurl.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

namespace krv {

namespace {
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string escapeKeep(std::string_view s, std::string_view keep, bool plusSpace) {
  static const char* hx = "0123456789ABCDEF";
  std::string o;
  o.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80 && (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      o += static_cast<char>(c);
    } else if (plusSpace && c == ' ') {
      o += '+';
    } else {
      o += '%';
      o += hx[c >> 4];
      o += hx[c & 15];
    }
  }
  return o;
}

// Characters a host may hold as written (besides letters and digits).
bool hostChar(unsigned char c) {
  return std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:[]", c) != nullptr;
}
bool userinfoChar(unsigned char c) {
  return std::isalnum(c) || std::strchr("-._:~!$&'()*+,;=%@", c) != nullptr;
}
// Characters that may stand unescaped in a written path.
bool pathChar(unsigned char c) {
  return c < 0x80 && (std::isalnum(c) || std::strchr("-_.~$&+,/:;=@!'()*[]%", c) != nullptr);
}
}  // namespace

std::string escapeQueryValue(std::string_view s) { return escapeKeep(s, "-_.~", true); }
std::string escapePathSegment(std::string_view s) { return escapeKeep(s, "-_.~$&+:=@", false); }
std::string escapeUserinfo(std::string_view s) { return escapeKeep(s, "-_.~$&+,;=", false); }

std::optional<std::string> unescapePercent(std::string_view s, bool plusIsSpace) {
  std::string o;
  o.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int a = hexVal(s[i + 1]), b = hexVal(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      o += static_cast<char>(a * 16 + b);
      i += 2;
    } else if (plusIsSpace && c == '+') {
      o += ' ';
    } else {
      o += c;
    }
  }
  return o;
}

std::optional<camURL> parseCamURL(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  camURL u;
  if (auto h = s.find('#'); h != std::string_view::npos) {
    auto f = unescapePercent(s.substr(h + 1), false);
    if (!f) return std::nullopt;
    u.hasFragment = true;
    u.fragment = *f;
    s = s.substr(0, h);
  }
  // Scheme.
  size_t i = 0;
  if (!s.empty() && std::isalpha(static_cast<unsigned char>(s[0]))) {
    size_t j = 1;
    while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '+' || s[j] == '-' || s[j] == '.'))
      ++j;
    if (j < s.size() && s[j] == ':') {
      u.scheme = std::string(s.substr(0, j));
      for (auto& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      i = j + 1;
    }
  }
  std::string_view rest = s.substr(i);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (u.scheme.empty()) {
    // A relative reference whose first segment holds ":" would read as a scheme.
    auto slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) return std::nullopt;
  } else if (!rest.starts_with("/")) {
    u.opaque = true;
    return u;
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    u.hasAuthority = true;
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    std::string_view hostport = auth;
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      std::string_view ui = auth.substr(0, at);
      for (unsigned char c : ui)
        if (!userinfoChar(c)) return std::nullopt;
      u.hasUser = true;
      auto colon = ui.find(':');
      auto user = unescapePercent(ui.substr(0, colon), false);
      if (!user) return std::nullopt;
      u.user = *user;
      if (colon != std::string_view::npos) {
        auto pass = unescapePercent(ui.substr(colon + 1), false);
        if (!pass) return std::nullopt;
        u.pass = *pass;
        u.hasPass = true;
      }
      hostport = auth.substr(at + 1);
    }
    std::string_view portText;
    if (hostport.starts_with("[")) {
      auto close = hostport.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      u.host = std::string(hostport.substr(1, close - 1));
      std::string_view after = hostport.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        portText = after.substr(1);
      }
      for (unsigned char c : u.host)
        if (!(std::isxdigit(c) || c == ':' || c == '.' || c == '%')) return std::nullopt;
    } else {
      auto colon = hostport.rfind(':');
      std::string_view h = hostport.substr(0, colon);
      if (colon != std::string_view::npos) portText = hostport.substr(colon + 1);
      for (unsigned char c : h)
        if (c < 0x80 && !hostChar(c)) return std::nullopt;
      if (h.find_first_of("[]") != std::string_view::npos) return std::nullopt;
      u.host = std::string(h);
    }
    for (char c : portText)
      if (c < '0' || c > '9') return std::nullopt;
    u.port = std::string(portText);
  }
  auto p = unescapePercent(rest, false);
  if (!p) return std::nullopt;
  u.rawPath = std::string(rest);
  u.path = *p;
  return u;
}

std::string escapedPath(const camURL& u) {
  bool valid = true;
  for (unsigned char c : u.rawPath)
    if (!pathChar(c)) valid = false;
  if (valid) {
    auto d = unescapePercent(u.rawPath, false);
    if (d && *d == u.path) return u.rawPath;
  }
  return escapeKeep(u.path, "-_.~$&+,/:;=@", false);
}

std::optional<std::string> ipv4Of(std::string_view host) {
  std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
    return std::string(buf);
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
    return std::string(buf);
  }
  return std::nullopt;
}

namespace {
bool v4Bytes(std::string_view dotted, unsigned char b[4]) {
  std::string d(dotted);
  return inet_pton(AF_INET, d.c_str(), b) == 1;
}
}  // namespace

bool isPrivateV4(std::string_view dotted) {
  unsigned char b[4];
  if (!v4Bytes(dotted, b)) return false;
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

bool isPrivateOrLoopbackV4(std::string_view dotted) {
  unsigned char b[4];
  if (!v4Bytes(dotted, b)) return false;
  return b[0] == 127 || isPrivateV4(dotted);
}

}  // namespace krv
