// URL splitting and escaping for camera addresses (stream addresses, ONVIF service and stream
// addresses, WS-Discovery XAddrs). The parser follows the common reading of RFC 3986 that
// cameras and go2rtc agree on: scheme lower-cased, "?" splits the query before the authority is
// read, the authority ends at the first "/", user information ends at the last "@", and a port
// is digits after the host's last ":". Control bytes and broken %-escapes refuse the URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/urlcodec.h"

namespace krv {

struct camURL {
  std::string scheme;  // lower case
  bool opaque = false; // "scheme:rest" without "//" or "/"
  bool hasAuthority = false;
  bool hasUser = false;  // an "@" was in the authority
  std::string user, pass;  // decoded
  bool hasPass = false;
  std::string host;  // decoded, without brackets and port
  std::string port;  // digits as written, may be empty
  std::string rawPath, path;  // as written / decoded
  bool hasQuery = false;
  std::string rawQuery;
  bool hasFragment = false;
  std::string fragment;
};

std::optional<camURL> parseCamURL(std::string_view text);
// The path as it goes on the wire: the written form when it is a valid escaping of the decoded
// path, else the decoded path escaped anew.
std::string escapedPath(const camURL& u);

// Escaping of each part (queryEscape, pathEscape, userinfoEscape, percentDecode) is in
// core/urlcodec.h.

// A stream path template with every "USER" and "PASS" replaced by `user` and `pass` (escaped by
// the caller for the part they go into). Both are replaced in the template itself, in one pass,
// so a user name that happens to hold "PASS" is never filled in a second time.
std::string fillUserPass(std::string_view tpl, std::string_view user, std::string_view pass);

// IPv4 dotted text of an IPv4 or IPv4-mapped IPv6 literal (inet_pton rules: no leading zeros).
std::optional<std::string> ipv4Of(std::string_view host);
bool isPrivateOrLoopbackV4(std::string_view dotted);
bool isPrivateV4(std::string_view dotted);

}  // namespace krv
