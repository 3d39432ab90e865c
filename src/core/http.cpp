#include "core/http.h"
#include "core/text.h"


#include <algorithm>

namespace krv {

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

namespace {
template <class F>
void eachQuery(std::string_view q, F&& f) {
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto k = percentDecode(part.substr(0, eq), true);
    auto v = eq == std::string_view::npos ? std::optional<std::string>("") : percentDecode(part.substr(eq + 1), true);
    if (k && v) f(*k, *v);
  }
}
}  // namespace

std::optional<std::string> HttpRequest::query(std::string_view name) const {
  std::optional<std::string> found;
  eachQuery(rawQuery, [&](const std::string& k, const std::string& v) {
    if (!found && k == name) found = v;
  });
  return found;
}

std::vector<std::string> HttpRequest::queryAll(std::string_view name) const {
  std::vector<std::string> out;
  eachQuery(rawQuery, [&](const std::string& k, const std::string& v) {
    if (k == name) out.push_back(v);
  });
  return out;
}

std::string HttpRequest::param(std::string_view name) const {
  auto it = pathParams.find(std::string(name));
  return it == pathParams.end() ? std::string() : it->second;
}

void HttpResponse::setHeader(std::string name, std::string value) {
  for (auto& h : headers)
    if (equalsAsciiCaseless(h.first, name)) {
      h.second = std::move(value);
      return;
    }
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (auto& h : headers)
    if (equalsAsciiCaseless(h.first, name)) return h.second;
  for (auto [k, v] : baseHeaders)
    if (equalsAsciiCaseless(k, name)) return std::string(v);
  return std::nullopt;
}

bool HttpResponse::setsHeader(std::string_view name) const {
  for (auto& h : headers)
    if (equalsAsciiCaseless(h.first, name)) return true;
  return false;
}

std::vector<std::pair<std::string, std::string>> HttpResponse::allHeaders() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(baseHeaders.size() + headers.size());
  for (auto [k, v] : baseHeaders)
    if (!setsHeader(k)) out.emplace_back(k, v);
  out.insert(out.end(), headers.begin(), headers.end());
  return out;
}

}  // namespace krv
