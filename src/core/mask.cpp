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
        if (!percentDecode(t, plus, out) || out.find(password) != std::string::npos) return std::string(maskText);
        if (out != t) next.push_back(out);
      }
    }
    if (next.empty()) return result;
    round.swap(next);
  }
  return std::string(maskText);
}

}  // namespace krv
