#include "server/guard.h"

#include "core/text.h"

#include <algorithm>
#include <span>
#include <utility>
#include <cctype>

namespace krv {

namespace {
// The fields the guard judges, each its first value (empty when absent), in one pass over the
// header and without a copy: the guard runs for every request.
struct guardFields {
  std::string_view host, origin, site, mode;
};
guardFields guardFieldsOf(const HttpRequest& req) {
  guardFields f;
  // A field not yet seen has no text at all; one seen has its value's, even when empty.
  auto take = [](std::string_view& to, const std::string& v) {
    if (!to.data()) to = v;
  };
  for (const auto& [k, v] : req.headers) {
    if (equalsAsciiCaseless(k, "Host"))
      take(f.host, v);
    else if (equalsAsciiCaseless(k, "Origin"))
      take(f.origin, v);
    else if (equalsAsciiCaseless(k, "Sec-Fetch-Site"))
      take(f.site, v);
    else if (equalsAsciiCaseless(k, "Sec-Fetch-Mode"))
      take(f.mode, v);
  }
  return f;
}
}  // namespace

requestGuard::requestGuard(std::string port, std::string listenAddr)
    : port_(std::move(port)),
      h1_("127.0.0.1:" + port_),
      h2_("localhost:" + port_),
      h3_("[::1]:" + port_),
      h4_(asciiLower(listenAddr)) {}

bool requestGuard::hostAllowed(std::string_view host) const {
  // First the name of the address the host prints, as browsers send it: byte for byte.
  if (host == h1_) return true;
  return equalsAsciiCaseless(host, h1_) || equalsAsciiCaseless(host, h2_) || equalsAsciiCaseless(host, h3_) ||
         (!h4_.empty() && equalsAsciiCaseless(host, h4_));
}

bool requestGuard::originAllowed(std::string_view origin) const {
  constexpr std::string_view scheme = "http://";
  if (!origin.starts_with(scheme)) return false;
  return hostAllowed(origin.substr(scheme.size()));
}

namespace {
// On every reply: no page may frame the interface (the first two); on every reply the guard
// admits, all of them: a window of its own and no resource of another origin.
constexpr headerPair kGuardHeaders[] = {{"X-Frame-Options", "DENY"},
                                        {"Content-Security-Policy", "frame-ancestors 'none'"},
                                        {"Cross-Origin-Opener-Policy", "same-origin"},
                                        {"Cross-Origin-Embedder-Policy", "require-corp"},
                                        {"Cache-Control", "no-store"}};
static_assert(std::ranges::all_of(kGuardHeaders, plainHeader));
constexpr std::span<const headerPair> kFrameHeaders = std::span(kGuardHeaders).first(2);
}  // namespace

void setFrameHeaders(HttpResponse& res) { res.baseHeaders = kFrameHeaders; }

void writePlain(HttpResponse& res, int status, std::string_view text) {
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body.assign(text);
  res.body.push_back('\n');
}

bool requestGuard::admit(const HttpRequest& req, HttpResponse& res) const {
  setFrameHeaders(res);
  const guardFields f = guardFieldsOf(req);
  // A request without Host (HTTP/1.0) has the empty host, which is never allowed.
  if (!hostAllowed(f.host)) {
    writePlain(res, 403, "forbidden host");
    return false;
  }
  if (!f.origin.empty() && !originAllowed(f.origin)) {
    writePlain(res, 403, "forbidden origin");
    return false;
  }
  if (f.site == "cross-site") {
    bool nav = (req.method == "GET" || req.method == "HEAD") && f.mode == "navigate";
    if (!nav) {
      writePlain(res, 403, "forbidden origin");
      return false;
    }
  }
  res.baseHeaders = kGuardHeaders;
  return true;
}

}  // namespace krv
