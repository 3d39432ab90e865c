#include "core/safeurl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core/ipaddr.h"
#include "core/text.h"
#include "core/urlcodec.h"

namespace krv {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ":digits" or nothing.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return std::all_of(p.begin() + 1, p.end(), isDigit);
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
      int h = hexDigitValue(raw[i + 1]), l = hexDigitValue(raw[i + 2]);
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
  // A scheme-less "///x" stays a path here: no empty authority is read into a relative link.
  auto sp = splitURL(text, {.schemelessTripleSlashIsPath = true});
  if (!sp) return std::nullopt;
  urlParts u;
  u.scheme.reserve(sp->scheme.size());
  for (char c : sp->scheme) u.scheme.push_back(asciiLower(c));
  u.opaque = sp->opaque;
  u.opaqueText = std::string(sp->opaqueText);
  u.hasQuery = sp->hasQuery;
  u.rawQuery = std::string(sp->rawQuery);
  u.hasFragment = sp->hasFragment;
  u.fragment = std::move(sp->fragment);
  if (u.opaque) return u;
  if (sp->hasAuthority) {
    u.hasAuthority = true;
    u.hasUserinfo = sp->hasUserinfo;
    u.userinfo = std::string(sp->userinfo);
    if (!parseHost(sp->hostport)) return std::nullopt;
    if (!decodeHost(sp->hostport, u.host)) return std::nullopt;
    splitHostPort(u.host, u.hostname, u.port);
  }
  u.rawPath = std::string(sp->rawPath);
  u.path = std::move(sp->path);
  return u;
}

bool isLoopbackHost(std::string_view host) {
  if (equalsAsciiCaseless(host, "localhost")) return true;
  return isLoopbackIP(host);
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
  if (startsWithCaseless(u->path, "/auto-login")) return safeWebLoginURL(siteBase, address);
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
