#include "core/semver.h"

#include <algorithm>
#include <charconv>

namespace krv {

namespace {

bool identByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool parseNumber(std::string_view s, uint64_t& v) {
  if (!allDigits(s)) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

bool validIdents(std::string_view text, bool noLeadingZeros) {
  if (text.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty() || !std::all_of(id.begin(), id.end(), identByte)) return false;
    if (noLeadingZeros && allDigits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<semver> parseSemver(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    if (!validIdents(text.substr(plus + 1), false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  semver v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    if (!validIdents(pre, true)) return std::nullopt;
    size_t start = 0;
    for (;;) {
      size_t dot = pre.find('.', start);
      v.pre.emplace_back(pre.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    text = text.substr(0, dash);
  }
  uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = text.find('.');
    std::string_view part = i < 2 ? text.substr(0, dot) : text;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    if (!parseNumber(part, *parts[i])) return std::nullopt;
    if (i < 2) text = text.substr(dot + 1);
  }
  return v;
}

int comparePreIdent(std::string_view a, std::string_view b) {
  bool na = allDigits(a), nb = allDigits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  } else if (na) {
    return -1;
  } else if (nb) {
    return 1;
  }
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compareSemver(const semver& a, const semver& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  size_t n = std::min(a.pre.size(), b.pre.size());
  for (size_t i = 0; i < n; ++i)
    if (int c = comparePreIdent(a.pre[i], b.pre[i])) return c;
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace krv
