#include "core/text.h"

namespace krv {

std::string base64Encode(std::string_view s) {
  static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((s.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8 | uint8_t(s[i + 2]);
    out += {abc[v >> 18], abc[v >> 12 & 63], abc[v >> 6 & 63], abc[v & 63]};
  }
  if (const size_t left = s.size() - i; left > 0) {
    uint32_t v = uint32_t(uint8_t(s[i])) << 16 | (left == 2 ? uint32_t(uint8_t(s[i + 1])) << 8 : 0);
    out += {abc[v >> 18], abc[v >> 12 & 63], left == 2 ? abc[v >> 6 & 63] : '=', '='};
  }
  return out;
}

namespace {
// Whether `c` is one of the few bytes of `set`: a plain scan, which for sets of two to six bytes
// costs less than the library's search per byte that find_first_not_of makes (the server trims
// in every request's cookie).
bool inSet(std::string_view set, char c) {
  for (char m : set)
    if (m == c) return true;
  return false;
}
}  // namespace

std::string_view trimLeftSpace(std::string_view s, std::string_view set) {
  size_t b = 0;
  while (b < s.size() && inSet(set, s[b])) ++b;
  return s.substr(b);
}

std::string_view trimRightSpace(std::string_view s, std::string_view set) {
  size_t e = s.size();
  while (e > 0 && inSet(set, s[e - 1])) --e;
  return s.substr(0, e);
}

std::string_view trimSpace(std::string_view s, std::string_view set) { return trimRightSpace(trimLeftSpace(s, set), set); }

std::string asciiLower(std::string_view s) {
  std::string out(s);
  asciiLowerInPlace(out);
  return out;
}

void asciiLowerInPlace(std::string& s) {
  for (auto& c : s) c = asciiLower(c);
}

bool startsWithCaseless(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsAsciiCaseless(s.substr(0, prefix.size()), prefix);
}

bool endsWithCaseless(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && equalsAsciiCaseless(s.substr(s.size() - suffix.size()), suffix);
}

std::pair<char32_t, size_t> decodeUTF8(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n;
  char32_t cp, min;
  if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07, min = 0x10000;
  else return {0, 0};
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

void appendUTF8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

std::string safeFileName(std::string_view name, size_t maxChars) {
  constexpr std::u32string_view reserved = U"<>:\"/\\|?*";
  auto unsafe = [&](char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || reserved.find(c) != std::u32string_view::npos;
  };
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < name.size() && chars < maxChars;) {
    auto [cp, n] = decodeUTF8(name, i);
    if (n == 0) return {};
    i += n;
    if (unsafe(cp)) cp = U'_';
    if (cp == U'_' && !out.empty() && out.back() == '_') continue;
    appendUTF8(out, cp);
    ++chars;
  }
  constexpr std::string_view cut = ". ";
  size_t a = out.find_first_not_of(cut);
  if (a == std::string::npos) return {};
  return out.substr(a, out.find_last_not_of(cut) - a + 1);
}

}  // namespace krv
