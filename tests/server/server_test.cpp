// The HTTP server over real loopback sockets: keep-alive, HEAD, the header time-out, refused
// paths, body limits, the upgrade hook and the bounded shutdown.
#include "server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/reply.h"
#include "net_helpers.h"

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
  for (int i = 0; i < 200 && !entered; ++i) std::this_thread::sleep_for(10ms);
  ::close(fd);
  for (int i = 0; i < 300 && !cancelled; ++i) std::this_thread::sleep_for(10ms);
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
  for (int i = 0; i < 100 && r.srv->connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(statusOf(roundTrip(r.port, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")), 200);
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
  for (int i = 0; i < 200 && !entered; ++i) std::this_thread::sleep_for(10ms);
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

}  // namespace
}  // namespace krv
