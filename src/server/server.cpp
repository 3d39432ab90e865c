#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include "core/files.h"
#include "core/log.h"
#include "core/secretbuf.h"
#include "server/guard.h"
#include "server/router.h"

namespace krv {

namespace http = boost::beast::http;

namespace {

std::string_view reasonPhrase(int s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// Writes all of the buffers; false when the peer has gone. MSG_MORE in `flags` holds a short
// write back for what follows (a file range sent with sendfile).
bool sendAll(int fd, std::string_view a, std::string_view b = {}, int flags = 0) {
  while (!a.empty() || !b.empty()) {
    iovec iov[2];
    int n = 0;
    if (!a.empty()) iov[n++] = {const_cast<char*>(a.data()), a.size()};
    if (!b.empty()) iov[n++] = {const_cast<char*>(b.data()), b.size()};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = size_t(n);
    ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = size_t(w);
    size_t fromA = std::min(left, a.size());
    a.remove_prefix(fromA);
    left -= fromA;
    b.remove_prefix(std::min(left, b.size()));
  }
  return true;
}

enum class readResult { data, eof, timeout, error, wouldBlock };

// Waits until fd has something to read (data, or its end) or the deadline passes.
readResult waitReadable(int fd, TimePoint deadline) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return readResult::timeout;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(std::min<long long>(left, 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return readResult::error;
    if (r == 0) return readResult::timeout;
    return readResult::data;
  }
}

// Reads what is there; with a deadline, waits at most until it. With MSG_DONTWAIT in `flags`
// (an event loop's read), nothing there is `wouldBlock`.
readResult readSome(int fd, std::string& buf, std::optional<TimePoint> deadline, int flags = 0) {
  if (deadline) {
    if (auto w = waitReadable(fd, *deadline); w != readResult::data) return w;
  }
  char tmp[16384];
  while (true) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return readResult::wouldBlock;
    if (n < 0) return readResult::error;
    if (n == 0) return readResult::eof;
    buf.append(tmp, size_t(n));
    // The bytes may be a secret route's body: no copy stays on the stack.
    explicit_bzero(tmp, size_t(n));
    return readResult::data;
  }
}

}  // namespace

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

std::string peerAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  port = ntohs(a->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// "bytes a-b/n" of a 206 file reply.
bool parseContentRange(std::string_view v, uint64_t& from, uint64_t& to) {
  if (!v.starts_with("bytes ")) return false;
  v.remove_prefix(6);
  auto dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  auto num = [](std::string_view s, uint64_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
  };
  return num(v.substr(0, dash), from) && num(v.substr(dash + 1, slash - dash - 1), to) && from <= to;
}

bool bodyForbidden(int status) { return status < 200 || status == 204 || status == 304; }

// Whether a header name (`name`) or value holds a byte that would end it on the wire. It runs
// over every header of every reply, so eight bytes at a time: a word has a byte b when
// (w ^ b...b) has a zero byte, which `(x - 0x01..01) & ~x & 0x80..80` finds exactly.
bool breaksLine(std::string_view t, bool name) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto has = [](uint64_t w, unsigned char b) {
    uint64_t x = w ^ (ones * b);
    return ((x - ones) & ~x & highs) != 0;
  };
  auto breaks = [&](size_t i) {
    uint64_t w;
    std::memcpy(&w, t.data() + i, 8);
    return has(w, '\r') || has(w, '\n') || (name && has(w, ':'));
  };
  const size_t n = t.size();
  if (n < 8) {
    for (char c : t)
      if (c == '\r' || c == '\n' || (name && c == ':')) return true;
    return false;
  }
  for (size_t i = 0; i + 8 <= n; i += 8)
    if (breaks(i)) return true;
  // The last word overlaps the one before when the length is not a multiple of eight.
  return n % 8 != 0 && breaks(n - 8);
}

// The framing headers the server writes itself, whatever a handler set.
bool framingHeader(std::string_view k) {
  return (k.size() == 14 && boost::beast::iequals(k, "Content-Length")) ||
         (k.size() == 17 && boost::beast::iequals(k, "Transfer-Encoding"));
}

void appendHead(std::string& out, const HttpResponse& res, std::optional<uint64_t> length, bool close) {
  using namespace std::string_view_literals;
  // Room for the status line (a status of any int, the longest reason), Content-Length,
  // Connection and the blank line, and for every header: the head is written in one pass.
  size_t most = 128;
  for (const auto& [k, v] : res.headers) most += k.size() + v.size() + 4;
  const size_t at = out.size();
  out.resize_and_overwrite(at + most, [&](char* p, size_t) {
    char* w = p + at;
    auto put = [&w](std::string_view t) {
      std::memcpy(w, t.data(), t.size());
      w += t.size();
    };
    put("HTTP/1.1 "sv);
    w = std::to_chars(w, w + 16, res.status).ptr;
    *w++ = ' ';
    put(reasonPhrase(res.status));
    put("\r\n"sv);
    for (const auto& [k, v] : res.headers) {
      // Header values never carry line breaks onto the wire.
      if (breaksLine(k, true) || breaksLine(v, false)) continue;
      // The server frames the body itself.
      if (framingHeader(k)) continue;
      put(k);
      put(": "sv);
      put(v);
      put("\r\n"sv);
    }
    if (length) {
      put("Content-Length: "sv);
      w = std::to_chars(w, w + 24, *length).ptr;
      put("\r\n"sv);
    }
    if (close) put("Connection: close\r\n"sv);
    put("\r\n"sv);
    return size_t(w - p);
  });
}

// The head of a reply whose body is in memory (`body` or `staticBody`) into `out`; returns the
// body to send after it (empty for HEAD and for statuses without a body).
std::string_view plainReply(std::string& out, const HttpResponse& res, bool head, bool close) {
  std::string_view body = res.bodyText();
  if (bodyForbidden(res.status)) {
    appendHead(out, res, std::nullopt, close);
    return {};
  }
  appendHead(out, res, body.size(), close);
  return head ? std::string_view() : body;
}

// A range up to kStreamInline bytes is read and sent together with the text before it (one write
// for a small range reply); a larger one goes with sendfile, or in chunks of kStreamChunk where
// the descriptor cannot be a sendfile source.
constexpr size_t kStreamInline = 64 * 1024;
constexpr size_t kStreamChunk = 256 * 1024;

// Sends the body of a streamed reply after `out` (the head). false when the connection must
// close: the client went, or a read failed or ended early (then the body is short of its
// Content-Length, and only closing the connection tells the client so).
bool sendStream(int fd, std::string& out, const HttpBodyStream& s) {
  char small[kStreamInline];
  std::unique_ptr<char[]> chunk;
  for (const auto& p : s.pieces) {
    out += p.text;
    if (p.length == 0) continue;
    if (p.length <= kStreamInline) {
      if (!preadAll(s.fd, small, size_t(p.length), p.offset)) return false;
      if (!sendAll(fd, out, std::string_view(small, size_t(p.length)))) return false;
      out.clear();
      continue;
    }
    if (!sendAll(fd, out, {}, MSG_MORE)) return false;
    out.clear();
    off_t off = off_t(p.offset);
    uint64_t left = p.length;
    while (left > 0) {
      ssize_t n = ::sendfile(fd, s.fd, &off, size_t(std::min<uint64_t>(left, 1 << 20)));
      if (n > 0) {
        left -= uint64_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The descriptor is no sendfile source: read and write in chunks below.
      if (n < 0 && (errno == EINVAL || errno == ENOSYS) && left == p.length) break;
      return false;  // the client went, the read failed, or the file ended early (n == 0)
    }
    while (left > 0) {
      size_t n = size_t(std::min<uint64_t>(left, kStreamChunk));
      if (!chunk) chunk = std::make_unique_for_overwrite<char[]>(kStreamChunk);
      if (!preadAll(s.fd, chunk.get(), n, uint64_t(off))) return false;
      if (!sendAll(fd, std::string_view(chunk.get(), n))) return false;
      off += off_t(n), left -= n;
    }
  }
  return out.empty() || sendAll(fd, out);
}

// Writes a reply; false when the connection must close (write failed).
bool writeReply(int fd, const HttpResponse& res, bool head, bool close) {
  std::string out;
  out.reserve(512);
  if (res.stream) {
    HttpBodyStream& s = *res.stream;
    bool ok;
    if (bodyForbidden(res.status)) {
      appendHead(out, res, std::nullopt, close);
      ok = sendAll(fd, out);
    } else {
      appendHead(out, res, s.size(), close);
      ok = head ? sendAll(fd, out) : sendStream(fd, out, s);
    }
    // The descriptor is given back as soon as the body is out (or cannot be sent), not when the
    // connection ends.
    s.finish();
    return ok;
  }
  if (!res.filePath.empty()) {
    int f = ::open(res.filePath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (f < 0 || ::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (f >= 0) ::close(f);
      HttpResponse nf;
      nf.headers = res.headers;
      nf.status = 404;
      nf.setHeader("Content-Type", "text/plain; charset=utf-8");
      nf.body = "404 page not found\n";
      return writeReply(fd, nf, head, close);
    }
    uint64_t from = 0, to = st.st_size ? uint64_t(st.st_size) - 1 : 0;
    uint64_t len = uint64_t(st.st_size);
    if (res.status == 206) {
      auto cr = res.header("Content-Range");
      if (!cr || !parseContentRange(*cr, from, to) || to >= uint64_t(st.st_size)) {
        ::close(f);
        return false;
      }
      len = to - from + 1;
    }
    appendHead(out, res, len, close);
    bool ok = sendAll(fd, out);
    off_t off = off_t(from);
    while (ok && !head && len > 0) {
      ssize_t n = ::sendfile(fd, f, &off, std::min<uint64_t>(len, 1 << 20));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      len -= uint64_t(n);
    }
    ::close(f);
    return ok;
  }
  std::string_view body = plainReply(out, res, head, close);
  return sendAll(fd, out, body);
}

// A reply to a request that ends its connection, from the frame headers and a text. With
// MSG_DONTWAIT in `flags` (an event loop's), best effort: what the socket cannot take at once
// is dropped, since the connection closes anyway.
void writeSimple(int fd, int status, std::string_view text, bool head = false, int flags = 0) {
  HttpResponse res;
  setFrameHeaders(res);
  writePlain(res, status, text);
  std::string out;
  std::string_view body = plainReply(out, res, head, true);
  sendAll(fd, out, body, flags);
}

// The reply to a request the parser refused (then the connection closes).
void writeParseError(int fd, const boost::beast::error_code& ec, int flags = 0) {
  if (ec == http::error::header_limit) return writeSimple(fd, 431, "request header too large", false, flags);
  if (ec == http::error::body_limit) return writeSimple(fd, 413, "request body too large", false, flags);
  writeSimple(fd, 400, "bad request", false, flags);
}

}  // namespace

// Cancels the context of a running request when its peer closes the connection. A connection is
// registered once (edge-triggered EPOLLRDHUP), and each request marks itself active on it; a
// close seen while no request runs is remembered and ends the next request at once. Entries are
// keyed by a generation number, so an event fetched for a closed socket never reaches a later
// connection that got the same descriptor number.
class httpServer::peerWatch {
 public:
  peerWatch() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, stop_, &ev);
  }
  Status begin() {
    auto t = startThread([this] { run(); });
    if (!t) return fail(t.error());
    thread_ = std::move(*t);
    return {};
  }
  ~peerWatch() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(ep_);
    ::close(stop_);
  }
  uint64_t add(int fd) {
    std::lock_guard lk(mu_);
    uint64_t gen = ++gen_;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = gen;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    live_[gen];
    return gen;
  }
  void remove(int fd, uint64_t gen) {
    if (gen == 0) return;
    std::lock_guard lk(mu_);
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    live_.erase(gen);
  }
  void setActive(uint64_t gen, CancelFunc c) {
    std::lock_guard lk(mu_);
    auto it = live_.find(gen);
    if (it == live_.end()) return;
    if (it->second.gone) {
      c();
      return;
    }
    it->second.cur = std::move(c);
  }
  void clearActive(uint64_t gen) {
    std::lock_guard lk(mu_);
    if (auto it = live_.find(gen); it != live_.end()) it->second.cur = CancelFunc();
  }

 private:
  struct entry {
    CancelFunc cur;
    bool gone = false;
  };
  void run() {
    epoll_event evs[32];
    while (true) {
      int n = ::epoll_wait(ep_, evs, 32, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      for (int i = 0; i < n; ++i) {
        if (evs[i].data.u64 == 0) return;
        std::lock_guard lk(mu_);
        auto it = live_.find(evs[i].data.u64);
        if (it == live_.end()) continue;
        it->second.gone = true;
        if (it->second.cur) it->second.cur();
      }
    }
  }
  int ep_ = -1;
  int stop_ = -1;
  std::mutex mu_;
  uint64_t gen_ = 0;
  std::map<uint64_t, entry> live_;
  std::jthread thread_;
};


// One connection. `upgraded` is guarded by the server's mu_; the rest belongs to whoever serves
// the connection now: its loop while it is parked there, the thread it is handed to otherwise.
// The hand-over (the loop's queue under its lock, or the thread's start) orders the two.
struct httpServer::conn {
  int fd = -1;
  bool upgraded = false;
  CancelFunc cancel;
  Context ctx;
  std::list<conn>::iterator self;
  std::unique_ptr<CancelRegistration> reg;
  std::string remote;
  uint64_t watchGen = 0;
  eventLoop* loop = nullptr;
  // Read and not yet parsed; the parser of the request in progress.
  std::string buf;
  std::optional<http::request_parser<http::string_body>> parser;
  bool served = false;      // a request was answered (later headers are timed from their first byte)
  bool started = false;     // bytes of the request in progress have come
  bool handedOver = false;  // an upgrade took the socket
  bool bodyLeft = false;    // a request's body was left unread in the socket
  // Parked in a loop: when the header (started) or the idle wait ends, its slot in the loop.
  TimePoint deadline = TimePoint::max();
  size_t slot = 0;
  // A reply the loop is writing as the socket drains: the rest of its head and of its body
  // (a view into `ownedBody` or into static bytes, which `bodyOwner` may keep alive), and
  // whether the connection closes after it.
  bool writing = false;
  bool closeAfter = false;
  std::string outHead;
  std::string ownedBody;
  std::shared_ptr<const void> bodyOwner;
  std::string_view outBody;
  // What the connection waits for, shared with the accept task, which at the cap takes the
  // place of one that waits for a header (`makeRoom`): the loop moves it between busy, header and
  // idle while it owns the connection, the accept task from header or idle to evicted, which is
  // final. `waitSince`: when the wait began (the oldest wait gives its place first).
  enum : uint8_t { busy, header, idle, evicted };
  std::atomic<uint8_t> wait{busy};
  std::atomic<Clock::rep> waitSince{0};
};

// What the header of a request made of it: the request without its body, the response the
// screen began and the screen's verdict.
struct httpServer::job {
  // Made with the connection's context: a request never takes the root context's count.
  explicit job(const Context& ctx) : req{.ctx = ctx} {}
  HttpRequest req;
  HttpResponse res;
  headerVerdict verdict = headerVerdict::readBody;
  bool close = false, head = false, hasBody = false;
  bool answered = false;  // the handler ran on a loop; only the reply is left to write
};

namespace {

// A screen or handler that threw is answered 500, with nothing of the reply it began.
void answerThrown(const HttpRequest& req, HttpResponse& res, const std::exception& e) {
  logf("сервер: обработчик {} {} завершился исключением: {}", req.method, req.path, e.what());
  res = HttpResponse{};
  setFrameHeaders(res);
  writePlain(res, 500, "internal error");
}

// Whether a reply is all in memory and needs nothing after its write: a loop can send it.
bool inMemory(const HttpResponse& res) { return !res.stream && res.filePath.empty() && !res.upgrade && !res.afterWrite; }

enum class sendResult { done, again, failed };

// Writes what the socket takes now of `head` and then `body`, consuming both.
sendResult sendNow(int fd, std::string& head, std::string_view& body) {
  size_t headOff = 0;
  sendResult r = sendResult::done;
  while (headOff < head.size() || !body.empty()) {
    iovec iov[2];
    int n = 0;
    if (headOff < head.size()) iov[n++] = {head.data() + headOff, head.size() - headOff};
    if (!body.empty()) iov[n++] = {const_cast<char*>(body.data()), body.size()};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = size_t(n);
    ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      r = errno == EAGAIN || errno == EWOULDBLOCK ? sendResult::again : sendResult::failed;
      break;
    }
    size_t left = size_t(w);
    size_t fromHead = std::min(left, head.size() - headOff);
    headOff += fromHead;
    body.remove_prefix(left - fromHead);
  }
  head.erase(0, headOff);
  return r;
}

}  // namespace

// An event loop: an epoll set of the connections it holds, which wait for a request header or
// write a reply, and the deadlines of their waits. Connections come to it through `adopt` (from
// the accept task, or from a thread after a kept-alive reply) and leave it when handed to a
// thread or closed. A connection is registered in the set only while it is parked here, so an
// event never reaches a connection another thread serves.
class httpServer::eventLoop {
 public:
  // Connections parked here now (for tests).
  size_t parked() const { return parkedCount_.load(std::memory_order_relaxed); }

  explicit eventLoop(httpServer& srv) : srv_(srv) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
  }
  Status begin() {
    auto t = startThread([this] { run(); });
    if (!t) return fail(t.error());
    thread_ = std::move(*t);
    return {};
  }
  ~eventLoop() {
    stop(Clock::now());
    join();
    ::close(ep_);
    ::close(wake_);
  }
  void adopt(conn* c) {
    {
      std::lock_guard lk(mu_);
      incoming_.push_back(c);
    }
    wake();
  }
  // Wakes the loop to close its idle connections (the server stops), then to end once it holds
  // none, or at `until` at the latest, closing what is left.
  void stop(TimePoint until) {
    {
      std::lock_guard lk(mu_);
      if (stopRequest_ && *stopRequest_ <= until) return;
      stopRequest_ = until;
    }
    wake();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void wake() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void run() {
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

  // Parks the connections given to the loop, and takes a stop.
  void takeIncoming() {
    uint64_t v;
    (void)!::read(wake_, &v, sizeof v);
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

  // False when the connection could not be parked and is closed.
  bool park(conn& c) {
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

  void unpark(conn& c) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    conn* last = parked_.back();
    parked_[c.slot] = last;
    last->slot = c.slot;
    parked_.pop_back();
    parkedCount_.store(parked_.size(), std::memory_order_relaxed);
  }

  void close(conn& c) {
    unpark(c);
    srv_.endConn(c);
  }

  void setDeadline(conn& c, TimePoint d) {
    c.deadline = d;
    nextScan_ = std::min(nextScan_, d);
  }

  // Ends the waits that ran out (a header not complete in time is answered 408, an idle
  // connection just closed) and finds the next deadline. Deadlines only move later between
  // scans, so `nextScan_` stays at or before the earliest one.
  void expire(TimePoint now) {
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

  void onReadable(conn& c) {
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

  // Serves every request whose header is complete in what was read, as long as the connection
  // stays here.
  void advance(conn& c) {
    while (!c.buf.empty()) {
      if (!c.parser) srv_.newParser(c);
      if (!srv_.feed(c, MSG_DONTWAIT)) return close(c);
      if (!c.parser->is_header_done()) return;
      if (!claimBusy(c)) return close(c);
      if (!serve(c)) return;
    }
  }

  // The request whose header is complete; true when the connection is still here and idle or
  // starting its next request.
  bool serve(conn& c) {
    job j(c.ctx);
    if (!srv_.startRequest(c, MSG_DONTWAIT, j)) {
      close(c);
      return false;
    }
    const bool here = !j.hasBody && (j.verdict == headerVerdict::nonBlocking || j.verdict == headerVerdict::refused);
    if (!here) return handOff(c, std::move(j));
    if (j.verdict != headerVerdict::refused) {
      j.req.onEventLoop = true;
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
    c.outBody = body;
    c.parser.reset();
    c.served = true;
    switch (sendNow(c.fd, c.outHead, c.outBody)) {
      case sendResult::failed: close(c); return false;
      case sendResult::done: return replied(c);
      case sendResult::again: break;
    }
    // The socket is full: the rest goes as it drains, the loop serves the others meanwhile.
    c.writing = true;
    c.deadline = TimePoint::max();
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.ptr = &c;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    return false;
  }

  void onWritable(conn& c) {
    switch (sendNow(c.fd, c.outHead, c.outBody)) {
      case sendResult::failed: return close(c);
      case sendResult::again: return;
      case sendResult::done: break;
    }
    c.writing = false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &c;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    if (replied(c)) advance(c);
  }

  // A reply is out: the connection closes, or waits for its next request (whose bytes may be
  // here already).
  bool replied(conn& c) {
    c.ownedBody.clear();
    c.bodyOwner.reset();
    c.outBody = {};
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

  bool handOff(conn& c, job j) {
    unpark(c);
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

  // A parked connection waits for a header (its first, or the rest of one) or, between requests,
  // for the next, since `now`; false when the accept task has taken its place, and the
  // connection closes.
  static bool markWaiting(conn& c, TimePoint now) {
    const uint8_t want = !c.served || c.started ? conn::header : conn::idle;
    uint8_t cur = c.wait.load();
    while (cur != conn::evicted) {
      if (cur == want) return true;
      c.waitSince.store(now.time_since_epoch().count(), std::memory_order_relaxed);
      if (c.wait.compare_exchange_weak(cur, want)) return true;
    }
    return false;
  }

  // A complete header: the connection is busy with its request, unless its place was taken first.
  static bool claimBusy(conn& c) {
    uint8_t cur = c.wait.load();
    while (cur != conn::evicted)
      if (c.wait.compare_exchange_weak(cur, conn::busy)) return true;
    return false;
  }

  httpServer& srv_;
  int ep_ = -1;
  int wake_ = -1;
  // Loop thread only.
  std::vector<conn*> parked_;
  std::atomic<size_t> parkedCount_{0};  // parked_'s size, read by other threads
  // When the last epoll_wait returned: the time of every deadline and wait the batch sets (the
  // clock is read once per batch, not per request).
  TimePoint now_ = Clock::now();
  TimePoint nextScan_ = TimePoint::max();
  std::optional<TimePoint> stopAt_;  // the loop's copy of stopRequest_
  // Under mu_: connections given to the loop, and its end.
  std::mutex mu_;
  std::vector<conn*> incoming_;
  std::optional<TimePoint> stopRequest_;
  std::jthread thread_;
};

httpServer::httpServer(HttpHandler handler, serverOptions opts) : httpServer(HttpService{{}, std::move(handler)}, opts) {}

httpServer::httpServer(HttpService service, serverOptions opts) : service_(std::move(service)), opts_(std::move(opts)) {}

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
    int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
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
    if (conns_.size() - evicting_ >= opts_.maxConnections && !makeRoom()) {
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
      (void)!::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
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
    c.remote = peerAddr(fd);
    c.watchGen = watch_->add(fd);
    c.deadline = accepted + opts_.readHeaderTimeout;
    loops_[nextLoop_++ % loops_.size()]->adopt(&c);
  }
}

bool httpServer::makeRoom() {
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
    if (w != conn::header && w != conn::idle) continue;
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
    // Its loop sees the end on its next read (or at its next claim) and closes it; until then it
    // is not counted. The socket stays open while it is in conns_ (endConn erases it first).
    ++evicting_;
    ::shutdown(p.c->fd, SHUT_RDWR);
    return true;
  }
  return false;
}

void httpServer::newParser(conn& c) const {
  auto& p = c.parser.emplace();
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
  const auto& msg = c.parser->get();
  HttpRequest& req = j.req;
  req.method = std::string(msg.method_string());
  req.remoteAddr = c.remote;
  size_t hosts = 0;
  for (const auto& f : msg) {
    if (f.name() == http::field::host) ++hosts;
    req.headers.emplace(std::string(f.name_string()), std::string(f.value()));
  }
  j.close = !msg.keep_alive();
  j.head = req.method == "HEAD";
  auto canon = canonicalTarget(std::string_view(msg.target().data(), msg.target().size()));
  if (hosts > 1) {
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
  j.hasBody = !c.parser->is_done();
  return true;
}

// The rest of a request on a thread: its body, its handler, its reply. True when the connection
// is kept alive for another request.
bool httpServer::finishRequest(conn& c, job& j) {
  const int fd = c.fd;
  HttpRequest& req = j.req;
  HttpResponse& res = j.res;
  bool close = j.close;
  if (!j.answered) {
    auto& parser = *c.parser;
    auto& buf = c.buf;
    // A body left unread would be taken for the next request.
    if (j.hasBody && j.verdict != headerVerdict::readBody) close = c.bodyLeft = true;

    secretBuf secret;
    bool isSecret = false, secretOK = true;
    if (j.verdict == headerVerdict::readBody) {
      for (auto& [m, p] : opts_.secretRoutes)
        if (req.method == m && req.path == p) isSecret = true;
    }
    if (j.verdict == headerVerdict::readBody && j.hasBody) {
      auto expect = parser.get()[http::field::expect];
      if (!expect.empty() && boost::beast::iequals(expect, "100-continue") &&
          !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
        return false;
      bodyPacer pace(opts_);
      pace.got(buf.size());
      bool failed = false;
      if (isSecret) {
        secret = secretBuf(opts_.secretBodyBytes);
        auto len = parser.content_length();
        secretOK = !parser.chunked() && len && readSecretBody(fd, buf, *len, secret, &pace);
        // Unread body bytes would be taken for the next request.
        if (!secretOK) close = c.bodyLeft = true;
      } else {
        while (!parser.is_done()) {
          if (!buf.empty()) {
            size_t had = buf.size();
            if (!feed(c, 0)) {
              failed = true;
              break;
            }
            if (parser.is_done()) break;
            if (buf.size() < had && !buf.empty()) continue;  // the rest of the body from the bytes already read
          }
          size_t before = buf.size();
          auto r = readSome(fd, buf, pace.deadline());
          if (r == readResult::timeout) pace.markOverrun();
          if (r != readResult::data) {
            failed = true;
            break;
          }
          pace.got(buf.size() - before);
        }
      }
      if (pace.overrun()) {
        writeSimple(fd, 408, "request body timeout");
        return false;
      }
      if (failed) return false;
    }
    if (isSecret) {
      req.secretBody = secret.view();
      req.secretFailed = !secretOK;
    } else if (j.verdict == headerVerdict::readBody) {
      req.body = std::move(parser.get().body());
    }

    auto [rctx, rcancel] = Context::withCancel(c.ctx);
    req.ctx = rctx;
    if (j.verdict != headerVerdict::refused) {
      // Bytes already read past this request mean the client is still talking (pipelining);
      // otherwise a close by the peer while the handler runs ends the request's context.
      if (buf.empty()) watch_->setActive(c.watchGen, rcancel);
      try {
        service_.handler(req, res);
      } catch (const std::exception& e) {
        answerThrown(req, res, e);
      }
    }
    watch_->clearActive(c.watchGen);
  }
  c.parser.reset();
  c.served = true;
  if (res.upgrade) {
    {
      std::lock_guard lk(mu_);
      c.upgraded = true;
    }
    c.reg.reset();  // the hook owns the socket from here; the server never touches it again
    watch_->remove(fd, c.watchGen);
    c.handedOver = true;
    try {
      res.upgrade(fd, std::move(c.buf), c.ctx);
    } catch (const std::exception& e) {
      logf("сервер: обработчик соединения завершился исключением: {}", e.what());
    }
    return false;
  }
  close = close || stopping_.load();
  bool sent = writeReply(fd, res, j.head, close);
  // Runs also when the client went before the reply was out: what the reply announced has
  // already happened (a started installer), so what must follow it still follows.
  if (res.afterWrite) res.afterWrite();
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
    workCv_.wait_for(lk, kWorkerIdle, [&] { return !work_.empty() || workStop_; });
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
    if (c.wait.load() == conn::evicted) --evicting_;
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
