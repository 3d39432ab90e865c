// The local HTTP/1.1 server: one listener, a few event-loop threads that hold the connections
// between requests, and threads from a TaskGroup for the requests that may block.
//
// Connections. The accept task gives each connection to one of the event loops (one per core of
// the process's affinity, at most 4; `serverOptions::eventLoops`). A connection waiting for its
// next request, or for the rest of a request header, sits in its loop's epoll set and owns no
// thread. When the header is complete the service's screen judges it on the loop. A request the
// screen refuses, or whose route is non-blocking (`headerVerdict::nonBlocking`), that carries no
// body is answered on the loop: a reply held in memory is written without waiting, and what the
// socket cannot take at once is kept and sent as the socket drains, so a slow reader never holds
// the loop up. Every other request (a body to read, a blocking handler, a file, a streamed body,
// an upgrade, work after the write) is handed to a thread of the TaskGroup, which serves it
// synchronously as below, serves on any request whose bytes are already there, and then gives the
// kept-alive connection back to its loop. A connection belongs to one owner at a time, its loop or
// its thread: only the owner touches its socket and its state.
//
// A request is judged at its header: once the header is complete the service's screen (the
// guard, the session check and the route match, see header_screen.h) decides, before a byte of
// the body is read, whether the body is read at all. A refused request, or one served without
// its body, that still carries a body is answered and its connection closed, so the unread
// bytes are never taken for a request.
//
// A request's context ends when its client goes away (the peer closes or half-closes the
// connection while a handler runs on a thread; one watcher thread per server sees that) or when
// the server stops. Handlers run on a loop get the connection's context.
//
// Time-outs: the request header has 10 s (from accept for the first request and from the first
// byte for later ones on a kept-alive connection); a kept-alive connection is closed after 30 s
// without a new request (browsers reconnect at once), so idle connections cannot hold the
// connection cap for good. A body that is read must bring its first byte within 10 s of the end
// of its header (or of the 100 Continue) and then at least 64 KiB in every 10 s until it is
// whole, or it is answered 408 and its connection closed: a stalled or trickling body frees its
// place too, while any real client (all of them are local) sends far faster. A reply the socket
// takes no byte of for `replyStallTimeout` (60 s) ends its connection; one that moves, however
// slowly, is never cut. The kernel holds at most about 64 KiB of a connection's replies not yet
// sent (TCP_NOTSENT_LOWAT), so a client that pipelines requests and never reads has its next
// request left unread while a reply waits. Handlers and upgraded connections have no time-out.
//
// The cap's shares: at the cap, the accept task learns the account (uid) of every connection's
// peer (server/peer_uid.h, once per connection, never below the cap). An account holding more
// than its share (the cap divided by the accounts that hold places, the newcomer's included)
// gives up places without a session to a newcomer of an account under its share, and a newcomer
// takes only the place of a connection of its own account or of one over its share: one
// account's connections cannot keep another's out.
//
// Shutdown (`shutdown(grace)`): stops accepting, closes idle connections at once, ends upgraded
// connections at once (their context is cancelled), lets requests in progress (on threads, and
// headers and replies on the loops) finish for at most `grace`, then cancels the rest: their
// context ends and their sockets are shut down; the loops close what they still hold and end.
// The destructor then joins every connection thread, so no thread outlives the server; handlers
// must therefore observe `req.ctx` in anything that may block for long.
//
// Replies: `body`, `staticBody`, a file by path, or a streamed body (`HttpResponse::stream`, read
// from its descriptor as it is sent, on the kept-alive connection; see core/http.h), all framed
// with Content-Length by the server.
//
// Thread-safety: `start` and `shutdown` are called by the owner; everything else is internal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/http.h"
#include "core/mutex.h"
#include "core/secretbuf.h"
#include "core/task.h"
#include "server/header_screen.h"
#include "server/listener.h"

namespace krv {

class peerWatch;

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
  // Connections served at once, so a local process cannot exhaust the host's threads. At the cap
  // a new connection takes the place of one parked in a loop waiting for a header (the oldest
  // half header first, then the longest idle between requests), by the accounts' shares (see
  // above); when there is none it is answered 503 (with the frame headers) and closed.
  size_t maxConnections = 1024;
  // A reply the socket has taken no byte of for this long ends its connection (must be positive).
  Duration replyStallTimeout = std::chrono::seconds(60);
  // Event-loop threads; 0: one per core of the process's affinity, at most 4.
  size_t eventLoops = 0;
  // A request thread waits this long for the next request on its kept-alive connection before
  // it gives the connection back to its loop: a hand-over each way costs two thread switches,
  // and a client's next call often follows its reply at once.
  Duration nextRequestWait = std::chrono::milliseconds(1);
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
  // accept task) when accepting ends with an error other than the server's own shutdown. An
  // error when a thread of the loops or of the accept task could not be made.
  Status start(loopbackListener l, std::function<void(const Error&)> onServeEnd = {});
  void shutdown(Duration grace);

  // Connections being served now (for tests).
  size_t connections() const;
  // Of those, the ones in an event loop: waiting for a request or writing a loop's reply (for
  // tests, which wait for a connection to be back in its loop).
  size_t parkedConnections() const;
  // Cancellation contexts linked under the server now: one per connection, one per running
  // request (for leak tests).
  size_t liveContexts() const;

 private:
  // Defined in connection.h and event_loop.h, private to the server's files.
  struct conn;
  struct job;
  class eventLoop;
  void acceptLoop(const Context& ctx);
  // Under mu_, at the cap: closes the connection that waits for a header the longest (a half
  // header before an idle one) among those whose bytes its loop has all read; false when there
  // is none (every place is busy with a request, or about to be). With the newcomer's account
  // (`newcomer`), by the accounts' shares: only a connection of that account or of one over its
  // share, and when there is none and the newcomer's account is under its share, the place of
  // a connection without a session of an account over its share, whatever it waits for.
  bool makeRoom(std::optional<uint32_t> newcomer = std::nullopt) REQUIRES(mu_);
  // makeRoom's two ways, under mu_, among the connections `mayTake` admits: the place of one
  // that waits for a header, whose bytes its loop has all read (a half header before an idle
  // one, the oldest wait first); the place of one without a session, whatever it waits for (the
  // one busy the longest). False when there is none.
  bool takeWaiting(const std::function<bool(const conn&)>& mayTake) REQUIRES(mu_);
  bool takeSessionless(const std::function<bool(const conn&)>& mayTake) REQUIRES(mu_);
  // Gives up the connection's place: its socket is shut down, its owner closes it.
  void evict(conn& c) REQUIRES(mu_);
  // The accounts of the peers (server.cpp).
  struct accounts;
  // The steps of one request, shared by the loops and the threads.
  void newParser(conn& c) const;
  bool feed(conn& c, int flags);
  bool startRequest(conn& c, int flags, job& j);
  bool finishRequest(conn& c, job& j);
  // The steps of finishRequest, in order.
  // The body of a request whose verdict reads it, into `j.req` (a secret route's into `secret`,
  // which must outlive the handler); false when the connection ends without a handler's reply
  // (the body broke off, or came too slowly and was answered 408). A secret body that cannot be
  // read whole is marked on the request, which is still handled, and `close` is set.
  bool readBody(conn& c, job& j, secretBuf& secret, bool& close);
  // The rest of a body the parser takes, within the limits of `pace`; false when it was refused
  // (and answered), broke off or ran out of time (`pace.overrun()`).
  bool readParsedBody(conn& c, bodyPacer& pace);
  // Runs the handler (unless the screen refused the request) in a context of the request's own,
  // which the peer's close ends.
  void dispatch(conn& c, job& j);
  // Gives the socket, the bytes read ahead and the connection's context to the reply's upgrade
  // hook; the server never touches the socket again.
  void passToUpgrade(conn& c, HttpResponse& res);
  // Writes the reply, then runs what follows it (`afterWrite`); true when the connection stays
  // open for another request.
  bool sendReply(conn& c, job& j, bool close);
  // Whether the request's method and path are one of `secretRoutes`.
  bool isSecretRoute(const HttpRequest& req) const;
  bool readHeader(conn& c);
  // A thread's part: the request in `j`, then any whose bytes are already there.
  void serveOnThread(conn& c, job& j);
  // Gives the request to a waiting request thread, or to a new one; errNoThread when no thread
  // could be made, errTasksStopped when the server stops.
  Status handOver(conn& c, std::shared_ptr<job> j);
  // Logs a request refused for want of a thread, once per burst.
  void noteNoThread(const Error& e);
  std::atomic<int64_t> lastNoThreadLog_{0};
  void runWorker(conn* c, std::shared_ptr<job> j);
  // Back to the connection's loop after a kept-alive reply; false when the server stops.
  bool giveBack(conn& c);
  // Closes the connection (unless an upgrade took its socket) and forgets it.
  void endConn(conn& c);

  HttpService service_;
  serverOptions opts_;
  std::unique_ptr<accounts> accounts_;  // under mu_, the accept task's alone
  int lfd_ = -1;
  std::function<void(const Error&)> onServeEnd_;
  mutable Mutex mu_;
  std::list<conn> conns_ GUARDED_BY(mu_);
  size_t evicting_ GUARDED_BY(mu_) = 0;  // in conns_, their places taken by makeRoom, not yet closed
  // Set under mu_; read without it by the loops.
  std::atomic<bool> stopping_ = false;
  bool shut_ GUARDED_BY(mu_) = false;
  std::unique_ptr<peerWatch> watch_;
  // Before group_: a thread still running after a bounded stop may give its connection back.
  std::vector<std::unique_ptr<eventLoop>> loops_;
  size_t nextLoop_ = 0;
  // Request threads wait a while for the next request handed over, so that blocking requests do
  // not start a thread each. Under workMu_: the requests handed over and not yet taken, the
  // threads waiting, and the stop.
  Mutex workMu_;
  std::condition_variable workCv_;
  std::deque<std::pair<conn*, std::shared_ptr<job>>> work_ GUARDED_BY(workMu_);
  size_t idleWorkers_ GUARDED_BY(workMu_) = 0;
  bool workStop_ GUARDED_BY(workMu_) = false;
  TaskGroup group_{Context::background()};
  Task acceptTask_;
};

}  // namespace krv
