#include "server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/hang_watch.h"
#include "core/log.h"
#include "core/secretbuf.h"
#include "core/text.h"
#include "server/connection.h"
#include "server/event_loop.h"
#include "server/guard.h"
#include "server/peer_uid.h"
#include "server/peer_watch.h"
#include "server/reply_writer.h"
#include "server/router.h"
#include "server/socket_io.h"

namespace krv {

namespace http = boost::beast::http;
using namespace wire;

bodyPacer::bodyPacer(Duration firstByte, Duration window, size_t minBytes, TimePoint start)
    : firstByte_(firstByte), window_(window), minBytes_(std::max<size_t>(minBytes, 1)), start_(start) {}

TimePoint bodyPacer::deadline() const { return start_ + (started_ ? window_ : firstByte_); }

void bodyPacer::got(size_t n, TimePoint now) {
  if (n == 0) return;
  if (!started_) {
    started_ = true;
    start_ = now;
  }
  inWindow_ += n;
  if (inWindow_ >= minBytes_) {
    start_ = now;
    inWindow_ = 0;
  }
}

bool readSecretBody(int fd, std::string& buf, uint64_t length, secretBuf& out, bodyPacer* pace) {
  if (length > out.capacity()) return false;
  size_t take = std::min<size_t>(buf.size(), size_t(length));
  out.append(std::string_view(buf.data(), take));
  explicit_bzero(buf.data(), take);
  buf.erase(0, take);
  char tmp[4096];
  while (out.size() < length) {
    if (pace) {
      auto w = waitReadable(fd, pace->deadline());
      if (w == readResult::timeout) pace->markOverrun();
      if (w != readResult::data) return false;
    }
    size_t want = std::min<size_t>(sizeof tmp, size_t(length) - out.size());
    ssize_t n = ::recv(fd, tmp, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(std::string_view(tmp, size_t(n)));
    explicit_bzero(tmp, size_t(n));
    if (pace) pace->got(size_t(n));
  }
  return true;
}

namespace {

// What the kernel keeps of a connection's replies not yet sent before a write waits (or, on a
// loop, the rest of the reply waits for the socket): above every reply a loop sends whole (the
// embedded files go in one sendfile of up to 64 KiB), far below what a socket's buffer grows to
// (megabytes), which a client that pipelines requests and never reads would otherwise fill
// with replies on every connection.
constexpr int kUnsentLowat = 64 * 1024;

std::string peerAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return fmt::format("{}:{}", host, port);
  }
  if (ss.ss_family != AF_INET6) return {};
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  port = ntohs(a->sin6_port);
  // Formatted rather than joined: GCC 12 at -O3 takes "[" + std::string for an oversized copy.
  return fmt::format("[{}]:{}", host, port);
}

}  // namespace

httpServer::httpServer(HttpHandler handler, serverOptions opts) : httpServer(HttpService{{}, std::move(handler)}, opts) {}

// The peers' accounts for the cap's shares: the lookups, the listener's own end, and the places
// each account holds (the connections not evicted), kept as connections come and go, so that a
// newcomer at the cap costs no pass over the connections to count them. Accounts are few (the
// machine's users, and one for the peers not found): a list does. Under the server's mu_.
struct httpServer::accounts {
  wire::peerUids uids;
  wire::tcpEnd local;
  std::vector<std::pair<uint32_t, size_t>> held;  // accounts holding places, none with 0
  size_t unlooked = 0;                            // places of connections not looked up
  size_t count(uint32_t uid) const {
    for (auto& [u, n] : held)
      if (u == uid) return n;
    return 0;
  }
  void take(const conn& c) {
    if (!c.uidLooked) {
      ++unlooked;
      return;
    }
    for (auto& [u, n] : held)
      if (u == c.uid) return void(++n);
    held.emplace_back(c.uid, 1);
  }
  void give(const conn& c) {
    if (!c.uidLooked) {
      --unlooked;
      return;
    }
    for (size_t i = 0; i < held.size(); ++i)
      if (held[i].first == c.uid && --held[i].second == 0) {
        held[i] = held.back();
        held.pop_back();
        return;
      }
  }
  // Looks up every connection in `conns` not looked up yet (each once).
  void lookUpAll(std::list<conn>& conns) {
    for (auto& c : conns) {
      if (unlooked == 0) return;
      if (c.uidLooked || c.wait.load() == conn::evicted) continue;
      give(c);
      c.uid = uids.lookup(local, c.peer).value_or(conn::kNoUid);
      c.uidLooked = true;
      take(c);
    }
  }
};

httpServer::httpServer(HttpService service, serverOptions opts)
    : service_(std::move(service)), opts_(std::move(opts)), accounts_(std::make_unique<accounts>()) {}

httpServer::~httpServer() {
  shutdown(Duration::zero());
  acceptTask_.stop();
  // group_ joins every connection thread when it is destroyed (declared after the data they use).
}

Status httpServer::start(loopbackListener l, std::function<void(const Error&)> onServeEnd) {
  // A peer that goes away while we write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  watch_ = std::make_unique<peerWatch>();
  if (auto st = watch_->begin(); !st) return fail(Error::wrap("сервер не запущен", st.error()));
  size_t loops = opts_.eventLoops ? opts_.eventLoops : std::min<size_t>(usableCores(), 4);
  for (size_t i = 0; i < loops; ++i) {
    loops_.push_back(std::make_unique<eventLoop>(*this));
    if (auto st = loops_.back()->begin(); !st) return fail(Error::wrap("сервер не запущен", st.error()));
  }
  lfd_ = l.release();
  onServeEnd_ = std::move(onServeEnd);
  sockaddr_storage self{};
  socklen_t selfLen = sizeof self;
  if (::getsockname(lfd_, reinterpret_cast<sockaddr*>(&self), &selfLen) == 0) accounts_->local = tcpEndOf(self);
  // Set once on the listener, which every accepted socket takes over: no system call per
  // connection or request. A thread's write waits at most the stall limit for room (one that
  // got no byte in fails, and the connection ends), and the unsent bytes stay bounded.
  const auto stall = std::chrono::duration_cast<std::chrono::microseconds>(opts_.replyStallTimeout);
  timeval tv{.tv_sec = time_t(stall.count() / 1000000), .tv_usec = suseconds_t(stall.count() % 1000000)};
  int lowat = kUnsentLowat;
  if (::setsockopt(lfd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(lfd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat) != 0)
    logf("сервер: предел ожидания записи не установлен: {}", Error::lastOS("setsockopt").message());
  if (auto st = acceptTask_.start(Context::background(), [this](const Context& ctx) { acceptLoop(ctx); }); !st)
    return fail(Error::wrap("сервер не запущен", st.error()));
  return {};
}

void httpServer::noteNoThread(const Error& e) {
  // One line per burst: a full pids limit refuses every request in flight.
  const int64_t now = Clock::now().time_since_epoch().count();
  int64_t last = lastNoThreadLog_.load();
  if (last != 0 && now - last < std::chrono::nanoseconds(std::chrono::seconds(10)).count()) return;
  if (!lastNoThreadLog_.compare_exchange_strong(last, now)) return;
  logf("сервер: запрос отклонён (503): {}", e.message());
}

size_t httpServer::connections() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

size_t httpServer::parkedConnections() const {
  size_t n = 0;
  for (const auto& l : loops_) n += l->parked();
  return n;
}

size_t httpServer::liveContexts() const {
  std::lock_guard lk(mu_);
  size_t n = group_.context().children();
  for (const auto& c : conns_) n += c.ctx.children();
  return n;
}

void httpServer::acceptLoop(const Context&) {
  int backoffMs = 5;
  while (true) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    int fd = ::accept4(lfd_, reinterpret_cast<sockaddr*>(&from), &fromLen, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (stopping_.load()) break;
      if (e == EINTR || e == ECONNABORTED) continue;
      if (e == EMFILE || e == ENFILE) {
        // Out of descriptors before the cap: a connection waiting for a header gives its own,
        // as at the cap (or one given up already is about to).
        bool freeing;
        {
          std::lock_guard lk(mu_);
          freeing = evicting_ > 0 || makeRoom();
        }
        if (freeing) {
          ::usleep(1000);
          continue;
        }
      }
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory for a moment: wait and try again, as a busy server must.
        ::usleep(useconds_t(backoffMs) * 1000);
        backoffMs = std::min(backoffMs * 2, 1000);
        continue;
      }
      if (onServeEnd_) onServeEnd_(Error::os(e, "accept"));
      break;
    }
    const auto accepted = Clock::now();
    backoffMs = 5;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lk(mu_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    const tcpEnd peer = tcpEndOf(from);
    // The newcomer's account only when the cap is reached: below it nobody's place is at stake.
    const bool full = conns_.size() - evicting_ >= opts_.maxConnections;
    const uint32_t uid = full ? accounts_->uids.lookup(accounts_->local, peer).value_or(conn::kNoUid) : conn::kNoUid;
    if (full && !makeRoom(uid)) {
      // Non-blocking, best effort: the refusal must never hold up the accept loop. It carries
      // the frame headers of every other reply.
      static const std::string busy = [] {
        HttpResponse res;
        setFrameHeaders(res);
        writePlain(res, 503, "too many connections");
        std::string out;
        appendHead(out, res, res.body.size(), true);
        return out + res.body;
      }();
      (void)!::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);  // closed either way
      ::close(fd);
      continue;
    }
    auto [cctx, cancel] = Context::withCancel(group_.context());
    conn& c = *conns_.emplace(conns_.end());
    c.self = std::prev(conns_.end());
    c.fd = fd;
    c.cancel = cancel;
    c.ctx = cctx;
    c.reg = std::make_unique<CancelRegistration>(cctx.onCancel([fd] { ::shutdown(fd, SHUT_RDWR); }));
    c.remote = peerAddr(from);
    c.peer = peer;
    c.uidLooked = full;
    c.uid = uid;
    accounts_->take(c);
    c.watchGen = watch_->add(fd);
    c.deadline = accepted + opts_.readHeaderTimeout;
    loops_[nextLoop_++ % loops_.size()]->adopt(&c);
  }
}

bool httpServer::makeRoom(std::optional<uint32_t> newcomer) {
  // The share: the cap divided by the accounts holding places, the newcomer's included.
  accounts& a = *accounts_;
  size_t share = 0;
  if (newcomer) {
    a.lookUpAll(conns_);
    share = opts_.maxConnections / (a.held.size() + (a.count(*newcomer) == 0 ? 1 : 0));
  }
  auto count = [&](uint32_t uid) { return a.count(uid); };
  auto over = [&](const conn& c) { return c.uidLooked && count(c.uid) > share; };
  // An account under its share takes from those over theirs first: a place of one that waits for
  // a header, else one without a session whatever it waits for. Then, and for every other
  // newcomer, a place of its own account or of one over its share that waits for a header; with
  // no account known, any.
  if (newcomer && count(*newcomer) < share) {
    if (takeWaiting([&](const conn& c) { return over(c); })) return true;
    if (takeSessionless([&](const conn& c) { return over(c); })) return true;
  }
  return takeWaiting([&](const conn& c) { return !newcomer || c.uid == *newcomer || over(c); });
}

bool httpServer::takeWaiting(const std::function<bool(const conn&)>& mayTake) {
  // The first few by age: a header not finished goes before an idle connection, the oldest wait
  // of each first.
  struct pick {
    conn* c;
    uint8_t wait;
    Clock::rep since;
    bool before(const pick& o) const { return wait != o.wait ? wait == conn::header : since < o.since; }
  };
  constexpr size_t kPicks = 8;
  std::array<pick, kPicks> picks;
  size_t n = 0;
  for (auto& c : conns_) {
    uint8_t w = c.wait.load();
    if ((w != conn::header && w != conn::idle) || !mayTake(c)) continue;
    pick p{&c, w, c.waitSince.load(std::memory_order_relaxed)};
    if (n == kPicks && !p.before(picks[n - 1])) continue;
    size_t i = n < kPicks ? n++ : n - 1;
    for (; i > 0 && p.before(picks[i - 1]); --i) picks[i] = picks[i - 1];
    picks[i] = p;
  }
  for (size_t i = 0; i < n; ++i) {
    pick& p = picks[i];
    // Bytes its loop has not read yet may finish the header (the loop is busy with others):
    // only a connection whose every byte was read and found short of a header gives its place.
    int unread = 0;
    if (::ioctl(p.c->fd, FIONREAD, &unread) != 0 || unread > 0) continue;
    // Fails only when its loop moved it on meanwhile.
    if (!p.c->wait.compare_exchange_strong(p.wait, conn::evicted)) continue;
    evict(*p.c);
    return true;
  }
  return false;
}

bool httpServer::takeSessionless(const std::function<bool(const conn&)>& mayTake) {
  // The one whose last wait began the longest ago (busy since, most likely, with a reply its
  // client does not read).
  conn* victim = nullptr;
  Clock::rep since = 0;
  for (auto& c : conns_) {
    if (c.upgraded || c.session.load(std::memory_order_relaxed) || c.wait.load() == conn::evicted || !mayTake(c))
      continue;
    const Clock::rep s = c.waitSince.load(std::memory_order_relaxed);
    if (!victim || s < since) victim = &c, since = s;
  }
  if (!victim) return false;
  // Whatever it waits for now, unless another eviction came first.
  uint8_t w = victim->wait.load();
  while (w != conn::evicted)
    if (victim->wait.compare_exchange_weak(w, conn::evicted)) {
      evict(*victim);
      return true;
    }
  return false;
}

void httpServer::evict(conn& c) {
  // Its loop or thread sees the end at its next read or write (or at its next claim) and closes
  // it; until then it is not counted. The socket stays open while it is in conns_ (endConn
  // erases it first).
  ++evicting_;
  accounts_->give(c);
  ::shutdown(c.fd, SHUT_RDWR);
}

void httpServer::newParser(conn& c) const {
  // The previous request's parser is gone (reset after its reply).
  c.parser.reset();
  auto& p = c.parser.emplace(c.spareFields, c.target);
  // Not eager: a put stops at the end of the header, so nothing of the body is parsed before the
  // screen has judged the request, and a secret route's body never reaches the parser's string.
  p.eager(false);
  p.header_limit(std::uint32_t(opts_.maxHeaderBytes));
  p.body_limit(opts_.maxBodyBytes);
}

// Gives the parser what has been read; false when it refused the request, which is then
// answered (the connection closes).
bool httpServer::feed(conn& c, int flags) {
  boost::beast::error_code ec;
  c.buf.erase(0, c.parser->put(boost::asio::buffer(c.buf.data(), c.buf.size()), ec));
  if (!ec || ec == http::error::need_more) return true;
  writeParseError(c.fd, ec, flags);
  return false;
}

// The request of a complete header into `j` (made with the connection's context), judged by the
// screen; false when it was answered already and the connection closes.
bool httpServer::startRequest(conn& c, int flags, job& j) {
  auto& p = *c.parser;
  HttpRequest& req = j.req;
  req.method = p.method();
  req.remoteAddr = c.remote;
  req.headers = std::move(p.fields());
  j.close = !p.keep_alive();
  j.head = req.method == "HEAD";
  auto canon = canonicalTarget(p.target());
  if (p.hosts() > 1) {
    writeSimple(c.fd, 400, "bad request: several Host headers", false, flags);
    return false;
  }
  if (!canon) {
    // Never dispatched: a non-canonical path could otherwise reach the API past the session
    // check under a spelling the router reads differently.
    writeSimple(c.fd, 400, "bad request path", j.head, flags);
    return false;
  }
  req.path = std::move(canon->path);
  req.rawQuery = std::move(canon->rawQuery);
  if (service_.screen) {
    try {
      j.verdict = service_.screen(req, j.res);
    } catch (const std::exception& e) {
      answerThrown(req, j.res, e);
      j.verdict = headerVerdict::refused;
    }
  }
  // Marked once: the cap's shares never take the place of a connection with a session.
  if (req.hasSession && !c.session.load(std::memory_order_relaxed)) c.session.store(true, std::memory_order_relaxed);
  j.hasBody = !c.parser->is_done();
  return true;
}

// The rest of a request on a thread: its body, its handler, its reply. True when the connection
// is kept alive for another request.
bool httpServer::finishRequest(conn& c, job& j) {
  bool close = j.close;
  if (!j.answered) {
    // A body left unread would be taken for the next request.
    if (j.hasBody && j.verdict != headerVerdict::readBody) close = c.bodyLeft = true;
    // A secret route's body, zeroed as soon as its handler is done.
    secretBuf secret;
    if (j.verdict == headerVerdict::readBody && !readBody(c, j, secret, close)) return false;
    dispatch(c, j);
  }
  c.parser.reset();
  c.served = true;
  if (j.res.upgrade) {
    passToUpgrade(c, j.res);
    return false;
  }
  return sendReply(c, j, close || stopping_.load());
}

bool httpServer::isSecretRoute(const HttpRequest& req) const {
  for (auto& [m, p] : opts_.secretRoutes)
    if (req.method == m && req.path == p) return true;
  return false;
}

bool httpServer::readBody(conn& c, job& j, secretBuf& secret, bool& close) {
  HttpRequest& req = j.req;
  auto& parser = *c.parser;
  const bool isSecret = isSecretRoute(req);
  bool secretOK = true;
  if (j.hasBody) {
    auto ex = req.headers.find("Expect");
    const std::string_view expect = ex == req.headers.end() ? std::string_view() : std::string_view(ex->second);
    if (!expect.empty() && equalsAsciiCaseless(expect, "100-continue") &&
        !sendAll(c.fd, "HTTP/1.1 100 Continue\r\n\r\n"))
      return false;
    bodyPacer pace(opts_);
    pace.got(c.buf.size());
    bool whole = true;
    if (isSecret) {
      secret = secretBuf(opts_.secretBodyBytes);
      auto len = parser.content_length();
      secretOK = !parser.chunked() && len && readSecretBody(c.fd, c.buf, *len, secret, &pace);
      // Unread body bytes would be taken for the next request.
      if (!secretOK) close = c.bodyLeft = true;
    } else {
      whole = readParsedBody(c, pace);
    }
    if (pace.overrun()) {
      writeSimple(c.fd, 408, "request body timeout");
      return false;
    }
    if (!whole) return false;
  }
  if (isSecret) {
    req.secretBody = secret.view();
    req.secretFailed = !secretOK;
  } else {
    req.body = std::move(parser.body());
  }
  return true;
}

bool httpServer::readParsedBody(conn& c, bodyPacer& pace) {
  auto& parser = *c.parser;
  auto& buf = c.buf;
  while (!parser.is_done()) {
    if (!buf.empty()) {
      size_t had = buf.size();
      if (!feed(c, 0)) return false;
      if (parser.is_done()) break;
      if (buf.size() < had && !buf.empty()) continue;  // the rest of the body from the bytes already read
    }
    size_t before = buf.size();
    auto r = readSome(c.fd, buf, pace.deadline());
    if (r == readResult::timeout) pace.markOverrun();
    if (r != readResult::data) return false;
    pace.got(buf.size() - before);
  }
  return true;
}

void httpServer::dispatch(conn& c, job& j) {
  auto [rctx, rcancel] = Context::withCancel(c.ctx);
  j.req.ctx = rctx;
  if (j.verdict != headerVerdict::refused) {
    // Bytes already read past this request mean the client is still talking (pipelining);
    // otherwise a close by the peer while the handler runs ends the request's context.
    if (c.buf.empty()) watch_->setActive(c.watchGen, rcancel);
    hangWatch::request watched(j.req.method, j.req.path);
    try {
      service_.handler(j.req, j.res);
    } catch (const std::exception& e) {
      answerThrown(j.req, j.res, e);
    }
  }
  watch_->clearActive(c.watchGen);
}

void httpServer::passToUpgrade(conn& c, HttpResponse& res) {
  {
    std::lock_guard lk(mu_);
    c.upgraded = true;
  }
  c.reg.reset();  // the hook owns the socket from here; the server never touches it again
  watch_->remove(c.fd, c.watchGen);
  c.handedOver = true;
  // The hook gets a plain socket: the listener's write limits are the server's replies' own, and
  // a relay paces its writes itself (0 is the system's default for both).
  const timeval none{};
  const int unbounded = 0;
  (void)::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);  // cannot fail on our own socket
  (void)::setsockopt(c.fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unbounded, sizeof unbounded);  // as above
  try {
    res.upgrade(c.fd, std::move(c.buf), c.ctx);
  } catch (const std::exception& e) {
    logf("сервер: обработчик соединения завершился исключением: {}", e.what());
  }
}

bool httpServer::sendReply(conn& c, job& j, bool close) {
  bool sent = writeReply(c.fd, j.res, j.head, close);
  // Runs also when the client went before the reply was out: what the reply announced has
  // already happened (a started installer), so what must follow it still follows.
  if (j.res.afterWrite) j.res.afterWrite();
  return sent && !close;
}

namespace {
// How long a request thread waits for another request before it ends.
constexpr auto kWorkerIdle = std::chrono::seconds(10);
}  // namespace

// The header of a request whose bytes are already there (read or readable), on a thread: it has
// the header time-out from now.
bool httpServer::readHeader(conn& c) {
  // The server is stopping: do not start a new request.
  if (stopping_.load()) return false;
  const TimePoint deadline = Clock::now() + opts_.readHeaderTimeout;
  newParser(c);
  while (true) {
    if (!c.buf.empty()) {
      if (!feed(c, 0)) return false;
      if (c.parser->is_header_done()) return true;
    }
    auto r = readSome(c.fd, c.buf, deadline);
    if (r == readResult::timeout) writeSimple(c.fd, 408, "request header timeout");
    if (r != readResult::data) return false;
  }
}

void httpServer::serveOnThread(conn& c, job& first) {
  bool keep = finishRequest(c, first);
  while (keep) {
    // The next request is served here when its bytes come at once (pipelining, or a client
    // that sends its next call as soon as it has the reply, `nextRequestWait`); otherwise the
    // connection waits for it in its loop, owning no thread.
    if (c.buf.empty()) {
      pollfd p{c.fd, POLLIN, 0};
      if (::poll(&p, 1, int(std::chrono::ceil<std::chrono::milliseconds>(opts_.nextRequestWait).count())) <= 0) {
        if (giveBack(c)) return;
        break;
      }
      // Readable: the bytes (or the end) are there, no second wait.
      if (readSome(c.fd, c.buf, std::nullopt) != readResult::data) break;
    }
    if (!readHeader(c)) break;
    job j(c.ctx);
    if (!startRequest(c, 0, j)) break;
    keep = finishRequest(c, j);
  }
  endConn(c);
}

Status httpServer::handOver(conn& c, std::shared_ptr<job> j) {
  {
    std::lock_guard lk(workMu_);
    // Every request queued is taken by a waiting thread: one leaves its wait only with a request
    // or when none is queued.
    if (!workStop_ && idleWorkers_ > work_.size()) {
      work_.emplace_back(&c, std::move(j));
      workCv_.notify_one();
      return {};
    }
  }
  // The request is moved out of the task, whose function lives as long as its thread.
  return group_.spawn([this, cp = &c, j = std::move(j)](const Context&) mutable { runWorker(cp, std::move(j)); });
}

void httpServer::runWorker(conn* c, std::shared_ptr<job> j) {
  while (true) {
    serveOnThread(*c, *j);
    j.reset();
    std::unique_lock lk(workMu_);
    ++idleWorkers_;
    workCv_.wait_for(lk, kWorkerIdle, [&]() REQUIRES(workMu_) { return !work_.empty() || workStop_; });
    --idleWorkers_;
    if (work_.empty()) return;
    std::tie(c, j) = std::move(work_.front());
    work_.pop_front();
  }
}

bool httpServer::giveBack(conn& c) {
  std::lock_guard lk(mu_);
  // A stopping server takes no connection back; the loops may be ending.
  if (stopping_) return false;
  c.loop->adopt(&c);
  return true;
}

void httpServer::endConn(conn& c) {
  const int fd = c.fd;
  // Closed with unread bytes, the socket would answer with a reset, which can overtake the reply
  // it follows: end our side first and let the rest drain, a little and briefly (a stop shuts the
  // socket down through the registration and ends the wait).
  if (!c.handedOver && c.bodyLeft) {
    ::shutdown(fd, SHUT_WR);
    const auto until = Clock::now() + std::chrono::seconds(1);
    size_t drained = 0;
    char sink[16384];
    while (drained < (4u << 20)) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) break;
      ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n <= 0) break;
      drained += size_t(n);
    }
  }
  c.reg.reset();
  const bool handedOver = c.handedOver;
  if (!handedOver) watch_->remove(fd, c.watchGen);
  {
    std::lock_guard lk(mu_);
    if (c.wait.load() == conn::evicted)
      --evicting_;
    else
      accounts_->give(c);
    conns_.erase(c.self);
  }
  if (!handedOver) ::close(fd);
}

void httpServer::shutdown(Duration grace) {
  const TimePoint until = Clock::now() + grace;
  {
    std::lock_guard lk(mu_);
    if (shut_) return;
    shut_ = true;
    stopping_ = true;
    for (auto& c : conns_)
      if (c.upgraded) c.cancel();
  }
  // Each loop closes its idle connections at once and ends once it holds none, or at the end of
  // the grace.
  for (auto& l : loops_) l->stop(until);
  if (lfd_ >= 0) {
    // Wakes the accept call (Linux answers it with EINVAL), then the accept task ends.
    ::shutdown(lfd_, SHUT_RDWR);
    acceptTask_.stop();
    ::close(lfd_);
    lfd_ = -1;
  }
  {
    std::lock_guard lk(workMu_);
    workStop_ = true;
  }
  workCv_.notify_all();
  if (!group_.waitFor(grace)) group_.cancel();
  for (auto& l : loops_) l->join();
}

}  // namespace krv
