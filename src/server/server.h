// The local HTTP/1.1 server: one listener, one task (thread) per connection from a TaskGroup,
// handlers called synchronously on the connection's thread.
//
// A request's context ends when its client goes away (the peer closes or half-closes the
// connection while the handler runs; one watcher thread per server sees that) or when the
// server stops.
//
// Time-outs: the request header has 10 s (from accept for the first request and from the first
// byte for later ones on a kept-alive connection); a kept-alive connection is closed after 30 s
// without a new request (browsers reconnect at once), so idle connections cannot hold the
// connection cap for good; bodies, handlers and upgraded connections have none.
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

namespace krv {

struct serverOptions {
  Duration readHeaderTimeout = std::chrono::seconds(10);
  // A kept-alive connection waits this long for the first byte of its next request.
  Duration idleTimeout = std::chrono::seconds(30);
  size_t maxHeaderBytes = 1 << 20;
  size_t maxBodyBytes = 1 << 20;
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

// A secret route's body of `length` bytes into `out`: first the bytes already read into `buf`
// (zeroed there as they are taken, the rest of `buf` kept), then straight from the socket. False
// when it is not read whole: longer than `out` holds, or the connection ended first.
bool readSecretBody(int fd, std::string& buf, uint64_t length, secretBuf& out);

class httpServer {
 public:
  explicit httpServer(HttpHandler handler, serverOptions opts = {});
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

  HttpHandler handler_;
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
