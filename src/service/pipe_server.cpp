#include "service/pipe_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "core/context.h"
#include "core/log.h"
#include "core/reaper.h"
#include "core/task.h"
#include "service/pipe_peer.h"

namespace krv {

namespace {

constexpr auto kAcceptorIdle = std::chrono::seconds(10);

int msLeft(TimePoint deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT32_MAX ? INT32_MAX : int(left);
}

// One accepted connection. Its fd is closed only by the task that serves it; others end its I/O
// with shutdown(2), so the number is never reused under a reader.
struct conn {
  int fd = -1;
  int pidfd = -1;
  peerCred cred;
  Error credErr;
  // The account the socket's credentials name, whose count the connection holds while it is
  // handled; empty when the credentials could not be read (the connection then counts only
  // against the overall limit, and its caller is refused once its line has been read).
  std::string sid;
  ~conn() {
    if (pidfd >= 0) ::close(pidfd);
    if (fd >= 0) ::close(fd);
  }
};

// One events stream.
struct eventSub {
  std::string session;
  std::mutex mu;
  std::deque<eventLine> out;  // at most kPipeEventQueue
  int wake = -1;              // eventfd raised on each queued line
  Context gone;               // ends when the stream has ended and the subscriber is removed
  CancelFunc closeGone;
  ~eventSub() {
    if (wake >= 0) ::close(wake);
  }
};

class server;
// The acceptor thread's own epoll set, for the calls it serves.
struct acceptorSet {
  server* srv = nullptr;
  int ep = -1;
  bool onListener = false;
};
thread_local acceptorSet tlAcceptor;

class server final : public pipeServer, public std::enable_shared_from_this<server> {
 public:
  server(std::shared_ptr<serviceFront> front, pipeTimes t, peerOps peer)
      : front_(std::move(front)), t_(t), peer_(std::move(peer)) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    done_ = ctx;
    closeDone_ = cancel;
  }
  ~server() override {
    if (doneFd_ >= 0) ::close(doneFd_);
    if (ln_ >= 0) ::close(ln_);
    if (lock_ >= 0) ::close(lock_);
  }

  Status listen(const std::string& path);
  // The first acceptor; errNoThread when its thread could not be made.
  Status startAccept();

  bool notify(const std::optional<std::string>& session, const eventLine& ev) override {
    return !deliver(ev, session).empty();
  }
  void Close() override;
  size_t activeCount() override {
    std::lock_guard lk(mu_);
    return active_.size();
  }
  size_t subscriberCount() override {
    std::lock_guard lk(subMu_);
    return events_.size();
  }

 private:
  Status spawnAcceptor();
  void acceptor();
  bool awaitConnection(int ep);
  bool watchListener(int ep, bool on);
  void leaveListener();
  enum class admission { taken, callerFull, full };
  admission admit(const std::shared_ptr<conn>& c);
  void serve(std::shared_ptr<conn> c);
  // The reply line to write once the connection no longer counts against the limits (empty:
  // none, as after an events stream).
  std::string handle(conn& c, const pipePeer& peer, const std::string& line);
  void serveEvents(conn& c, const pipePeer& peer);
  void quitAgents();
  std::vector<Context> deliver(const eventLine& ev, const std::optional<std::string>& session);
  void forget(const std::shared_ptr<conn>& c);
  Result<std::string> readRequestLine(conn& c);
  Status writeLine(conn& c, const std::string& json);
  void unlinkOurSocket();

  std::shared_ptr<serviceFront> front_;
  pipeTimes t_;
  const peerOps peer_;
  std::string path_;
  int ln_ = -1;
  int lock_ = -1;
  int doneFd_ = -1;
  dev_t sockDev_ = 0;
  ino_t sockIno_ = 0;
  Context done_;
  CancelFunc closeDone_;
  std::once_flag once_;
  std::shared_ptr<WaitGroup> wg_ = std::make_shared<WaitGroup>();

  // Acceptors: threads that wait on the listener and serve what they accept. A thread left idle
  // for a while ends while two others still wait.
  std::shared_timed_mutex lnMu_;  // shared: an accept in progress; exclusive: the listener's close
  std::atomic<int> idle_{0};      // acceptors waiting on the listener
  std::atomic<bool> acceptFailing_{false};
  std::atomic<bool> spawnFailing_{false};  // the last acceptor start was refused (logged once)

  std::mutex mu_;
  std::set<std::shared_ptr<conn>> active_;
  std::map<std::string, size_t> perSID_;
  std::mutex subMu_;  // the events subscribers
  std::set<std::shared_ptr<eventSub>> events_;
};

// The runtime folder must be a real folder of ours that nobody else may write: whoever can
// write it could put a socket of their own at the path.
Status checkRuntimeDir(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(Error::lastOS(dir));
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(Error::lastOS(dir));
    if (::lstat(dir.c_str(), &st) != 0) return fail(Error::lastOS(dir));
  }
  if (!S_ISDIR(st.st_mode)) return fail(Error::os(ENOTDIR, dir));
  if (st.st_uid != ::geteuid()) return fail(Error::os(EPERM, dir + ": владелец папки не служба"));
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return fail(Error::os(EPERM, dir + ": папку могут менять другие"));
  if ((st.st_mode & 07777) != 0755 && ::chmod(dir.c_str(), 0755) != 0) return fail(Error::lastOS(dir));
  return {};
}

Status server::listen(const std::string& path) {
  path_ = path;
  sockaddr_un sa{};
  if (path.empty() || path[0] != '/' || path.size() >= sizeof sa.sun_path)
    return fail(Error::os(EINVAL, "канал: путь сокета"));
  std::string dir = path.substr(0, path.rfind('/'));
  if (dir.empty()) dir = "/";
  if (auto s = checkRuntimeDir(dir); !s) return s;

  std::string lockPath = dir + "/" + std::string(kPipeLockName);
  lock_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_ < 0) return fail(Error::lastOS(lockPath));
  struct stat lst{};
  if (::fstat(lock_, &lst) != 0 || !S_ISREG(lst.st_mode)) return fail(Error::os(EINVAL, lockPath));
  if (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(errChannelBusy);
    return fail(Error::lastOS(lockPath));
  }
  // Holding the lock, whatever socket is at the path belongs to a server that is gone.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(Error::os(EEXIST, path));
    if (::unlink(path.c_str()) != 0) return fail(Error::lastOS(path));
  }
  ln_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (ln_ < 0) return fail(Error::lastOS("socket"));
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (::bind(ln_, reinterpret_cast<sockaddr*>(&sa), socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1)) != 0)
    return fail(Error::lastOS(path));
  if (::chmod(path.c_str(), 0666) != 0) return fail(Error::lastOS(path));
  if (::lstat(path.c_str(), &st) == 0) {
    sockDev_ = st.st_dev;
    sockIno_ = st.st_ino;
  }
  if (::listen(ln_, SOMAXCONN) != 0) return fail(Error::lastOS("listen"));
  doneFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (doneFd_ < 0) return fail(Error::lastOS("eventfd"));
  return {};
}

void server::unlinkOurSocket() {
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == sockDev_ && st.st_ino == sockIno_)
    ::unlink(path_.c_str());
}

Status server::startAccept() {
  if (auto st = spawnAcceptor(); !st) return fail(Error::wrap("канал: поток приёма не запущен", st.error()));
  return {};
}

// An acceptor's thread may outlive a bounded Close: the reaper joins it, wg_ counts it.
Status server::spawnAcceptor() {
  wg_->add();
  auto st = spawnReaped([self = shared_from_this()] {
    self->acceptor();
    self->wg_->done();
  });
  if (!st) wg_->done();
  return st;
}

// Waits until the listener has a connection or the server closes; false on close or on an idle
// timeout that this thread may take (two others still wait).
bool server::awaitConnection(int ep) {
  for (;;) {
    idle_.fetch_add(1);
    int n;
    bool ready = false;
    if (ep >= 0) {
      epoll_event evs[2];
      n = ::epoll_wait(ep, evs, 2, int(std::chrono::duration_cast<std::chrono::milliseconds>(kAcceptorIdle).count()));
      for (int i = 0; i < n; ++i) ready = ready || evs[i].data.fd == 0;
    } else {
      std::shared_lock lk(lnMu_);
      if (done_.done()) {
        idle_.fetch_sub(1);
        return false;
      }
      pollfd p[2] = {{ln_, POLLIN, 0}, {doneFd_, POLLIN, 0}};
      n = ::poll(p, 2, int(std::chrono::duration_cast<std::chrono::milliseconds>(kAcceptorIdle).count()));
      ready = n > 0 && (p[0].revents & POLLIN);
    }
    int left = idle_.fetch_sub(1) - 1;
    if (done_.done()) return false;
    // Idle too long: two acceptors stay, so that a caller rarely waits for a thread's start.
    if (n == 0 && left > 1) return false;
    if (ready) return true;
    if (n < 0 && errno != EINTR) {
      if (!done_.sleepFor(t_.acceptRetry)) return false;
    }
  }
}

// Every acceptor thread serves the connection it accepted itself: a hand-off to another thread
// would cost a wake-up and a switch on each call. Before serving, the thread makes sure that
// another one waits on the listener, so a long call (an events stream, quit_agents, a slow core)
// never holds up the next caller. Idle acceptors wait in epoll sets of their own with the
// listener added exclusively, so a connection wakes one of them, not all.
void server::acceptor() {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep >= 0) {
    epoll_event dev{};
    dev.events = EPOLLIN;
    dev.data.fd = 1;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, doneFd_, &dev) != 0 || !watchListener(ep, true)) {
      ::close(ep);
      ep = -1;
      if (done_.done()) return;
    }
  }
  struct closer {
    int fd;
    ~closer() {
      if (fd >= 0) ::close(fd);
      tlAcceptor = {};
    }
  } epGuard{ep};
  tlAcceptor = {this, ep, ep >= 0};
  while (awaitConnection(ep)) {
    int fd = -1;
    int err = 0;
    {
      // The listener is closed by Close under the exclusive lock, so its number is never
      // reused under an accept here.
      std::shared_lock lk(lnMu_);
      if (done_.done()) break;
      fd = ::accept4(ln_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) err = errno;
    }
    if (fd < 0) {
      if (err == EAGAIN || err == EINTR || err == ECONNABORTED) continue;  // another acceptor took it
      if (!acceptFailing_.exchange(true)) logf("канал: приём соединения: {}", Error::os(err).message());
      if (!done_.sleepFor(t_.acceptRetry)) break;
      continue;
    }
    acceptFailing_ = false;
    auto c = std::make_shared<conn>();
    c->fd = fd;
    // The pid the kernel recorded is pinned at once: a pidfd keeps naming this process even when
    // its pid is reused later.
    if (auto cred = peer_.peerCredOf(fd)) {
      c->cred = *cred;
      c->sid = sidOfUID(cred->uid);
      if (auto pfd = peer_.pidfdOpen(cred->pid)) c->pidfd = *pfd;
    } else {
      c->credErr = cred.error();
    }
    // A refused connection is closed by its destructor, without a reply.
    if (auto adm = admit(c); adm != admission::taken) {
      if (adm == admission::callerFull) logf("канал: предел {} соединений одной учётки", kPipeMaxPerSID);
      continue;
    }
    // Without a new acceptor this thread serves the call and then accepts again: callers wait
    // for it meanwhile.
    if (idle_.load() == 0) {
      auto st = spawnAcceptor();
      if (!spawnFailing_.exchange(!st) && !st) logf("канал: поток приёма не запущен: {}", st.error().message());
    }
    serve(std::move(c));
    if (ep >= 0 && !tlAcceptor.onListener) {
      if (!watchListener(ep, true)) break;
      tlAcceptor.onListener = true;
    }
  }
}

// Adds the listener to (or removes it from) an acceptor's epoll set; false once the server
// closes, or when the kernel refuses.
bool server::watchListener(int ep, bool on) {
  std::shared_lock lk(lnMu_);
  if (done_.done()) return false;
  epoll_event lev{};
  lev.events = EPOLLIN | EPOLLEXCLUSIVE;
  lev.data.fd = 0;
  return ::epoll_ctl(ep, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, ln_, on ? &lev : nullptr) == 0;
}

// A call that holds its thread for long (an events stream, quit_agents) takes the thread's set
// off the listener first: each connection runs the kernel's wake-up callback of the sets on the
// listener until it finds one with a waiting thread, so the sets of busy threads would make every
// new call pay for the open streams.
void server::leaveListener() {
  if (tlAcceptor.srv != this || tlAcceptor.ep < 0 || !tlAcceptor.onListener) return;
  if (watchListener(tlAcceptor.ep, false)) tlAcceptor.onListener = false;
}

// The caller is known from the socket's credentials at accept, before it has sent anything, so
// its own limit is checked first: connections that never send their line then hold at most the
// caller's 8 places, and one account cannot fill the overall 64 and shut every other one out.
server::admission server::admit(const std::shared_ptr<conn>& c) {
  std::lock_guard lk(mu_);
  if (done_.done()) return admission::full;
  if (!c->sid.empty()) {
    auto it = perSID_.find(c->sid);
    if (it != perSID_.end() && it->second >= kPipeMaxPerSID) return admission::callerFull;
  }
  if (active_.size() >= kPipeMaxConns) return admission::full;
  if (!c->sid.empty()) ++perSID_[c->sid];
  active_.insert(c);
  return admission::taken;
}

// Gives up both places the connection held; a caller's count that drops to 0 is removed.
void server::forget(const std::shared_ptr<conn>& c) {
  std::lock_guard lk(mu_);
  if (!active_.erase(c) || c->sid.empty()) return;
  auto it = perSID_.find(c->sid);
  if (it == perSID_.end()) return;
  if (it->second <= 1)
    perSID_.erase(it);
  else
    --it->second;
}

Result<std::string> server::readRequestLine(conn& c) {
  auto deadline = Clock::now() + t_.read;
  std::string buf;
  char chunk[kPipeReadChunk];
  for (;;) {
    // The line has usually arrived by the time the connection is served: read first, wait after.
    ssize_t got = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) {
      pollfd p{c.fd, POLLIN, 0};
      int n = ::poll(&p, 1, msLeft(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error::lastOS("poll"));
      if (n == 0) return fail(errDeadline);
      continue;
    }
    if (got < 0) return fail(Error::lastOS("recv"));
    if (got == 0) return fail(Error::os(EPIPE, "конец потока"));
    buf.append(chunk, size_t(got));
    size_t lf = buf.find('\n');
    if (lf != std::string::npos) {
      if (lf > kPipeMaxLine) return fail(errRequestTooLong);
      buf.resize(lf);
      return buf;
    }
    if (buf.size() > kPipeMaxLine) return fail(errRequestTooLong);
  }
}

Status server::writeLine(conn& c, const std::string& json) {
  std::string line = json + "\n";
  auto deadline = Clock::now() + t_.write;
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::send(c.fd, line.data() + off, line.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return fail(Error::lastOS("send"));
    pollfd p{c.fd, POLLOUT, 0};
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return fail(r == 0 ? Error(errDeadline) : Error::lastOS("poll"));
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return fail(Error::os(EPIPE, "send"));
  }
  return {};
}

// The final reply is written after the connection has left the limits' counts: a caller that
// reads its reply and dials again at once must find its place free. The write stays bounded by
// the write deadline and the task by the server's wait group.
void server::serve(std::shared_ptr<conn> c) {
  std::string out;
  if (auto line = readRequestLine(*c); !line) {
    if (line.error().is(errRequestTooLong)) out = errorReplyLine(kCodeBadRequest);
  } else if (Result<pipePeer> peer = c->credErr ? Result<pipePeer>(fail(c->credErr))
                                                : peer_.identifyPipePeer(peer_, c->fd, c->cred, c->pidfd);
             !peer) {
    logf("канал: клиент не опознан: {}", peer.error().message());
    if (!peer.error().is(errPeerRevert)) out = errorReplyLine(kCodeUnknownPeer);
  } else {
    out = handle(*c, *peer, *line);
  }
  forget(c);
  if (!out.empty()) ignoreError(writeLine(*c, out), "a peer that does not read its reply has gone");
}

std::string server::handle(conn& c, const pipePeer& peer, const std::string& line) {
  auto req = decodeRequestLine(line);
  if (!req) return errorReplyLine(req.error().code());
  const std::string& op = req->op;
  const std::string& sid = peer.ID.sid;
  // Only callers with a login session share it with an agent: without one (an account that is not
  // signed in, or one with several active sessions and no display session) nothing is answered
  // but the system account's quit request.
  bool user = sessionUser(peer);
  if (op == "status" || op == "events" || op == "ticket") {
    if (!user) return errorReplyLine(kCodeUnknownPeer);
  } else if (op == "update" || op == "apply") {
    if (!user) return errorReplyLine(kCodeUnknownPeer);
    std::string owner = front_->ownerSID();
    if (owner.empty() || owner != sid) return errorReplyLine(kCodeOwnerOnly);
  } else if (op == "quit_agents") {
    bool system = sid == kSystemSID;
    if (!system && !user) return errorReplyLine(kCodeUnknownPeer);
    if (!system && !peer.Admin) return errorReplyLine(kCodeAdminOnly);
  } else {
    return errorReplyLine(kCodeUnknownOp);
  }
  const std::string& result = req->result;
  if (op == "apply" && result != "launched" && result != "uac_denied" && result != "failed")
    return errorReplyLine(kCodeBadRequest);

  if (op == "ticket") {
    auto t = front_->Ticket(sid, peer.ID.session);
    if (!t) {
      logf("канал: билет не выдан: {}", t.error().message());
      return errorReplyLine(kCodeInternal);
    }
    return dumpJson(toJson(*t));
  } else if (op == "update") {
    return dumpJson(toJson(front_->Update(sid, peer.ID.session)));
  } else if (op == "events") {
    serveEvents(c, peer);
    return {};
  } else if (op == "status") {
    return dumpJson(toJson(front_->Status(sid, peer.ID.session)));
  } else if (op == "quit_agents") {
    quitAgents();
    return "{}";
  } else if (op == "apply") {
    if (auto s = front_->ApplyResult(sid, peer.ID.session, result); !s) {
      logf("канал: результат запуска обновления не принят: {}", s.error().message());
      return errorReplyLine(kCodeInternal);
    }
    return "{}";
  }
  return {};
}

void server::serveEvents(conn& c, const pipePeer& peer) {
  leaveListener();
  auto sub = std::make_shared<eventSub>();
  sub->session = peer.ID.session;
  sub->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sub->wake < 0) return;
  auto [gone, closeGone] = Context::withCancel(done_);
  sub->gone = gone;
  sub->closeGone = closeGone;
  {
    std::lock_guard lk(subMu_);
    if (done_.done()) return;
    events_.insert(sub);
  }
  auto nextPing = Clock::now() + t_.ping;
  for (;;) {
    // Any byte from the client, its hang-up, or the server's shutdown of the socket ends the
    // stream; so do the server's close and a failed write.
    pollfd p[3] = {{c.fd, POLLIN | POLLRDHUP, 0}, {sub->wake, POLLIN, 0}, {doneFd_, POLLIN, 0}};
    int n = ::poll(p, 3, msLeft(nextPing));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || done_.done() || p[0].revents || p[2].revents) break;
    if (n == 0 || Clock::now() >= nextPing) {
      nextPing = Clock::now() + t_.ping;
      if (!writeLine(c, R"({"event":"ping"})")) break;
      continue;
    }
    if (p[1].revents) {
      uint64_t v;
      (void)!::read(sub->wake, &v, sizeof v);  // EAGAIN: lowered already
      bool failed = false;
      for (;;) {
        eventLine ev;
        {
          std::lock_guard lk(sub->mu);
          if (sub->out.empty()) break;
          ev = std::move(sub->out.front());
          sub->out.pop_front();
        }
        if (!writeLine(c, dumpJson(toJson(ev)))) {
          failed = true;
          break;
        }
      }
      if (failed) break;
    }
  }
  {
    std::lock_guard lk(subMu_);
    events_.erase(sub);
  }
  sub->closeGone();
}

std::vector<Context> server::deliver(const eventLine& ev, const std::optional<std::string>& session) {
  std::vector<Context> reached;
  std::vector<std::shared_ptr<eventSub>> woken;
  {
    std::lock_guard lk(subMu_);
    if (done_.done()) return reached;
    for (const auto& sub : events_) {
      if (session && sub->session != *session) continue;
      {
        std::lock_guard sl(sub->mu);
        if (sub->out.size() >= kPipeEventQueue) continue;
        sub->out.push_back(ev);
      }
      woken.push_back(sub);
      reached.push_back(sub->gone);
    }
  }
  // The wake-ups are system calls: they are made outside the lock, which callers and the other
  // streams' ends take too. A stream that has ended meanwhile only gets a wake-up nobody reads.
  for (const auto& sub : woken) {
    uint64_t one = 1;
    (void)!::write(sub->wake, &one, sizeof one);  // a full eventfd is already raised
  }
  return reached;
}

void server::quitAgents() {
  leaveListener();
  auto gones = deliver(eventLine{"quit_for_update", ""}, std::nullopt);
  auto deadline = Clock::now() + t_.quitWait;
  for (const auto& g : gones) {
    if (done_.done()) break;
    // A gone context is a child of done_: the server's close ends this wait too.
    if (g.sleepUntil(deadline)) break;  // the whole time passed
  }
}

void server::Close() {
  std::call_once(once_, [this] {
    closeDone_();
    uint64_t one = 1;
    (void)!::write(doneFd_, &one, sizeof one);  // a full eventfd is already raised
    // No accept is in progress once the exclusive lock is held, and none starts after it: the
    // listener is closed here, and its socket removed while the lock file is still held.
    if (std::unique_lock lk(lnMu_, std::defer_lock); lk.try_lock_for(t_.listenerCloseWait)) {
      unlinkOurSocket();
      ::close(ln_);
      ln_ = -1;
      ::close(lock_);
      lock_ = -1;
    } else {
      logf("канал: слушатель не закрылся за {}s", std::chrono::duration_cast<std::chrono::seconds>(t_.listenerCloseWait).count());
    }
    {
      std::lock_guard lk(mu_);
      for (const auto& c : active_) ::shutdown(c->fd, SHUT_RDWR);
    }
    if (!wg_->waitFor(t_.handlerWait)) logLine("канал: обработчики не завершились за 3 с");
  });
}

}  // namespace

std::string pipePath() {
#ifdef KRV_TEST_BUILD
  if (const char* p = std::getenv("KRV_TEST_PIPE_PATH"); p && *p) return p;
#endif
  return std::string(kPipeDefaultPath);
}

Result<std::shared_ptr<pipeServer>> newPipeServer(std::shared_ptr<serviceFront> front, pipeServerOpts o) {
  auto s = std::make_shared<server>(std::move(front), o.times, std::move(o.peer));
  if (auto l = s->listen(o.path); !l) return fail(l.error());
  if (auto st = s->startAccept(); !st) {
    s->Close();
    return fail(st.error());
  }
  return std::shared_ptr<pipeServer>(s);
}

Result<pipeStopFn> startServicePipe(std::shared_ptr<serviceFront> front, pipeServerOpts o) {
  if (!front) return fail(errNoCaller);
  auto srv = newPipeServer(front, std::move(o));
  if (!srv) return fail(srv.error());
  std::shared_ptr<serviceState> svc = front->svc;
  if (svc) {
    std::weak_ptr<pipeServer> weak = *srv;
    auto fn = std::make_shared<const agentNotifier>([weak](const std::string& session, const eventLine& ev) {
      auto s = weak.lock();
      return s && s->notify(session, ev);
    });
    svc->notifyAgent.store(fn);
  }
  std::shared_ptr<pipeServer> server = *srv;
  return pipeStopFn([svc, server, front] {
    if (svc) svc->notifyAgent.store(nullptr);
    server->Close();
    front->detach();
  });
}

}  // namespace krv
