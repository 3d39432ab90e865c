// The one decoder of JSON string literals, for the hand-written readers that do not build a
// document: the sign-in bodies and replies (whose strings are secrets), the camera file reader
// that reports byte offsets, and the journal's line reader. Pure and thread-safe.
//
// The rules, the strictest that still reads every valid text:
// - only the eight short escapes and \uXXXX (four hex digits, either case) are known; any other
//   escape, a short or non-hex \u, or a raw control byte (below 0x20) fails the literal;
// - a high surrogate escape followed by a low one is one code point; a surrogate escape without
//   its partner becomes U+FFFD, and whatever follows it is read on its own (a high one never
//   swallows the escape after it);
// - raw bytes that are not well-formed UTF-8 become U+FFFD, one for each byte, so that nothing
//   read here is handed on (or written back) as invalid UTF-8.
#pragma once

#include <string.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "core/text.h"

namespace krv {

class secretBuf;

enum class jsonStringFault {
  cut,      // the text ends inside the literal
  bad,      // a control byte, an unknown escape or a bad \u
  refused,  // the caller's sink took no more
};
struct jsonStringError {
  jsonStringFault fault;
  size_t at;  // the offset of the offending byte (the text's size when cut short)
};

namespace jsonstr_detail {
inline int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Four hex digits at s[p]: the value, or the offset of the first bad or missing one.
inline std::expected<uint32_t, size_t> hex4(std::string_view s, size_t p) {
  uint32_t v = 0;
  for (size_t i = p; i < p + 4; ++i) {
    if (i >= s.size()) return std::unexpected(i);
    int h = hexVal(s[i]);
    if (h < 0) return std::unexpected(i);
    v = v * 16 + uint32_t(h);
  }
  return v;
}
inline size_t encodeUTF8(char* b, char32_t cp) {
  if (cp < 0x80) return b[0] = char(cp), 1;
  if (cp < 0x800) return b[0] = char(0xC0 | (cp >> 6)), b[1] = char(0x80 | (cp & 0x3F)), 2;
  if (cp < 0x10000)
    return b[0] = char(0xE0 | (cp >> 12)), b[1] = char(0x80 | ((cp >> 6) & 0x3F)), b[2] = char(0x80 | (cp & 0x3F)), 3;
  b[0] = char(0xF0 | (cp >> 18)), b[1] = char(0x80 | ((cp >> 12) & 0x3F)), b[2] = char(0x80 | ((cp >> 6) & 0x3F));
  b[3] = char(0x80 | (cp & 0x3F));
  return 4;
}
inline constexpr std::string_view replacement = "\xEF\xBF\xBD";
}  // namespace jsonstr_detail

// Decodes the literal whose opening quote is at s[p] (the caller has seen it) and returns the
// offset just past its closing quote. The decoded text goes to `put(std::string_view) -> bool`
// in pieces: runs of the source itself and single decoded characters; a false from `put` stops
// the decoding (fault refused). The few bytes of a decoded escape live in a local buffer that is
// wiped before return, so a secret leaves no copy behind but what `put` keeps.
template <class Put>
std::expected<size_t, jsonStringError> decodeJsonString(std::string_view s, size_t p, Put&& put) {
  using namespace jsonstr_detail;
  const size_t n = s.size();
  char b[4];
  auto fail = [&](jsonStringFault f, size_t at) {
    explicit_bzero(b, sizeof b);
    return std::unexpected(jsonStringError{f, at});
  };
  ++p;  // the opening quote
  for (;;) {
    size_t start = p;
    bool high = false;
    for (; p < n && s[p] != '"' && s[p] != '\\'; ++p) {
      unsigned char c = static_cast<unsigned char>(s[p]);
      if (c < 0x20) break;
      high |= c >= 0x80;
    }
    if (p > start) {
      std::string_view run = s.substr(start, p - start);
      if (!high) {
        if (!put(run)) return fail(jsonStringFault::refused, start);
      } else {
        for (size_t i = 0; i < run.size();) {
          size_t ok = i;
          while (ok < run.size()) {
            size_t len = static_cast<unsigned char>(run[ok]) < 0x80 ? 1 : decodeUTF8(run, ok).second;
            if (len == 0) break;
            ok += len;
          }
          if (ok > i && !put(run.substr(i, ok - i))) return fail(jsonStringFault::refused, start + i);
          if (ok == run.size()) break;
          if (!put(replacement)) return fail(jsonStringFault::refused, start + ok);
          i = ok + 1;
        }
      }
    }
    if (p >= n) return fail(jsonStringFault::cut, n);
    char c = s[p];
    if (c == '"') {
      explicit_bzero(b, sizeof b);
      return p + 1;
    }
    if (c != '\\') return fail(jsonStringFault::bad, p);
    if (p + 1 >= n) return fail(jsonStringFault::cut, n);
    char e = s[p + 1];
    char one = 0;
    switch (e) {
      case '"': one = '"'; break;
      case '\\': one = '\\'; break;
      case '/': one = '/'; break;
      case 'b': one = '\b'; break;
      case 'f': one = '\f'; break;
      case 'n': one = '\n'; break;
      case 'r': one = '\r'; break;
      case 't': one = '\t'; break;
      case 'u': break;
      default: return fail(jsonStringFault::bad, p + 1);
    }
    if (e != 'u') {
      b[0] = one;
      if (!put(std::string_view(b, 1))) return fail(jsonStringFault::refused, p);
      p += 2;
      continue;
    }
    auto cp = hex4(s, p + 2);
    if (!cp) return fail(cp.error() >= n ? jsonStringFault::cut : jsonStringFault::bad, std::min(cp.error(), n));
    const size_t at = p;
    p += 6;
    char32_t v = *cp;
    if (v >= 0xD800 && v < 0xDC00) {
      // Only a complete low half pairs; anything else is left for the next round.
      if (p + 6 <= n && s[p] == '\\' && s[p + 1] == 'u')
        if (auto lo = hex4(s, p + 2); lo && *lo >= 0xDC00 && *lo < 0xE000) {
          v = 0x10000 + ((v - 0xD800) << 10) + (*lo - 0xDC00);
          p += 6;
        }
      if (v < 0x10000) v = 0xFFFD;
    } else if (v >= 0xDC00 && v < 0xE000) {
      v = 0xFFFD;
    }
    if (!put(std::string_view(b, encodeUTF8(b, v)))) return fail(jsonStringFault::refused, at);
  }
}

// The literal at s[p] into `out`, made exactly the size of the decoded text (a first pass only
// counts), for the secrets of the sign-in texts.
std::expected<size_t, jsonStringError> decodeJsonSecret(std::string_view s, size_t p, secretBuf& out);

}  // namespace krv
