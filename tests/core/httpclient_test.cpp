// The camera HTTP client's rules: no proxy, redirects handed back, body cap, time-outs,
// cancellation and IP pinning, against a scripted HTTP peer on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/httpclient.h"
#include "fakes/tcp_fake.h"

using namespace krv;
using namespace std::chrono_literals;
using krvtest::FakeConn;
using krvtest::TcpFake;

namespace {
TcpFake replyingPeer(std::string head, std::string body) {
  return TcpFake([head, body](FakeConn& c) {
    if (!c.readHead()) return;
    c.send(head + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  });
}
std::string url(const TcpFake& f, std::string host = "127.0.0.1") {
  return "http://" + host + ":" + std::to_string(f.port()) + "/p";
}
}  // namespace

TEST(HttpClient, RedirectIsHandedBackNotFollowed) {
  auto f = replyingPeer("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\n", "");
  auto r = HttpClient().send(Context::background(), {.url = url(f)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), "http://127.0.0.1:1/elsewhere");
  EXPECT_EQ(f.accepted(), 1);
}

TEST(HttpClient, BodyIsCutAtTheCap) {
  auto f = replyingPeer("HTTP/1.1 200 OK\r\n", std::string(300000, 'x'));
  httpClientOpts o;
  o.bodyCap = 1000;
  auto r = HttpClient(o).send(Context::background(), {.url = url(f)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body.size(), 1000u);
  EXPECT_TRUE(r->truncated);

  auto small = replyingPeer("HTTP/1.1 200 OK\r\n", "abc");
  auto s = HttpClient(o).send(Context::background(), {.url = url(small)});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "abc");
  EXPECT_FALSE(s->truncated);
}

TEST(HttpClient, TimeoutAndCancellation) {
  TcpFake silent([](FakeConn& c) { c.waitClosed(5s); });
  httpClientOpts o;
  o.totalTimeout = 300ms;
  auto t0 = Clock::now();
  auto r = HttpClient(o).send(Context::background(), {.url = url(silent)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errHTTPTimeout)) << r.error().message();
  EXPECT_LT(Clock::now() - t0, 1500ms);

  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  t0 = Clock::now();
  auto c = HttpClient().send(ctx, {.url = url(silent)});
  stopper.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(errCanceled));
  EXPECT_LT(Clock::now() - t0, 800ms);
}

TEST(HttpClient, ProxyFromTheEnvironmentIsIgnored) {
  auto f = replyingPeer("HTTP/1.1 200 OK\r\n", "direct");
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  auto r = HttpClient().send(Context::background(), {.url = url(f)});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "direct");
}

TEST(HttpClient, PinnedConnectionGoesToTheGivenIP) {
  std::string hostHeader;
  TcpFake f([&](FakeConn& c) {
    auto h = c.readHead();
    if (!h) return;
    hostHeader = krvtest::parseHead(*h).header("host");
    c.send("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  });
  httpClientOpts o;
  o.pinIP = "127.0.0.1";
  auto r = HttpClient(o).send(Context::background(), {.url = url(f, "camera.invalid")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(hostHeader, "camera.invalid:" + std::to_string(f.port()));
}

TEST(HttpClient, PostCarriesBodyAndHeaders) {
  std::string got, type;
  TcpFake f([&](FakeConn& c) {
    auto h = c.readHead();
    if (!h) return;
    auto p = krvtest::parseHead(*h);
    type = p.header("content-type");
    got = c.readBytes(std::stoul(p.header("content-length"))).value_or("");
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  httpReq rq{.method = "POST", .url = url(f), .headers = {{"Content-Type", "application/soap+xml; charset=utf-8"}},
             .body = "<x/>"};
  auto r = HttpClient().send(Context::background(), rq);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(got, "<x/>");
  EXPECT_EQ(type, "application/soap+xml; charset=utf-8");
}
