#include "core/reply.h"

namespace krv {

namespace {
// Inside JSON text "<", ">" and "&" can only stand in strings, so escaping them everywhere in
// the serialised text is exact.
std::string escapeHTML(std::string s) {
  std::string out;
  out.reserve(s.size());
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

void writeJSON(HttpResponse& res, int status, const Json& v) { write(res, status, v); }
void writeJSON(HttpResponse& res, int status, const OrderedJson& v) { write(res, status, v); }

void writeErr(HttpResponse& res, int status, std::string_view text) {
  writeJSON(res, status, Json{{"error", std::string(text)}});
}

void writeCodeErr(HttpResponse& res, int status, std::string_view code, std::string_view text) {
  writeJSON(res, status, Json{{"error", std::string(text)}, {"code", std::string(code)}});
}

}  // namespace krv
