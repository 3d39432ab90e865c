// The HTTP server over real loopback sockets: keep-alive, HEAD, the header time-out, refused
// paths, body limits, the upgrade hook and the bounded shutdown.
#include "server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/resource.h>

#include "core/reply.h"
#include "net_helpers.h"
#include "support/eventually.h"
#include "support/thread_refusals.h"

namespace krv {
namespace {

using namespace std::chrono_literals;
using namespace krv::testing;

struct running {
  std::unique_ptr<httpServer> srv;
  int port = 0;
  running(HttpHandler h, serverOptions o = {}) {
    auto l = listenLoopback("127.0.0.1:0");
    EXPECT_TRUE(l);
    port = l->port();
    srv = std::make_unique<httpServer>(std::move(h), o);
    EXPECT_TRUE(srv->start(std::move(*l)));
  }
};

HttpHandler echo() {
  return [](HttpRequest& req, HttpResponse& res) {
    res.setHeader("Content-Type", "text/plain");
    res.body = req.method + " " + req.path + " ?" + req.rawQuery + " [" + req.body + "]";
  };
}

TEST(HttpServer, ServesSeveralRequestsOnOneConnectionAndHeadHasNoBody) {
  running r(echo());
  int fd = dialLoopback(r.port);
  ASSERT_GE(fd, 0);
  sendText(fd,
           "POST /a%2Db?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
           "HEAD /b HTTP/1.1\r\nHost: h\r\n\r\n"
           "GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto all = readAll(fd);
  ::close(fd);
  EXPECT_NE(all.find("POST /a-b ?x=1 [abc]"), std::string::npos) << all;
  // HEAD: the length of the body it would have had, and no body.
  auto head = all.find("HTTP/1.1 200 OK", all.find("[abc]"));
  ASSERT_NE(head, std::string::npos);
  EXPECT_NE(all.find("Content-Length: 12\r\n\r\nHTTP/1.1 200", head), std::string::npos) << all;
  EXPECT_NE(all.find("GET /c ? []"), std::string::npos);
  EXPECT_NE(all.find("Connection: close"), std::string::npos);
}

// The fields of each request reach its handler whole, one request after another on a kept-alive
// connection, whether they fit the connection's own buffer for them or run past it by far (the
// rest from the heap), the small request after the large one included.
TEST(HttpServer, HeaderFieldsOfAnySizeReachTheHandlerRequestAfterRequest) {
  running r([](HttpRequest& req, HttpResponse& res) {
    res.body = req.path + ":";
    for (const auto& [k, v] : req.headers)
      if (k.starts_with("X-")) res.body += " " + k + "=" + std::to_string(v.size()) + v.substr(0, 1);
  });
  int fd = dialLoopback(r.port);
  ASSERT_GE(fd, 0);
  const struct {
    const char* path;
    int fields;
    size_t valueSize;
  } cases[] = {{"/small", 2, 10}, {"/past", 40, 100}, {"/small-again", 3, 5}, {"/far-past", 8, 3000}, {"/one", 1, 1}};
  // All on one connection, the last one closing it; each reply's body is what its request sent.
  std::string sent;
  std::vector<std::string> wants;
  for (const auto& c : cases) {
    sent += std::string("GET ") + c.path + " HTTP/1.1\r\nHost: h\r\n";
    std::string want = std::string(c.path) + ":";
    for (int i = 0; i < c.fields; ++i) {
      const std::string name = "X-F" + std::to_string(100 + i);
      const std::string value(c.valueSize, char('a' + i % 26));
      sent += name + ": " + value + "\r\n";
      want += " " + name + "=" + std::to_string(c.valueSize) + value.substr(0, 1);
    }
    if (&c == &cases[std::size(cases) - 1]) sent += "Connection: close\r\n";
    sent += "\r\n";
    wants.push_back(want);
  }
  sendText(fd, sent);
  const std::string all = readAll(fd);
  ::close(fd);
  size_t at = 0;
  for (const auto& w : wants) {
    at = all.find("\r\n\r\n" + w, at);
    EXPECT_NE(at, std::string::npos) << w.substr(0, 40);
    if (at == std::string::npos) break;
  }
}

// The head is built from the handler's headers as they stand: one that could end its line
// early (a line break in its name or value, a colon in its name) never reaches the wire, and the
// server alone frames the body, whatever length the handler claims.
TEST(HttpServer, HeadCarriesOnlyHeadersThatCannotBreakTheFrame) {
  running r([](HttpRequest&, HttpResponse& res) {
    res.status = 201;
    res.headers = {{"X-Good", "kept"},
                   {"X-Value-CRLF", "a\r\nSet-Cookie: stolen=1"},
                   {"X-Value-LF", "a\nX-Injected: 1"},
                   {"X-Value-CR", "a\rX-Injected: 2"},
                   {"X-Name:Colon", "v"},
                   {"X-Name\r\nX-Injected", "3"},
                   {"content-length", "999"},
                   {"Transfer-Encoding", "chunked"},
                   {"X-Also-Good", "value: with colon"}};
    res.body = "0123456789";
  });
  auto rep = roundTrip(r.port, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto end = rep.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << rep;
  const std::string head = rep.substr(0, end + 2);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 201 Created\r\n")) << head;
  EXPECT_EQ(rep.substr(end + 4), "0123456789");
  for (const char* want : {"\r\nX-Good: kept\r\n", "\r\nX-Also-Good: value: with colon\r\n", "\r\nContent-Length: 10\r\n"})
    EXPECT_NE(head.find(want), std::string::npos) << want << "\n" << head;
  for (const char* gone : {"Set-Cookie", "X-Injected", "X-Value-", "X-Name", "999", "chunked"})
    EXPECT_EQ(head.find(gone), std::string::npos) << gone << "\n" << head;
}

// The check for bytes that break a header line runs over words of the text: a break at any
// place of a name or value of any length (within a word, in a last word shorter than eight
// bytes, in a short text) drops the header, and every clean one of every length is kept, in order.
TEST(HttpServer, HeadDropsABreakAtAnyPlaceOfAnyLength) {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string want = "HTTP/1.1 200 OK\r\n";
  for (size_t len = 1; len <= 24; ++len) {
    std::string cleanName(len, 'N'), cleanValue(len, 'v');
    cleanName[0] = 'X';
    headers.emplace_back(cleanName, cleanValue);
    want += cleanName + ": " + cleanValue + "\r\n";
    for (size_t at = 0; at < len; ++at) {
      for (char c : {'\r', '\n'}) {
        std::string v = cleanValue;
        v[at] = c;
        headers.emplace_back(cleanName, v);
      }
      for (char c : {'\r', '\n', ':'}) {
        std::string n = cleanName;
        n[at] = c;
        headers.emplace_back(n, cleanValue);
      }
    }
  }
  want += "Content-Length: 2\r\nConnection: close\r\n\r\n";
  running r([&](HttpRequest&, HttpResponse& res) {
    res.headers = headers;
    res.body = "ok";
  });
  auto rep = roundTrip(r.port, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(rep, want + "ok");
}

TEST(HttpServer, NonCanonicalPathsAreRefusedBeforeAnyHandler) {
  std::atomic<int> calls = 0;
  running r([&](HttpRequest&, HttpResponse& res) { ++calls; res.body = "x"; });
  for (const char* t : {"//api/cameras", "/x/../api/cameras", "/api%2Fcameras", "/./api"}) {
    auto rep = roundTrip(r.port, std::string("GET ") + t + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(statusOf(rep), 400) << t;
    EXPECT_TRUE(hasHeader(rep, "X-Frame-Options: DENY")) << rep;
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServer, HeaderTimeoutClosesASlowClientButNotABody) {
  serverOptions o;
  o.readHeaderTimeout = 300ms;
  running r(echo(), o);
  int slow = dialLoopback(r.port);
  sendText(slow, "GET / HTTP/1.1\r\nHo");
  auto got = readAll(slow, 3000);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;
  ::close(slow);

  // Header in time, body after longer than the header time-out: still served.
  int fd = dialLoopback(r.port);
  sendText(fd, "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(600ms);
  sendText(fd, "ok");
  auto rep = readAll(fd);
  ::close(fd);
  EXPECT_NE(rep.find("[ok]"), std::string::npos) << rep;
}

TEST(HttpServer, ClientGoingAwayEndsTheRequestContext) {
  std::atomic<bool> entered = false, cancelled = false;
  running r([&](HttpRequest& req, HttpResponse&) {
    entered = true;
    if (!req.ctx.sleepFor(20s)) cancelled = true;
  });
  int fd = dialLoopback(r.port);
  sendText(fd, "GET /scan HTTP/1.1\r\nHost: h\r\n\r\n");
  krvtest::eventually([&] { return entered.load(); }, 2s);
  ::close(fd);
  krvtest::eventually([&] { return cancelled.load(); }, 3s);
  EXPECT_TRUE(cancelled);
}

// A handler that holds "/hold" requests until released (at most 10 s), and echoes the rest.
struct holder {
  std::atomic<int> held{0};
  std::atomic<bool> release{false};
  HttpHandler handler() {
    return [this](HttpRequest& req, HttpResponse& res) {
      if (req.path == "/hold") {
        ++held;
        for (int i = 0; i < 1000 && !release.load(); ++i) std::this_thread::sleep_for(10ms);
      }
      echo()(req, res);
    };
  }
};

// True when the server closed fd (end of stream or reset) within ms, with nothing sent first.
bool closedQuietly(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  char b[64];
  return ::recv(fd, b, sizeof b, 0) <= 0;
}
// True when nothing came on fd and it is still open after ms.
bool stillOpen(int fd, int ms = 100) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 0;
}

// Every place busy with a request: the next connection is refused, with the frame headers.
TEST(HttpServer, ConnectionsBeyondTheCapAreRefused) {
  serverOptions o;
  o.maxConnections = 2;
  holder h;
  running r(h.handler(), o);
  int a = dialLoopback(r.port), b = dialLoopback(r.port);
  sendText(a, "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  sendText(b, "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  krvtest::eventually([&] { return h.held.load() == 2; }, 2s);
  auto third = roundTrip(r.port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(statusOf(third), 503);
  EXPECT_TRUE(hasHeader(third, "X-Frame-Options: DENY")) << third;
  EXPECT_EQ(bodyOf(third), "too many connections\n");
  h.release = true;
  EXPECT_EQ(readReplies(a, 1), 1u) << "a request in progress lost its place";
  EXPECT_EQ(readReplies(b, 1), 1u);
  ::close(a);
  ::close(b);
  krvtest::eventually([&] { return r.srv->connections() == 0; }, 1s);
  EXPECT_EQ(statusOf(roundTrip(r.port, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")), 200);
}

// A request no thread can be made for (a full pids limit) is answered 503 and closed, like one
// over the connection cap; the server itself goes on, and serves again once threads come back.
TEST(HttpServer, RequestWithoutAThreadIs503AndTheServerGoesOn) {
  running r(echo());
  {
    auto refused = krvtest::refusedThreadStarts(-1);
    for (int i = 0; i < 3; ++i) {
      auto reply = roundTrip(r.port, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(statusOf(reply), 503) << reply;
      EXPECT_NE(reply.find("no thread for the request"), std::string::npos) << reply;
    }
  }
  krvtest::eventually([&] { return r.srv->connections() == 0; }, 1s);
  auto reply = roundTrip(r.port, "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(reply), 200) << reply;
}

// A server whose threads cannot be made does not start, and says why; it is destroyed cleanly.
TEST(HttpServer, StartWithoutItsThreadsIsAnError) {
  auto l = listenLoopback("127.0.0.1:0");
  ASSERT_TRUE(l);
  httpServer srv(echo());
  auto st = [&] {
    auto refused = krvtest::refusedThreadStarts(1);
    return srv.start(std::move(*l));
  }();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errNoThread)) << st.error().message();
  EXPECT_TRUE(st.error().message().starts_with("сервер не запущен: поток не создан")) << st.error().message();
}

// At the cap a new connection takes the place of one waiting for a header: a half header first
// (the oldest of them), then the connection idle the longest; a request in progress keeps its
// place.
TEST(HttpServer, AtTheCapAWaitForAHeaderGivesItsPlace) {
  serverOptions o;
  o.maxConnections = 5;
  holder h;
  running r(h.handler(), o);
  auto idleAfterOne = [&] {
    int fd = dialLoopback(r.port);
    sendText(fd, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(readReplies(fd, 1), 1u);
    return fd;
  };
  int busy = dialLoopback(r.port);
  sendText(busy, "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  krvtest::eventually([&] { return h.held.load() == 1; }, 2s);
  int idleOld = idleAfterOne();
  std::this_thread::sleep_for(20ms);
  int idleNew = idleAfterOne();
  int halfOld = dialLoopback(r.port);
  sendText(halfOld, "GET /api/health HTTP/1.1\r\nHost: x\r\n");
  std::this_thread::sleep_for(20ms);
  int halfNew = dialLoopback(r.port);  // not a byte yet: its first header is not finished either
  krvtest::eventually([&] { return r.srv->connections() == 5 && r.srv->parkedConnections() == 4; }, 2s);
  ASSERT_EQ(r.srv->connections(), 5u);

  struct step {
    const char* what;
    int gone;  // the connection whose place the newcomer takes
  };
  // Each newcomer stays open after its reply, idle, so the server stays at the cap.
  std::vector<int> open = {busy, idleOld, idleNew, halfOld, halfNew}, newcomers;
  for (const step& s : {step{"the oldest half header", halfOld}, step{"the newer half header", halfNew},
                        step{"the longest idle", idleOld}, step{"the other idle", idleNew}}) {
    SCOPED_TRACE(s.what);
    EXPECT_TRUE(stillOpen(s.gone, 20));
    newcomers.push_back(idleAfterOne());
    EXPECT_TRUE(closedQuietly(s.gone, 2000));
    std::erase(open, s.gone);
    for (int fd : open) EXPECT_TRUE(stillOpen(fd, 20));
    open.push_back(newcomers.back());
    krvtest::eventually([&] { return r.srv->connections() == 5; }, 2s);
  }
  h.release = true;
  EXPECT_EQ(readReplies(busy, 1), 1u) << "the request in progress lost its place";
  for (int fd : newcomers) ::close(fd);
  for (int fd : {busy, idleOld, idleNew, halfOld, halfNew}) ::close(fd);
}

TEST(HttpServer, OversizedBodyIs413) {
  serverOptions o;
  o.maxBodyBytes = 16;
  running r(echo(), o);
  auto rep = roundTrip(r.port, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n01234567890123456");
  EXPECT_EQ(statusOf(rep), 413);
}

// A body reaches its handler whole however it is framed, a request says whether its connection
// stays by its version and Connection field, and a chunked body past the limit is refused as a
// counted one is.
TEST(HttpServer, EveryBodyFramingReachesTheHandlerWhole) {
  serverOptions o;
  o.maxBodyBytes = 16;
  running r(echo(), o);
  const struct {
    const char* name;
    std::string request;
    int status;
    const char* body;  // the echo's, when 200
    bool closes;
  } cases[] = {
      {"counted", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", 200,
       "POST /a ? [abc]", true},
      {"chunked", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                  "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
       200, "POST /a ? [hello world]", true},
      {"chunked past the limit", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n",
       413, "", true},
      {"HTTP/1.0 without keep-alive", "GET /b HTTP/1.0\r\nHost: h\r\n\r\n", 200, "GET /b ? []", true},
  };
  for (const auto& c : cases) {
    auto rep = roundTrip(r.port, c.request);
    EXPECT_EQ(statusOf(rep), c.status) << c.name << ": " << rep;
    if (c.status == 200) {
      EXPECT_EQ(bodyOf(rep), c.body) << c.name;
    }
    EXPECT_EQ(hasHeader(rep, "Connection: close"), c.closes) << c.name << ": " << rep;
  }

  // 100-continue: the interim answer, then the reply to the body sent after it; and a kept
  // HTTP/1.0 connection serves a second request.
  int fd = dialLoopback(r.port);
  ASSERT_GE(fd, 0);
  sendText(fd, "PUT /c HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-Continue\r\n\r\n");
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  char interim[64] = {};
  ssize_t n = ::recv(fd, interim, sizeof interim - 1, 0);
  EXPECT_EQ(std::string(interim, size_t(std::max<ssize_t>(n, 0))), "HTTP/1.1 100 Continue\r\n\r\n");
  sendText(fd, "data"
               "GET /d HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n\r\n"
               "GET /e HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto all = readAll(fd);
  ::close(fd);
  EXPECT_NE(all.find("PUT /c ? [data]"), std::string::npos) << all;
  EXPECT_NE(all.find("GET /d ? []"), std::string::npos) << all;
  EXPECT_NE(all.find("GET /e ? []"), std::string::npos) << all;
}

TEST(HttpServer, UpgradeHookTakesTheConnectionWithBytesReadAhead) {
  running r([](HttpRequest&, HttpResponse& res) {
    res.upgrade = [](int fd, std::string pending, const Context&) {
      std::string out = "HTTP/1.1 101 Switching Protocols\r\n\r\n" + pending;
      char buf[64];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) out.append(buf, size_t(n));
      (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(fd);
    };
  });
  int fd = dialLoopback(r.port);
  sendText(fd, "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nearly");
  std::this_thread::sleep_for(100ms);
  sendText(fd, "-late");
  auto rep = readAll(fd);
  ::close(fd);
  EXPECT_EQ(rep, "HTTP/1.1 101 Switching Protocols\r\n\r\nearly-late");
}

TEST(HttpServer, ShutdownEndsWithinTheGraceWithAnOpenRequestAndASlowHandler) {
  std::atomic<bool> entered = false, sawCancel = false;
  running r([&](HttpRequest& req, HttpResponse& res) {
    entered = true;
    if (!req.ctx.sleepFor(30s)) sawCancel = true;
    res.body = "late";
  });
  int idle = dialLoopback(r.port);  // connected, nothing sent
  int half = dialLoopback(r.port);  // half a header
  sendText(half, "GET / HTTP/1.1\r\nHo");
  int slow = dialLoopback(r.port);
  sendText(slow, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  krvtest::eventually([&] { return entered.load(); }, 2s);
  ASSERT_TRUE(entered);

  auto t0 = Clock::now();
  r.srv->shutdown(2s);
  r.srv.reset();  // joins every connection thread
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 1900ms) << "the slow request had its grace";
  EXPECT_LT(took, 4s) << "the stop is bounded by the grace";
  EXPECT_TRUE(sawCancel);
  ::close(idle);
  ::close(half);
  ::close(slow);
  EXPECT_LT(dialLoopback(r.port), 0) << "no longer accepting";
}

TEST(HttpServer, ShutdownWithOnlyIdleConnectionsIsImmediate) {
  running r(echo());
  int fd = dialLoopback(r.port);
  sendText(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto first = readAll(fd, 300);
  EXPECT_EQ(statusOf(first), 200);
  auto t0 = Clock::now();
  r.srv->shutdown(2s);
  EXPECT_LT(Clock::now() - t0, 1s);
  ::close(fd);
}

// One context per connection and per request is made under the server; each must go with its
// connection or request, or a host that answers the interface's health poll grows for ever.
TEST(HttpServer, RequestAndConnectionContextsDoNotPileUp) {
  running r([](HttpRequest&, HttpResponse& res) { res.body = "ok"; });
  constexpr int kConns = 4, kPerConn = 25000, kBatch = 500;
  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) fds.push_back(dialLoopback(r.port));
  std::string batch;
  for (int i = 0; i < kBatch; ++i) batch += "GET /api/health HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<std::jthread> clients;
  std::atomic<size_t> answered = 0;
  for (int fd : fds)
    clients.emplace_back([&, fd] {
      for (int b = 0; b < kPerConn / kBatch; ++b) {
        sendText(fd, batch);
        size_t got = readReplies(fd, kBatch);
        answered += got;
        if (got != kBatch) return;
      }
    });
  clients.clear();
  ASSERT_EQ(answered.load(), size_t(kConns) * kPerConn);
  // The connections are still open: one context each, none left of the 100,000 requests.
  krvtest::eventually([&] { return r.srv->liveContexts() <= size_t(kConns); }, 2s);
  EXPECT_EQ(r.srv->liveContexts(), size_t(kConns));
  for (int fd : fds) ::close(fd);
  krvtest::eventually([&] { return r.srv->connections() == 0; }, 3s);
  EXPECT_EQ(r.srv->connections(), 0u);
  EXPECT_EQ(r.srv->liveContexts(), 0u);
}

// 1024 connections at the cap, each kept open after one request or holding half a header, do
// not keep the interface out: a newcomer takes the place of one of them at once.
TEST(HttpServer, ConnectionsWaitingForAHeaderAtTheCapMakeRoom) {
  for (bool halfHeader : {false, true}) {
    SCOPED_TRACE(halfHeader ? "half a header" : "idle after one request");
    serverOptions o;
    // Limits well above the time a loaded machine takes to open 1024 connections, so that every
    // one is still in place when the cap is reached.
    o.idleTimeout = 60s;
    o.readHeaderTimeout = 60s;
    running r(echo(), o);
    // Opened from 8 threads.
    std::vector<int> fds(o.maxConnections, -1);
    {
      std::vector<std::jthread> ts;
      for (size_t t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
          for (size_t i = t; i < fds.size(); i += 8) {
            int fd = dialLoopback(r.port);
            fds[i] = fd;
            if (fd < 0) return;
            if (halfHeader) {
              sendText(fd, "GET / HTTP/1.1\r\nHo");
            } else {
              sendText(fd, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
              if (readReplies(fd, 1) != 1) return;
            }
          }
        });
    }
    for (int fd : fds) ASSERT_GE(fd, 0);
    krvtest::eventually([&] { return r.srv->parkedConnections() >= o.maxConnections; }, 5s);
    ASSERT_EQ(r.srv->connections(), o.maxConnections);
    // Each newcomer stays open after its reply, so each meets the cap.
    std::vector<int> newcomers;
    for (int i = 0; i < 3; ++i) {
      auto t0 = Clock::now();
      int fd = dialLoopback(r.port);
      sendText(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(readReplies(fd, 1), 1u);
      EXPECT_LT(Clock::now() - t0, 2s) << "the newcomer waited for a time limit";
      newcomers.push_back(fd);
    }
    auto closedCount = [&] {
      size_t n = 0;
      for (int fd : fds) n += stillOpen(fd, 0) ? 0 : 1;
      return n;
    };
    krvtest::eventually([&] { return closedCount() >= 3 && r.srv->connections() == o.maxConnections; }, 2s);
    EXPECT_EQ(closedCount(), 3u) << "each newcomer took exactly one place";
    EXPECT_EQ(r.srv->connections(), o.maxConnections);
    for (int fd : newcomers) ::close(fd);
    for (int fd : fds) ::close(fd);
  }
}

// Out of descriptors before the cap (a soft limit of 1024 is common): a connection waiting for
// a header gives its descriptor to a newcomer as it would give its place at the cap.
TEST(HttpServer, OutOfDescriptorsAWaitForAHeaderGivesItsOwn) {
  running r(echo());
  // One request served first: UBSan checks a type it has not yet seen through a pipe, which it
  // cannot make once the descriptors are gone, and would then report a sound object as invalid.
  ASSERT_EQ(statusOf(roundTrip(r.port, "GET /warm HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")), 200);
  // The newcomer's socket is made first, so that it needs no descriptor when it connects.
  int newcomer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(newcomer, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  size_t open = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
  rlimit low = saved;
  low.rlim_cur = open + 40;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> half;
  for (int i = 0; i < 40; ++i) {
    int fd = dialLoopback(r.port);
    if (fd < 0) break;  // every descriptor is taken, ours and the server's
    half.push_back(fd);
    sendText(fd, "GET / HTTP/1.1\r\nHo");
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(200ms);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(r.port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(newcomer, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  sendText(newcomer, "GET /new HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto rep = readAll(newcomer, 3000);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(statusOf(rep), 200) << rep;
  ::close(newcomer);
  for (int fd : half) ::close(fd);
}

// A kept-alive connection waits 30 s for its next request unless told otherwise.
TEST(HttpServer, IdleLimitIsThirtySecondsByDefault) { EXPECT_EQ(serverOptions{}.idleTimeout, 30s); }

// A kept-alive connection is closed once it has waited the idle limit for its next request, not
// before, and quietly: it owes no request, so no 408 follows the reply. The header limit is far
// from the idle one, so a close by the wrong limit shows.
TEST(HttpServer, IdleConnectionClosesQuietlyAtItsLimit) {
  serverOptions o;
  o.idleTimeout = 300ms;
  o.readHeaderTimeout = 20s;
  running r(echo(), o);
  int fd = dialLoopback(r.port);
  ASSERT_GE(fd, 0);
  // Before the server reads the request, so before the idle wait begins.
  const TimePoint sent = Clock::now();
  sendText(fd, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got;
  TimePoint replied{}, closed{};
  char buf[4096];
  for (auto until = Clock::now() + 5s; Clock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = Clock::now();
      break;
    }
    got.append(buf, size_t(n));
    if (replied == TimePoint{} && got.find("[]") != std::string::npos) replied = Clock::now();
  }
  ::close(fd);
  ASSERT_NE(replied, TimePoint{}) << got;
  ASSERT_NE(closed, TimePoint{}) << "still open 5 s after its request";
  EXPECT_GE(closed - sent, o.idleTimeout);
  EXPECT_LT(closed - replied, 3s);
  size_t heads = 0;
  for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++heads;
  EXPECT_EQ(heads, 1u) << got;
}

}  // namespace
}  // namespace krv

namespace krv {
namespace {

// What follows a reply (the quit after an update launch) runs only once the client has it: the
// hook waits for the client's word, which can come only if the reply is already out.
TEST(HttpServer, AfterWriteRunsOnceTheReplyIsOut) {
  std::atomic<bool> clientHas{false};
  std::atomic<int> calls{0};
  std::atomic<bool> sawReply{false};
  running r([&](HttpRequest&, HttpResponse& res) {
    writeJSON(res, 202, Json{{"state", "launching"}});
    res.afterWrite = [&] {
      ++calls;
      krvtest::eventually([&] { return clientHas.load(); }, 3s);
      sawReply = clientHas.load();
    };
  });
  int fd = dialLoopback(r.port);
  ASSERT_GE(fd, 0);
  sendText(fd, "POST /api/update/apply HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  std::string got;
  while (got.find("launching") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    char buf[4096];
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) break;
    got.append(buf, size_t(k));
  }
  ASSERT_NE(got.find("HTTP/1.1 202"), std::string::npos) << got;
  clientHas = true;
  krvtest::eventually([&] { return calls > 0; }, 3s);
  krvtest::eventually([&] { return sawReply.load(); }, 3s);
  ::close(fd);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sawReply);
}

}  // namespace
}  // namespace krv
