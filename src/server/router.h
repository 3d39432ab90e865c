// The router of the local server: method + path patterns, "{name}" matching one path segment,
// and method-less subtrees ("/go2rtc/") with one fallback ("/", the static files).
//
// A pattern with a method wins over every subtree; a GET pattern also answers HEAD. A request
// whose method matches no pattern for its path falls through to the subtrees and then to the
// fallback, so the server never answers 405 (the static files answer 404). Routes are added
// while the core starts and only read afterwards; dispatch takes no lock.
//
// A route the table marks `handlerKind::nonBlocking` promises that its handler never waits (no
// file, network or child process, no lock held by slow work): the server may then call it on
// an event-loop thread that serves many connections (server.h). Unmarked routes are blocking.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/http.h"
#include "core/text.h"

namespace krv {

enum class handlerKind { blocking, nonBlocking };
// A route whose handler waits only in some states (health pings go2rtc only while it runs) says
// per request, when its header is in, which kind it is this time.
using handlerKindRule = std::function<handlerKind(const HttpRequest&)>;

class router {
 public:
  // pattern: "/api/cameras/{name}". Segments are compared with the canonical, decoded path.
  void handle(std::string method, std::string_view pattern, HttpHandler h, handlerKind kind = handlerKind::blocking);
  void handle(std::string method, std::string_view pattern, HttpHandler h, handlerKindRule kind);
  // Every method on prefix and below; prefix ends with "/" ("/go2rtc/").
  void subtree(std::string prefix, HttpHandler h);
  // Everything else.
  void fallback(HttpHandler h, handlerKind kind = handlerKind::blocking);

  void dispatch(HttpRequest& req, HttpResponse& res) const;
  // Whether a pattern with the request's method or a subtree takes the request (and its
  // "{name}" segments are put into it); false when it would fall to the fallback.
  bool routed(HttpRequest& req) const { return match(req).routed; }
  struct matchResult {
    bool routed = false;
    handlerKind kind = handlerKind::blocking;  // of the route, or of the fallback when not routed
  };
  matchResult match(HttpRequest& req) const;

 private:
  struct found {
    const HttpHandler* h = nullptr;
    handlerKind kind = handlerKind::blocking;
  };
  // `wantKind`: run the route's rule for its kind (the screen's match); a dispatch needs none.
  found find(HttpRequest& req, bool wantKind) const;
  struct route;
  // The first of the routes before `before` that takes the request, its "{name}" segments put
  // into it; null when none does.
  const route* walk(HttpRequest& req, size_t before) const;
  struct seg {
    std::string text;
    bool param = false;
  };
  struct route {
    std::string method;
    std::vector<seg> segs;
    HttpHandler h;
    handlerKind kind;
    handlerKindRule rule;  // when set, decides instead of kind
  };
  std::vector<route> routes_;
  // The routes of a fixed path (no "{name}" segment) that no earlier route takes a request from,
  // by path: for a request of that path and the route's method, the first route the walk would
  // find. Most requests are found here without the walk.
  std::unordered_map<std::string, std::vector<size_t>, textHash, std::equal_to<>> fixed_;
  std::vector<std::pair<std::string, HttpHandler>> subtrees_;
  HttpHandler fallback_;
  handlerKind fallbackKind_ = handlerKind::blocking;
};

// The one canonical form of a request target's path, computed before the guard and used by the
// session check and the router alike. The raw path is split on "/" and each segment
// percent-decoded. Refused (nullopt): a target that does not begin with "/", an empty segment
// other than a trailing one ("//api"), a "." or ".." segment (also written with %2e), a segment
// that decodes to contain "/" or NUL, and bad percent escapes. No form is ever rewritten into
// another, so "//api/cameras" or "/x/../api/cameras" never reach the API.
struct canonTarget {
  std::string path;
  std::string rawQuery;
};
std::optional<canonTarget> canonicalTarget(std::string_view target);

}  // namespace krv
