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
  res.baseHeaders = kGuardHeaders;
  return true;
}

}  // namespace krv
