// The shape of a local API request and reply as handlers see them. The server module parses
// requests, runs the guard and the session check and calls a handler; the domain modules offer
// their handlers as plain functions of this type, so they never depend on the server.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/text.h"
#include "core/urlcodec.h"

namespace krv {

// Header names compare without regard to letter case.
struct HeaderLess {
  // Inline: every lookup and insert of a request's headers compares with it.
  bool operator()(std::string_view a, std::string_view b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      auto x = static_cast<unsigned char>(asciiLower(a[i])), y = static_cast<unsigned char>(asciiLower(b[i]));
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
  using is_transparent = void;
};
using HeaderMap = std::multimap<std::string, std::string, HeaderLess>;
using headerPair = std::pair<std::string_view, std::string_view>;

// The headers the server frames a body with: it writes them itself, whatever a handler set.
constexpr bool framingHeaderName(std::string_view k) {
  auto is = [&](std::string_view lower) {
    if (k.size() != lower.size()) return false;
    for (size_t i = 0; i < k.size(); ++i)
      if (asciiLower(k[i]) != lower[i]) return false;
    return true;
  };
  return is("content-length") || is("transfer-encoding");
}

// Whether a header goes on the wire as it stands: no byte of it would end its line early (CR or
// LF; a colon in the name), and it is not a framing header.
constexpr bool plainHeader(headerPair h) {
  for (char c : h.first)
    if (c == '\r' || c == '\n' || c == ':') return false;
  for (char c : h.second)
    if (c == '\r' || c == '\n') return false;
  return !h.first.empty() && !framingHeaderName(h.first);
}

struct peerIdentity {
  std::string sid;
  std::string session;
};

struct HttpResponse;

struct HttpRequest {
  std::string method;              // "GET", "POST", ...
  std::string path;                // canonical, percent-decoded path ("/api/cameras/cam-1")
  std::string rawQuery;            // the text after "?", undecoded
  HeaderMap headers;
  std::string body;
  // Routes marked secret (a password in the body): the body, in a buffer the server zeroes once
  // the reply is written, and `body` stays empty. `secretFailed`: the body could not be read
  // whole within the route's limit.
  std::string_view secretBody;
  bool secretFailed = false;
  std::map<std::string, std::string> pathParams;  // {name} segments of the matched pattern
  peerIdentity peer;
  // The request carried a valid session (set by the session check with `peer`).
  bool hasSession = false;
  Context ctx;                     // ends when the client goes away or the server stops
  std::string remoteAddr;          // "127.0.0.1:54321"
  // Set when the handler runs on one of the server's event loops, which serve other connections
  // too: whatever the handler would wait for, it must not wait here.
  bool onEventLoop = false;
  // The route the server's router found when it screened the request (`by` the router, `h` its
  // handler, null for the fallback), so that the dispatch does not look for it again.
  struct matchedRoute {
    const void* by = nullptr;
    const std::function<void(HttpRequest&, HttpResponse&)>* h = nullptr;
  } matched;

  std::optional<std::string> header(std::string_view name) const;
  // The first value of a query parameter, percent-decoded; nullopt when absent.
  std::optional<std::string> query(std::string_view name) const;
  // Every value of a query parameter, percent-decoded.
  std::vector<std::string> queryAll(std::string_view name) const;
  std::string param(std::string_view name) const;
};

// A reply body the server reads from an open descriptor while it sends it, so a large body is
// never held in memory and the connection stays open for the next request. The pieces go out in
// order: each one's text, then `length` bytes of `fd` from `offset`, read with the descriptor's
// position left alone (several replies may read one descriptor at once).
//
// The body owns `close` (the release of the descriptor and of whatever keeps it open): the
// server calls it exactly once, as soon as it is done with the descriptor (the body is out, the
// client went, a read failed, the server's stop cut the reply), and the destructor calls it when
// the reply was never sent. A read that fails or ends early closes the connection: the client
// never gets a short body under the full Content-Length.
struct HttpBodyStream {
  struct piece {
    std::string text;
    uint64_t offset = 0, length = 0;
  };
  int fd = -1;
  std::vector<piece> pieces;
  std::function<void()> close;

  HttpBodyStream() = default;
  HttpBodyStream(const HttpBodyStream&) = delete;
  HttpBodyStream& operator=(const HttpBodyStream&) = delete;
  ~HttpBodyStream() { finish(); }

  // The Content-Length of the whole body.
  uint64_t size() const {
    uint64_t n = 0;
    for (const auto& p : pieces) n += p.text.size() + p.length;
    return n;
  }
  // Calls `close` the first time only.
  void finish() {
    if (auto c = std::exchange(close, {})) c();
  }
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // Headers from a table kept for the run (the guard's, on every reply it answers), or by
  // `staticOwner` (a cached reply's), sent before `headers`, each unless `headers` has one of
  // its name: a handler's header of that name takes its place. Nothing of them is copied per
  // reply, nor checked: each must be a `plainHeader` (a table of constants is checked where it
  // is compiled).
  std::span<const headerPair> baseHeaders;
  std::string body;
  // When set, the server streams the file instead of `body` (clip serving). With status 206 and
  // a "Content-Range: bytes a-b/n" header the server sends only that range of the file.
  std::string filePath;
  // When not empty, the server sends these bytes instead of `body`, so nothing is copied per
  // request. They must outlive the reply: bytes there for the whole run (the embedded interface
  // files), or bytes that `staticOwner` keeps alive (a cached reply shared by many requests),
  // which the server holds until the last byte is out.
  std::string_view staticBody;
  std::shared_ptr<const void> staticOwner;
  // When not -1: `staticBody`'s bytes lie also at `staticOffset` in this descriptor, a file open
  // for the whole run (the executable, for the embedded interface files). An event loop then
  // sends them from the file (sendfile, no copy through memory); every other path sends
  // `staticBody`.
  int staticFd = -1;
  uint64_t staticOffset = 0;
  // When set, the server sends this body instead of `body`, reading it as it goes (clip serving).
  std::shared_ptr<HttpBodyStream> stream;
  // Connection takeover (WebSocket relay). When set, the server writes no reply: it hands the
  // client socket's descriptor to the hook, together with any bytes it had already read past the
  // request, and the hook owns and closes the descriptor. The hook runs on the connection's own
  // task with the request's context, which ends when the server stops; the headers set so far
  // (the guard's among them) are those of `allHeaders`, for the hook to send with its own reply.
  std::function<void(int fd, std::string pending, const Context& ctx)> upgrade;
  // Called by the server once the reply has been written (or its write failed), on the
  // connection's task: for work that must come only after the client has its answer (the quit
  // after an update launch). It must return quickly.
  std::function<void()> afterWrite;

  // The body in memory as it is sent: `staticBody` when set, else `body`.
  std::string_view bodyText() const { return staticBody.empty() ? std::string_view(body) : staticBody; }

  void setHeader(std::string name, std::string value);
  // The value sent under `name` (from `headers`, else from `baseHeaders`).
  std::optional<std::string> header(std::string_view name) const;
  // Every header as it is sent: those of `baseHeaders` that `headers` does not set, then `headers`.
  std::vector<std::pair<std::string, std::string>> allHeaders() const;
  // Whether `headers` sets `name`.
  bool setsHeader(std::string_view name) const;
};

using HttpHandler = std::function<void(HttpRequest&, HttpResponse&)>;

// Percent-decoding of a query component ("+" is a space) and of a path (no "+" rule), and the
// escaping of a query component we send (a space is "%20").
inline std::optional<std::string> decodeQueryComponent(std::string_view s) { return percentDecode(s, true); }
inline std::optional<std::string> decodePathComponent(std::string_view s) { return percentDecode(s, false); }
inline std::string encodeQueryComponent(std::string_view s) { return componentEscape(s); }

}  // namespace krv
