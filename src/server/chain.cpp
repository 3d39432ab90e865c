#include "server/chain.h"

#include "core/reply.h"

namespace krv {

namespace {
// The paths that need a session; every other one is served to anyone the guard admits.
bool sessionChecked(std::string_view path) { return path.starts_with("/api/") || path.starts_with("/go2rtc/"); }

// The check with the cookie's name made once (the chain's screen runs it for every request).
bool requireSessionNamed(const chainOptions& opts, std::string_view name, HttpRequest& req, HttpResponse& res) {
  if (!sessionChecked(req.path)) return true;
  std::optional<peerIdentity> peer;
  for (auto [it, end] = req.headers.equal_range("Cookie"); it != end && !peer; ++it)
    if (auto v = cookieValue(it->second, name)) peer = opts.sess->lookup(*v);
  if (!peer) {
    writeCodeErr(res, 401, "SESSION_REQUIRED", kSessionRequiredText);
    return false;
  }
  if (opts.isOwner && req.path != "/api/health" && !opts.isOwner(*peer)) {
    writeCodeErr(res, 403, "OWNER_ONLY", kOwnerOnlyText);
    return false;
  }
  req.peer = std::move(*peer);
  req.hasSession = true;
  return true;
}
}  // namespace

bool requireSession(const chainOptions& opts, HttpRequest& req, HttpResponse& res) {
  return requireSessionNamed(opts, sessionCookieName(opts.port), req, res);
}

HttpService buildChain(chainOptions opts) {
  auto guard = std::make_shared<requestGuard>(opts.port, opts.listenAddr);
  const router* routes = opts.routes;
  std::string cookie = sessionCookieName(opts.port);
  HttpScreen screen = [opts = std::move(opts), cookie = std::move(cookie), guard](HttpRequest& req, HttpResponse& res) {
    if (opts.benchBypass) return headerVerdict::readBody;
    if (!guard->admit(req, res)) return headerVerdict::refused;
    if (!requireSessionNamed(opts, cookie, req, res)) return headerVerdict::refused;
    auto m = opts.routes->match(req);
    // Non-blocking routes (the embedded files, health) take no body.
    if (m.kind == handlerKind::nonBlocking) return headerVerdict::nonBlocking;
    if (!sessionChecked(req.path) || !m.routed) return headerVerdict::noBody;
    return headerVerdict::readBody;
  };
  return {std::move(screen), [routes](HttpRequest& req, HttpResponse& res) { routes->dispatch(req, res); }};
}

HttpHandler sessionRoute(sessionStore& sess, std::string port, std::function<void(const peerIdentity&)> opened) {
  return [&sess, port = std::move(port), opened = std::move(opened)](HttpRequest& req, HttpResponse& res) {
    auto id = sess.redeem(req.query("t").value_or(""));
    if (!id) {
      res.status = 403;
      res.setHeader("Content-Type", "text/html; charset=utf-8");
      res.body.assign(kSessionRefusalPage);
      return;
    }
    if (opened) {
      if (auto p = sess.lookup(*id)) opened(*p);
    }
    res.status = 303;
    res.setHeader("Set-Cookie", sessionCookieName(port) + "=" + *id + "; Path=/; HttpOnly; SameSite=Strict");
    res.setHeader("Location", "/");
  };
}

}  // namespace krv
