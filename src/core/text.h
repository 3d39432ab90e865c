// Small text helpers shared by the parsers: trimming white space, ASCII letter case, writing
// UTF-8 and reading numbers strictly. Pure and thread-safe.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

namespace krv {

// The white space sets the formats we read use.
inline constexpr std::string_view asciiSpace = " \t\n\v\f\r";  // C isspace in the "C" locale
inline constexpr std::string_view httpSpace = " \t";           // HTTP optional white space
inline constexpr std::string_view xmlSpace = " \t\n\r";        // XML S
inline constexpr std::string_view jsonSpace = " \t\n\r";       // JSON white space (and line ends)

// The hash of unordered maps keyed by text that are looked up by any text without making a
// string of it (with std::equal_to<>).
struct textHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The text without leading and trailing bytes of `set`.
std::string_view trimSpace(std::string_view s, std::string_view set = asciiSpace);
std::string_view trimLeftSpace(std::string_view s, std::string_view set = asciiSpace);
std::string_view trimRightSpace(std::string_view s, std::string_view set = asciiSpace);

// Standard base64 with padding (RFC 4648, section 4).
std::string base64Encode(std::string_view bytes);

// ASCII letter case, the rule of protocol tokens (header names, schemes, host names, language
// tags): only A to Z and a to z pair up; every other byte, UTF-8 included, stays as it is and
// no locale is consulted.
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
std::string asciiLower(std::string_view s);
void asciiLowerInPlace(std::string& s);
// Inline: the server compares header names and hosts so on every request.
constexpr bool equalsAsciiCaseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}
bool startsWithCaseless(std::string_view s, std::string_view prefix);
bool endsWithCaseless(std::string_view s, std::string_view suffix);

// `name` made safe as a file name on the common systems and inside a header: every control
// character (C0, DEL, C1), every bidirectional mark or override and each of < > : " / \ | ? *
// becomes "_", runs of "_" collapse, at most `maxChars` code points are kept, and leading and
// trailing dots and blanks are cut (no hidden file, no name that ends in a dot). Text that is not
// valid UTF-8, or nothing left, gives an empty name.
std::string safeFileName(std::string_view name, size_t maxChars);

// Appends the UTF-8 encoding of a code point (1 to 4 bytes). The caller passes a valid scalar
// value; surrogates and values past U+10FFFF are written as U+FFFD.
void appendUTF8(std::string& out, char32_t cp);
// The UTF-8 sequence at s[i] (i < s.size()): its code point and length, or length 0 when the
// byte does not start a well-formed sequence (overlong, surrogate, past U+10FFFF or cut short).
std::pair<char32_t, size_t> decodeUTF8(std::string_view s, size_t i);

// The whole text as a number in `base` (2 to 36; digits past 9 in either case), or nullopt. Only
// digits count: no sign, no "0x" or other prefix, no white space, nothing after the digits, not
// empty, and the value must fit T. Every number that comes from outside the process (a peer's
// reply, a URL, a table the kernel writes) is read this way, so a stray character or an
// overflow is refused instead of read as something else.
template <std::unsigned_integral T>
std::optional<T> parseUint(std::string_view s, int base = 10) {
  T v{};
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v, base);
  if (ec != std::errc{} || p != end) return std::nullopt;
  return v;
}

// A port as addresses and URLs write it: one to five digits (leading zeros allowed), 1 to 65535.
inline std::optional<uint16_t> parsePortText(std::string_view s) {
  auto p = s.size() > 5 ? std::nullopt : parseUint<uint16_t>(s);
  if (!p || *p == 0) return std::nullopt;
  return p;
}

}  // namespace krv
