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

// What one pass over an authority that starts at `from` finds: where it ends (its first ending
// byte, or n), its last "@" and its first ":" (npos when there is none).
struct authority {
  size_t end, at, colon;
};

// The first "@" at or after `from`, or n. Inline: texts are short, and a library call costs
// more than the search.
size_t findAt(const char* p, size_t n, size_t from) {
  size_t i = from;
#if defined(__SSE2__)
  const __m128i at = _mm_set1_epi8('@');
  for (; i + 16 <= n; i += 16) {
    unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), at)));
    if (m) return i + size_t(__builtin_ctz(m));
  }
#endif
  for (; i < n; ++i)
    if (p[i] == '@') return i;
  return n;
}

#if defined(__SSE2__)
// One bit per byte of v that ends an authority.
inline unsigned endMask(__m128i v) {
  __m128i e = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
  for (char c : {'\t', '\r', '\n', '"', '\'', '/', '?'}) e = _mm_or_si128(e, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
  return unsigned(_mm_movemask_epi8(e));
}
#endif

// The last byte in [lo, a) that ends an authority, or npos.
size_t lastEndBefore(const char* p, size_t lo, size_t a) {
  size_t k = a;
#if defined(__SSE2__)
  while (k > lo && k >= 16) {
    const size_t b = k - 16;
    unsigned em = endMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + b)));
    if (lo > b) em &= ~0u << (lo - b);  // bytes before lo are not looked at
    if (em) return b + 31 - size_t(__builtin_clz(em));
    k = b;
  }
#endif
  while (k > lo) {
    --k;
    if (authorityEnd[static_cast<unsigned char>(p[k])]) return k;
  }
  return std::string::npos;
}

authority scanAuthority(const char* p, size_t n, size_t from) {
  constexpr size_t npos = std::string::npos;
  size_t i = from, at = npos, colon = npos;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    unsigned em = endMask(v);
    unsigned am = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('@'))));
    unsigned cm = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(':'))));
    if (em) {
      const unsigned before = (em & (0u - em)) - 1;  // the bytes before the end
      am &= before;
      cm &= before;
    }
    if (am) at = i + 31 - size_t(__builtin_clz(am));
    if (cm && colon == npos) colon = i + size_t(__builtin_ctz(cm));
    if (em) return {i + size_t(__builtin_ctz(em)), at, colon};
  }
#endif
  for (; i < n; ++i) {
    const char c = p[i];
    if (authorityEnd[static_cast<unsigned char>(c)]) break;
    if (c == '@') at = i;
    else if (c == ':' && colon == npos) colon = i;
  }
  return {i, at, colon};
}

}  // namespace

// Every "scheme://" is looked at, the scheme in any letter case and of any name: a password
// must not survive in "RTSP://" or "rtsps://" addresses that cameras hand back.
//
// Only an authority with an "@" can hold a password, and most texts have no "@" at all, so the
// search goes from "@" to "@" and only then looks back for the "://" of its URL: an
// authority holds no ending byte, so the "@" is in one exactly when the nearest ending byte
// before it is the last "/" of a "://" that follows a scheme byte.
bool maskURLInPlace(std::string& s) {
  bool changed = false;
  // Every "@" before pos is settled, and a look back never needs to pass pos: pos is 0, or the
  // byte at pos ends an authority, or the byte before pos is an "@" of no URL (a later "@" with
  // no ending byte between them has the same nearest ending byte, so the same answer).
  size_t pos = 0;
  while (pos < s.size()) {
    const char* d = s.data();
    const size_t a = findAt(d, s.size(), pos);
    if (a == s.size()) break;
    const size_t e = lastEndBefore(d, pos, a);
    if (e == std::string::npos || d[e] != '/' || e < 3 || d[e - 1] != '/' || d[e - 2] != ':' ||
        !schemeByte(d[e - 3])) {
      pos = a + 1;
      continue;
    }
    // Everything between the user name's colon and the last "@" is the password; without a
    // ":" before the "@" there is nothing to mask.
    const authority au = scanAuthority(d, s.size(), e + 1);
    size_t end = au.end;
    if (au.colon != std::string::npos && au.colon < au.at) {
      const size_t from = au.colon + 1, len = au.at - from;
      if (len >= maskText.size()) {
        // The usual case, a password of three bytes or more: the text only moves down.
        char* w = s.data();
        std::memcpy(w + from, maskText.data(), maskText.size());
        std::memmove(w + from + maskText.size(), w + au.at, s.size() - au.at);
        s.resize(s.size() - (len - maskText.size()));
      } else {
        s.replace(from, len, maskText);
      }
      end = end - len + maskText.size();
      changed = true;
    }
    pos = end;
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
