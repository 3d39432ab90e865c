#include "server/guard.h"

#include "core/text.h"

#include <algorithm>
#include <cctype>

namespace krv {

requestGuard::requestGuard(std::string port, std::string listenAddr)
    : port_(std::move(port)),
      h1_("127.0.0.1:" + port_),
      h2_("localhost:" + port_),
      h3_("[::1]:" + port_),
      h4_(asciiLower(listenAddr)) {}

bool requestGuard::hostAllowed(std::string_view host) const {
  std::string h = asciiLower(host);
  return h == h1_ || h == h2_ || h == h3_ || (!h4_.empty() && h == h4_);
}

bool requestGuard::originAllowed(std::string_view origin) const {
  constexpr std::string_view scheme = "http://";
  if (!origin.starts_with(scheme)) return false;
  return hostAllowed(origin.substr(scheme.size()));
}

void setFrameHeaders(HttpResponse& res) {
  res.setHeader("X-Frame-Options", "DENY");
  res.setHeader("Content-Security-Policy", "frame-ancestors 'none'");
}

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
  if (!hostAllowed(req.header("Host").value_or(""))) {
    writePlain(res, 403, "forbidden host");
    return false;
  }
  if (auto origin = req.header("Origin"); origin && !origin->empty() && !originAllowed(*origin)) {
    writePlain(res, 403, "forbidden origin");
    return false;
  }
  if (req.header("Sec-Fetch-Site").value_or("") == "cross-site") {
    bool nav = (req.method == "GET" || req.method == "HEAD") && req.header("Sec-Fetch-Mode").value_or("") == "navigate";
    if (!nav) {
      writePlain(res, 403, "forbidden origin");
      return false;
    }
  }
  res.setHeader("Cross-Origin-Opener-Policy", "same-origin");
  res.setHeader("Cross-Origin-Embedder-Policy", "require-corp");
  res.setHeader("Cache-Control", "no-store");
  return true;
}

}  // namespace krv
