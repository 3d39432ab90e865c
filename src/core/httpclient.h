// A small HTTP client over libcurl for talking to cameras (ONVIF, snapshots) and later the
// cloud. Its rules hold for every request:
//   - no proxy, whatever the environment says;
//   - redirects are never followed: a 3xx reply is handed back with its Location header;
//   - a connect time-out and a whole-request time-out;
//   - the body is kept up to a cap (the reply says when more came);
//   - the caller's Context cancels a transfer in flight;
//   - optionally the connection is pinned to one IP, whatever host the URL names;
//   - nothing throws.
// A HttpClient holds only its settings; `send` may be called from several threads at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace krv {

struct httpClientOpts {
  Duration connectTimeout = std::chrono::seconds(3);
  Duration totalTimeout = std::chrono::seconds(10);
  size_t bodyCap = 1 << 20;  // bytes kept of a reply body
  std::string pinIP;         // when set, every connection goes to this IP (same port)

  // Camera snapshot settings (see newSnapshotHTTP); off for every other client.
  // With pinStrict the URL's host must be pinIP itself (as an address) and every socket is
  // checked to connect there; a refusal fails with the text pinRefusal before any byte is sent.
  bool pinStrict = false;
  std::string pinRefusal;
  bool insecureTLS = false;                  // TLS 1.2 or later, certificate not checked
  bool http11 = false;                       // HTTP/2 never attempted
  Duration keepAlive{0};                     // TCP keep-alive idle and interval; 0: off
  size_t declaredCap = 0;                    // a 2xx reply declaring a longer body stops before its body
  size_t errorBodyCap = static_cast<size_t>(-1);  // bytes read of a non-2xx reply body
};

struct httpReq {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, sent instead of `body` without a copy (secret bodies); the bytes must outlive send.
  std::optional<std::string_view> borrowedBody;
  // One more header line ("Name: value"), borrowed and NUL-terminated right after the view: a
  // secret (a bearer token) that no std::string of this request ever holds.
  std::optional<std::string_view> borrowedHeader;
  // When set, body bytes go here as they arrive instead of into the reply; returning false
  // ends the transfer (without error).
  std::function<bool(std::string_view)> onData;
};

struct httpReply {
  int status = 0;
  HeaderMap headers;
  std::string body;        // at most bodyCap bytes
  bool truncated = false;  // more than bodyCap bytes came
  bool declaredOver = false;  // Content-Length above declaredCap: no body byte was read
  std::optional<std::string> header(std::string_view name) const;
};

// The request did not finish within the client's whole-request time-out.
inline const ErrorId errHTTPTimeout{"HTTP: время ожидания ответа истекло", "HTTP_TIMEOUT"};

class HttpClient {
 public:
  explicit HttpClient(httpClientOpts o = {}) : o_(std::move(o)) {}
  const httpClientOpts& opts() const { return o_; }
  // A transport failure is an error (the context's error when it ended the transfer); any
  // HTTP status, 3xx included, is a reply.
  Result<httpReply> send(const Context& ctx, const httpReq& req) const;

 private:
  friend class HttpSession;
  // One request on the given handles; the easy handle is set up anew for it. `pinPassed`, when
  // given, holds the last URL whose host passed the strict pin and takes this one's when it does.
  Result<httpReply> sendOn(void* easy, void* multi, const Context& ctx, const httpReq& req,
                           std::string* pinPassed = nullptr) const;
  httpClientOpts o_;
};

// One thread's requests through a client's rules, keeping the connection between them: the
// handles and their connection cache live until `closeIdle` or the end of the session, so a
// camera polled every second is not dialled every second. A new connection is checked like any
// other (the pinned dial); a kept one was checked when it was made. Not thread-safe.
class HttpSession {
 public:
  explicit HttpSession(HttpClient c) : c_(std::move(c)) {}
  ~HttpSession() { closeIdle(); }
  HttpSession(HttpSession&& o) noexcept
      : c_(std::move(o.c_)), easy_(o.easy_), multi_(o.multi_), pinPassed_(std::move(o.pinPassed_)) {
    o.easy_ = o.multi_ = nullptr;
  }
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;
  HttpSession& operator=(HttpSession&&) = delete;

  const HttpClient& client() const { return c_; }
  Result<httpReply> send(const Context& ctx, const httpReq& req);
  // Closes the kept connection; the next request dials anew.
  void closeIdle();

 private:
  HttpClient c_;
  void* easy_ = nullptr;
  void* multi_ = nullptr;
  // The URL asked last whose host passed the strict pin: a camera asked every second for the
  // same address is not parsed again (a new connection is still checked when it is made).
  std::string pinPassed_;
};

// A URL reduced for messages: scheme, host and path (no user information, no query).
std::string httpURLForLog(std::string_view url);

}  // namespace krv
