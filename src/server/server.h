// The local HTTP/1.1 server: one listener, one task (thread) per connection from a TaskGroup,
// handlers called synchronously on the connection's thread.
//
// A request is judged at its header: once the header is complete the service's screen (the
// guard, the session check and the route match, see service.h) decides, before a byte of the
// body is read, whether the body is read at all. A refused request, or one served without its
// body, that still carries a body is answered and its connection closed, so the unread bytes
// are never taken for a request.
//
// A request's context ends when its client goes away (the peer closes or half-closes the
// connection while the handler runs; one watcher thread per server sees that) or when the
// server stops.
//
// Time-outs: the request header has 10 s (from accept for the first request and from the first
// byte for later ones on a kept-alive connection); a kept-alive connection is closed after 30 s
// without a new request (browsers reconnect at once), so idle connections cannot hold the
// connection cap for good. A body that is read must bring its first byte within 10 s of the end
// of its header (or of the 100 Continue) and then at least 64 KiB in every 10 s until it is
// whole, or it is answered 408 and its connection closed: a stalled or trickling body frees its
// place too, while any real client (all of them are local) sends far faster. Handlers and
// upgraded connections have no time-out.
//
// Shutdown (`shutdown(grace)`): stops accepting, closes idle connections at once, ends upgraded
// connections at once (their context is cancelled), lets requests in progress finish for at most
// `grace`, then cancels the rest: their context ends and their sockets are shut down. The
// destructor then joins every connection thread, so no thread outlives the server; handlers must
// therefore observe `req.ctx` in anything that may block for long.
//
// Replies: `body`, `staticBody`, a file by path, or a streamed body (`HttpResponse::stream`, read
// from its descriptor as it is sent, on the kept-alive connection; see core/http.h), all framed
// with Content-Length by the server.
//
// Thread-safety: `start` and `shutdown` are called by the owner; everything else is internal.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "core/http.h"
#include <string>
#include <utility>
#include <vector>

#include "core/secretbuf.h"
#include "core/task.h"
#include "server/listener.h"
#include "server/service.h"

namespace krv {

struct serverOptions {
  Duration readHeaderTimeout = std::chrono::seconds(10);
  // A kept-alive connection waits this long for the first byte of its next request.
  Duration idleTimeout = std::chrono::seconds(30);
  size_t maxHeaderBytes = 1 << 20;
  size_t maxBodyBytes = 1 << 20;
  // A body's first byte must come within `bodyFirstByteTimeout`, and then at least
  // `bodyMinBytes` within every `bodyWindow`, until the body is whole (bodyPacer below).
  Duration bodyFirstByteTimeout = std::chrono::seconds(10);
  Duration bodyWindow = std::chrono::seconds(10);
  size_t bodyMinBytes = 64 * 1024;
  // Connections served at once (each has a thread); more are answered 503 (with the frame
  // headers) and closed, so a local process cannot exhaust the host's threads. The two time-outs
  // above give the places back, so idle connections cannot keep the interface out for long.
  size_t maxConnections = 1024;
  // Routes whose body holds a password (method, canonical path): read into a zeroing buffer of
  // `secretBodyBytes`, never into a string (HttpRequest::secretBody).
  std::vector<std::pair<std::string, std::string>> secretRoutes = {{"POST", "/api/account/login"},
                                                                    {"POST", "/api/account/register"}};
  size_t secretBodyBytes = 4096;
};

// The time limits of one request body: its first byte must come within `firstByte` of `start`,
// and from then on at least `minBytes` within every `window` (each window begins when the one
// before has brought its bytes), until the body is whole. Bytes count as they come off the
// socket, the ones read together with the header included.
class bodyPacer {
 public:
  bodyPacer(Duration firstByte, Duration window, size_t minBytes, TimePoint start);
  explicit bodyPacer(const serverOptions& o, TimePoint start = Clock::now())
      : bodyPacer(o.bodyFirstByteTimeout, o.bodyWindow, o.bodyMinBytes, start) {}

  // When the next bytes must have come.
  TimePoint deadline() const;
  void got(size_t n, TimePoint now = Clock::now());
  // Marked by a reader that saw the deadline pass.
  void markOverrun() { overrun_ = true; }
  bool overrun() const { return overrun_; }

 private:
  Duration firstByte_, window_;
  size_t minBytes_;
  TimePoint start_;
  bool started_ = false;
  size_t inWindow_ = 0;
  bool overrun_ = false;
};

// A secret route's body of `length` bytes into `out`: first the bytes already read into `buf`
// (zeroed there as they are taken, the rest of `buf` kept), then straight from the socket,
// within the limits of `pace` when one is given. False when it is not read whole: longer than
// `out` holds, the connection ended first, or the limits passed (`pace->overrun()` then).
bool readSecretBody(int fd, std::string& buf, uint64_t length, secretBuf& out, bodyPacer* pace = nullptr);

class httpServer {
 public:
  // A bare handler reads every request's body.
  explicit httpServer(HttpHandler handler, serverOptions opts = {});
  explicit httpServer(HttpService service, serverOptions opts = {});
  httpServer(const httpServer&) = delete;
  httpServer& operator=(const httpServer&) = delete;
  ~httpServer();

  // Serves the listener in its own task and returns at once. `onServeEnd` is called (from the
  // accept task) when accepting ends with an error other than the server's own shutdown.
  void start(loopbackListener l, std::function<void(const Error&)> onServeEnd = {});
  void shutdown(Duration grace);

  // Connections being served now (for tests).
  size_t connections() const;
  // Cancellation contexts linked under the server now: one per connection, one per running
  // request (for leak tests).
  size_t liveContexts() const;

 private:
  struct conn {
    int fd = -1;
    bool idle = true;
    bool upgraded = false;
    CancelFunc cancel;
    Context ctx;
  };
  class peerWatch;
  void acceptLoop(const Context& ctx);
  void serveConn(std::list<conn>::iterator c, const Context& ctx);

  HttpService service_;
  serverOptions opts_;
  int lfd_ = -1;
  std::function<void(const Error&)> onServeEnd_;
  mutable std::mutex mu_;
  std::list<conn> conns_;
  bool stopping_ = false;
  bool shut_ = false;
  std::unique_ptr<peerWatch> watch_;
  TaskGroup group_{Context::background()};
  Task acceptTask_;
};

}  // namespace krv
