#include "core/safeurl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace krv {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Percent-decoding without any other rewriting; false on "%" not followed by two hex digits.
bool percentDecode(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
    if (h < 0 || l < 0) return false;
    out.push_back(char(h * 16 + l));
    i += 2;
  }
  return true;
}

// ":digits" or nothing.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return std::all_of(p.begin() + 1, p.end(), isDigit);
}

bool validUserinfo(std::string_view s) {
  static constexpr std::string_view extra = "-._:~!$&'()*+,;=%@";
  for (char c : s)
    if (!isAlpha(c) && !isDigit(c) && extra.find(c) == std::string_view::npos) return false;
  return true;
}

// Bytes a host may hold as they are. Others (space, backslash, braces, ...) make the URL invalid.
bool hostByteOK(unsigned char c) {
  static constexpr std::string_view extra = "-._~!$&'()*+,;=:[]<>\"";
  return c >= 0x80 || isAlpha(char(c)) || isDigit(char(c)) || extra.find(char(c)) != std::string_view::npos;
}

bool decodeHost(std::string_view raw, std::string& out) {
  out.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '%') {
      if (i + 2 >= raw.size()) return false;
      int h = hexVal(raw[i + 1]), l = hexVal(raw[i + 2]);
      if (h < 0 || l < 0) return false;
      // Only escapes of non-ASCII bytes (and "%25") belong in a host name.
      if (h < 8 && raw.substr(i, 3) != "%25") return false;
      out.push_back(char(h * 16 + l));
      i += 2;
      continue;
    }
    if (!hostByteOK(c)) return false;
    out.push_back(char(c));
  }
  return true;
}

bool parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    return validOptionalPort(host.substr(close + 1));
  }
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos) return validOptionalPort(host.substr(colon));
  return true;
}

void splitHostPort(std::string_view host, std::string& name, std::string& port) {
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = std::string(host.substr(colon + 1));
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  name = std::string(host);
}

}  // namespace

std::optional<urlParts> parseURL(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;

  urlParts u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    if (!percentDecode(rest.substr(hash + 1), u.fragment)) return std::nullopt;
    rest = rest.substr(0, hash);
  }

  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      u.scheme.reserve(i);
      for (char s : rest.substr(0, i)) u.scheme.push_back(lower(s));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.hasQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = true;
      u.opaqueText = std::string(rest);
      return u;
    }
    // A relative path whose first segment holds ":" would read as a scheme.
    auto seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) return std::nullopt;
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view auth = rest.substr(2);
    auto slash = auth.find('/');
    if (slash != std::string_view::npos) {
      rest = auth.substr(slash);
      auth = auth.substr(0, slash);
    } else {
      rest = {};
    }
    u.hasAuthority = true;
    std::string_view host = auth;
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      u.hasUserinfo = true;
      std::string_view ui = auth.substr(0, at);
      if (!validUserinfo(ui)) return std::nullopt;
      std::string dec;
      if (!percentDecode(ui, dec)) return std::nullopt;
      u.userinfo = std::string(ui);
      host = auth.substr(at + 1);
    }
    if (!parseHost(host)) return std::nullopt;
    if (!decodeHost(host, u.host)) return std::nullopt;
    splitHostPort(u.host, u.hostname, u.port);
  }

  u.rawPath = std::string(rest);
  if (!percentDecode(rest, u.path)) return std::nullopt;
  return u;
}

bool isLoopbackHost(std::string_view host) {
  if (iequals(host, "localhost")) return true;
  if (host.empty() || host.size() > 64) return false;
  char buf[72];
  std::memcpy(buf, host.data(), host.size());
  buf[host.size()] = 0;
  unsigned char a[16];
  if (inet_pton(AF_INET, buf, a) == 1) return a[0] == 127;
  if (inet_pton(AF_INET6, buf, a) == 1) {
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, loop6, 16) == 0) return true;
    return std::memcmp(a, mapped, 12) == 0 && a[12] == 127;
  }
  return false;
}

bool safeURL(std::string_view base, std::string_view address) {
  auto u = parseURL(address);
  if (!u || u->hostname.empty() || u->hasUserinfo) return false;
  if (u->scheme == "https") return true;
  if (u->scheme != "http") return false;
  auto b = parseURL(base);
  return b && isLoopbackHost(b->hostname) && isLoopbackHost(u->hostname);
}

bool safeWebLoginURL(std::string_view base, std::string_view address) {
  if (!safeURL(base, address)) return false;
  auto u = parseURL(address);
  // The raw path is compared: an escaped spelling ("/auto%2Dlogin") is another path.
  if (!u || u->opaque || u->rawPath != "/auto-login") return false;
  if (u->hasQuery) return false;
  return u->fragment.starts_with("t=") && u->fragment.size() > 2;
}

bool externalURLAllowed(std::string_view siteBase, std::string_view address) {
  if (siteBase.empty() || address.empty() || address.size() > maxExternalURLBytes) return false;
  if (!safeURL(siteBase, address)) return false;
  auto u = parseURL(address);
  if (!u) return false;
  std::string lp(u->path);
  std::transform(lp.begin(), lp.end(), lp.begin(), lower);
  if (lp.starts_with("/auto-login")) return safeWebLoginURL(siteBase, address);
  return true;
}

std::string validSiteBase(std::string_view text) {
  if (text.size() > maxSiteBaseBytes) return {};
  auto u = parseURL(text);
  if (!u || u->hostname.empty() || u->hasUserinfo) return {};
  if (u->scheme == "https" || (u->scheme == "http" && isLoopbackHost(u->hostname))) return std::string(text);
  return {};
}

}  // namespace krv
