// Interface sessions and one-time tickets. Whoever may open the interface asks for a ticket and
// opens "/session?t=<ticket>"; the server redeems it once, within 60 s, for a session whose id
// becomes the session cookie. Every "/api/" and "/go2rtc/" request must then carry that cookie.
// Sessions live in memory only (the 16 newest are kept) and end with the core.
//
// Thread-safety: every method may be called from any thread; one mutex guards the tickets and is
// held only for list work. The sessions are a list published whole at each new one, which the
// check on every request (by every event loop) reads without a lock any other thread takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/read_mostly.h"

namespace krv {

inline constexpr std::chrono::seconds kTicketLifetime{60};
inline constexpr size_t kMaxTickets = 64;
inline constexpr size_t kMaxSessions = 16;

// 32 bytes of the system's cryptographic random source as unpadded base64url (43 characters).
// A failing random source ends the process: no token is ever made without it.
std::string randToken();

// "krv_session_" + port. Browsers send the cookies of every port of a host name, so a request may
// carry the session cookies of several hosts; every one of them is a secret of its host.
inline constexpr std::string_view kSessionCookiePrefix = "krv_session_";
std::string sessionCookieName(std::string_view port);

class sessionStore {
 public:
  using clockFn = std::function<std::chrono::system_clock::time_point()>;
  explicit sessionStore(clockFn now = {});
  sessionStore(const sessionStore&) = delete;
  sessionStore& operator=(const sessionStore&) = delete;

  std::string ticketFor(const peerIdentity& peer);
  // A ticket is consumed by every attempt, valid or not.
  std::optional<std::string> redeem(std::string_view ticket);
  std::string mintFor(const peerIdentity& peer);
  // Compares id with every held session in constant time per session, without stopping early.
  std::optional<peerIdentity> lookup(std::string_view id) const;

  size_t ticketCount() const;
  // Whether the ticket is still waiting to be redeemed (it may have expired meanwhile).
  bool ticketPending(std::string_view ticket) const;

 private:
  struct ticketInfo {
    std::string token;
    std::chrono::system_clock::time_point exp;
    peerIdentity peer;
  };
  struct sessionInfo {
    std::string id;
    peerIdentity peer;
  };
  clockFn now_;
  mutable std::mutex mu_;
  // Oldest first. Found by comparing with every one in constant time, as sessions are.
  std::vector<ticketInfo> tickets_;
  // The index of the held ticket equal to `ticket`; tickets_.size() when none is.
  size_t findTicketLocked(std::string_view ticket) const;
  // Oldest first, at most kMaxSessions; replaced whole by each new session.
  ReadMostly<const std::vector<sessionInfo>> sessions_{std::make_shared<const std::vector<sessionInfo>>()};
};

// The value of the cookie `name` in a Cookie header ("a=b; c=d"), a view into `header`; nullopt
// when absent.
std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name);

// The refusal page of "/session" (exactly as the interface's users see it, 199 bytes).
extern const std::string_view kSessionRefusalPage;

// The identity the session check put into the request; empty when there is none.
inline const peerIdentity& requestPeer(const HttpRequest& req) { return req.peer; }

}  // namespace krv
