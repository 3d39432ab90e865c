// Secret routes: the body reaches the handler only through `secretBody`, whole, from a
// Content-Length of at most the buffer's size; anything else fails the body and closes the
// connection so no unread byte is taken for a request.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include "net_helpers.h"
#include "server/server.h"

namespace krv {
namespace {

using namespace std::chrono_literals;
using namespace krv::testing;

struct secretServer {
  std::unique_ptr<httpServer> srv;
  int port = 0;
  secretServer() {
    auto l = listenLoopback("127.0.0.1:0");
    EXPECT_TRUE(l);
    port = l->port();
    srv = std::make_unique<httpServer>(
        [](HttpRequest& req, HttpResponse& res) {
          res.setHeader("Content-Type", "text/plain");
          res.body = req.method + " " + req.path + " secret=[" + std::string(req.secretBody) + "] failed=" +
                     (req.secretFailed ? "1" : "0") + " body=[" + req.body + "]";
        },
        serverOptions{});
    EXPECT_TRUE(srv->start(std::move(*l)));
  }
};

TEST(SecretBody, TableOfBodies) {
  const std::string big(4097, 'x');
  struct tc {
    const char* name;
    std::string request;
    std::vector<std::string> want;  // substrings of the whole exchange, in order
    bool closed = false;            // the connection ends after the first reply
  } cases[] = {
      {"whole body, then a pipelined request",
       "POST /api/account/login HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
       "GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       {"POST /api/account/login secret=[hello] failed=0 body=[]", "GET /c secret=[] failed=0 body=[]"}},
      {"register too",
       "POST /api/account/register HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
       {"secret=[{}] failed=0 body=[]"}},
      {"4096 bytes fit",
       "POST /api/account/login HTTP/1.1\r\nHost: h\r\nContent-Length: 4096\r\nConnection: close\r\n\r\n" +
           std::string(4096, 'y'),
       {"secret=[" + std::string(4096, 'y') + "] failed=0"}},
      {"4097 bytes fail and close",
       "POST /api/account/login HTTP/1.1\r\nHost: h\r\nContent-Length: 4097\r\n\r\n" + big +
           "GET /c HTTP/1.1\r\nHost: h\r\n\r\n",
       {"Connection: close", "secret=[] failed=1"}, true},
      {"chunked fails and closes",
       "POST /api/account/login HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
       "GET /c HTTP/1.1\r\nHost: h\r\n\r\n",
       {"secret=[] failed=1"}, true},
      {"other routes keep their body",
       "POST /api/cameras HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
       {"secret=[] failed=0 body=[abc]"}},
      {"GET of the same path is no secret route",
       "GET /api/account/login HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", {"secret=[] failed=0 body=[]"}},
  };
  secretServer s;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = dialLoopback(s.port);
    ASSERT_GE(fd, 0);
    sendText(fd, c.request);
    auto all = readAll(fd);
    ::close(fd);
    size_t at = 0;
    for (auto& w : c.want) {
      at = all.find(w, at);
      ASSERT_NE(at, std::string::npos) << w.substr(0, 80) << "\n" << all.substr(0, 400);
    }
    if (c.closed) {
      EXPECT_EQ(all.find("GET /c"), std::string::npos) << "a second request after an unread body";
    }
  }
}

TEST(SecretBody, ABodyInPiecesAndAfterContinue) {
  secretServer s;
  int fd = dialLoopback(s.port);
  ASSERT_GE(fd, 0);
  sendText(fd, "POST /api/account/login HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\nExpect: 100-continue\r\n"
               "Connection: close\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  sendText(fd, "01234");
  std::this_thread::sleep_for(50ms);
  sendText(fd, "56789");
  auto all = readAll(fd);
  ::close(fd);
  EXPECT_EQ(all.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << all;
  EXPECT_NE(all.find("secret=[0123456789] failed=0"), std::string::npos) << all;
}

TEST(SecretBody, TheReadBufferKeepsNoCopy) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Part of the body came with the header's read, with the next request behind it; the rest
  // is still in the socket.
  std::string buf = "pass-";
  sendText(sv[1], "word");
  secretBuf out(4096);
  ASSERT_TRUE(readSecretBody(sv[0], buf, 9, out));
  EXPECT_EQ(out.view(), "pass-word");
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(std::string_view(buf.data(), 5), std::string(5, '\0')) << "the taken bytes are zeroed in place";

  std::string both = "secret" "GET / HTTP/1.1\r\n\r\n";
  size_t n = both.size();
  out.wipe();
  ASSERT_TRUE(readSecretBody(sv[0], both, 6, out));
  EXPECT_EQ(out.view(), "secret");
  EXPECT_EQ(both, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(std::string_view(both.data(), n).find("secret"), std::string_view::npos);

  std::string none;
  secretBuf small(4);
  EXPECT_FALSE(readSecretBody(sv[0], none, 5, small)) << "longer than the buffer";
  ::close(sv[1]);
  EXPECT_FALSE(readSecretBody(sv[0], none, 3, small)) << "the peer closed first";
  ::close(sv[0]);
}

}  // namespace
}  // namespace krv
