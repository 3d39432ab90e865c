// Other accounts on the same machine against the server's places: the peer's account of a
// loopback connection, the accounts' shares of the connection cap, replies that make no progress,
// and pipelined requests of a client that never reads. The other account is a child process
// running as user nobody (the tests run as root; without root they skip).
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "net_helpers.h"
#include "server/peer_uid.h"
#include "server/server.h"
#include "support/eventually.h"
#include "support/tmp_dir.h"

namespace krv {
namespace {

using namespace std::chrono_literals;
using namespace krv::testing;

constexpr uid_t kNobody = 65534;

// A child process of user nobody that runs `body` (system calls only: the parent has threads)
// and then waits until it is killed. `ready` is written once body returns.
class otherAccount {
 public:
  explicit otherAccount(const std::function<void()>& body) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0)
        ::_exit(3);
      body();
      char one = 1;
      (void)!::write(p[1], &one, 1);
      while (true) ::pause();
    }
    ::close(p[1]);
    ready_ = p[0];
  }
  ~otherAccount() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (ready_ >= 0) ::close(ready_);
  }
  // Whether body returned within `ms`.
  bool ready(int ms = 10000) {
    pollfd p{ready_, POLLIN, 0};
    char b;
    return pid_ > 0 && ::poll(&p, 1, ms) == 1 && ::read(ready_, &b, 1) == 1;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
};

bool asRoot() { return ::geteuid() == 0; }

// The connections of `n` clients that each pipeline `requests` and never read: what the other
// account runs (system calls only).
void pipelineAndNeverRead(int port, int n, const std::string& requests) {
  for (int i = 0; i < n; ++i) {
    int fd = dialLoopback(port, 1024);
    if (fd >= 0) (void)!::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The peer's account by the connection's addresses: this process's, another account's, none
// once the peer's process has let go of its socket.
TEST(PeerUids, FindsTheAccountAtTheOtherEnd) {
  if (!asRoot()) GTEST_SKIP() << "needs root to run a client as another account";
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(l, 8), 0);
  sockaddr_storage self{};
  socklen_t len = sizeof self;
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&self), &len), 0);
  const int port = ntohs(reinterpret_cast<sockaddr_in&>(self).sin_port);
  const wire::tcpEnd local = wire::tcpEndOf(self);
  auto acceptOne = [&](wire::tcpEnd& peer) {
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    int fd = ::accept4(l, reinterpret_cast<sockaddr*>(&from), &fl, SOCK_CLOEXEC);
    peer = wire::tcpEndOf(from);
    return fd;
  };
  wire::peerUids uids;

  // Forked first: the child would hold a copy of the socket below, which then never closes.
  otherAccount other([port] { (void)dialLoopback(port); });
  ASSERT_TRUE(other.ready());
  wire::tcpEnd otherPeer;
  int b = acceptOne(otherPeer);

  int mine = dialLoopback(port);
  wire::tcpEnd minePeer;
  int a = acceptOne(minePeer);
  EXPECT_EQ(uids.lookup(local, minePeer), std::optional<uint32_t>(::geteuid()));
  EXPECT_EQ(uids.lookup(local, otherPeer), std::optional<uint32_t>(kNobody));
  // Asked again, the same answer (the netlink socket is kept).
  EXPECT_EQ(uids.lookup(local, otherPeer), std::optional<uint32_t>(kNobody));

  // The client closed: its socket lingers without a process, and so without an account (the
  // kernel's 0 there is not root).
  ::close(mine);
  krvtest::eventually([&] { return !uids.lookup(local, minePeer); }, 2s);
  EXPECT_EQ(uids.lookup(local, minePeer), std::nullopt);
  // A port nobody holds.
  wire::tcpEnd none = otherPeer;
  none.port = htons(1);
  EXPECT_EQ(uids.lookup(local, none), std::nullopt);
  ::close(a);
  ::close(b);
  ::close(l);
}

struct served {
  std::unique_ptr<httpServer> srv;
  int port = 0;
  explicit served(HttpService s, serverOptions o) {
    auto l = listenLoopback("127.0.0.1:0");
    EXPECT_TRUE(l);
    port = l->port();
    srv = std::make_unique<httpServer>(std::move(s), o);
    EXPECT_TRUE(srv->start(std::move(*l)));
  }
};

// The interface's shape: files for anyone, answered on the loops; "/api/health" only with the
// session cookie "s=ok".
const std::string& fileBytes() {
  static const std::string b(53 * 1024, 'r');
  return b;
}
HttpService interfaceLike(std::atomic<int>* files = nullptr) {
  HttpService s;
  s.screen = [](HttpRequest& req, HttpResponse& res) {
    if (req.path.starts_with("/api/")) {
      if (req.header("Cookie") != "s=ok") {
        res.status = 401;
        res.body = "no session";
        return headerVerdict::refused;
      }
      req.hasSession = true;
    }
    return headerVerdict::nonBlocking;
  };
  s.handler = [files](HttpRequest& req, HttpResponse& res) {
    if (req.path == "/api/health") {
      res.body = "ok";
      return;
    }
    if (files) ++*files;
    res.staticBody = fileBytes();
  };
  return s;
}

const std::string kFileRequest = "GET /i18n/ru.js HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kProbe = "GET /api/health HTTP/1.1\r\nHost: h\r\nCookie: s=ok\r\n\r\n";

// The attack: another account fills the cap and more with connections that pipeline forty
// requests for a file each and never read a byte of the replies. The owner's probes, each on a
// connection of its own, are answered within a second all the same, and the places the owner
// then holds (kept alive) are not taken from it by the other account's newcomers.
TEST(CapShares, AnotherAccountThatNeverReadsDoesNotKeepTheOwnerOut) {
  if (!asRoot()) GTEST_SKIP() << "needs root to run the other account";
  serverOptions o;
  o.maxConnections = 64;
  // Far above the test: only the shares can let the owner in.
  o.replyStallTimeout = 120s;
  o.idleTimeout = 120s;
  o.readHeaderTimeout = 120s;
  served s(interfaceLike(), o);
  const int port = s.port;
  const std::string requests = repeat(kFileRequest, 40);
  otherAccount attacker([&] { pipelineAndNeverRead(port, int(o.maxConnections) + 16, requests); });
  ASSERT_TRUE(attacker.ready());
  krvtest::eventually([&] { return s.srv->connections() == o.maxConnections; }, 5s);
  ASSERT_EQ(s.srv->connections(), o.maxConnections);

  std::vector<int> kept;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const auto t0 = Clock::now();
    int fd = dialLoopback(port);
    ASSERT_GE(fd, 0);
    sendText(fd, kProbe);
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\nok") == std::string::npos && Clock::now() - t0 < 2s) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    EXPECT_EQ(statusOf(got), 200) << got;
    EXPECT_LT(Clock::now() - t0, 1s);
    if (i < 4) {
      kept.push_back(fd);  // idle now, its place the owner's
    } else {
      ::close(fd);
    }
  }

  // The other account comes again, as often as the cap: its newcomers take its own places, or
  // are refused, never the owner's.
  otherAccount again([&] { pipelineAndNeverRead(port, int(o.maxConnections), requests); });
  ASSERT_TRUE(again.ready());
  std::this_thread::sleep_for(200ms);
  for (int fd : kept) {
    sendText(fd, kProbe);
    EXPECT_EQ(readReplies(fd, 1), 1u) << "the owner's kept connection lost its place";
    ::close(fd);
  }
}

// The stall limit of the download tests.
const serverOptions kShortStall{.replyStallTimeout = 300ms};

// A download of `body`'s size: "/loop" sends `body` from memory on a loop, "/thread" the same
// number of bytes of a file in `dir` as a streamed body on a thread, as a clip goes.
HttpService download(const krvtest::tmpDir& dir, const std::string& body) {
  const std::string path = dir.file("clip.mp4");
  int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(f, 0);
  EXPECT_EQ(::ftruncate(f, off_t(body.size())), 0);
  ::close(f);
  HttpService svc;
  svc.screen = [](HttpRequest& req, HttpResponse&) {
    return req.path == "/loop" ? headerVerdict::nonBlocking : headerVerdict::noBody;
  };
  svc.handler = [path, &body](HttpRequest& req, HttpResponse& res) {
    if (req.path == "/loop") {
      res.staticBody = body;
      return;
    }
    auto st = std::make_shared<HttpBodyStream>();
    st->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    st->pieces.push_back({"", 0, body.size()});
    st->close = [fd = st->fd] { ::close(fd); };
    res.stream = st;
  };
  return svc;
}

// A reply the socket takes nothing more of for the stall limit ends its connection, written on a
// loop (from memory) or on a thread (a streamed file, as a clip is); the place is free again.
TEST(CapShares, AReplyThatMakesNoProgressEndsItsConnection) {
  krvtest::tmpDir dir("stall");
  static const std::string big(16 << 20, 'b');
  served s(download(dir, big), kShortStall);
  for (const char* target : {"/loop", "/thread"}) {
    SCOPED_TRACE(target);
    int fd = dialLoopback(s.port, 1024);
    ASSERT_GE(fd, 0);
    sendText(fd, std::string("GET ") + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(krvtest::eventually([&] { return s.srv->connections() == 1; }, 2s));
    const auto t0 = Clock::now();
    // Never read: the server ends it.
    EXPECT_TRUE(krvtest::eventually([&] { return s.srv->connections() == 0; }, 5s));
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    ::close(fd);
  }
}

// A download that moves, however slowly, is never cut: 64 MiB taken in bursts with pauses of
// a third of the stall limit, for many times that limit in all.
TEST(CapShares, ASlowButMovingDownloadIsNotCut) {
  krvtest::tmpDir dir("slow");
  constexpr size_t kSize = 64u << 20;
  static const std::string big(kSize, 'b');
  served s(download(dir, big), kShortStall);
  for (const char* target : {"/loop", "/thread"}) {
    SCOPED_TRACE(target);
    int fd = dialLoopback(s.port, 256 * 1024);
    ASSERT_GE(fd, 0);
    sendText(fd, std::string("GET ") + target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    const auto t0 = Clock::now();
    size_t got = 0;
    bool ended = false;
    std::vector<char> buf(256 * 1024);
    while (!ended && Clock::now() - t0 < 60s) {
      // A burst of up to 2 MiB, then a pause.
      for (size_t burst = 0; burst < (2u << 20);) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1) break;
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
          ended = true;
          break;
        }
        got += size_t(n);
        burst += size_t(n);
      }
      std::this_thread::sleep_for(100ms);
    }
    // The head and every byte of the body, then the close the request asked for.
    EXPECT_TRUE(ended);
    EXPECT_GT(got, kSize);
    EXPECT_LT(got, kSize + 1024);
    EXPECT_GT(Clock::now() - t0, 3s) << "not slow enough to show anything";
    ::close(fd);
  }
}

// A client that pipelines requests and never reads has the next one left unread while a reply
// waits to be sent: the server answers a few of them, not as many as the socket's buffer would
// hold, on a loop and on a thread alike.
TEST(CapShares, PipelinedRequestsWaitWhileAReplyIsUnsent) {
  std::atomic<int> files{0};
  HttpService loopSvc = interfaceLike(&files);
  HttpService threadSvc = interfaceLike(&files);
  threadSvc.screen = [](HttpRequest&, HttpResponse&) { return headerVerdict::noBody; };
  for (auto* svc : {&loopSvc, &threadSvc}) {
    SCOPED_TRACE(svc == &loopSvc ? "loop" : "thread");
    files = 0;
    served s(*svc, serverOptions{});
    int fd = dialLoopback(s.port, 1024);
    ASSERT_GE(fd, 0);
    sendText(fd, repeat(kFileRequest, 40));
    krvtest::eventually([&] { return files.load() >= 1; }, 2s);
    std::this_thread::sleep_for(500ms);
    // 53 KB each: the kernel's unsent bytes stop the third, where its buffer (megabytes) would
    // take dozens.
    EXPECT_GE(files.load(), 1);
    EXPECT_LE(files.load(), 3);
    ::close(fd);
  }
}

}  // namespace
}  // namespace krv
