#include "core/urlcodec.h"

namespace krv {

namespace {
constexpr char hexDigits[] = "0123456789ABCDEF";

bool asciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
}  // namespace

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentEscape(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (asciiAlnum(c) || (c != 0 && keep.find(char(c)) != std::string_view::npos)) {
      out.push_back(char(c));
    } else if (spaceAsPlus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hexDigits[c >> 4]);
      out.push_back(hexDigits[c & 15]);
    }
  }
  return out;
}

bool percentDecode(std::string_view s, bool plusIsSpace, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int h = hexDigitValue(s[i + 1]), l = hexDigitValue(s[i + 2]);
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

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  if (!percentDecode(s, plusIsSpace, out)) return std::nullopt;
  return out;
}

namespace {
bool asciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool userinfoByte(unsigned char c) {
  static constexpr std::string_view extra = "-._:~!$&'()*+,;=%@";
  return asciiAlnum(c) || (c != 0 && extra.find(char(c)) != std::string_view::npos);
}
}  // namespace

std::optional<urlSplit> splitURL(std::string_view text, urlSplitRules rules) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return std::nullopt;

  urlSplit u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    if (!percentDecode(rest.substr(hash + 1), false, u.fragment)) return std::nullopt;
    rest = rest.substr(0, hash);
  }

  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":". Without it the text is a
  // relative reference.
  if (!rest.empty() && asciiAlpha(rest[0])) {
    size_t j = 1;
    while (j < rest.size() && (asciiAlnum(static_cast<unsigned char>(rest[j])) || rest[j] == '+' ||
                               rest[j] == '-' || rest[j] == '.'))
      ++j;
    if (j < rest.size() && rest[j] == ':') {
      u.scheme = rest.substr(0, j);
      rest = rest.substr(j + 1);
    }
  }

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      u.opaque = true;
      u.opaqueText = rest;
      return u;
    }
    // A relative path whose first segment holds ":" would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }

  bool authority = rest.starts_with("//");
  if (authority && u.scheme.empty() && rules.schemelessTripleSlashIsPath && rest.starts_with("///"))
    authority = false;
  if (authority) {
    std::string_view auth = rest.substr(2);
    auto slash = auth.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : auth.substr(slash);
    auth = auth.substr(0, slash);
    u.hasAuthority = true;
    u.hostport = auth;
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      u.hasUserinfo = true;
      u.userinfo = auth.substr(0, at);
      for (unsigned char c : u.userinfo)
        if (!userinfoByte(c)) return std::nullopt;
      std::string scratch;
      if (!percentDecode(u.userinfo, false, scratch)) return std::nullopt;
      u.hostport = auth.substr(at + 1);
    }
  }

  u.rawPath = rest;
  if (!percentDecode(rest, false, u.path)) return std::nullopt;
  return u;
}

}  // namespace krv
