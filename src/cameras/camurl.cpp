#include "cameras/camurl.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "core/ipaddr.h"
#include "core/text.h"

namespace krv {

namespace {
// Characters a host may hold as written (besides letters and digits).
bool hostChar(unsigned char c) {
  return std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:[]", c) != nullptr;
}
// Characters that may stand unescaped in a written path.
bool pathChar(unsigned char c) {
  return c < 0x80 && (std::isalnum(c) || std::strchr("-_.~$&+,/:;=@!'()*[]%", c) != nullptr);
}
}  // namespace

std::optional<camURL> parseCamURL(std::string_view s) {
  auto sp = splitURL(s);
  if (!sp) return std::nullopt;
  camURL u;
  u.scheme = asciiLower(sp->scheme);
  u.opaque = sp->opaque;
  u.hasQuery = sp->hasQuery;
  u.rawQuery = std::string(sp->rawQuery);
  u.hasFragment = sp->hasFragment;
  u.fragment = std::move(sp->fragment);
  if (u.opaque) return u;
  if (sp->hasAuthority) {
    u.hasAuthority = true;
    std::string_view hostport = sp->hostport;
    if (sp->hasUserinfo) {
      // splitURL has checked the bytes and escapes of the whole user information; ":" is no
      // hex digit, so each side of it decodes as well.
      std::string_view ui = sp->userinfo;
      u.hasUser = true;
      auto colon = ui.find(':');
      percentDecode(ui.substr(0, colon), false, u.user);
      if (colon != std::string_view::npos) {
        percentDecode(ui.substr(colon + 1), false, u.pass);
        u.hasPass = true;
      }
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
  u.rawPath = std::string(sp->rawPath);
  u.path = std::move(sp->path);
  return u;
}

std::string escapedPath(const camURL& u) {
  bool valid = true;
  for (unsigned char c : u.rawPath)
    if (!pathChar(c)) valid = false;
  if (valid) {
    auto d = percentDecode(u.rawPath, false);
    if (d && *d == u.path) return u.rawPath;
  }
  return percentEscape(u.path, urlKeepPath, false);
}

std::string fillUserPass(std::string_view tpl, std::string_view user, std::string_view pass) {
  std::string o;
  for (size_t i = 0; i < tpl.size();) {
    if (tpl.compare(i, 4, "USER") == 0) {
      o += user;
      i += 4;
    } else if (tpl.compare(i, 4, "PASS") == 0) {
      o += pass;
      i += 4;
    } else {
      o += tpl[i++];
    }
  }
  return o;
}

std::optional<std::string> ipv4Of(std::string_view host) {
  auto b = parseIPv4OrMapped(host);
  if (!b) return std::nullopt;
  return formatIPv4(*b);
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
