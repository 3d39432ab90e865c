// A strict URL splitter and the link allow-lists built on it.
//
// `parseURL` splits a URL the way the rest of the host reads addresses (scheme lower-cased,
// authority with user information, host and port, path, query and fragment, each kept raw and
// with "was it there at all" flags). The allow-lists decide which outside addresses may be opened
// or shown: https anywhere, http only between loopback hosts, never with user information, and a
// fixed shape for the one-time sign-in link. Everything here is pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace krv {

struct urlParts {
  std::string scheme;     // lower case; empty for a relative reference
  bool opaque = false;    // "scheme:rest" without "/" after the colon (mailto:, javascript:)
  std::string opaqueText; // the rest of an opaque URL
  bool hasAuthority = false;
  bool hasUserinfo = false;  // an "@" in the authority, even with an empty user
  std::string userinfo;      // raw
  std::string host;          // as written, brackets and port included ("[::1]:80")
  std::string hostname;      // decoded, without brackets and port
  std::string port;          // digits after the last ":" of the host, may be empty
  std::string rawPath;       // as written
  std::string path;          // decoded
  bool hasQuery = false;     // a "?" was present, even bare
  std::string rawQuery;
  bool hasFragment = false;  // a "#" was present, even bare
  std::string fragment;      // decoded
};

// nullopt when the text is not a URL: control bytes, bad percent escapes, a scheme-less first
// segment with ":", a malformed host or port.
std::optional<urlParts> parseURL(std::string_view text);

// "localhost" in any letter case, or an IP literal (no brackets, no port) that is a loopback
// address: 127.0.0.0/8, ::1, or an IPv4-mapped 127.x address.
bool isLoopbackHost(std::string_view host);

inline constexpr size_t maxExternalURLBytes = 4096;
inline constexpr size_t maxSiteBaseBytes = 512;

// May the address be opened or shown, given the cloud base?
bool safeURL(std::string_view base, std::string_view address);
// Is the address an acceptable one-time sign-in link ("/auto-login", no query, fragment "t=...")?
bool safeWebLoginURL(std::string_view base, std::string_view address);
// May the window open the address in the default browser, given the site base?
bool externalURLAllowed(std::string_view siteBase, std::string_view address);
// The text unchanged when it is an acceptable site base, else empty.
std::string validSiteBase(std::string_view text);

}  // namespace krv
