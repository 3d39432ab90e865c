#include "detection/detect_json.h"

#include "core/json_string.h"
#include "core/text.h"

#include <algorithm>
#include <vector>

namespace krv::json_text {

namespace {

inline bool ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool digit(char c) { return c >= '0' && c <= '9'; }

// The end of the string literal at s[p], by the decoder's own rules, so that what is skipped
// here is exactly what decodeString would read.
size_t scanString(std::string_view s, size_t p) {
  auto end = decodeJsonString(s, p, [](std::string_view) { return true; });
  return end ? *end : npos;
}

size_t scanLiteral(std::string_view s, size_t p, std::string_view lit) {
  return s.substr(p, lit.size()) == lit ? p + lit.size() : npos;
}


void newline(std::string& out, int depth) {
  out += '\n';
  out.append(size_t(depth) * 2, ' ');
}

}  // namespace

size_t validUTF8Prefix(std::string_view s) {
  size_t p = 0;
  while (p < s.size()) {
    if (static_cast<unsigned char>(s[p]) < 0x80) {
      ++p;
      continue;
    }
    size_t n = decodeUTF8(s, p).second;
    if (n == 0) return p;
    p += n;
  }
  return p;
}

void appendCleanUTF8(std::string& out, std::string_view s) {
  for (;;) {
    size_t ok = validUTF8Prefix(s);
    out.append(s.data(), ok);
    if (ok == s.size()) return;
    appendUTF8(out, 0xFFFD);
    s.remove_prefix(ok + 1);
  }
}

size_t skipWs(std::string_view s, size_t p) {
  while (p < s.size() && ws(s[p])) ++p;
  return p;
}

size_t scanNumber(std::string_view s, size_t p, bool& isInt) {
  const size_t n = s.size();
  isInt = true;
  if (p < n && s[p] == '-') ++p;
  if (p >= n) return npos;
  if (s[p] == '0') {
    ++p;
  } else if (s[p] >= '1' && s[p] <= '9') {
    while (p < n && digit(s[p])) ++p;
  } else {
    return npos;
  }
  if (p < n && s[p] == '.') {
    isInt = false;
    ++p;
    if (p >= n || !digit(s[p])) return npos;
    while (p < n && digit(s[p])) ++p;
  }
  if (p < n && (s[p] == 'e' || s[p] == 'E')) {
    isInt = false;
    ++p;
    if (p < n && (s[p] == '+' || s[p] == '-')) ++p;
    if (p >= n || !digit(s[p])) return npos;
    while (p < n && digit(s[p])) ++p;
  }
  return p;
}

size_t scanValue(std::string_view s, size_t p, size_t maxDepth) {
  enum { Value, After, Key } state = Value;
  std::vector<char> stack;
  const size_t n = s.size();
  p = skipWs(s, p);
  for (;;) {
    if (state == Value) {
      if (p >= n) return npos;
      char c = s[p];
      if (c == '{' || c == '[') {
        if (stack.size() >= maxDepth) return npos;
        p = skipWs(s, p + 1);
        char close = c == '{' ? '}' : ']';
        if (p < n && s[p] == close) {
          ++p;
          state = After;
          continue;
        }
        stack.push_back(c);
        state = c == '{' ? Key : Value;
        continue;
      }
      bool isInt;
      if (c == '"') p = scanString(s, p);
      else if (c == 't') p = scanLiteral(s, p, "true");
      else if (c == 'f') p = scanLiteral(s, p, "false");
      else if (c == 'n') p = scanLiteral(s, p, "null");
      else p = scanNumber(s, p, isInt);
      if (p == npos) return npos;
      state = After;
    } else if (state == After) {
      if (stack.empty()) return p;
      p = skipWs(s, p);
      if (p >= n) return npos;
      if (s[p] == ',') {
        p = skipWs(s, p + 1);
        state = stack.back() == '{' ? Key : Value;
      } else if (s[p] == (stack.back() == '{' ? '}' : ']')) {
        ++p;
        stack.pop_back();
      } else {
        return npos;
      }
    } else {  // Key
      if (p >= n || s[p] != '"') return npos;
      p = scanString(s, p);
      if (p == npos) return npos;
      p = skipWs(s, p);
      if (p >= n || s[p] != ':') return npos;
      p = skipWs(s, p + 1);
      state = Value;
    }
  }
}

bool isValid(std::string_view s, size_t maxDepth) {
  size_t e = scanValue(s, 0, maxDepth);
  return e != npos && skipWs(s, e) == s.size();
}

size_t nesting(std::string_view raw) {
  size_t depth = 0, deepest = 0;
  for (size_t p = 0; p < raw.size();) {
    char c = raw[p];
    if (c == '"') {
      p = scanString(raw, p);
      if (p == npos) break;  // not valid: what was counted stands
      continue;
    }
    if (c == '{' || c == '[') deepest = std::max(deepest, ++depth);
    else if ((c == '}' || c == ']') && depth > 0) --depth;
    ++p;
  }
  return deepest;
}

size_t decodeString(std::string_view s, size_t p, std::string& out) {
  out.clear();
  if (p >= s.size() || s[p] != '"') return npos;
  auto end = decodeJsonString(s, p, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  return end ? *end : npos;
}

void appendIndented(std::string& out, std::string_view raw, int depth) {
  const size_t n = raw.size();
  size_t p = 0;
  // `depth` is the level of the members of the innermost open container; while it is past
  // kIndentLevels nothing but the tokens is written.
  const auto lines = [&] { return depth <= kIndentLevels; };
  while (p < n) {
    char c = raw[p];
    if (ws(c)) {
      ++p;
      continue;
    }
    if (c == '"') {
      size_t e = scanString(raw, p);
      if (e == npos) e = n;  // cannot happen for a valid value; copy the rest rather than loop
      out.append(raw.data() + p, e - p);
      p = e;
      continue;
    }
    if (c == '{' || c == '[') {
      out += c;
      size_t q = skipWs(raw, p + 1);
      if (q < n && raw[q] == (c == '{' ? '}' : ']')) {
        out += raw[q];
        p = q + 1;
        continue;
      }
      ++depth;
      if (lines()) newline(out, depth);
      p = q;
      continue;
    }
    if (c == '}' || c == ']') {
      if (lines()) newline(out, depth - 1);
      --depth;
      out += c;
      ++p;
      continue;
    }
    if (c == ',') {
      out += ',';
      if (lines()) newline(out, depth);
      ++p;
      continue;
    }
    if (c == ':') {
      out += lines() ? ": " : ":";
      ++p;
      continue;
    }
    size_t start = p;
    while (p < n && !ws(raw[p]) && raw[p] != ',' && raw[p] != '}' && raw[p] != ']' && raw[p] != ':') ++p;
    out.append(raw.data() + start, p - start);
  }
}

void appendString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(text.data() + start, text.size() - start);
  out += '"';
}

bool isNull(std::string_view raw) {
  size_t p = skipWs(raw, 0);
  return raw.substr(p, 4) == "null" && skipWs(raw, p + 4) == raw.size();
}

std::optional<std::string> asText(std::string_view raw) {
  size_t p = skipWs(raw, 0);
  if (isNull(raw)) return std::string();
  std::string out;
  size_t e = decodeString(raw, p, out);
  if (e == npos || skipWs(raw, e) != raw.size()) return std::nullopt;
  return out;
}

std::optional<bool> asBool(std::string_view raw) {
  size_t p = skipWs(raw, 0);
  std::string_view rest = raw.substr(p);
  auto only = [&](std::string_view lit) {
    return rest.substr(0, lit.size()) == lit && skipWs(raw, p + lit.size()) == raw.size();
  };
  if (only("true")) return true;
  if (only("false") || only("null")) return false;
  return std::nullopt;
}

}  // namespace krv::json_text
