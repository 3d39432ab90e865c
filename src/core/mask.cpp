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

// The scans below read 16 bytes at a time. A text of 16 bytes or more ends with one load of its
// last 16 bytes, the bytes already read masked off, instead of a byte loop: short texts are
// the usual case, and a byte loop over up to 15 bytes costs as much as the rest of the search.

// The first "@" at or after `from`, or n. Inline: texts are short, and a library call costs
// more than the search. Most of a text is passed over here, so 32 bytes go per test.
size_t findAt(const char* p, size_t n, size_t from) {
  size_t i = from;
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i at = _mm_set1_epi8('@');
    for (; i + 32 <= n; i += 32) {
      const __m128i lo = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), at);
      const __m128i hi = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16)), at);
      if (_mm_movemask_epi8(_mm_or_si128(lo, hi))) {
        const unsigned m = unsigned(_mm_movemask_epi8(lo)) | unsigned(_mm_movemask_epi8(hi)) << 16;
        return i + size_t(__builtin_ctz(m));
      }
    }
    if (i + 16 <= n) {
      unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), at)));
      if (m) return i + size_t(__builtin_ctz(m));
      i += 16;
    }
    if (i >= n) return n;
    const size_t b = n - 16;
    unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + b)), at)));
    m &= ~0u << (i - b);
    return m ? b + size_t(__builtin_ctz(m)) : n;
  }
#endif
  for (; i < n; ++i)
    if (p[i] == '@') return i;
  return n;
}

#if defined(__SSE2__)
// One bit per byte of v that ends an authority. Pairs of ending bytes that differ in one bit
// share a test with that bit cleared: "/" and "?", " " and the double quote, tab and CR.
inline unsigned endMask(__m128i v) {
  auto eqMasked = [&](char clear, char want) {
    return _mm_cmpeq_epi8(_mm_andnot_si128(_mm_set1_epi8(clear), v), _mm_set1_epi8(want));
  };
  __m128i e = _mm_or_si128(eqMasked(0x10, '/'), eqMasked(0x02, ' '));
  e = _mm_or_si128(e, eqMasked(0x04, '\t'));
  e = _mm_or_si128(e, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\''))));
  return unsigned(_mm_movemask_epi8(e));
}

inline unsigned byteMask(__m128i v, char c) {
  return unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
}

inline __m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

// Looking back from an "@" at a: the last byte in [lo, a) that ends an authority (npos when
// none), and the first ":" after it and before a (npos when none): the user name's colon when
// that byte starts a URL's authority. n is the text's size.
struct lookBack {
  size_t end, colon;
};

lookBack lastEndBefore(const char* p, size_t n, size_t lo, size_t a) {
  constexpr size_t npos = std::string::npos;
  size_t k = a, colon = npos;
#if defined(__SSE2__)
  if (n >= 16) {
    while (k > lo) {
      // The block [b, b + 16) ends at k, or is the text's first 16 bytes when k < 16; only
      // the bytes in [lo, k) count.
      const size_t b = k >= 16 ? k - 16 : 0;
      const __m128i v = load16(p + b);
      unsigned valid = k - b >= 16 ? 0xffffu : (1u << (k - b)) - 1;
      if (lo > b) valid &= ~0u << (lo - b);
      const unsigned em = endMask(v) & valid;
      unsigned cm = byteMask(v, ':') & valid;
      if (em) {
        const size_t e = 31 - size_t(__builtin_clz(em));
        cm &= ~1u << e;  // only the colons after the ending byte
        if (cm) colon = b + size_t(__builtin_ctz(cm));
        return {b + e, colon};
      }
      if (cm) colon = b + size_t(__builtin_ctz(cm));
      k = b;
    }
    return {npos, colon};
  }
#endif
  while (k > lo) {
    --k;
    if (authorityEnd[static_cast<unsigned char>(p[k])]) return {k, colon};
    if (p[k] == ':') colon = k;
  }
  return {npos, colon};
}

// What one pass over the rest of an authority from `from` finds: where it ends (its first
// ending byte, or n), its last "@" and its first ":" (npos when there is none).
struct authority {
  size_t end, at, colon;
};

authority scanAuthority(const char* p, size_t n, size_t from) {
  constexpr size_t npos = std::string::npos;
  size_t i = from, at = npos, colon = npos;
#if defined(__SSE2__)
  if (n >= 16) {
    while (i < n) {
      // The next 16 bytes, or the text's last 16 with the bytes before i masked off.
      const size_t b = i + 16 <= n ? i : n - 16;
      const __m128i v = load16(p + b);
      const unsigned valid = 0xffffu & (~0u << (i - b));
      unsigned em = endMask(v) & valid;
      unsigned am = byteMask(v, '@') & valid;
      unsigned cm = byteMask(v, ':') & valid;
      if (em) {
        const unsigned before = (em & (0u - em)) - 1;  // the bytes before the end
        am &= before;
        cm &= before;
      }
      if (am) at = b + 31 - size_t(__builtin_clz(am));
      if (cm && colon == npos) colon = b + size_t(__builtin_ctz(cm));
      if (em) return {b + size_t(__builtin_ctz(em)), at, colon};
      i = b + 16;
    }
    return {n, at, colon};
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

// Every "scheme://" is looked at, the scheme in any letter case and of any name: a password
// must not survive in "RTSP://" or "rtsps://" addresses that cameras hand back.
//
// Only an authority with an "@" can hold a password, and most texts have no "@" at all, so the
// search goes from "@" to "@" and only then looks back for the "://" of its URL: an
// authority holds no ending byte, so the "@" is in one exactly when the nearest ending byte
// before it is the last "/" of a "://" that follows a scheme byte.
//
// The next password at or after pos: true with its bytes [from, to) and pos at the end of its
// authority. Every "@" before pos is settled, and a look back never needs to pass pos: pos is
// 0, or the byte at pos ends an authority, or the byte before pos is an "@" of no URL (a later
// "@" with no ending byte between them has the same nearest ending byte, so the same answer).
// Nothing at or after pos is looked at again, so replacing the password keeps the search valid.
bool nextPassword(const char* d, size_t n, size_t& pos, size_t& from, size_t& to) {
  while (pos < n) {
    const size_t a = findAt(d, n, pos);
    if (a == n) return false;
    const lookBack lb = lastEndBefore(d, n, pos, a);
    const size_t e = lb.end;
    if (e == std::string::npos || d[e] != '/' || e < 3 || d[e - 1] != '/' || d[e - 2] != ':' ||
        !schemeByte(d[e - 3])) {
      pos = a + 1;
      continue;
    }
    // The authority runs from e + 1 and holds no ending byte before a, so only the part after
    // the "@" is left to read. Everything between the user name's colon and the last "@" is
    // the password; without a ":" before the "@" there is nothing to mask.
    authority au = scanAuthority(d, n, a + 1);
    if (au.at == std::string::npos) au.at = a;
    if (lb.colon != std::string::npos) au.colon = lb.colon;
    pos = au.end;
    if (au.colon != std::string::npos && au.colon < au.at) {
      from = au.colon + 1;
      to = au.at;
      return true;
    }
  }
  return false;
}

}  // namespace

bool maskURLInPlace(std::string& s) {
  bool changed = false;
  size_t pos = 0, from = 0, to = 0;
  while (nextPassword(s.data(), s.size(), pos, from, to)) {
    const size_t len = to - from;
    if (len >= maskText.size()) {
      // The usual case, a password of three bytes or more: the text only moves down.
      char* w = s.data();
      std::memcpy(w + from, maskText.data(), maskText.size());
      std::memmove(w + from + maskText.size(), w + to, s.size() - to);
      s.resize(s.size() - (len - maskText.size()));
    } else {
      s.replace(from, len, maskText);
    }
    pos = pos - len + maskText.size();
    changed = true;
  }
  return changed;
}

std::string maskURL(std::string&& text) {
  maskURLInPlace(text);
  return std::move(text);
}

// The masked text is put together from the pieces between passwords, so a text with a password
// costs one allocation and one pass of copying, as a plain copy does.
std::string maskURL(std::string_view text) {
  const char* d = text.data();
  const size_t n = text.size();
  struct span {
    size_t from, to;
  };
  constexpr size_t kSpans = 8;
  span sp[kSpans];
  size_t k = 0, pos = 0, size = n;
  while (nextPassword(d, n, pos, sp[k].from, sp[k].to)) {
    size = size - (sp[k].to - sp[k].from) + maskText.size();
    if (++k == kSpans) {  // a text with this many passwords is masked in a copy instead
      std::string s(text);
      maskURLInPlace(s);
      return s;
    }
  }
  if (k == 0) return std::string(text);
  std::string out;
  out.resize_and_overwrite(size, [&](char* w, size_t) {
    size_t done = 0;  // source bytes before done are written
    for (size_t i = 0; i < k; ++i) {
      std::memcpy(w, d + done, sp[i].from - done);
      w += sp[i].from - done;
      std::memcpy(w, maskText.data(), maskText.size());
      w += maskText.size();
      done = sp[i].to;
    }
    std::memcpy(w, d + done, n - done);
    return size;
  });
  return out;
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
