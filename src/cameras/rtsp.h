// The RTSP prober: finds out with DESCRIBE requests whether a camera serves a stream at an
// address, port and path, with or without credentials, and searches a main and a sub-stream
// path when the user gave none. Only DESCRIBE is ever sent; the SDP in a reply is read past.
//
// Authentication is Basic or Digest (cameras/httpauth.h, shared with the SOAP client and the
// HTTP snapshot requests); a Digest refusal that says stale=true is answered once more.
//
// Every call is a plain blocking function on connections of its own and keeps no state, so any
// number may run at once. Each takes the caller's Context: when the request that asked for a
// probe goes away, the probe ends at once with the context's error.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cameras/httpauth.h"
#include "cameras/tcp.h"
#include "core/context.h"
#include "core/error.h"

namespace krv {

using namespace std::chrono_literals;

// The error of stream discovery. Outcome codes: "auth_failed", "no_rtsp_answer", "unreachable".
// The error's text is `msg`; the cause (when any) is the wrapped error.
struct camFailure : ErrorDetail {
  std::string outcome;
  std::string msg;
};
Error makeCamFailure(std::string outcome, std::string msg, const Error* cause = nullptr);

// The camera answers but refuses the credentials (compared by identity).
inline const ErrorId errAuth{"камера отвечает, но логин/пароль не подошли", "auth_failed"};
// A connection was accepted but no complete reply line came before the deadline.
inline const ErrorId errNoAnswer{"нет ответа по RTSP"};

// The outcome code of a discovery error.
std::string camFailureOutcome(const Error& e);

inline constexpr Duration probeTimeout = 2s;
inline constexpr Duration connAliveWait = 100ms;
inline constexpr size_t rtspReplyBudget = 65536;  // bytes per connection, all its replies together
inline constexpr size_t rtspReadBuffer = 4096;
inline constexpr int rtspMaxHeaderLines = 64;

// A status code and an error (empty Error for none), the two results of one probe.
struct probeResult {
  int code = 0;
  Error err;
};
struct describeResult {
  int code = 0;
  std::vector<std::string> challenges;  // WWW-Authenticate values in reply order
  Error err;
};

// The main path template, or a camFailure / errAuth.
Result<std::string> findStream(const Context& ctx, std::string_view ip, int port, std::string_view user,
                               std::string_view pass);
// A sub path next to a known main path (the candidate as derived, not filled in); nullopt when
// none answers. With viaOnvif the main path is camera-given and probed as it is.
std::optional<std::string> findSub(const Context& ctx, std::string_view ip, int port, std::string_view user,
                                   std::string_view pass, std::string_view mainPath, bool viaOnvif);
std::vector<std::string> subPathCandidates(std::string_view mainPath);

// The standard probe of one filled-in path: 200 found, 401 refused, 0 no usable reply.
probeResult probePathSameConn(const Context& ctx, std::string_view ip, int port, std::string_view path,
                              std::string_view user, std::string_view pass);
// The same check on fresh connections.
probeResult probePath(const Context& ctx, std::string_view ip, int port, std::string_view path,
                      std::string_view user, std::string_view pass);

// The reply reader of one connection: a 4096-byte buffer over a 64 KiB budget, counting the
// bytes taken from the connection. A body longer than the budget is dropped as far as it goes.
class rtspReader {
 public:
  explicit rtspReader(TcpConn& c) : c_(c) {}
  // One line up to and including "\n". Errors: errIOTimeout at the deadline, errReplyEnd when
  // the peer closed or the budget is used up, another error for a failed read.
  Result<std::string> readLine();
  Status discard(size_t n);
  size_t buffered() const { return w_ - r_; }
  // The byte budget is used up: the connection can carry no further reply.
  bool spent() const { return left_ == 0; }
  int64_t count() const { return n_; }

 private:
  Status fill();
  TcpConn& c_;
  char buf_[rtspReadBuffer];
  size_t r_ = 0, w_ = 0;
  size_t left_ = rtspReplyBudget;
  int64_t n_ = 0;
};
inline const ErrorId errReplyEnd{"ответ RTSP оборвался"};

describeResult describe(const Context& ctx, std::string_view ip, int port, std::string_view uri,
                        std::string_view authz);
describeResult sendDescribe(TcpConn& c, rtspReader& rd, std::string_view uri, std::string_view authz, int cseq);
describeResult readResponse(rtspReader& rd);

// "rtsp://" + host:port + path.
std::string rtspURI(std::string_view ip, int port, std::string_view path);

// Every "USER" and "PASS" of a template replaced by the query-escaped credentials.
std::string substitute(std::string_view tpl, std::string_view user, std::string_view pass);

// An Authorization value for DESCRIBE of `uri`, or empty.
std::string buildAuth(std::span<const std::string> challenges, std::string_view user, std::string_view pass,
                      std::string_view uri);

}  // namespace krv
