#include "server/event_loop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/hang_watch.h"
#include "core/task.h"
#include "server/reply_writer.h"
#include "server/socket_io.h"

namespace krv {

using namespace wire;

namespace {
// The largest body sent from a file. sendfile moves a file through a pipe of 16 pages and
// pushes each 64 KiB out on its own: up to there it answers faster than a copy from memory at
// the same CPU (a 53 KB file: 1.06x the requests per second); past it, each batch is a transmit
// of its own, which cost 1.4x the CPU of a copy for 100 KB and 0.7x the rate for 12 MB.
constexpr size_t kSendfileMax = 64 * 1024;
// A body up to this size is copied behind the head, so that the reply goes in one plain send.
constexpr size_t kJoinMax = 2048;
}  // namespace

httpServer::eventLoop::eventLoop(httpServer& srv) : srv_(srv) {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
}

Status httpServer::eventLoop::begin() {
  auto t = startThread([this] { run(); });
  if (!t) return fail(t.error());
  thread_ = std::move(*t);
  return {};
}

httpServer::eventLoop::~eventLoop() {
  stop(Clock::now());
  join();
  ::close(ep_);
  ::close(wake_);
}

void httpServer::eventLoop::adopt(conn* c) {
  {
    std::lock_guard lk(mu_);
    incoming_.push_back(c);
  }
  wake();
}

void httpServer::eventLoop::stop(TimePoint until) {
  {
    std::lock_guard lk(mu_);
    if (stopRequest_ && *stopRequest_ <= until) return;
    stopRequest_ = until;
  }
  wake();
}

void httpServer::eventLoop::join() {
  if (thread_.joinable()) thread_.join();
}

void httpServer::eventLoop::wake() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);  // a full eventfd is already raised
}

void httpServer::eventLoop::run() {
  epoll_event evs[64];
  while (true) {
    int timeout = -1;
    TimePoint until = std::min(nextScan_, stopAt_.value_or(TimePoint::max()));
    if (until != TimePoint::max()) {
      // From the batch's time (see the README's time limits).
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now_).count();
      timeout = int(std::clamp<long long>(ms, 0, 1 << 30));
    }
    int n = ::epoll_wait(ep_, evs, 64, timeout);
    if (n < 0 && errno != EINTR) break;
    now_ = Clock::now();
    bool woken = false;
    // Handling one connection's event never ends another, so every pointer fetched here is
    // still live when its turn comes; the queue, which may close others, waits for the end.
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<conn*>(evs[i].data.ptr);
      if (!c) {
        woken = true;
        continue;
      }
      if (c->writing)
        onWritable(*c);
      else
        onReadable(*c);
    }
    if (woken) takeIncoming();
    if (now_ >= nextScan_) expire(now_);
    if (stopAt_ && (now_ >= *stopAt_ || parked_.empty())) break;
  }
  // Stopped: nothing here outlives the loop.
  while (!parked_.empty()) close(*parked_.back());
  std::vector<conn*> rest;
  {
    std::lock_guard lk(mu_);
    rest.swap(incoming_);
  }
  for (conn* c : rest) srv_.endConn(*c);
}

void httpServer::eventLoop::takeIncoming() {
  uint64_t v;
  (void)!::read(wake_, &v, sizeof v);  // EAGAIN: lowered already
  std::vector<conn*> in;
  {
    std::lock_guard lk(mu_);
    in.swap(incoming_);
    stopAt_ = stopRequest_;
  }
  for (conn* c : in)
    if (park(*c) && c->started) advance(*c);
  if (srv_.stopping_.load()) {
    // Idle connections end at once; a header or a reply in progress has the grace.
    for (size_t i = parked_.size(); i-- > 0;) {
      conn& c = *parked_[i];
      if (!c.started && !c.writing) close(c);
    }
  }
}

bool httpServer::eventLoop::park(conn& c) {
  c.loop = this;
  c.slot = parked_.size();
  parked_.push_back(&c);
  parkedCount_.store(parked_.size(), std::memory_order_relaxed);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &c;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev) != 0) {
    close(c);
    return false;
  }
  // New connections come with the deadline of their first header; one given back waits for its
  // next request, or has bytes of it already.
  if (c.served) {
    c.started = !c.buf.empty();
    setDeadline(c, now_ + (c.started ? srv_.opts_.readHeaderTimeout : srv_.opts_.idleTimeout));
  } else {
    setDeadline(c, c.deadline);
  }
  if (!markWaiting(c, now_)) {
    close(c);
    return false;
  }
  return true;
}

void httpServer::eventLoop::unpark(conn& c) {
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
  conn* last = parked_.back();
  parked_[c.slot] = last;
  last->slot = c.slot;
  parked_.pop_back();
  parkedCount_.store(parked_.size(), std::memory_order_relaxed);
}

void httpServer::eventLoop::close(conn& c) {
  unpark(c);
  srv_.endConn(c);
}

void httpServer::eventLoop::setDeadline(conn& c, TimePoint d) {
  c.deadline = d;
  nextScan_ = std::min(nextScan_, d);
}

void httpServer::eventLoop::expire(TimePoint now) {
  nextScan_ = TimePoint::max();
  for (size_t i = parked_.size(); i-- > 0;) {
    conn& c = *parked_[i];
    if (c.deadline <= now) {
      if (c.started && !c.writing) writeSimple(c.fd, 408, "request header timeout", false, MSG_DONTWAIT);
      close(c);
      continue;
    }
    nextScan_ = std::min(nextScan_, c.deadline);
  }
}

void httpServer::eventLoop::onReadable(conn& c) {
  auto r = readSome(c.fd, c.buf, std::nullopt, MSG_DONTWAIT);
  if (r == readResult::wouldBlock) return;
  if (r != readResult::data) return close(c);
  if (!c.started) {
    // The server is stopping: no new request starts.
    if (srv_.stopping_.load()) return close(c);
    c.started = true;
    if (c.served) setDeadline(c, now_ + srv_.opts_.readHeaderTimeout);
    if (!markWaiting(c, now_)) return close(c);
  }
  advance(c);
}

void httpServer::eventLoop::advance(conn& c) {
  while (!c.buf.empty()) {
    if (!c.parser) srv_.newParser(c);
    if (!srv_.feed(c, MSG_DONTWAIT)) return close(c);
    if (!c.parser->is_header_done()) return;
    if (!claimBusy(c)) return close(c);
    if (!serve(c)) return;
  }
}

bool httpServer::eventLoop::serve(conn& c) {
  job j(c.ctx);
  if (!srv_.startRequest(c, MSG_DONTWAIT, j)) {
    close(c);
    return false;
  }
  const bool here = !j.hasBody && (j.verdict == headerVerdict::nonBlocking || j.verdict == headerVerdict::refused);
  if (!here) return handOff(c, std::move(j));
  if (j.verdict != headerVerdict::refused) {
    j.req.onEventLoop = true;
    hangWatch::request watched(j.req.method, j.req.path);
    try {
      srv_.service_.handler(j.req, j.res);
    } catch (const std::exception& e) {
      answerThrown(j.req, j.res, e);
    }
  }
  if (!inMemory(j.res)) {
    j.answered = true;
    return handOff(c, std::move(j));
  }
  c.closeAfter = j.close || srv_.stopping_.load();
  c.outHead.clear();
  std::string_view body = plainReply(c.outHead, j.res, j.head, c.closeAfter);
  // Owned bytes are kept with the connection while they are written.
  if (j.res.staticBody.empty() && !body.empty()) {
    c.ownedBody = std::move(j.res.body);
    body = c.ownedBody;
  } else {
    c.bodyOwner = std::move(j.res.staticOwner);
  }
  // Bytes that lie in a file open for the run go from there, without a copy through memory,
  // when one sendfile moves them whole.
  if (j.res.staticFd >= 0 && !body.empty() && body.size() <= kSendfileMax && body.data() == j.res.staticBody.data() &&
      setNonBlocking(c, true)) {
    c.outFile = {j.res.staticFd, j.res.staticOffset, body.size()};
    body = {};
  }
  // A small body goes in one piece with the head: one plain send.
  if (!body.empty() && body.size() <= kJoinMax) {
    c.outHead.append(body);
    body = {};
  }
  c.outBody = body;
  c.parser.reset();
  c.served = true;
  keepFields(c, j.req.headers);
  switch (sendOut(c)) {
    case sendResult::failed: close(c); return false;
    case sendResult::done: return replied(c);
    case sendResult::again: break;
  }
  // The socket is full: the rest goes as it drains, the loop serves the others meanwhile, and the
  // connection ends if the socket takes nothing more for the stall limit.
  c.writing = true;
  setDeadline(c, now_ + srv_.opts_.replyStallTimeout);
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.ptr = &c;
  ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  return false;
}

void httpServer::eventLoop::onWritable(conn& c) {
  const size_t before = unsent(c);
  switch (sendOut(c)) {
    case sendResult::failed: return close(c);
    case sendResult::again:
      // A byte taken is progress: the stall limit runs from here.
      if (unsent(c) < before) setDeadline(c, now_ + srv_.opts_.replyStallTimeout);
      return;
    case sendResult::done: break;
  }
  c.writing = false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &c;
  ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  if (replied(c)) advance(c);
}

bool httpServer::eventLoop::replied(conn& c) {
  c.ownedBody.clear();
  c.bodyOwner.reset();
  c.outBody = {};
  c.outFile = {};
  if (c.closeAfter) {
    close(c);
    return false;
  }
  c.started = !c.buf.empty();
  setDeadline(c, now_ + (c.started ? srv_.opts_.readHeaderTimeout : srv_.opts_.idleTimeout));
  if (!markWaiting(c, now_)) {
    close(c);
    return false;
  }
  return true;
}

void httpServer::eventLoop::keepFields(conn& c, HeaderMap& fields) {
  while (!fields.empty() && c.spareFields.size() < conn::kSpareFields) {
    auto node = fields.extract(fields.begin());
    if (node.key().capacity() <= conn::kSpareFieldBytes && node.mapped().capacity() <= conn::kSpareFieldBytes)
      c.spareFields.push_back(std::move(node));
  }
}

size_t httpServer::eventLoop::unsent(const conn& c) { return c.outHead.size() + c.outBody.size() + c.outFile.left; }

sendResult httpServer::eventLoop::sendOut(conn& c) {
  return c.outFile.left > 0 ? sendFileNow(c.fd, c.outHead, c.outFile) : sendNow(c.fd, c.outHead, c.outBody);
}

bool httpServer::eventLoop::setNonBlocking(conn& c, bool on) {
  if (c.nonBlocking == on) return true;
  int fl = ::fcntl(c.fd, F_GETFL);
  if (fl < 0 || ::fcntl(c.fd, F_SETFL, on ? fl | O_NONBLOCK : fl & ~O_NONBLOCK) != 0) return false;
  c.nonBlocking = on;
  return true;
}

bool httpServer::eventLoop::handOff(conn& c, job j) {
  unpark(c);
  // A thread's reads and writes wait on the socket.
  if (!setNonBlocking(c, false)) {
    srv_.endConn(c);
    return false;
  }
  const bool head = j.head;
  if (auto st = srv_.handOver(c, std::make_shared<job>(std::move(j))); !st) {
    // No thread for the request (a pids or task limit): refused as at the connection cap.
    if (st.error().is(errNoThread)) {
      srv_.noteNoThread(st.error());
      writeSimple(c.fd, 503, "no thread for the request", head, MSG_DONTWAIT);
    }
    srv_.endConn(c);
  }
  return false;
}

bool httpServer::eventLoop::markWaiting(conn& c, TimePoint now) {
  const uint8_t want = !c.served || c.started ? conn::header : conn::idle;
  uint8_t cur = c.wait.load();
  while (cur != conn::evicted) {
    if (cur == want) return true;
    c.waitSince.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    if (c.wait.compare_exchange_weak(cur, want)) return true;
  }
  return false;
}

bool httpServer::eventLoop::claimBusy(conn& c) {
  uint8_t cur = c.wait.load();
  while (cur != conn::evicted)
    if (c.wait.compare_exchange_weak(cur, conn::busy)) return true;
  return false;
}

}  // namespace krv
