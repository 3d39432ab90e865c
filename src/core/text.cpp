#include "core/text.h"

namespace krv {

std::string_view trimLeftSpace(std::string_view s, std::string_view set) {
  auto b = s.find_first_not_of(set);
  return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}

std::string_view trimRightSpace(std::string_view s, std::string_view set) {
  auto e = s.find_last_not_of(set);
  return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

std::string_view trimSpace(std::string_view s, std::string_view set) { return trimRightSpace(trimLeftSpace(s, set), set); }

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

}  // namespace krv
