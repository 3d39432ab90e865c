// Percent-escaping and unescaping of URL parts, and the cut of a URL into its parts: the one
// implementation every module uses.
//
// The rules differ only in which bytes besides ASCII letters and digits stay as they are and in
// whether a space is written as "+" (form values) or "%20"; the named functions below fix those
// choices for each part of a URL. Unescaping fails on "%" not followed by two hex digits and
// reads "+" as a space only where asked (query text, never paths or user information).
// Everything here is pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace krv {

// Bytes besides ASCII letters and digits that each escaping keeps.
inline constexpr std::string_view urlKeepUnreserved = "-_.~";
inline constexpr std::string_view urlKeepPathSegment = "-_.~$&+:=@";
inline constexpr std::string_view urlKeepPath = "-_.~$&+,/:;=@";
inline constexpr std::string_view urlKeepUserinfo = "-_.~$&+,;=";

// 0..15 for a hex digit in either letter case, -1 otherwise.
int hexDigitValue(char c);

// Every byte that is not an ASCII letter, digit or in `keep` as "%XX" (upper-case hex); with
// `spaceAsPlus` a space is "+".
std::string percentEscape(std::string_view s, std::string_view keep, bool spaceAsPlus);
// The decoded text into `out`; false on a broken escape.
bool percentDecode(std::string_view s, bool plusIsSpace, std::string& out);
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);

// A form (query) value: unreserved bytes stay, a space is "+".
inline std::string queryEscape(std::string_view s) { return percentEscape(s, urlKeepUnreserved, true); }
// One path segment: unreserved bytes and "$&+:=@" stay.
inline std::string pathEscape(std::string_view s) { return percentEscape(s, urlKeepPathSegment, false); }
// A user name or password in an authority: unreserved bytes and "$&+,;=" stay.
inline std::string userinfoEscape(std::string_view s) { return percentEscape(s, urlKeepUserinfo, false); }
// A query component for a request we send: only unreserved bytes stay, a space is "%20".
inline std::string componentEscape(std::string_view s) { return percentEscape(s, urlKeepUnreserved, false); }

inline bool pathUnescape(std::string_view s, std::string& out) { return percentDecode(s, false, out); }
inline bool queryUnescape(std::string_view s, std::string& out) { return percentDecode(s, true, out); }

// A URL cut into its parts the way the host reads addresses: the fragment and then the query
// are split off first, the scheme ends at the first ":" after a letter and scheme bytes, the
// authority follows "//" and ends at the first "/", and user information ends at the last "@".
// The views point into the text given to splitURL.
struct urlSplit {
  std::string_view scheme;      // as written; empty for a relative reference
  bool opaque = false;          // "scheme:rest" without "/" after the colon (mailto:, javascript:)
  std::string_view opaqueText;  // the rest of an opaque URL
  bool hasAuthority = false;
  bool hasUserinfo = false;     // an "@" in the authority, even with an empty user
  std::string_view userinfo;    // raw; only userinfo bytes and valid escapes
  std::string_view hostport;    // raw, not checked: each reader has its own host rules
  std::string_view rawPath;
  std::string path;             // decoded (no "+" rule)
  bool hasQuery = false;        // a "?" was present, even bare
  std::string_view rawQuery;
  bool hasFragment = false;     // a "#" was present, even bare
  std::string fragment;         // decoded
};

struct urlSplitRules {
  // Read a scheme-less "///x" as the path "///x" rather than an empty authority and "/x".
  bool schemelessTripleSlashIsPath = false;
};

// nullopt for control bytes, broken escapes in the fragment, user information or path, bytes
// user information may not hold, and a scheme-less first segment with ":".
std::optional<urlSplit> splitURL(std::string_view text, urlSplitRules rules = {});

}  // namespace krv
