#include "core/mask.h"

#include <array>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <vector>

namespace krv {

namespace {

bool schemeByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Bytes that end a URL's authority. Bytes of 0x80 and above never do.
constexpr std::array<bool, 256> authorityEnd = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view(" \t\r\n\"'/?")) t[c] = true;
  return t;
}();

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

constexpr char hexDigits[] = "0123456789ABCDEF";

void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(hexDigits[c >> 4]);
  out.push_back(hexDigits[c & 15]);
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescape(std::string_view s, bool plusIsSpace, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
      if (h < 0 || l < 0) return false;
      out.push_back(char(h * 16 + l));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// The position of the next "://" at or after `from`, or npos. Texts are mostly short messages
// with few ":", so sixteen bytes at a time are searched for ":" and only a hit is looked at.
size_t findSchemeSep(const char* p, size_t n, size_t from) {
  size_t i = from;
#if defined(__SSE2__)
  const __m128i colon = _mm_set1_epi8(':');
  for (; i + 16 <= n; i += 16) {
    unsigned bits = unsigned(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), colon)));
    for (; bits; bits &= bits - 1) {
      size_t k = i + size_t(__builtin_ctz(bits));
      if (k + 2 < n && p[k + 1] == '/' && p[k + 2] == '/') return k;
    }
  }
#endif
  for (; i + 3 <= n; ++i)
    if (p[i] == ':' && p[i + 1] == '/' && p[i + 2] == '/') return i;
  return std::string::npos;
}

// The first byte at or after `from` that ends an authority or is "@", or n.
size_t findAuthorityStop(const char* p, size_t n, size_t from) {
  size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i m = _mm_cmpeq_epi8(v, _mm_set1_epi8('@'));
    for (char c : {' ', '\t', '\r', '\n', '"', '\'', '/', '?'}) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
    if (int bits = _mm_movemask_epi8(m)) return i + size_t(__builtin_ctz(unsigned(bits)));
  }
#endif
  for (; i < n; ++i)
    if (p[i] == '@' || authorityEnd[static_cast<unsigned char>(p[i])]) return i;
  return n;
}

}  // namespace

// Every "scheme://" is looked at, the scheme in any letter case and of any name: a password
// must not survive in "RTSP://" or "rtsps://" addresses that cameras hand back.
bool maskURLInPlace(std::string& s) {
  bool changed = false;
  size_t pos = 0;
  for (;;) {
    size_t p = findSchemeSep(s.data(), s.size(), pos);
    if (p == std::string::npos) break;
    size_t i = p + 3;
    pos = i;
    if (p == 0 || !schemeByte(s[p - 1])) continue;
    // Most URLs carry no user information: when an ending byte comes before any "@", there is
    // nothing to mask and the authority need not be measured.
    size_t stop = findAuthorityStop(s.data(), s.size(), i);
    if (stop == s.size() || s[stop] != '@') continue;
    size_t j = stop;
    while (j < s.size() && !authorityEnd[static_cast<unsigned char>(s[j])]) ++j;
    std::string_view auth(s.data() + i, j - i);
    size_t at = auth.rfind('@');
    if (at == std::string_view::npos) continue;
    size_t colon = auth.substr(0, at).find(':');
    if (colon == std::string_view::npos) continue;
    // Everything between the user name's colon and the last "@" is the password.
    s.replace(i + colon + 1, at - colon - 1, maskText);
    changed = true;
  }
  return changed;
}

std::string maskURL(std::string text) {
  maskURLInPlace(text);
  return text;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) out.push_back(char(c));
    else if (c == ' ') out.push_back('+');
    else appendEscaped(out, c);
  }
  return out;
}

std::string pathEscape(std::string_view s) {
  static constexpr std::string_view keep = "$&+:=@";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c) || keep.find(char(c)) != std::string_view::npos) out.push_back(char(c));
    else appendEscaped(out, c);
  }
  return out;
}

bool pathUnescape(std::string_view s, std::string& out) { return unescape(s, false, out); }
bool queryUnescape(std::string_view s, std::string& out) { return unescape(s, true, out); }

std::string maskSecret(std::string_view text, std::string_view password) {
  if (password.empty()) return std::string(text);
  std::string result(text);
  replaceAll(result, password, maskText);
  replaceAll(result, queryEscape(password), maskText);
  replaceAll(result, pathEscape(password), maskText);
  if (result.find(password) != std::string::npos) return std::string(maskText);

  // The password may still hide under layers of escaping. Unescape up to three times (each text
  // both ways); a text that still changes at the third level is given up.
  std::vector<std::string> round{result}, next;
  std::string out;
  for (int level = 0; level < 3; ++level) {
    next.clear();
    for (const auto& t : round) {
      for (bool plus : {false, true}) {
        if (!unescape(t, plus, out) || out.find(password) != std::string::npos) return std::string(maskText);
        if (out != t) next.push_back(out);
      }
    }
    if (next.empty()) return result;
    round.swap(next);
  }
  return std::string(maskText);
}

}  // namespace krv
