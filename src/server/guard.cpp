#include "server/guard.h"

#include "core/text.h"

#include <algorithm>
#include <span>
#include <utility>
#include <cctype>

namespace krv {

namespace {
// The first value of a request header, empty when absent; no copy, as the guard runs for every
// request.
std::string_view headerText(const HttpRequest& req, std::string_view name) {
  auto it = req.headers.find(name);
  return it == req.headers.end() ? std::string_view{} : std::string_view(it->second);
}
}  // namespace

requestGuard::requestGuard(std::string port, std::string listenAddr)
    : port_(std::move(port)),
      h1_("127.0.0.1:" + port_),
      h2_("localhost:" + port_),
      h3_("[::1]:" + port_),
      h4_(asciiLower(listenAddr)) {}

bool requestGuard::hostAllowed(std::string_view host) const {
  return equalsAsciiCaseless(host, h1_) || equalsAsciiCaseless(host, h2_) || equalsAsciiCaseless(host, h3_) ||
         (!h4_.empty() && equalsAsciiCaseless(host, h4_));
}

bool requestGuard::originAllowed(std::string_view origin) const {
  constexpr std::string_view scheme = "http://";
  if (!origin.starts_with(scheme)) return false;
  return hostAllowed(origin.substr(scheme.size()));
}

namespace {
using headerPair = std::pair<std::string_view, std::string_view>;
// On every reply: no page may frame the interface.
constexpr headerPair kFrameHeaders[] = {{"X-Frame-Options", "DENY"}, {"Content-Security-Policy", "frame-ancestors 'none'"}};
// On every reply the guard admits: a window of its own and no resource of another origin.
constexpr headerPair kAdmittedHeaders[] = {{"Cross-Origin-Opener-Policy", "same-origin"},
                                             {"Cross-Origin-Embedder-Policy", "require-corp"},
                                             {"Cache-Control", "no-store"}};

// Sets each header. `fresh`: the response had none of these names before (it had no header when
// the screen began it), so they are added without a search for one to replace.
void putHeaders(HttpResponse& res, std::span<const headerPair> hs, bool fresh) {
  for (auto [k, v] : hs) {
    if (fresh)
      res.headers.emplace_back(k, v);
    else
      res.setHeader(std::string(k), std::string(v));
  }
}
}  // namespace

void setFrameHeaders(HttpResponse& res) { putHeaders(res, kFrameHeaders, res.headers.empty()); }

void writePlain(HttpResponse& res, int status, std::string_view text) {
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body.assign(text);
  res.body.push_back('\n');
}

bool requestGuard::admit(const HttpRequest& req, HttpResponse& res) const {
  // The guard's five headers and a handler's few, without growing the list on the way.
  const bool fresh = res.headers.empty();
  res.headers.reserve(res.headers.size() + 8);
  putHeaders(res, kFrameHeaders, fresh);
  // A request without Host (HTTP/1.0) has the empty host, which is never allowed.
  if (!hostAllowed(headerText(req, "Host"))) {
    writePlain(res, 403, "forbidden host");
    return false;
  }
  if (auto origin = headerText(req, "Origin"); !origin.empty() && !originAllowed(origin)) {
    writePlain(res, 403, "forbidden origin");
    return false;
  }
  if (headerText(req, "Sec-Fetch-Site") == "cross-site") {
    bool nav = (req.method == "GET" || req.method == "HEAD") && headerText(req, "Sec-Fetch-Mode") == "navigate";
    if (!nav) {
      writePlain(res, 403, "forbidden origin");
      return false;
    }
  }
  putHeaders(res, kAdmittedHeaders, fresh);
  return true;
}

}  // namespace krv
