// The HTTP server over real loopback sockets: keep-alive, HEAD, the header time-out, refused
// paths, body limits, the upgrade hook and the bounded shutdown.
#include "server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <poll.h>

#include "core/reply.h"
#include "net_helpers.h"
#include "support/eventually.h"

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
    srv->start(std::move(*l));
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
  EXPECT_EQ(statusOf(got), 408) << got;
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

TEST(HttpServer, ConnectionsBeyondTheCapAreRefused) {
  serverOptions o;
  o.maxConnections = 2;
  running r(echo(), o);
  int a = dialLoopback(r.port), b = dialLoopback(r.port);
  std::this_thread::sleep_for(100ms);
  auto third = roundTrip(r.port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(statusOf(third), 503);
  ::close(a);
  ::close(b);
  krvtest::eventually([&] { return r.srv->connections() == 0; }, 1s);
  EXPECT_EQ(statusOf(roundTrip(r.port, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")), 200);
}

// A request no thread can be made for (a full pids limit) is answered 503 and closed, like one
// over the connection cap; the server itself goes on, and serves again once threads come back.
TEST(HttpServer, RequestWithoutAThreadIs503AndTheServerGoesOn) {
  running r(echo());
  refuseThreadStarts(-1);
  for (int i = 0; i < 3; ++i) {
    auto reply = roundTrip(r.port, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(statusOf(reply), 503) << reply;
    EXPECT_NE(reply.find("no thread for the request"), std::string::npos) << reply;
  }
  refuseThreadStarts(0);
  krvtest::eventually([&] { return r.srv->connections() == 0; }, 1s);
  auto reply = roundTrip(r.port, "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(reply), 200) << reply;
}

// A server whose threads cannot be made does not start, and says why; it is destroyed cleanly.
TEST(HttpServer, StartWithoutItsThreadsIsAnError) {
  auto l = listenLoopback("127.0.0.1:0");
  ASSERT_TRUE(l);
  httpServer srv(echo());
  refuseThreadStarts(1);
  auto st = srv.start(std::move(*l));
  refuseThreadStarts(0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errNoThread)) << st.error().message();
  EXPECT_TRUE(st.error().message().starts_with("сервер не запущен: поток не создан")) << st.error().message();
}

TEST(HttpServer, OversizedBodyIs413) {
  serverOptions o;
  o.maxBodyBytes = 16;
  running r(echo(), o);
  auto rep = roundTrip(r.port, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n01234567890123456");
  EXPECT_EQ(statusOf(rep), 413);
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

// 1024 connections at the cap, each kept open after one request (or holding half a header), must
// not keep the interface out: each frees its place after the idle limit (or the header time-out),
// and the refusal meanwhile carries the frame headers of every other reply.
TEST(HttpServer, IdleConnectionsAtTheCapFreeTheirPlaces) {
  for (bool halfHeader : {false, true}) {
    SCOPED_TRACE(halfHeader ? "half a header" : "idle after one request");
    serverOptions o;
    // Limits well above the time a loaded machine takes to open 1024 connections, so that every
    // one is still in place when the cap is checked.
    o.idleTimeout = 10s;
    o.readHeaderTimeout = halfHeader ? 10s : 60s;
    running r(echo(), o);
    // Opened from 8 threads, so that all are in place well before the first limit ends.
    std::vector<int> fds(o.maxConnections, -1);
    auto t0 = Clock::now();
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
    krvtest::eventually([&] { return r.srv->connections() >= o.maxConnections; }, 1s);
    auto opened = Clock::now() - t0;
    if (opened >= 8s) GTEST_SKIP() << "opening 1024 connections took " << opened / 1ms << " ms: too slow for this check";
    auto busy = roundTrip(r.port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(statusOf(busy), 503) << busy;
    EXPECT_TRUE(hasHeader(busy, "X-Frame-Options: DENY")) << busy;
    EXPECT_TRUE(hasHeader(busy, "Content-Security-Policy: frame-ancestors 'none'")) << busy;
    EXPECT_TRUE(hasHeader(busy, "X-Content-Type-Options: nosniff")) << busy;
    EXPECT_EQ(bodyOf(busy), "too many connections\n");
    int status = 0;
    while (Clock::now() - t0 < 40s) {
      status = statusOf(roundTrip(r.port, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
      if (status == 200) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 200);
    EXPECT_LT(Clock::now() - t0, 10s + opened + 5s) << "a place frees at its limit, not later";
    for (int fd : fds) ::close(fd);
  }
}

// The same with the real limits: 1024 kept-open connections, and the interface answers again
// within 31 s.
TEST(HttpServer, IdleLimitIsThirtySeconds) {
  running r(echo());
  std::vector<int> fds;
  // The first connection's idle time starts with its reply; on a loaded machine the last one may
  // be answered many seconds later.
  Clock::time_point first;
  for (int i = 0; i < 1024; ++i) {
    int fd = dialLoopback(r.port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    sendText(fd, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(readReplies(fd, 1), 1u) << i;
    if (i == 0) first = Clock::now();
  }
  auto t0 = Clock::now();
  EXPECT_EQ(statusOf(roundTrip(r.port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n")), 503);
  int status = 0;
  while (Clock::now() - t0 < 35s) {
    status = statusOf(roundTrip(r.port, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    if (status == 200) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(status, 200);
  EXPECT_LT(Clock::now() - t0, 31s);
  EXPECT_GT(Clock::now() - first, 29s) << "an idle connection is kept for 30 s";
  for (int fd : fds) ::close(fd);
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
