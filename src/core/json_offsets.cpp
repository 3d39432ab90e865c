#include "core/json_offsets.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/json_string.h"

namespace krv {

bool jsonOffsetReader::parse(Json& out) {
  ws();
  if (!value(out, "")) return false;
  ws();
  trailing = p_ != s_.size();
  return true;
}

size_t jsonOffsetReader::endOf(const std::string& ptr) const {
  auto it = ends.find(ptr);
  return it == ends.end() ? 0 : it->second;
}

std::string jsonOffsetReader::memberPtr(const std::string& ptr, std::string_view key) {
  std::string out = ptr + "/";
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

bool jsonOffsetReader::fail(failKind k) {
  if (kind == failKind::none) {
    kind = k;
    failAt = p_;
  }
  return false;
}

void jsonOffsetReader::ws() {
  while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
}

bool jsonOffsetReader::value(Json& out, const std::string& ptr) {
  if (p_ >= s_.size()) return fail(failKind::eof);
  char c = s_[p_];
  bool ok;
  // The reader recurses per level: a file of nothing but brackets must end in an error, not
  // in a stack overflow. Our files nest three levels deep.
  if ((c == '{' || c == '[') && depth_ >= kMaxDepth) return fail(failKind::syntax);
  if (c == '{') {
    ++depth_;
    ok = object(out, ptr);
    --depth_;
  } else if (c == '[') {
    ++depth_;
    ok = array(out, ptr);
    --depth_;
  }
  else if (c == '"') {
    std::string str;
    ok = string(str);
    if (ok) out = std::move(str);
  } else if (c == 't' || c == 'f' || c == 'n') ok = literal(out);
  else if (c == '-' || (c >= '0' && c <= '9')) ok = number(out);
  else return fail(failKind::syntax);
  if (ok) ends[ptr] = p_;
  return ok;
}

bool jsonOffsetReader::literal(Json& out) {
  for (auto [word, val] : {std::pair<std::string_view, Json>{"true", true}, {"false", false}, {"null", nullptr}}) {
    if (s_.substr(p_, word.size()) == word) {
      p_ += word.size();
      out = val;
      return true;
    }
    if (word.substr(0, s_.size() - p_) == s_.substr(p_) && s_.size() - p_ < word.size()) return fail(failKind::eof);
  }
  return fail(failKind::syntax);
}

bool jsonOffsetReader::number(Json& out) {
  size_t start = p_;
  if (s_[p_] == '-') ++p_;
  auto digits = [&] {
    size_t b = p_;
    while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    return p_ - b;
  };
  if (p_ >= s_.size()) return fail(failKind::eof);
  if (s_[p_] == '0') ++p_;
  else if (!digits()) return fail(failKind::syntax);
  bool integral = true;
  if (p_ < s_.size() && s_[p_] == '.') {
    ++p_;
    integral = false;
    if (!digits()) return fail(p_ >= s_.size() ? failKind::eof : failKind::syntax);
  }
  if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
    ++p_;
    integral = false;
    if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
    if (!digits()) return fail(p_ >= s_.size() ? failKind::eof : failKind::syntax);
  }
  std::string text(s_.substr(start, p_ - start));
  if (integral) {
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) out = std::strtod(text.c_str(), nullptr);
    else out = v;
  } else {
    out = std::strtod(text.c_str(), nullptr);
  }
  return true;
}

bool jsonOffsetReader::string(std::string& out) {
  auto end = decodeJsonString(s_, p_, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  if (!end) {
    p_ = end.error().at;
    return fail(end.error().fault == jsonStringFault::cut ? failKind::eof : failKind::syntax);
  }
  p_ = *end;
  return true;
}

bool jsonOffsetReader::object(Json& out, const std::string& ptr) {
  ++p_;
  out = Json::object();
  ws();
  if (p_ < s_.size() && s_[p_] == '}') {
    ++p_;
    return true;
  }
  for (;;) {
    ws();
    if (p_ >= s_.size()) return fail(failKind::eof);
    if (s_[p_] != '"') return fail(failKind::syntax);
    std::string key;
    if (!string(key)) return false;
    ws();
    if (p_ >= s_.size()) return fail(failKind::eof);
    if (s_[p_] != ':') return fail(failKind::syntax);
    ++p_;
    ws();
    Json v;
    if (!value(v, memberPtr(ptr, key))) return false;
    out[key] = std::move(v);
    ws();
    if (p_ >= s_.size()) return fail(failKind::eof);
    if (s_[p_] == ',') {
      ++p_;
      continue;
    }
    if (s_[p_] == '}') {
      ++p_;
      return true;
    }
    return fail(failKind::syntax);
  }
}

bool jsonOffsetReader::array(Json& out, const std::string& ptr) {
  ++p_;
  out = Json::array();
  ws();
  if (p_ < s_.size() && s_[p_] == ']') {
    ++p_;
    return true;
  }
  for (size_t i = 0;; ++i) {
    ws();
    Json v;
    if (!value(v, ptr + "/" + std::to_string(i))) return false;
    out.push_back(std::move(v));
    ws();
    if (p_ >= s_.size()) return fail(failKind::eof);
    if (s_[p_] == ',') {
      ++p_;
      continue;
    }
    if (s_[p_] == ']') {
      ++p_;
      return true;
    }
    return fail(failKind::syntax);
  }
}

namespace {

bool typeFits(const Json& v, jtype t) {
  if (v.is_null()) return true;  // null leaves the default, as the decoder does
  switch (t) {
    case jtype::string: return v.is_string();
    case jtype::integer: return v.is_number_integer();
    case jtype::boolean: return v.is_boolean();
    case jtype::array: return v.is_array();
  }
  return false;
}

}  // namespace

std::optional<ruleBreak> checkRules(const Json& obj, std::span<const memberRule> rules, const jsonOffsetReader& p,
                                    const std::string& ptr) {
  if (!obj.is_object()) return ruleBreak{false, p.endOf(ptr)};
  std::vector<std::pair<size_t, std::string>> order;
  for (auto& [k, v] : obj.items()) order.emplace_back(p.endOf(jsonOffsetReader::memberPtr(ptr, k)), k);
  std::sort(order.begin(), order.end());
  for (auto& [end, k] : order) {
    const Json& v = obj.at(k);
    const std::string at = jsonOffsetReader::memberPtr(ptr, k);
    const memberRule* rule = nullptr;
    for (auto& r : rules)
      if (r.name == k) rule = &r;
    if (!rule) return ruleBreak{true, end};
    if (!typeFits(v, rule->type)) return ruleBreak{false, p.endOf(at)};
    if (rule->type == jtype::array && !rule->items.empty() && v.is_array())
      for (size_t i = 0; i < v.size(); ++i)
        if (auto b = checkRules(v[i], rule->items, p, at + "/" + std::to_string(i))) return b;
  }
  return std::nullopt;
}

}  // namespace krv
