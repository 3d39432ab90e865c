// The handler chain of the local server: guard → session check → router, and the "/session"
// route that turns a one-time ticket into the session cookie.
//
// The guard, the session check and the route match run as the server's screen, on the header
// alone: a refused request is answered without its body being read. Only a request that passed
// the guard, holds a session and matches a route with its method (or the "/go2rtc/" subtree)
// has its body read; the paths served without a session ("/session", the static files) and the
// requests that fall to the static files never take a body, so a local process without a
// session cannot make the server hold one.
#pragma once

#include <functional>
#include <string>

#include "core/http.h"
#include "server/guard.h"
#include "server/header_screen.h"
#include "server/router.h"
#include "server/session.h"

namespace krv {

inline constexpr std::string_view kSessionRequiredText = "Откройте Korvane заново из меню приложений или трея.";
inline constexpr std::string_view kOwnerOnlyText = "Это действие доступно только владельцу Korvane на этом компьютере.";

struct chainOptions {
  std::string port;            // the server's port as text
  sessionStore* sess = nullptr;
  const router* routes = nullptr;
  // Service mode only: whether a session's identity is the host owner's. Absent in desktop
  // mode, where every session may use every route.
  std::function<bool(const peerIdentity&)> isOwner;
  // Switches the guard and the session check off; honoured only in benchmark builds.
  bool benchBypass = false;
  std::string listenAddr;  // the listener's actual address, allowed as a Host as well
};

// The whole chain as the server's service. The request path is already canonical (the server
// refuses any other), so the session check and the router see the same path.
HttpService buildChain(chainOptions opts);

// The session check alone: the paths "/api/..." and "/go2rtc/..." need a known session cookie
// (else 401 SESSION_REQUIRED) and, in service mode, the owner's session except on "/api/health"
// (else 403 OWNER_ONLY). On success the session's identity is put into the request.
bool requireSession(const chainOptions& opts, HttpRequest& req, HttpResponse& res);

// GET "/session": redeems the ticket "t"; 303 to "/" with the session cookie, or 403 with the
// fixed refusal page. `opened` is told of every successful redemption (usage reporting).
HttpHandler sessionRoute(sessionStore& sess, std::string port, std::function<void(const peerIdentity&)> opened);

}  // namespace krv
