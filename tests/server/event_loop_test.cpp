// Requests served on the server's event loops next to requests handed to threads: a connection
// moves between its loop and a thread as its requests need, and the limits, the stop and the
// writes of a reply must hold wherever it is. One loop, so that every connection shares it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/self_exe.h"
#include "server/guard.h"
#include "net_helpers.h"
#include "server/server.h"
#include "server/static_files.h"
#include "support/eventually.h"

namespace krv {
namespace {

using namespace std::chrono_literals;
using namespace krv::testing;

// Larger than any socket buffer, so that its reply to a client that does not read stays queued.
const std::string& bigBody() {
  static const std::string b = [] {
    std::string s(32 << 20, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = char('a' + i % 23);
    return s;
  }();
  return b;
}

// A file's bytes in the program's own read-only data, longer than the socket takes at once and
// short enough for one sendfile: served from the executable's file.
constexpr auto kFileBytes = [] {
  std::array<char, 60000> a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = char('A' + i % 19);
  return a;
}();
std::string_view fileBytes() { return {kFileBytes.data(), kFileBytes.size()}; }

// The largest embedded interface file.
std::string_view largestEmbedded() {
  std::string_view best;
  for (const auto& f : uiFiles())
    if (f.size > best.size()) best = std::string_view(reinterpret_cast<const char*>(f.data), f.size);
  return best;
}

// "/loop/..." is non-blocking, "/deny" is refused by the screen, every other path has its body
// read and its handler run on a thread. Each handler notes the thread it ran on.
struct loopServer {
  std::unique_ptr<httpServer> srv;
  int port = 0;
  std::mutex mu;
  std::vector<std::pair<std::string, std::thread::id>> ran;
  std::atomic<bool> slowEntered = false, slowCancelled = false;

  explicit loopServer(serverOptions o = {}) {
    o.eventLoops = 1;
    // A thread gives its connection back at once, so that where a request runs follows from
    // its route alone.
    o.nextRequestWait = Duration::zero();
    auto l = listenLoopback("127.0.0.1:0");
    EXPECT_TRUE(l);
    port = l->port();
    HttpScreen screen = [](HttpRequest& req, HttpResponse& res) {
      if (req.path == "/deny") {
        writePlain(res, 403, "denied");
        return headerVerdict::refused;
      }
      return req.path.starts_with("/loop/") ? headerVerdict::nonBlocking : headerVerdict::readBody;
    };
    HttpHandler handler = [this](HttpRequest& req, HttpResponse& res) {
      {
        std::lock_guard lk(mu);
        ran.emplace_back(req.path, std::this_thread::get_id());
      }
      if (req.path == "/loop/big") {
        res.staticBody = bigBody();
      } else if (req.path == "/t/big") {
        // More than a socket takes at once, so a write that would not wait for it fails.
        res.staticBody = std::string_view(bigBody()).substr(0, 8 << 20);
      } else if (req.path == "/loop/embedded") {
        res.staticBody = largestEmbedded();
      } else if (req.path == "/loop/file") {
        res.staticBody = fileBytes();
        auto at = exeFileBytes(kFileBytes.data(), kFileBytes.size());
        EXPECT_TRUE(at) << at.error().message();
        if (at) {
          res.staticFd = at->fd;
          res.staticOffset = at->offset;
        }
      } else if (req.path == "/loop/owned") {
        // Bytes only the reply keeps alive, as a cached reply that a newer one replaces.
        auto owned = std::make_shared<const std::string>(bigBody());
        res.staticBody = *owned;
        res.staticOwner = std::move(owned);
      } else if (req.path == "/slow") {
        slowEntered = true;
        if (!req.ctx.sleepFor(30s)) slowCancelled = true;
      } else if (req.path == "/loop/fields") {
        // The request's header fields as the handler sees them: a long value by its size.
        for (const auto& [k, v] : req.headers)
          res.body += k + "=" + (v.size() <= 32 ? v : "#" + std::to_string(v.size()) + v.substr(0, 1)) + ";";
      } else if (req.path.starts_with("/loop/")) {
        res.body = "loop " + req.path;
      } else {
        res.body = "thread " + req.path + " [" + req.body + "]";
      }
    };
    srv = std::make_unique<httpServer>(HttpService{std::move(screen), std::move(handler)}, o);
    EXPECT_TRUE(srv->start(std::move(*l)));
  }

  std::vector<std::pair<std::string, std::thread::id>> handled() {
    std::lock_guard lk(mu);
    return ran;
  }
  // Every connection ended and forgotten.
  void expectNoConnections() const {
    krvtest::eventually([&] { return srv->connections() == 0; }, 3s);
    EXPECT_EQ(srv->connections(), 0u);
  }
};

// One reply off a kept-alive connection (its head, and a body of its Content-Length unless it
// answers a HEAD); `rest` keeps what came after it. Empty when the connection ended first.
std::string readOne(int fd, std::string& rest, bool head = false) {
  char buf[65536];
  size_t total = std::string::npos;  // known once the head is in
  while (true) {
    if (auto e = total == std::string::npos ? rest.find("\r\n\r\n") : std::string::npos; e != std::string::npos) {
      size_t len = 0;
      if (auto p = rest.find("Content-Length: "); p != std::string::npos && p < e) len = std::stoul(rest.substr(p + 16));
      total = e + 4 + (head ? 0 : len);
    }
    if (rest.size() >= total) {
      std::string r = rest.substr(0, total);
      rest.erase(0, total);
      return r;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return {};
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    rest.append(buf, size_t(n));
  }
}

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n";
}
std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Whether the peer has closed: the end of the stream within `ms`, with nothing before it.
bool closedQuietly(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

// Loop-served and thread-served requests in turn on one kept-alive connection: each is answered
// in order, the loop's on the one loop thread and the others elsewhere, and no context of theirs
// is left over.
TEST(EventLoop, KeptAliveConnectionAlternatesLoopAndThread) {
  loopServer s;
  int fd = dialLoopback(s.port);
  ASSERT_GE(fd, 0);
  struct step {
    std::string request;
    std::string body;  // expected
    bool head = false;
  } steps[] = {
      {get("/loop/a"), "loop /loop/a"},
      {post("/t1", "xyz"), "thread /t1 [xyz]"},
      {get("/loop/b"), "loop /loop/b"},
      {get("/deny"), "denied\n"},
      {get("/t2"), "thread /t2 []"},
      {"HEAD /loop/c HTTP/1.1\r\nHost: h\r\n\r\n", "", true},
      {post("/t3", ""), "thread /t3 []"},
      {get("/loop/d"), "loop /loop/d"},
  };
  std::string rest;
  for (const auto& st : steps) {
    // Back in its loop first: a request that came while the thread still held the connection
    // would be served there (as pipelined ones are), and the loop's part would go untested.
    krvtest::eventually([&] { return s.srv->parkedConnections() == 1; }, 3s);
    ASSERT_EQ(s.srv->parkedConnections(), 1u) << st.request;
    sendText(fd, st.request);
    auto rep = readOne(fd, rest, st.head);
    ASSERT_FALSE(rep.empty()) << st.request;
    EXPECT_EQ(bodyOf(rep), st.body) << rep;
    EXPECT_FALSE(hasHeader(rep, "Connection: close")) << rep;
  }
  EXPECT_TRUE(rest.empty());
  auto ran = s.handled();
  ASSERT_EQ(ran.size(), 7u);
  std::thread::id loopThread = ran[0].second;
  for (const auto& [path, id] : ran) {
    if (path.starts_with("/loop/"))
      EXPECT_EQ(id, loopThread) << path << " runs on the loop";
    else
      EXPECT_NE(id, loopThread) << path << " runs on a thread of its own";
  }
  // Back in its loop, the connection holds its own context and nothing else.
  krvtest::eventually([&] { return s.srv->liveContexts() == 1; }, 2s);
  EXPECT_EQ(s.srv->liveContexts(), 1u);
  EXPECT_EQ(s.srv->connections(), 1u);
  ::close(fd);
  s.expectNoConnections();
}

// Requests on one kept connection, each served on the loop with header fields of its own (the
// loop keeps the nodes of one request's fields for the next): each handler sees exactly the
// fields its request sent, none left over from the one before, whatever their count and size.
TEST(EventLoop, EachRequestOnTheLoopSeesOnlyItsOwnHeaderFields) {
  loopServer s;
  int fd = dialLoopback(s.port);
  ASSERT_GE(fd, 0);
  auto many = [](int n, char c) {
    std::string f;
    for (int i = 0; i < n; ++i) f += "X-N" + std::to_string(10 + i) + ": " + std::string(size_t(i % 5 + 1), c) + "\r\n";
    return f;
  };
  auto manyWant = [](int n, char c) {
    std::string w;
    for (int i = 0; i < n; ++i) w += "X-N" + std::to_string(10 + i) + "=" + std::string(size_t(i % 5 + 1), c) + ";";
    return w;
  };
  const std::string big(300, 'q'), huge(5000, 'z');
  struct step {
    std::string fields, want;  // sent besides Host, and what the handler lists (in name order)
  } steps[] = {
      {"X-A: 1\r\nX-B: two\r\n", "Host=h;X-A=1;X-B=two;"},
      {"", "Host=h;"},
      {many(20, 'm'), "Host=h;" + manyWant(20, 'm')},
      {"X-Big: " + big + "\r\nX-A: a\r\n", "Host=h;X-A=a;X-Big=#300q;"},
      {"X-Dup: 1\r\nX-Dup: 2\r\n", "Host=h;X-Dup=1;X-Dup=2;"},
      {"X-Huge: " + huge + "\r\n", "Host=h;X-Huge=#5000z;"},
      {many(3, 'k'), "Host=h;" + manyWant(3, 'k')},
      {"X-B: b\r\n", "Host=h;X-B=b;"},
  };
  std::string rest;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.want.substr(0, 60));
    sendText(fd, get("/loop/fields", st.fields));
    auto rep = readOne(fd, rest);
    ASSERT_FALSE(rep.empty());
    EXPECT_EQ(bodyOf(rep), st.want);
  }
  auto ran = s.handled();
  ASSERT_EQ(ran.size(), std::size(steps));
  for (const auto& [path, id] : ran) EXPECT_EQ(id, ran[0].second) << "all on the loop";
  ::close(fd);
  s.expectNoConnections();
}

// Pipelined requests of every kind, sent whole and cut into pieces that split their headers:
// answered in order, the last one's "Connection: close" honoured.
TEST(EventLoop, PipelinedRequestsAreAnsweredInOrderWhereverServed) {
  loopServer s;
  const std::string all = get("/loop/1") + post("/t/2", "body-2") + get("/loop/3") + get("/deny") +
                          "HEAD /loop/4 HTTP/1.1\r\nHost: h\r\n\r\n" + get("/t/5") + get("/loop/6", "Connection: close\r\n");
  for (size_t piece : {all.size(), size_t(64), size_t(7), size_t(1)}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    int fd = dialLoopback(s.port);
    ASSERT_GE(fd, 0);
    for (size_t off = 0; off < all.size(); off += piece) sendText(fd, all.substr(off, piece));
    std::string rest;
    std::vector<std::string> bodies;
    for (bool head : {false, false, false, false, true, false, false}) bodies.push_back(bodyOf(readOne(fd, rest, head)));
    EXPECT_EQ(bodies, (std::vector<std::string>{"loop /loop/1", "thread /t/2 [body-2]", "loop /loop/3", "denied\n", "",
                                                "thread /t/5 []", "loop /loop/6"}));
    EXPECT_TRUE(closedQuietly(fd, 5000)) << "closed after the request that asked for it";
    ::close(fd);
  }
}

// A request on a non-blocking route that brings a body is answered, its body never read nor
// taken for a request, and its connection closed.
TEST(EventLoop, BodyOnANonBlockingRouteIsNeverTakenForARequest) {
  loopServer s;
  int fd = dialLoopback(s.port);
  sendText(fd, "GET /loop/x HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(get("/t/smuggled").size()) +
                   "\r\n\r\n" + get("/t/smuggled"));
  std::string rest;
  EXPECT_EQ(bodyOf(readOne(fd, rest)), "loop /loop/x");
  EXPECT_TRUE(closedQuietly(fd, 5000));
  ::close(fd);
  for (const auto& [path, id] : s.handled()) EXPECT_NE(path, "/t/smuggled");
}

// The header limit (from accept, then from a later request's first byte) and the idle limit
// hold for a connection parked in its loop, whether its last request was served there or on a
// thread: a header not complete in time is answered 408, an idle connection closed quietly, and
// not before its limit.
TEST(EventLoop, HeaderAndIdleLimitsHoldWhileParked) {
  serverOptions o;
  o.readHeaderTimeout = 300ms;
  o.idleTimeout = 4s;
  loopServer s(o);
  struct tc {
    const char* name;
    std::string first;  // answered before the wait; empty: none
    bool halfHeader;    // then: half a header, or nothing
  } cases[] = {
      {"fresh, nothing", "", false},
      {"fresh, half a header", "", true},
      {"after a loop reply, nothing", get("/loop/a"), false},
      {"after a loop reply, half a header", get("/loop/a"), true},
      {"after a thread reply, nothing", post("/t", "b"), false},
      {"after a thread reply, half a header", post("/t", "b"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = dialLoopback(s.port);
    ASSERT_GE(fd, 0);
    std::string rest;
    if (!c.first.empty()) {
      sendText(fd, c.first);
      ASSERT_FALSE(readOne(fd, rest).empty());
    }
    if (c.halfHeader) {
      auto sent = Clock::now();
      sendText(fd, "GET /loop/z HTTP/1.1\r\nHo");
      auto got = readAll(fd, 5000);
      EXPECT_EQ(statusOf(got), 408) << got;
      EXPECT_LT(Clock::now() - sent, 2500ms) << "the header limit, not the idle one, runs from the first byte";
    } else if (c.first.empty()) {
      EXPECT_TRUE(closedQuietly(fd, 5000)) << "the first header's limit runs from accept";
    } else {
      // Well past the header limit, still open: an idle connection has the idle limit.
      EXPECT_FALSE(closedQuietly(fd, 900));
      EXPECT_TRUE(closedQuietly(fd, 8000));
    }
    ::close(fd);
  }
  s.expectNoConnections();
}

// A large reply to a client that does not read stays queued in the loop while the loop serves
// the other connections; the client then gets it whole and its connection serves on.
TEST(EventLoop, LargeReplyToASlowReaderDoesNotStallTheLoop) {
  loopServer s;
  int slow = dialLoopback(s.port);
  ASSERT_GE(slow, 0);
  sendText(slow, get("/loop/big"));
  krvtest::eventually([&] { return !s.handled().empty(); }, 2s);
  for (int i = 0; i < 20; ++i) {
    int fd = dialLoopback(s.port);
    ASSERT_GE(fd, 0);
    std::string rest;
    sendText(fd, get("/loop/q" + std::to_string(i)));
    EXPECT_EQ(bodyOf(readOne(fd, rest)), "loop /loop/q" + std::to_string(i));
    ::close(fd);
  }
  std::string rest;
  auto big = readOne(slow, rest);
  EXPECT_TRUE(bodyOf(big) == bigBody()) << "the queued reply arrives whole, " << big.size() << " bytes";
  sendText(slow, get("/loop/after"));
  EXPECT_EQ(bodyOf(readOne(slow, rest)), "loop /loop/after");
  ::close(slow);

  // A client that goes while its reply is queued ends its connection.
  int gone = dialLoopback(s.port);
  sendText(gone, get("/loop/big"));
  krvtest::eventually([&] { return s.handled().size() >= 23; }, 2s);
  ::close(gone);
  s.expectNoConnections();
}

// An embedded file to a reader with a small window, so that the loop's send stops and goes on
// as it drains, then a large reply written on a thread to a reader that waits: each arrives
// whole, byte for byte, and the connection serves on between the loop and the thread, whose
// writes wait for the socket where the loop's never do.
void slowReaderRounds(const char* path, std::string_view embedded) {
  ASSERT_GE(embedded.size(), 32u << 10) << "an embedded file longer than the socket takes at once";
  loopServer s;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(s.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string rest;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    sendText(fd, get(path) + get("/loop/after"));
    std::this_thread::sleep_for(200ms);  // the reply waits for the socket meanwhile
    auto rep = readOne(fd, rest);
    EXPECT_EQ(statusOf(rep), 200);
    EXPECT_TRUE(bodyOf(rep) == embedded) << rep.size() << " bytes";
    EXPECT_EQ(bodyOf(readOne(fd, rest)), "loop /loop/after");
    krvtest::eventually([&] { return s.srv->parkedConnections() == 1; }, 3s);
    sendText(fd, get("/t/big"));
    std::this_thread::sleep_for(200ms);
    rep = readOne(fd, rest);
    EXPECT_TRUE(bodyOf(rep) == std::string_view(bigBody()).substr(0, 8 << 20))
        << "the thread's reply arrives whole, " << rep.size() << " bytes";
    krvtest::eventually([&] { return s.srv->parkedConnections() == 1; }, 3s);
  }
  ::close(fd);
  s.expectNoConnections();
}

// The file from memory, and from the executable's file (sendfile, which needs the socket
// non-blocking while the loop has it, and blocking again for the thread).
TEST(EventLoop, EmbeddedFileAndThreadRepliesArriveWholeToASlowReader) {
  for (auto [path, bytes] : {std::pair{"/loop/embedded", largestEmbedded()}, std::pair{"/loop/file", fileBytes()}}) {
    SCOPED_TRACE(path);
    slowReaderRounds(path, bytes);
  }
}

// A queued reply whose bytes only the reply itself keeps alive (`staticOwner`) is sent whole as
// the slow client reads, long after its handler let go of them.
TEST(EventLoop, QueuedReplyKeepsItsOwnedStaticBody) {
  loopServer s;
  int slow = dialLoopback(s.port);
  ASSERT_GE(slow, 0);
  sendText(slow, get("/loop/owned") + get("/loop/after"));
  krvtest::eventually([&] { return !s.handled().empty(); }, 2s);
  std::string rest;
  auto big = readOne(slow, rest);
  EXPECT_TRUE(bodyOf(big) == bigBody()) << "the queued reply arrives whole, " << big.size() << " bytes";
  EXPECT_EQ(bodyOf(readOne(slow, rest)), "loop /loop/after");
  ::close(slow);
  s.expectNoConnections();
}

// The stop with connections in every state: idle ones (new, and given back after a reply) close
// at once, a header in progress, a queued reply and a running request have the grace, then
// everything ends and the server joins; nothing is touched after it is freed (the sanitizers'
// part).
TEST(EventLoop, ShutdownWithConnectionsParkedInTheLoop) {
  loopServer s;
  int fresh = dialLoopback(s.port);
  int afterLoop = dialLoopback(s.port), afterThread = dialLoopback(s.port);
  std::string r1, r2;
  sendText(afterLoop, get("/loop/a"));
  ASSERT_FALSE(readOne(afterLoop, r1).empty());
  sendText(afterThread, post("/t", "b"));
  ASSERT_FALSE(readOne(afterThread, r2).empty());
  int half = dialLoopback(s.port);
  sendText(half, "GET /loop/h HTTP/1.1\r\nHo");
  int reader = dialLoopback(s.port);
  sendText(reader, get("/loop/big"));
  int slow = dialLoopback(s.port);
  sendText(slow, get("/slow"));
  krvtest::eventually([&] { return s.slowEntered.load(); }, 2s);
  ASSERT_TRUE(s.slowEntered);
  krvtest::eventually([&] { return s.srv->connections() == 6; }, 2s);

  const auto grace = 2s;
  auto t0 = Clock::now();
  std::jthread stopper([&] {
    s.srv->shutdown(grace);
    s.srv.reset();
  });
  for (int fd : {fresh, afterLoop, afterThread}) EXPECT_TRUE(closedQuietly(fd, 5000)) << "idle connections close at once";
  EXPECT_LT(Clock::now() - t0, grace) << "before the grace is out";
  stopper.join();
  auto took = Clock::now() - t0;
  EXPECT_GE(took, grace - 100ms) << "the running request had its grace";
  EXPECT_LT(took, grace + 2s);
  EXPECT_TRUE(s.slowCancelled);
  EXPECT_EQ(statusOf(readAll(half, 3000)), 0) << "the unfinished header got no reply";
  EXPECT_LT(readAll(reader, 3000).size(), bigBody().size()) << "the queued reply was cut";
  for (int fd : {fresh, afterLoop, afterThread, half, reader, slow}) ::close(fd);
}

}  // namespace
}  // namespace krv
