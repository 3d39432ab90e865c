// The "/go2rtc/" proxy on a real server against the go2rtc stand-in: the live-view count on
// every way out of a relay, the 502 paths, the usage events, and the views a camera change ends.
#include "app/proxy_hooks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cameras/camera_api.h"
#include "cameras/streams.h"
#include "fakes/gst_rtsp.h"
#include "server/guard.h"
#include "support/eventually.h"
#include "fakes/go2rtc/standin.h"
#include "server/listener.h"
#include "server/router.h"
#include "server/server.h"

using namespace krv;
using namespace std::chrono_literals;
using krvtest::eventually;
using krv::testing::standIn;

namespace {

struct rig {
  standIn si;
  camTable t;
  std::atomic<int64_t> views{0};
  std::shared_ptr<viewRegistry> listed = std::make_shared<viewRegistry>();
  std::mutex mu;
  std::vector<std::string> events;
  router r;
  std::unique_ptr<httpServer> srv;
  int port = 0;

  // `framed`: every reply begins with the frame headers, as the guard's do.
  explicit rig(const std::string& modes = "", int headTimeoutMs = 10000, bool framed = false) : si(modes) {
    auto p = launchGo2rtc(Context::background(), si.opts, go2rtcListenAddr);
    EXPECT_FALSE(p->err) << p->err.message();
    t.g = std::make_shared<go2rtc>(si.opts);
    t.g->publish(p);
    auto c = std::make_shared<camera>();
    c->name = "cam-1";
    c->rtspURL = "testsrc:160x120";
    t.cams["cam-1"] = c;
    (void)p->call("PATCH", "/api/streams", {{"name", "cam-1"}, {"src", "testsrc:160x120"}});
    auto hooks = go2rtcProxyHooks(t, views, [this](const std::string& o, const std::string& d) {
      std::lock_guard lk(mu);
      events.push_back(o + "/" + d);
    });
    hooks.headTimeoutMs = headTimeoutMs;
    hooks.views = listed;
    r.subtree("/go2rtc/", go2rtcProxy(hooks));
    auto l = listenLoopback("127.0.0.1:0");
    port = l->port();
    srv = std::make_unique<httpServer>([this, framed](HttpRequest& q, HttpResponse& s) {
      if (framed) setFrameHeaders(s);
      r.dispatch(q, s);
    });
    EXPECT_TRUE(srv->start(std::move(*l)));
  }
  ~rig() {
    if (srv) srv->shutdown(1s);
    t.g->stop();
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return events;
  }
};

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends a WebSocket upgrade through the proxy and returns the socket with the reply head read.
std::pair<int, std::string> upgrade(int port, const std::string& src, bool origin = true) {
  int fd = connectTo(port);
  std::string req = "GET /go2rtc/api/ws?src=" + src + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  if (origin) req += "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  req += "\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
  return {fd, head};
}

// Reads until `want` arrives or the peer closes (bounded by the receive time-out).
std::string drain(int fd, std::string_view want) {
  std::string out;
  char buf[4096];
  for (int i = 0; i < 1000 && out.find(want) == std::string::npos; ++i) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool readFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// One WebSocket frame from go2rtc (never masked): its opcode and payload; opcode -1 when the
// socket ended first.
std::pair<int, std::string> readFrame(int fd) {
  unsigned char h[2];
  if (!readFull(fd, reinterpret_cast<char*>(h), 2)) return {-1, {}};
  uint64_t len = h[1] & 0x7f;
  if (len >= 126) {
    unsigned char ext[8];
    size_t n = len == 126 ? 2 : 8;
    if (!readFull(fd, reinterpret_cast<char*>(ext), n)) return {-1, {}};
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
  }
  std::string payload(len, '\0');
  if (!readFull(fd, payload.data(), len)) return {-1, {}};
  return {h[0] & 0x0f, payload};
}

// A masked frame, as a browser sends it: text (opcode 1) unless told.
std::string textFrame(std::string_view text, int opcode = 1) {
  std::string f(1, static_cast<char>(0x80 | opcode));
  if (text.size() < 126) {
    f += static_cast<char>(0x80 | text.size());
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((text.size() >> (8 * i)) & 0xff);
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(mask, 4);
  for (size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
  return f;
}

}  // namespace

TEST(Go2rtcProxy, ViewCountFollowsTheSocketAndTheServerStop) {
  rig g;
  auto [fd, head] = upgrade(g.port, "cam-1");
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
  EXPECT_EQ(g.views.load(), 1);
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return g.views.load() == 0; })) << "a closed view is still counted";

  auto [fd2, head2] = upgrade(g.port, "cam-1");
  ASSERT_EQ(head2.rfind("HTTP/1.1 101", 0), 0u);
  EXPECT_EQ(g.views.load(), 1);
  g.srv->shutdown(1s);  // ends upgraded connections at once
  EXPECT_TRUE(eventually([&] { return g.views.load() == 0; })) << "a relay outlived the server stop";
  ::close(fd2);
  g.srv.reset();
  EXPECT_EQ(g.seen(), (std::vector<std::string>{"ok/main", "ok/main"}));
}

TEST(Go2rtcProxy, UnreachableOrSilentGo2rtcIs502AndUncounted) {
  struct tc {
    const char* name;
    const char* modes;
    int signal;  // sent to the stand-in before the request
  };
  for (const tc& c : {tc{"listener closed", "", SIGUSR1}, tc{"never answers", "", SIGUSR2}}) {
    SCOPED_TRACE(c.name);
    rig g(c.modes, 500);
    ::kill(g.t.g->cur()->pid(), c.signal);
    std::this_thread::sleep_for(200ms);
    auto [fd, head] = upgrade(g.port, "cam-1");
    std::string rest = drain(fd, kGo2rtcUnreachableText);
    ::close(fd);
    EXPECT_EQ(head.rfind("HTTP/1.1 502", 0), 0u) << head;
    EXPECT_NE(rest.find(std::string(kGo2rtcUnreachableText)), std::string::npos) << rest;
    EXPECT_TRUE(eventually([&] { return g.views.load() == 0; }));
    EXPECT_EQ(g.seen(), (std::vector<std::string>{"ok/main"})) << "the view was admitted, so it counts as ok";
  }
}

TEST(Go2rtcProxy, DownOrRefusedViewsAreNotCounted) {
  rig g;
  auto [fd1, h1] = upgrade(g.port, "cam-1", false);
  EXPECT_EQ(h1.rfind("HTTP/1.1 403", 0), 0u) << h1;
  ::close(fd1);
  auto [fd2, h2] = upgrade(g.port, "cam-1_sub");
  EXPECT_EQ(h2.rfind("HTTP/1.1 404", 0), 0u) << "a camera without a sub-stream";
  ::close(fd2);
  EXPECT_TRUE(g.seen().empty());

  g.t.g->cur()->cmd->killGroup();
  ASSERT_TRUE(g.t.g->cur()->done->waitFor(Context::background(), 5s));
  auto [fd3, h3] = upgrade(g.port, "nobody_sub");
  EXPECT_EQ(h3.rfind("HTTP/1.1 404", 0), 0u) << h3;
  ::close(fd3);
  EXPECT_EQ(g.seen(), (std::vector<std::string>{"go2rtc_down/sub"}));
  EXPECT_EQ(g.views.load(), 0);
}

TEST(Go2rtcProxy, SessionCookiesStayWithTheHost) {
  rig g;
  struct tc {
    const char* sent;  // the Cookie header of the request; nullptr: none
    const char* fwd;   // what go2rtc gets; nullptr: no Cookie header
  };
  size_t n = 0;
  for (const tc& c : {tc{"krv_session_8080=secret", nullptr},
                      tc{"a=1; krv_session_8080=secret; b=2", "a=1; b=2"},
                      tc{"krv_session_1=x;krv_session_2=y; theme=dark", "theme=dark"},
                      tc{"krv_sessionX=keep; lang=ru", "krv_sessionX=keep; lang=ru"},
                      tc{nullptr, nullptr}}) {
    SCOPED_TRACE(c.sent ? c.sent : "(none)");
    int fd = connectTo(g.port);
    std::string req = "GET /go2rtc/video-rtc.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(g.port) + "\r\n";
    if (c.sent) req += std::string("Cookie: ") + c.sent + "\r\n";
    req += "Connection: close\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string reply = drain(fd, "\r\n\r\n");
    ::close(fd);
    ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    ++n;
    Json got;
    ASSERT_TRUE(eventually([&] {
      std::vector<Json> seen;
      for (auto& r : g.si.requests())
        if (r["path"] == "/video-rtc.js") seen.push_back(r);
      if (seen.size() < n) return false;
      got = seen.back()["headers"];
      return true;
    }));
    if (c.fwd)
      EXPECT_EQ(got.value("cookie", ""), c.fwd);
    else
      EXPECT_FALSE(got.contains("cookie")) << got.dump();
  }
}

// The reply the proxy writes itself, from go2rtc's head, carries the headers the guard gave the
// request, as every other reply does.
TEST(Go2rtcProxy, ProxiedReplyCarriesTheGuardsHeaders) {
  rig g("", 10000, true);
  int fd = connectTo(g.port);
  const std::string req =
      "GET /go2rtc/video-rtc.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(g.port) + "\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  const std::string reply = drain(fd, "\r\n\r\n");
  ::close(fd);
  ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  for (const char* want : {"\r\nX-Frame-Options: DENY\r\n", "\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"})
    EXPECT_NE(reply.find(want), std::string::npos) << want << "\n" << reply;
}

// go2rtc's address as the proxy dials it: a port is digits alone, 1 to 65535. Read with atoi,
// each of these reached the stand-in's real port (a wrapped value, the digits before a stray
// character, after a space).
TEST(Go2rtcProxy, AddressWithABadPortIs502) {
  rig g;
  // The TCP forms near a real port, and socket paths that name no socket or cannot be one.
  const std::string addr = g.si.tcpAddr, sock = g.t.g->cur()->addr;
  const std::string host = addr.substr(0, addr.rfind(':') + 1);
  const int real = std::stoi(addr.substr(addr.rfind(':') + 1));
  for (const std::string& bad :
       {host + std::to_string(real + 65536), host + std::to_string(real) + "x", host + " " + std::to_string(real),
        host + "+" + std::to_string(real), host, sock + "x", sock.substr(1), "/" + std::string(200, 'a')}) {
    SCOPED_TRACE(bad);
    auto hooks = go2rtcProxyHooks(g.t, g.views, {});
    hooks.current = [cur = hooks.current, bad] {
      auto t = cur();
      t.addr = bad;
      return t;
    };
    router r;
    r.subtree("/go2rtc/", go2rtcProxy(hooks));
    auto l = listenLoopback("127.0.0.1:0");
    httpServer srv([&r](HttpRequest& q, HttpResponse& s) { r.dispatch(q, s); });
    const int port = l->port();
    ASSERT_TRUE(srv.start(std::move(*l)));
    int fd = connectTo(port);
    std::string req = "GET /go2rtc/video-rtc.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string reply = drain(fd, "\r\n\r\n");
    ::close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 502", 0), 0u) << reply;
    srv.shutdown(1s);
  }
}

// go2rtc's reply head as the proxy passes it on: a status of exactly three digits, lines that a
// client reads as go2rtc meant them.
TEST(Go2rtcProxy, ReplyHeadIsReadStrictly) {
  const std::vector<std::pair<std::string, std::string>> guard = {{"X-Frame-Options", "DENY"}};
  struct tc {
    const char* head;
    int code;            // 0: refused
    const char* out;     // what the client gets, when accepted
  };
  for (const tc& c : {
           tc{"HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\nConnection: keep-alive\r\n\r\n", 200,
              "HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\nX-Frame-Options: DENY\r\nConnection: close\r\n\r\n"},
           tc{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nx-frame-options: SAMEORIGIN\r\n\r\n",
              101, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nx-frame-options: SAMEORIGIN\r\n\r\n"},
           tc{"HTTP/1.1 404\r\n\r\n", 404, "HTTP/1.1 404\r\nX-Frame-Options: DENY\r\nConnection: close\r\n\r\n"},
           // a lone LF inside a line would split it for the client
           tc{"HTTP/1.1 200 OK\r\nA: b\nSet-Cookie: x=1\r\nB: c\r\n\r\n", 200,
              "HTTP/1.1 200 OK\r\nB: c\r\nX-Frame-Options: DENY\r\nConnection: close\r\n\r\n"},
           tc{"HTTP/1.1 1010 X\r\n\r\n", 0, nullptr},  // read as 101 by atoi: an upgrade
           tc{"HTTP/1.1 101x\r\n\r\n", 0, nullptr},
           tc{"HTTP/1.1 +20 OK\r\n\r\n", 0, nullptr},
           tc{"HTTP/1.1  200 OK\r\n\r\n", 0, nullptr},
           tc{"HTTP/1.1 099 Low\r\n\r\n", 0, nullptr},
           tc{"HTTP/1.1 600 High\r\n\r\n", 0, nullptr},
           tc{"HTTP/1.1 200 OK\nX: y\r\n\r\n", 0, nullptr},
           tc{"HTTX/1.1 200 OK\r\n\r\n", 0, nullptr},
       }) {
    SCOPED_TRACE(c.head);
    auto r = proxyReplyHead(c.head, guard);
    if (!c.code) {
      EXPECT_FALSE(r) << r->second;
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, c.code);
    EXPECT_EQ(r->second, c.out);
  }
}


// The copy through the relay, both ways, with the reader stalled so that the relay's writes to
// it fall short and it must hold what it read: every byte arrives, in order. The stand-in sends
// unpaced numbered frames and drops what would queue past 4 MiB without numbering it, so the
// numbers seen must run on without a gap. Then go2rtc's own close reaches the client and ends
// the session.
TEST(Go2rtcProxy, RelayCarriesEveryByteInOrder) {
  rig g("ws=close");
  auto [fd, head] = upgrade(g.port, "cam-1");
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  // Larger than the relay's buffer, so it crosses in several reads.
  std::string pad(300 * 1024, 'x');
  for (size_t i = 0; i < pad.size(); i += 7) pad[i] = static_cast<char>('a' + i % 26);
  const std::string msg = R"({"type":"bench","bitrate":1e11,"size":16384,"pad":")" + pad + "\"}";
  std::string frame = textFrame(msg);
  ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  std::this_thread::sleep_for(300ms);

  uint32_t want = 0;
  for (; want < 400; ++want) {
    auto [op, payload] = readFrame(fd);
    ASSERT_EQ(op, 2) << "frame " << want;
    ASSERT_EQ(payload.size(), 16384u);
    uint32_t seq;
    std::memcpy(&seq, payload.data() + 8, 4);
    ASSERT_EQ(seq, want) << "a frame was lost or reordered";
    ASSERT_EQ(payload.find_first_not_of('\x5a', 12), std::string::npos) << "frame " << want << " was damaged";
  }
  bool logged = false;
  auto log = readFile(g.si.logPath);
  ASSERT_TRUE(log);
  for (size_t pos = 0; pos < log->size() && !logged;) {
    size_t e = log->find('\n', pos);
    if (e == std::string::npos) e = log->size();
    auto j = parseJson(std::string_view(*log).substr(pos, e - pos));
    pos = e + 1;
    logged = j && (*j)["event"] == "ws" && (*j)["text"] == msg;
  }
  EXPECT_TRUE(logged) << "the client's message did not reach go2rtc whole";
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return g.views.load() == 0; }));

  // go2rtc closes the socket (ws=close, on an offer): its close frame reaches the client, the
  // client's answer reaches go2rtc, which then ends the connection; so does the relay, and the
  // view is no longer counted.
  auto [fd2, head2] = upgrade(g.port, "cam-1");
  ASSERT_EQ(head2.rfind("HTTP/1.1 101", 0), 0u) << head2;
  frame = textFrame(R"({"type":"webrtc/offer","value":"v=0"})");
  ASSERT_EQ(::send(fd2, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  auto [op, closing] = readFrame(fd2);
  ASSERT_EQ(op, 8) << "no close frame";
  frame = textFrame(closing, 8);
  ASSERT_EQ(::send(fd2, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  char c;
  EXPECT_EQ(::recv(fd2, &c, 1, 0), 0) << "the relay did not end with go2rtc's close";
  EXPECT_TRUE(eventually([&] { return g.views.load() == 0; }));
  ::close(fd2);
}

namespace {

// Sends "mse" on a proxied view and reads frames until the first binary one (the init segment):
// true once media flows.
bool mediaFlows(int fd) {
  std::string f = textFrame(R"({"type":"mse","value":"avc1.640029"})");
  if (::send(fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) return false;
  for (int i = 0; i < 50; ++i) {
    auto [op, payload] = readFrame(fd);
    if (op < 0) return false;
    if (op == 2) return true;
  }
  return false;
}

// Reads what still comes until the peer closes or `limit` passes: the time to the close (nullopt
// when it did not close) and the bytes seen.
std::pair<std::optional<std::chrono::milliseconds>, size_t> untilClosed(int fd, std::chrono::milliseconds limit) {
  const auto t0 = Clock::now();
  size_t bytes = 0;
  char buf[65536];
  while (Clock::now() - t0 < limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0), bytes};
    bytes += static_cast<size_t>(n);
  }
  return {std::nullopt, bytes};
}

}  // namespace

// go2rtc's DELETE only unlists a stream: a view opened before keeps its producer (and the
// camera connection) for as long as it reads. A deleted camera, and an edit that gives a stream
// a new source, end the proxy's views of that stream; the views of other streams go on, and a
// view opened after the edit plays the new source.
TEST(Go2rtcProxy, DeleteAndStreamEditEndTheStreamsViews) {
  krvtest::GstRtsp cam({});
  if (!cam.ok()) GTEST_SKIP() << cam.why();
  rig g;
  const std::string base = "rtsp://127.0.0.1:" + std::to_string(cam.port());
  auto put = [&](const std::string& name, bool sub) {
    auto c = std::make_shared<camera>();
    c->name = name;
    c->ip = "127.0.0.1";
    c->port = cam.port();
    c->path = "/11";
    c->rtspURL = base + "/11";
    c->hasSub = sub;
    if (sub) {
      c->subPath = "/12";
      c->subRtspURL = base + "/12";
    }
    g.t.cams[name] = c;
    auto p = g.t.curProc();
    ASSERT_TRUE(p->call("PATCH", "/api/streams", {{"name", name}, {"src", c->rtspURL}}));
    if (sub) {
      ASSERT_TRUE(p->call("PATCH", "/api/streams", {{"name", name + "_sub"}, {"src", c->subRtspURL}}));
    }
  };
  ASSERT_NO_FATAL_FAILURE(put("cam-2", true));
  ASSERT_NO_FATAL_FAILURE(put("cam-3", false));
  std::vector<std::pair<std::string, bool>> ended;
  camApiHooks hooks;
  hooks.endViews = [&](const std::string& stream, bool gone) {
    ended.emplace_back(stream, gone);
    g.listed->end(stream);
  };
  camApi api{g.t, hooks};
  auto open = [&](const std::string& src) {
    auto [fd, head] = upgrade(g.port, src);
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << src << ": " << head;
    // The stand-in dials the camera with ffmpeg first, which a busy machine makes slow.
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_TRUE(mediaFlows(fd)) << src << ": no media before the change";
    return fd;
  };

  struct tc {
    const char* name;
    std::vector<std::string> views;  // opened before the change
    std::string method, camera, body;
    std::vector<std::pair<std::string, bool>> ended;
  };
  const tc cases[] = {
      {"delete", {"cam-2", "cam-2_sub", "cam-1"}, "DELETE", "cam-2", "",
       {{"cam-2", true}, {"cam-2_sub", true}}},
      {"a new main address", {"cam-3", "cam-1"}, "PATCH", "cam-3", R"({"main":"/12"})", {{"cam-3", false}}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    ended.clear();
    std::vector<int> fds;
    for (auto& v : c.views) fds.push_back(open(v));
    ASSERT_EQ(g.views.load(), static_cast<int64_t>(c.views.size()));
    HttpRequest req;
    req.pathParams["name"] = c.camera;
    req.body = c.body;
    HttpResponse res;
    if (c.method == "DELETE") api.deleteCamera(req, res);
    else api.patchCamera(req, res);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(ended, c.ended);
    // The views of the changed streams close within 2 s; the last one (another camera) stays.
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      auto [closed, bytes] = untilClosed(fds[i], 3s);
      ASSERT_TRUE(closed) << c.views[i] << ": still open 3 s after the change, " << bytes << " bytes more";
      EXPECT_LE(*closed, 2000ms) << c.views[i];
    }
    auto [otherClosed, otherBytes] = untilClosed(fds.back(), 1s);
    EXPECT_FALSE(otherClosed) << "a view of another camera was ended";
    EXPECT_GT(otherBytes, 0u) << "a view of another camera stopped";
    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(eventually([&] { return g.views.load() == 0; }));
    for (auto& v : c.views) EXPECT_EQ(g.listed->count(v), 0u) << v;
  }
  // The edited stream plays its new source for a view opened now.
  int fd = open("cam-3");
  ::close(fd);
  Json got;
  ASSERT_TRUE(eventually([&] {
    for (auto& r : g.si.requests())
      if (r["path"] == "/api/streams" && r["method"] == "PATCH" && r["query"]["name"][0] == "cam-3") got = r["query"]["src"][0];
    return got == base + "/12";
  })) << got.dump();
}
