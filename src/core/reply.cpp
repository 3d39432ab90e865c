#include "core/reply.h"

#include "core/mask.h"

namespace krv {

namespace {
// Inside JSON text "<", ">" and "&" can only stand in strings, so escaping them everywhere in
// the serialised text is exact.
std::string escapeHTML(const std::string& s) {
  if (s.find_first_of("<>&") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}
template <class J>
void write(HttpResponse& res, int status, const J& v) {
  res.status = status;
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.body = escapeHTML(dumpJson(v));
  res.body.push_back('\n');
}
}  // namespace

std::string maskReplyText(std::string_view text) { return maskURL(text); }

void writeJSON(HttpResponse& res, int status, const Json& v) { write(res, status, v); }
void writeJSON(HttpResponse& res, int status, const OrderedJson& v) { write(res, status, v); }

void writeErr(HttpResponse& res, int status, std::string_view text) {
  writeJSON(res, status, Json{{"error", maskReplyText(text)}});
}

void writeCodeErr(HttpResponse& res, int status, std::string_view code, std::string_view text, std::string_view field) {
  Json j{{"code", std::string(code)}, {"error", maskReplyText(text)}};
  if (!field.empty()) j["field"] = std::string(field);
  writeJSON(res, status, j);
}

bool decodeStrict(HttpResponse& res, const HttpRequest& req, long long limit, std::initializer_list<strictBind> dst) {
  auto refuse = [&] {
    writeErr(res, 400, kBadJSONText);
    return false;
  };
  if (limit < 0) limit = 0;
  if (req.body.size() > static_cast<unsigned long long>(limit)) return refuse();
  auto doc = parseJson(req.body);
  if (!doc || !doc->is_object()) return refuse();
  // Check every member before writing any, so a refused body leaves the destination untouched.
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const strictBind* b = nullptr;
    for (const auto& d : dst)
      if (d.name == it.key()) b = &d;
    if (!b) return refuse();
    const Json& v = it.value();
    if (v.is_null()) continue;
    bool ok = std::visit(
        [&](auto* p) {
          using P = std::remove_pointer_t<decltype(p)>;
          if constexpr (std::is_same_v<P, std::string> || std::is_same_v<P, std::optional<std::string>>)
            return v.is_string();
          else if constexpr (std::is_same_v<P, bool>)
            return v.is_boolean();
          else
            return v.is_number_integer() &&
                   !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX));
        },
        b->to);
    if (!ok) return refuse();
  }
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const Json& v = it.value();
    if (v.is_null()) continue;
    for (const auto& d : dst) {
      if (d.name != it.key()) continue;
      std::visit(
          [&](auto* p) {
            using P = std::remove_pointer_t<decltype(p)>;
            if constexpr (std::is_same_v<P, std::string> || std::is_same_v<P, std::optional<std::string>>)
              *p = v.get<std::string>();
            else if constexpr (std::is_same_v<P, bool>)
              *p = v.get<bool>();
            else
              *p = v.get<int64_t>();
          },
          d.to);
    }
  }
  return true;
}

}  // namespace krv
