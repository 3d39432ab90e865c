#include <cstdlib>
#include <string>

#include "desktop/tray.h"

#include "core/text.h"

namespace krv {

bool systemRussianOf(const std::function<const char*(const char*)>& getenv) {
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = getenv(var);
    if (!v || !*v) continue;
    std::string s = v;
    if (std::string_view(var) == "LANGUAGE") s = s.substr(0, s.find(':'));
    // "ru", "ru_RU.UTF-8", "ru-RU", "ru@…": the primary subtag ends at the first of these.
    std::string primary = s.substr(0, s.find_first_of("_-.@"));
    return asciiLower(primary) == "ru";
  }
  return false;
}

bool systemRussian() {
  return systemRussianOf([](const char* n) { return std::getenv(n); });
}

std::string cutUTF16(const std::string& s, size_t units) {
  size_t used = 0, i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = s.size() - i;
    size_t u = len == 4 ? 2 : 1;
    if (used + u > units) break;
    used += u;
    i += len;
  }
  return s.substr(0, i);
}

}  // namespace krv
