// The request guard: the first link of the server's handler chain. It admits only requests that
// name the server by one of its own loopback host names and port (or by the address it listens
// on, which the session address it prints carries), that come from its own origin
// (or carry none), and that are not cross-site other than top-level GET/HEAD navigations. It
// marks every reply as not framable, and every admitted reply as cross-origin isolated and not
// cacheable. The guard holds no state beyond the server's port, fixed at start.
#pragma once

#include <string>
#include <string_view>

#include "core/http.h"

namespace krv {

class requestGuard {
 public:
  // `listenAddr` is the listener's actual address ("127.0.0.2:P", "[::1]:P"); empty allows the
  // three loopback names alone.
  explicit requestGuard(std::string port, std::string listenAddr = {});

  // The Host value, compared after lower-casing, must be exactly "127.0.0.1:P", "localhost:P",
  // "[::1]:P" or the listen address.
  bool hostAllowed(std::string_view host) const;
  // "http://" (case-sensitive) followed by an allowed host (lower-cased), nothing after it.
  bool originAllowed(std::string_view origin) const;

  // Runs the guard. On refusal it writes the 403 reply and returns false; on admission it sets
  // the admitted headers and returns true. The frame headers are set either way.
  bool admit(const HttpRequest& req, HttpResponse& res) const;

 private:
  std::string port_;
  std::string h1_, h2_, h3_, h4_;
};

// The frame-denial headers that every reply carries, refusals included.
void setFrameHeaders(HttpResponse& res);
// A plain-text reply: the text and a line feed, "text/plain; charset=utf-8", nosniff.
void writePlain(HttpResponse& res, int status, std::string_view text);

}  // namespace krv
