// Streamed reply bodies (`HttpResponse::stream`) over real loopback sockets: the exact bytes on a
// kept-alive connection, HEAD, the one call of the body's close, and a source that fails mid-body.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "net_helpers.h"
#include "support/eventually.h"
#include "support/tmp_dir.h"
#include "server/listener.h"
#include "server/server.h"

namespace krv {
namespace {

using namespace std::chrono_literals;
using namespace krv::testing;

using piece = HttpBodyStream::piece;

// A file of known bytes and a server whose one route streams pieces of it; every body's close
// is counted.
class StreamBody : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(7);
    data.resize(3 << 20);
    for (auto& c : data) c = char(rng());
    std::ofstream(dir + "/f", std::ios::binary) << data;
    // Far larger than the loopback socket buffers: the body cannot be sent ahead of its client.
    int fd = ::open((dir + "/huge").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::ftruncate(fd, 256 << 20), 0);
    ::close(fd);

    auto l = listenLoopback("127.0.0.1:0");
    ASSERT_TRUE(l);
    port = l->port();
    srv = std::make_unique<httpServer>([this](HttpRequest& req, HttpResponse& res) {
      auto s = std::make_shared<HttpBodyStream>();
      std::string file = req.path == "/huge" ? "huge" : req.path == "/dir" ? "" : "f";
      s->fd = ::open((dir + "/" + file).c_str(), O_RDONLY | O_CLOEXEC);
      int fd = s->fd;
      s->close = [this, fd] {
        ::close(fd);
        ++closes;
      };
      s->pieces = pieces;
      res.setHeader("Content-Type", "application/octet-stream");
      res.stream = std::move(s);
    });
    ASSERT_TRUE(srv->start(std::move(*l)));
  }
  void TearDown() override {
    srv.reset();
  }
  bool closedTimes(int want) {
    krvtest::eventually([&] { return closes.load() >= want; }, 5s);
    std::this_thread::sleep_for(20ms);
    return closes.load() == want;
  }

  krvtest::tmpDir tmp{"stream"};
  std::string dir = tmp.path, data;
  std::vector<piece> pieces;  // what the route sends; set before the requests
  std::atomic<int> closes{0};
  std::unique_ptr<httpServer> srv;
  int port = 0;
};

// One reply taken off the front of `in`: its head and, unless `head`, its Content-Length of body.
struct reply {
  std::string head, body;
  bool ok = false;
};
reply take(std::string& in, bool head) {
  reply r;
  auto end = in.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = in.substr(0, end + 4);
  auto p = r.head.find("\r\nContent-Length: ");
  if (p == std::string::npos) return r;
  uint64_t len = 0;
  std::from_chars(r.head.data() + p + 18, r.head.data() + r.head.size(), len);
  size_t bodyLen = head ? 0 : size_t(len);
  if (in.size() - r.head.size() < bodyLen) return r;
  r.body = in.substr(r.head.size(), bodyLen);
  in.erase(0, r.head.size() + bodyLen);
  r.ok = true;
  return r;
}

// Reads until the peer closes (true) or nothing comes for `ms` (false).
bool readToClose(int fd, std::string& out, int ms = 5000) {
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    out.append(buf, size_t(n));
  }
}

// Each body shape, pipelined as GET, HEAD, GET on one connection: the exact bytes, no body after
// HEAD, the connection kept between them, and one close per reply, each as soon as its reply is
// out (not when the connection ends).
TEST_F(StreamBody, BodiesOnAKeptAliveConnection) {
  struct row {
    std::string name;
    std::vector<piece> pieces;
    std::string want;
  } rows[] = {
      {"whole file (sendfile)", {{"", 0, data.size()}}, data},
      {"small range (one write with the head)", {{"", 1000, 100}}, data.substr(1000, 100)},
      {"texts and ranges of both sizes",
       {{"<a>", 5, 10}, {"<b>", 100'000, 2'000'000}, {"<c>", 0, 0}, {"<d>", 3'000'000, 145'728}, {"<end>", 0, 0}},
       "<a>" + data.substr(5, 10) + "<b>" + data.substr(100'000, 2'000'000) + "<c><d>" + data.substr(3'000'000) +
           "<end>"},
      {"empty body", {}, ""},
  };
  int calls = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    pieces = r.pieces;
    int fd = dialLoopback(port);
    ASSERT_GE(fd, 0);
    sendText(fd, "GET /f HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string in;
    reply first;
    for (int i = 0; i < 500 && !first.ok; ++i) {
      char buf[65536];
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, size_t(n));
      std::string copy = in;
      first = take(copy, false);
      if (first.ok) in = copy;
    }
    ASSERT_TRUE(first.ok) << in.size();
    calls++;
    EXPECT_TRUE(closedTimes(calls)) << "the body's close waits for the connection";
    sendText(fd, "HEAD /f HTTP/1.1\r\nHost: h\r\n\r\nGET /f HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(readToClose(fd, in));
    ::close(fd);
    calls += 2;
    auto head = take(in, true), last = take(in, false);
    EXPECT_EQ(first.body, r.want);
    EXPECT_NE(first.head.find("\r\nContent-Length: " + std::to_string(r.want.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(first.head.find("Connection: close"), std::string::npos);
    ASSERT_TRUE(head.ok);
    EXPECT_TRUE(head.head.starts_with("HTTP/1.1 200 OK\r\n")) << head.head;
    EXPECT_NE(head.head.find("\r\nContent-Length: " + std::to_string(r.want.size()) + "\r\n"), std::string::npos);
    ASSERT_TRUE(last.ok);
    EXPECT_TRUE(last.head.starts_with("HTTP/1.1 200 OK\r\n")) << last.head.substr(0, 40);
    EXPECT_EQ(last.body, r.want);
    EXPECT_EQ(in, "") << "bytes after the last reply";
    EXPECT_TRUE(closedTimes(calls));
  }
}

// A client that resets the connection in the middle of a long body: the body is closed once,
// and the server goes on serving.
TEST_F(StreamBody, ClientGoneMidBodyClosesOnce) {
  pieces = {{"", 0, 256 << 20}};
  for (int round = 1; round <= 3; ++round) {
    int fd = dialLoopback(port);
    ASSERT_GE(fd, 0);
    sendText(fd, "GET /huge HTTP/1.1\r\nHost: h\r\n\r\n");
    char buf[4096];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(closes.load(), round - 1) << "closed while the body was still being sent";
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
    EXPECT_TRUE(closedTimes(round));
  }
  pieces = {{"ok", 0, 0}};
  auto rep = roundTrip(port, "GET /f HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bodyOf(rep), "ok");
  EXPECT_TRUE(closedTimes(4));
}

// A source that fails or ends before its length: the client gets less than the Content-Length
// and then the end of the connection (never a kept connection whose next reply would be read as
// the rest of the body), and the body is closed once. HEAD never reads the source.
TEST_F(StreamBody, ReadFailureClosesTheConnection) {
  struct row {
    std::string name, path;
    std::vector<piece> pieces;
  } rows[] = {
      {"file ends inside a large range", "/f", {{"", 1 << 20, 4 << 20}}},
      {"file ends inside a small range", "/f", {{"x", data.size() - 10, 100}}},
      {"range wholly past the end", "/f", {{"", data.size() + 10, 1 << 20}}},
      {"source that cannot be read (a folder)", "/dir", {{"", 0, 1 << 20}}},
      {"second range fails after the first went out", "/f", {{"", 0, 1 << 20}, {"--", data.size() - 5, 1 << 20}}},
  };
  int calls = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    pieces = r.pieces;
    uint64_t declared = 0;
    for (const auto& p : r.pieces) declared += p.text.size() + p.length;
    int fd = dialLoopback(port);
    ASSERT_GE(fd, 0);
    // The next request on the connection must never be answered.
    sendText(fd, "GET " + r.path + " HTTP/1.1\r\nHost: h\r\n\r\nGET /f HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string in;
    EXPECT_TRUE(readToClose(fd, in)) << "the connection stayed open";
    ::close(fd);
    EXPECT_TRUE(closedTimes(++calls));
    auto end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      EXPECT_NE(in.find("Content-Length: " + std::to_string(declared) + "\r\n"), std::string::npos);
      EXPECT_LT(in.size() - end - 4, declared);
    }
    EXPECT_EQ(in.find("HTTP/1.1", 1), std::string::npos) << "a second reply";

    // HEAD sends the declared length and keeps the connection.
    auto rep = roundTrip(port, "HEAD " + r.path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(rep), 200);
    EXPECT_NE(rep.find("Content-Length: " + std::to_string(declared) + "\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(rep), "");
    EXPECT_TRUE(closedTimes(++calls));
  }
}

// A stream on a reply that has no body (304) sends only the head and is still closed once.
TEST_F(StreamBody, StatusWithoutBodySendsNone) {
  auto l = listenLoopback("127.0.0.1:0");
  ASSERT_TRUE(l);
  int p = l->port();
  std::atomic<int> n{0};
  httpServer s([&](HttpRequest&, HttpResponse& res) {
    res.status = 304;
    res.stream = std::make_shared<HttpBodyStream>();
    res.stream->pieces = {{"never", 0, 0}};
    res.stream->close = [&] { ++n; };
  });
  ASSERT_TRUE(s.start(std::move(*l)));
  int fd = dialLoopback(p);
  ASSERT_GE(fd, 0);
  sendText(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string in;
  EXPECT_TRUE(readToClose(fd, in));
  ::close(fd);
  EXPECT_EQ(in.find("never"), std::string::npos);
  EXPECT_EQ(in.find("Content-Length"), std::string::npos);
  EXPECT_NE(in.find("HTTP/1.1 304", 10), std::string::npos) << "the connection was kept";
  s.shutdown(1s);
  EXPECT_EQ(n.load(), 2);
}

}  // namespace
}  // namespace krv
