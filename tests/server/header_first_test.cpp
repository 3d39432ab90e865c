// Requests judged at their header: the guard, the session check and the route match run before
// a byte of the body is read, and a body that is read has a time limit. Without both, any local
// process could hold the connection cap with bodies that never end, or make the host hold a
// megabyte per connection for requests it refuses anyway.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "net_helpers.h"
#include "support/eventually.h"
#include "server/chain.h"
#include "server/server.h"

namespace krv {
namespace {

using namespace std::chrono_literals;
using namespace krv::testing;

// A server with the real chain over a small route table: one body route, one session-less route
// and a fallback that answers like the static files.
struct chainServer {
  sessionStore sess;
  router routes;
  std::atomic<int> bodyCalls = 0;
  std::unique_ptr<httpServer> srv;
  int port = 0;
  std::string host, cookie;

  explicit chainServer(serverOptions o = {}) {
    auto l = listenLoopback("127.0.0.1:0");
    EXPECT_TRUE(l);
    port = l->port();
    host = "127.0.0.1:" + std::to_string(port);
    routes.handle("POST", "/api/echo", [this](HttpRequest& req, HttpResponse& res) {
      ++bodyCalls;
      res.body = "got " + std::to_string(req.body.size());
    });
    routes.handle("GET", "/api/health", [](HttpRequest&, HttpResponse& res) { res.body = "ok"; });
    routes.handle("GET", "/session", sessionRoute(sess, std::to_string(port), {}));
    routes.fallback([](HttpRequest& req, HttpResponse& res) {
      if (req.method != "GET" && req.method != "HEAD") return writePlain(res, 404, "404 page not found");
      res.body = "static [" + req.body + "]";
    });
    chainOptions co;
    co.port = std::to_string(port);
    co.sess = &sess;
    co.routes = &routes;
    srv = std::make_unique<httpServer>(buildChain(co), o);
    EXPECT_TRUE(srv->start(std::move(*l)));
    cookie = sessionCookieName(co.port) + "=" + sess.mintFor({});
  }

  std::string probe() const {
    return roundTrip(port, "GET /api/health HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie +
                               "\r\nConnection: close\r\n\r\n");
  }
};

// Room for the test's connections and the server's (two descriptors per connection in one
// process).
void raiseDescriptorLimit(rlim_t want) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur >= want) return;
  rl.rlim_cur = std::min(want, rl.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  ASSERT_GE(rl.rlim_cur, want) << "the hard descriptor limit is too low for this test";
}

// The first reply's head on fd, waiting at most until the deadline.
std::string replyHead(int fd, TimePoint deadline) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

size_t residentBytes() {
  std::ifstream f("/proc/self/statm");
  size_t total = 0, resident = 0;
  f >> total >> resident;
  return resident * size_t(::sysconf(_SC_PAGESIZE));
}

TEST(HeaderFirst, TheChainJudgesARequestBeforeItsBody) {
  chainServer s;
  const std::string evil = "evil.example:" + std::to_string(s.port);
  struct tc {
    const char* name;
    const char* method;
    const char* path;
    std::string host;
    bool session;
    headerVerdict want;
    int status;  // of a refusal
  } cases[] = {
      {"foreign host", "POST", "/api/echo", evil, true, headerVerdict::refused, 403},
      {"no session", "POST", "/api/echo", s.host, false, headerVerdict::refused, 401},
      {"body route with a session", "POST", "/api/echo", s.host, true, headerVerdict::readBody, 0},
      {"API path without a route for the method", "POST", "/api/health", s.host, true, headerVerdict::noBody, 0},
      {"API path without any route", "PUT", "/api/nothing", s.host, true, headerVerdict::noBody, 0},
      {"session-less route", "GET", "/session", s.host, false, headerVerdict::noBody, 0},
      {"static files", "POST", "/index.html", s.host, true, headerVerdict::noBody, 0},
  };
  chainOptions co;
  co.port = std::to_string(s.port);
  co.sess = &s.sess;
  co.routes = &s.routes;
  auto chain = buildChain(co);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = c.method;
    req.path = c.path;
    req.headers.emplace("Host", c.host);
    if (c.session) req.headers.emplace("Cookie", s.cookie);
    HttpResponse res;
    EXPECT_EQ(chain.screen(req, res), c.want);
    if (c.want == headerVerdict::refused) {
      EXPECT_EQ(res.status, c.status);
    }
    EXPECT_EQ(res.header("X-Frame-Options"), "DENY");
  }

  // Over the wire: a request served without its body closes its connection, so the unread
  // bytes are never taken for the request behind them; one without a body keeps it.
  struct wire {
    const char* name;
    std::string request;
    int status;
    bool closes;
  } exchanges[] = {
      {"refused with a body", "POST /api/echo HTTP/1.1\r\nHost: " + evil + "\r\nContent-Length: 5\r\n\r\nhello", 403, true},
      {"session-less route with a body", "GET /session HTTP/1.1\r\nHost: " + s.host + "\r\nContent-Length: 5\r\n\r\nhello", 403,
       true},
      {"static files with a body", "GET /a HTTP/1.1\r\nHost: " + s.host + "\r\nContent-Length: 5\r\n\r\nhello", 200, true},
      {"refused without a body", "GET /api/health HTTP/1.1\r\nHost: " + s.host + "\r\n\r\n", 401, false},
  };
  for (const auto& w : exchanges) {
    SCOPED_TRACE(w.name);
    int fd = dialLoopback(s.port);
    ASSERT_GE(fd, 0);
    sendText(fd, w.request + "GET /api/health HTTP/1.1\r\nHost: " + s.host + "\r\nCookie: " + s.cookie +
                     "\r\nConnection: close\r\n\r\n");
    auto all = readAll(fd);
    ::close(fd);
    EXPECT_EQ(statusOf(all), w.status) << all;
    EXPECT_EQ(all.find("static [hello]"), std::string::npos) << "an unread body was served";
    EXPECT_EQ(all.find("\r\n\r\nok") != std::string::npos, !w.closes) << all;
  }
  EXPECT_EQ(s.bodyCalls.load(), 0);
}

// 1030 connections, each stopping inside a 1 MiB body, with the server's real limits: refused
// ones are answered at once, accepted ones when their body stalls; either way the interface
// answers again well within the idle limit.
TEST(HeaderFirst, StalledBodiesDoNotKeepTheInterfaceOut) {
  constexpr size_t kConns = 1030;
  raiseDescriptorLimit(2 * kConns + 256);
  struct tc {
    const char* name;
    bool foreignHost;
    bool session;
    int status;  // what each stalled connection is answered
  } cases[] = {
      {"refused by the guard", true, true, 403},
      {"refused by the session check", false, false, 401},
      {"accepted, then the body stalls", false, true, 408},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chainServer s;
    const std::string head = "POST /api/echo HTTP/1.1\r\nHost: " +
                             (c.foreignHost ? "evil.example:" + std::to_string(s.port) : s.host) +
                             (c.session ? "\r\nCookie: " + s.cookie : std::string()) +
                             "\r\nContent-Length: 1048576\r\n\r\n" + std::string(1000, 'x');
    std::vector<int> fds(kConns, -1);
    {
      std::vector<std::jthread> ts;
      for (size_t t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
          for (size_t i = t; i < fds.size(); i += 8) {
            fds[i] = dialLoopback(s.port);
            if (fds[i] < 0) return;
            sendText(fds[i], head);
          }
        });
    }
    auto opened = Clock::now();
    for (int fd : fds) ASSERT_GE(fd, 0);
    // The first connections met an empty server: each gets its answer while its body is unsent.
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(statusOf(replyHead(fds[i], opened + 40s)), c.status) << i;
    int status = 0;
    while (Clock::now() - opened < 40s) {
      status = statusOf(s.probe());
      if (status == 200) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 200);
    EXPECT_LT(Clock::now() - opened, serverOptions{}.idleTimeout);
    EXPECT_EQ(s.bodyCalls.load(), 0);
    for (int fd : fds) ::close(fd);
  }
}

// 300 refused requests whose 1 MiB bodies are all but sent: the server holds none of them, and
// their connections are gone rather than waiting for the last byte.
TEST(HeaderFirst, RefusedBodiesAreNotHeld) {
  constexpr size_t kConns = 300;
  constexpr size_t kBody = 1 << 20;
  raiseDescriptorLimit(2 * kConns + 256);
  chainServer s;
  const std::string body(kBody - 1, 'x');
  // Sends each request from one thread without blocking, until all of it is out or its
  // connection fails; true when every connection got that far before the deadline.
  auto push = [&](size_t bodyBytes) {
    const std::string head = "POST /api/echo HTTP/1.1\r\nHost: evil.example:" + std::to_string(s.port) +
                             "\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    std::vector<int> fds;
    std::vector<size_t> sent(kConns, 0);
    const size_t total = head.size() + bodyBytes;
    for (size_t i = 0; i < kConns; ++i) {
      int fd = dialLoopback(s.port);
      EXPECT_GE(fd, 0);
      if (fd < 0) break;
      // Small send buffers keep what the kernel holds for the test itself small.
      int sndbuf = 64 << 10;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
      fds.push_back(fd);
    }
    size_t done = 0;
    std::vector<bool> finished(fds.size(), false);
    auto deadline = Clock::now() + 60s;
    while (done < fds.size() && Clock::now() < deadline) {
      std::vector<pollfd> ps;
      std::vector<size_t> idx;
      for (size_t i = 0; i < fds.size(); ++i)
        if (!finished[i]) ps.push_back({fds[i], POLLOUT, 0}), idx.push_back(i);
      if (::poll(ps.data(), ps.size(), 200) < 0) break;
      for (size_t k = 0; k < ps.size(); ++k) {
        if (!ps[k].revents) continue;
        size_t i = idx[k];
        std::string_view rest = sent[i] < head.size() ? std::string_view(head).substr(sent[i])
                                                      : std::string_view(body).substr(sent[i] - head.size(),
                                                                                      total - sent[i]);
        ssize_t n = (ps[k].revents & POLLOUT) ? ::send(fds[i], rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT) : -1;
        if (n > 0) sent[i] += size_t(n);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0 || sent[i] == total) finished[i] = true, ++done;
      }
    }
    EXPECT_EQ(done, fds.size()) << "the clients could not push their requests in time";
    return fds;
  };
  auto gone = [&] {
    krvtest::eventually([&] { return s.srv->connections() == 0; }, 10s);
    return s.srv->connections();
  };
  // A first round with short bodies, so the threads and buffers of 300 connections are part of
  // the baseline.
  for (int fd : push(1000)) ::close(fd);
  gone();
  const size_t before = residentBytes();
  auto fds = push(body.size());
  EXPECT_EQ(gone(), 0u) << "refused connections wait for their bodies";
  const size_t after = residentBytes();
  // The bodies are 300 MiB; what the connections themselves leave (sanitizer quarantine
  // included) is well under a fifth of that.
  EXPECT_LT(after, before + (64u << 20)) << "RSS grew from " << (before >> 20) << " to " << (after >> 20) << " MiB";
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(s.bodyCalls.load(), 0);
}

// The time limits of a body that is read: its first byte, then a minimum rate; a slow body
// above that rate is served whole however long it takes in all.
TEST(HeaderFirst, BodyTimeLimits) {
  serverOptions o;
  o.bodyFirstByteTimeout = 2s;
  o.bodyWindow = 2s;
  o.bodyMinBytes = 1000;
  std::atomic<int> calls = 0;
  auto l = listenLoopback("127.0.0.1:0");
  ASSERT_TRUE(l);
  int port = l->port();
  httpServer srv(
      [&](HttpRequest& req, HttpResponse& res) {
        ++calls;
        res.body = "got " + std::to_string(req.body.size()) + " secret " + std::to_string(req.secretBody.size());
      },
      o);
  ASSERT_TRUE(srv.start(std::move(*l)));
  struct tc {
    const char* name;
    std::string path;
    size_t length;
    size_t piece;  // bytes sent every 200 ms after the header (0: none)
    size_t pieces;
    int status;
    std::string want;  // in the reply
  } cases[] = {
      {"no byte of the body", "/p", 100, 0, 0, 408, "request body timeout"},
      {"trickling below the rate", "/p", 100000, 10, 20, 408, "request body timeout"},
      {"slow but above the rate", "/p", 6000, 500, 12, 200, "got 6000 secret 0"},
      {"a secret route stalls", "/api/account/login", 10, 0, 0, 408, "request body timeout"},
      {"a secret route trickles", "/api/account/login", 4000, 10, 20, 408, "request body timeout"},
      {"a slow secret route", "/api/account/login", 3000, 250, 12, 200, "got 0 secret 3000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    int fd = dialLoopback(port);
    ASSERT_GE(fd, 0);
    sendText(fd, "POST " + c.path + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(c.length) +
                     "\r\nConnection: close\r\n\r\n");
    for (size_t i = 0; i < c.pieces; ++i) {
      std::this_thread::sleep_for(200ms);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) break;  // answered already
      sendText(fd, std::string(c.piece, 'y'));
    }
    auto rep = readAll(fd, 15000);
    ::close(fd);
    EXPECT_EQ(statusOf(rep), c.status) << rep;
    EXPECT_NE(rep.find(c.want), std::string::npos) << rep;
    EXPECT_EQ(calls.load(), c.status == 200 ? 1 : 0);
  }
}

}  // namespace
}  // namespace krv
