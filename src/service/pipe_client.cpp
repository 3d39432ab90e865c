#include "service/pipe_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/log.h"
#include "service/service_query.h"

namespace krv {

namespace {

int msLeft(TimePoint deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT32_MAX ? INT32_MAX : int(left);
}

constexpr auto kDialRetry = std::chrono::milliseconds(20);

}  // namespace

Error makePipeError(const std::string& code) {
  auto d = std::make_shared<pipeError>();
  d->code = code;
  Error e = Error::withDetail("служба ответила ошибкой " + code, d);
  e.setCode(code);
  return e;
}

std::string pipeErrorCode(const Error& err) {
  if (auto p = err.as<pipeError>()) return p->code;
  return {};
}

pipeConn& pipeConn::operator=(pipeConn&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
  }
  return *this;
}

void pipeConn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void pipeConn::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Status pipeConn::writeAll(std::string_view data, TimePoint deadline) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return fail(Error::lastOS("запись"));
    pollfd p{fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return fail(errDeadline);
    if (r < 0) return fail(Error::lastOS("poll"));
  }
  return {};
}

Result<std::optional<std::string>> pipeConn::readLine(TimePoint deadline) {
  for (;;) {
    size_t lf = buf_.find('\n');
    if (lf != std::string::npos) {
      if (lf > kPipeReplyMax) return fail(errReplyTooLong);
      std::string line = buf_.substr(0, lf);
      buf_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    if (buf_.size() > kPipeReplyMax) return fail(errReplyTooLong);
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return fail(errDeadline);
    if (r < 0) return fail(Error::lastOS("poll"));
    char chunk[kPipeReplyStart];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(Error::lastOS("чтение"));
    if (n == 0) return std::optional<std::string>();
    buf_.append(chunk, size_t(n));
  }
}

Result<pipeConn> dialServicePipeWithin(std::chrono::milliseconds limit, const serviceQuery& manager,
                                       const std::string& path) {
  sockaddr_un sa{};
  if (path.empty() || path.size() >= sizeof sa.sun_path) return fail(Error::os(EINVAL, "канал: путь сокета"));
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  auto deadline = Clock::now() + limit;
  pipeConn c;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(Error::lastOS("socket"));
    c = pipeConn(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1)) == 0)
      break;
    int e = errno;
    // A full backlog is the busy server of a moment; every other refusal is final.
    if (e != EAGAIN) return fail(Error::os(e, path));
    if (Clock::now() + kDialRetry >= deadline) return fail(Error::os(e, path));
    std::this_thread::sleep_for(kDialRetry);
  }
  ucred uc{};
  socklen_t len = sizeof uc;
  if (::getsockopt(c.fd(), SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0)
    return fail(Error::wrap("PID сервера канала", Error::lastOS()));
  svcReport rep = manager.serviceStateFn();
  if (rep.err) return fail(rep.err);
  if (!rep.info.Running || rep.info.PID == 0 || rep.info.PID != uc.pid) return fail(errNotService);
  return c;
}

Result<pipeConn> dialServicePipe(const serviceQuery& manager, const std::string& path) {
  return dialServicePipeWithin(pipeDialTimeout, manager, path);
}

Result<Json> pipeCallReq(int v, const std::string& op, const std::string& result, std::chrono::milliseconds limit,
                         const serviceQuery& manager, const std::string& path) {
  auto c = dialServicePipe(manager, path);
  if (!c) return fail(c.error());
  auto deadline = Clock::now() + limit;
  if (auto w = c->writeAll(encodeRequest({v, op, result}) + "\n", deadline); !w) return fail(w.error());
  auto line = c->readLine(deadline);
  if (!line) return fail(line.error());
  if (!*line) return fail(errNoReply);
  auto j = parseJson(**line);
  if (!j) return fail(j.error());
  if (j->is_object()) {
    auto e = j->find("error");
    if (e != j->end() && e->is_object()) {
      auto code = member<std::string>(*e, "code");
      if (code && !code->empty()) return fail(makePipeError(*code));
    }
  }
  return *j;
}

// eventQueue

bool eventQueue::push(eventLine ev, const Context& ctx) {
  auto reg = ctx.onCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || q_.size() < cap_ || ctx.done(); });
  if (closed_ || ctx.done()) return false;
  q_.push_back(std::move(ev));
  cv_.notify_all();
  return true;
}

std::optional<eventLine> eventQueue::pop(const Context& ctx) {
  auto reg = ctx.onCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !q_.empty() || ctx.done(); });
  if (q_.empty()) return std::nullopt;
  eventLine ev = std::move(q_.front());
  q_.pop_front();
  cv_.notify_all();
  return ev;
}

std::optional<eventLine> eventQueue::tryPop() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return std::nullopt;
  eventLine ev = std::move(q_.front());
  q_.pop_front();
  cv_.notify_all();
  return ev;
}

void eventQueue::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool eventQueue::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

size_t eventQueue::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

// pipeAgent

struct pipeAgent::state {
  pipeClientTimes t;
  std::string path;
  std::function<void(std::chrono::milliseconds)> onWait;
  serviceQuery manager;
  eventQueue events{kPipeEventQueue};
  Context stop;
  CancelFunc closeStop;
  std::once_flag once;
  std::mutex mu;
  pipeConn* conn = nullptr;  // the current stream's connection, under mu
  std::string lastLogged;

  // One stream: dial, ask for events, forward them. An empty error: ended by stop.
  Error listenEvents(bool& established);
  void loop(const Context& ctx);
};

Error pipeAgent::state::listenEvents(bool& established) {
  auto c = dialServicePipe(manager, path);
  if (!c) return Error::wrap("подключение", c.error());
  {
    std::lock_guard lk(mu);
    if (stop.done()) return {};
    conn = &*c;
  }
  struct unrecord {
    state* s;
    ~unrecord() {
      std::lock_guard lk(s->mu);
      s->conn = nullptr;
    }
  } un{this};
  if (auto w = c->writeAll(encodeRequest({1, "events", ""}) + "\n", Clock::now() + std::chrono::milliseconds(pipeWriteTimeout));
      !w)
    return Error::wrap("запрос events", w.error());
  for (;;) {
    auto line = c->readLine(Clock::now() + t.eventsIdle);
    if (stop.done()) return {};
    if (!line) return Error::wrap("чтение events", line.error());
    if (!*line) return Error(errEventsClosed);
    auto j = parseJson(**line);
    if (j && j->is_object()) {
      auto e = j->find("error");
      if (e != j->end() && e->is_object()) {
        auto code = member<std::string>(*e, "code");
        if (code && !code->empty()) return makePipeError(*code);
      }
    }
    if (!established) {
      established = true;
      lastLogged.clear();
    }
    if (!j) continue;
    auto ev = eventFromJson(*j);
    if (!ev || ev->event.empty() || ev->event == "ping") continue;
    if (!events.push(std::move(*ev), stop)) return {};
  }
}

void pipeAgent::state::loop(const Context& ctx) {
  auto wait = t.retryMin;
  for (;;) {
    auto began = Clock::now();
    bool established = false;
    Error err = listenEvents(established);
    if (stop.done() || ctx.done()) break;
    if (err && err.message() != lastLogged) {
      logf("агент: события службы: {}", err.message());
      lastLogged = err.message();
    }
    if (Clock::now() - began >= t.healthyAfter) wait = t.retryMin;
    if (onWait) onWait(wait);
    if (!stop.sleepFor(wait)) break;
    wait = std::min(wait * 2, t.retryMax);
  }
  events.close();
}

pipeAgent::pipeAgent(pipeClientTimes times, std::function<void(std::chrono::milliseconds)> onWait,
                     serviceQuery manager, std::string path)
    : st_(std::make_shared<state>()) {
  st_->t = times;
  st_->path = std::move(path);
  st_->onWait = std::move(onWait);
  st_->manager = std::move(manager);
  auto [stop, closeStop] = Context::withCancel(Context::background());
  st_->stop = stop;
  st_->closeStop = closeStop;
  auto st = st_;
  if (auto started = loop_.start(Context::background(), [st](const Context& ctx) { st->loop(ctx); }); !started)
    logf("канал службы: подключение не запущено: {}", started.error().message());
}

pipeAgent::~pipeAgent() {
  Close();
  loop_.stop();
}

void pipeAgent::Close() {
  std::call_once(st_->once, [this] {
    st_->closeStop();
    std::lock_guard lk(st_->mu);
    if (st_->conn) st_->conn->shutdown();
  });
}

bool pipeAgent::waitLoop(std::chrono::milliseconds d) { return loop_.waitFor(d); }

eventQueue& pipeAgent::Events() { return st_->events; }

krv::Status pipeAgent::Apply(const std::string& result) {
  auto r = pipeCallReq(1, "apply", result, st_->t.call, st_->manager, st_->path);
  if (!r) return fail(r.error());
  return {};
}

Result<statusReply> pipeAgent::Status() {
  auto r = pipeCallReq(1, "status", "", st_->t.call, st_->manager, st_->path);
  if (!r) return fail(r.error());
  return statusFromJson(*r);
}

Result<ticketReply> pipeAgent::Ticket() {
  auto r = pipeCallReq(1, "ticket", "", st_->t.call, st_->manager, st_->path);
  if (!r) return fail(r.error());
  return ticketFromJson(*r);
}

Result<updateReply> pipeAgent::Update() {
  auto r = pipeCallReq(1, "update", "", st_->t.call, st_->manager, st_->path);
  if (!r) return fail(r.error());
  return updateFromJson(*r);
}

std::shared_ptr<agentChannel> newPipeAgent() { return std::make_shared<pipeAgent>(); }

Status quitAgentsViaChannel() {
  auto r = pipeCallReq(1, "quit_agents", "", pipeQuitTimeout, serviceQuery::real());
  if (!r) return Status(fail(r.error()));
  return Status();
}

}  // namespace krv
