// The service channel against a bare Unix-socket line echo in the same process:
//   1. 1000 sequential "status" calls through the client (dial, server check, request, reply) to
//      the real server, against 1000 one-line round trips on fresh connections to an echo server
//      that does nothing else, one of each in turns; prints both rates (from the calls' own
//      times) and their ratio (goal: at least 0.5);
//   2. p50 and p99 of "status" while idle (the reference) and while 63 events streams of 8
//      accounts (at most 8 each, the per-account limit) are open, in turns with echo calls both
//      times; prints the p99 ratio (goal: at most 2);
//   3. the first run again once an owner (another account) is pinned, as on a host in use.
// The bench process has no login session, so the socket's credentials and the identification
// step are replaced: a client socket bound to the abstract name "krvbench-<account>-..." is that
// account's user (uid 2000 + account), any other one is account 0's; every caller has a session
// of its own account.
//
//   pipe_bench [calls]   (default 1000)
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/session.h"
#include "service/owner.h"
#include "service/pipe_client.h"
#include "service/pipe_peer.h"
#include "service/pipe_server.h"
#include "service/service_query.h"
#include "service/service_state.h"

using namespace krv;
using Clk = std::chrono::steady_clock;

namespace {

sockaddr_un addrOf(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

// The reference: accept, read one line, write it back, close.
class echoServer {
 public:
  explicit echoServer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto sa = addrOf(path);
    ::unlink(path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, SOMAXCONN) != 0) std::abort();
    t_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string buf;
        char b[512];
        while (buf.find('\n') == std::string::npos) {
          ssize_t n = ::recv(c, b, sizeof b, 0);
          if (n <= 0) break;
          buf.append(b, size_t(n));
        }
        ::send(c, buf.data(), buf.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~echoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    t_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread t_;
};

double echoCall(const std::string& path) {
  auto t0 = Clk::now();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto sa = addrOf(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  std::string req = "{\"v\":1,\"op\":\"status\"}\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string buf;
  char b[512];
  while (buf.find('\n') == std::string::npos) {
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    buf.append(b, size_t(n));
  }
  ::close(fd);
  return std::chrono::duration<double, std::micro>(Clk::now() - t0).count();
}

double statusCall(const std::string& sock) {
  auto t0 = Clk::now();
  // The bench's own process serves the channel, so it stands for the running service.
  static const serviceQuery manager{[] { return svcReport{svcInfo{true, true, int(::getpid())}, {}}; }, {}};
  auto r = pipeCallReq(1, "status", "", pipeCallTimeout, manager, sock);
  if (!r) {
    std::fprintf(stderr, "status: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(Clk::now() - t0).count();
}

struct figures {
  double rate, p50, p99;
};
// Rate from the calls' own times; p50 and p99 of them.
figures summarize(std::vector<double> us) {
  double total = 0;
  for (double u : us) total += u;
  std::sort(us.begin(), us.end());
  return {us.size() / (total / 1e6), us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}
template <class F>
figures run(int calls, F call) {
  std::vector<double> us;
  us.reserve(size_t(calls));
  for (int i = 0; i < calls; ++i) us.push_back(call());
  return summarize(std::move(us));
}
// The two kinds of call taken in turns, so that a change of the machine's load in the middle of
// the run weighs on both alike.
template <class F, class G>
std::pair<figures, figures> runInTurns(int calls, F first, G second) {
  std::vector<double> a, b;
  a.reserve(size_t(calls));
  b.reserve(size_t(calls));
  for (int i = 0; i < calls; ++i) {
    a.push_back(first());
    b.push_back(second());
  }
  return {summarize(std::move(a)), summarize(std::move(b))};
}

// An events stream of one account: a socket bound to the account's abstract name.
int openStream(const std::string& path, int account, int n) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string name = "krvbench-" + std::to_string(account) + "-" + std::to_string(n) + "-" + std::to_string(::getpid());
  sockaddr_un own{};
  own.sun_family = AF_UNIX;
  std::memcpy(own.sun_path + 1, name.data(), name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&own), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0)
    std::abort();
  auto sa = addrOf(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  std::string req = "{\"v\":1,\"op\":\"events\"}\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (calls < 10) calls = 10;
  char tmpl[] = "/tmp/krv-pipebench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  std::string sock = dir + "/run/host.sock", echoSock = dir + "/echo.sock";
  // The server counts callers by the socket's credentials from accept on, so the account is
  // given there; the identification then names the account of the credentials.
  pipeServerOpts so{.path = sock};
  so.peer.peerCredOf = [real = so.peer.peerCredOf](int fd) -> Result<peerCred> {
    auto c = real(fd);
    if (!c) return c;
    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    int account = 0;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && len > offsetof(sockaddr_un, sun_path) + 1 &&
        peer.sun_path[0] == '\0') {
      std::string name(peer.sun_path + 1, len - offsetof(sockaddr_un, sun_path) - 1);
      if (name.rfind("krvbench-", 0) == 0) account = std::atoi(name.c_str() + 9);
    }
    c->uid = uid_t(2000 + account);
    return c;
  };
  so.peer.identifyPipePeer = [](const peerOps&, int, const peerCred& c, int) -> Result<pipePeer> {
    return pipePeer{{sidOfUID(c.uid), std::to_string(100 + (c.uid - 2000))}, false, 0};
  };

  // The core's parts that the front uses.
  struct {
    std::unique_ptr<sessionStore> sess;
    std::shared_ptr<serviceState> svc;
  } a;
  a.sess = std::make_unique<sessionStore>();
  a.svc = std::make_shared<serviceState>();
  auto own = std::make_shared<ownerStore>(dir + "/owner.json");
  a.svc->own = own;
  auto front = std::make_shared<serviceFront>();
  front->sess = a.sess.get();
  front->svc = a.svc;
  front->own = own;
  front->port = 8123;
  front->statusOf = [] { return coreStatus{}; };
  auto stop = startServicePipe(front, so);
  if (!stop) {
    std::fprintf(stderr, "start: %s\n", stop.error().message().c_str());
    return 1;
  }
  echoServer echo(echoSock);

  // Warm-up of both paths.
  run(50, [&] { return echoCall(echoSock); });
  run(50, [&] { return statusCall(sock); });

  auto [ref, idle] = runInTurns(calls, [&] { return echoCall(echoSock); }, [&] { return statusCall(sock); });
  std::printf("%d sequential calls of each kind, one connection each, the kinds in turns\n", calls);
  std::printf("  line echo        %8.0f/s  p50 %7.1f us  p99 %7.1f us\n", ref.rate, ref.p50, ref.p99);
  std::printf("  status (idle)    %8.0f/s  p50 %7.1f us  p99 %7.1f us\n", idle.rate, idle.p50, idle.p99);
  std::printf("  rate ratio status/echo: %.2f (goal >= 0.5)\n", idle.rate / ref.rate);

  // 63 streams: accounts 1..8 with 8, 8, 8, 8, 8, 8, 8 and 7 streams.
  std::vector<int> streams;
  auto opening = Clk::now();
  for (int i = 0; i < 63; ++i) streams.push_back(openStream(sock, 1 + i / 8, i));
  // A stream is open once an event has come through it; until every one is, the server may still
  // be taking them in, and the calls measured would wait behind them.
  auto notifier = a.svc->notifyAgent.load();
  std::vector<bool> open(streams.size(), false);
  size_t opened = 0;
  for (auto deadline = Clk::now() + std::chrono::seconds(20); opened < streams.size() && Clk::now() < deadline;) {
    for (int acc = 1; acc <= 8; ++acc) (void)(*notifier)(std::to_string(100 + acc), {"ping", ""});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (size_t i = 0; i < streams.size(); ++i) {
      char b[4096];
      while (::recv(streams[i], b, sizeof b, MSG_DONTWAIT) > 0)
        if (!open[i]) {
          open[i] = true;
          ++opened;
        }
    }
  }
  if (opened < streams.size()) std::printf("  only %zu of %zu streams opened\n", opened, streams.size());
  std::printf("  %zu streams carried an event %.0f ms after the first dial\n", opened,
              std::chrono::duration<double, std::milli>(Clk::now() - opening).count());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Taken in turns with echo calls as in the idle run, so that both runs see the same pattern.
  auto [ref2, busy] = runInTurns(calls, [&] { return echoCall(echoSock); }, [&] { return statusCall(sock); });
  std::printf("  line echo (streams open)               %8.0f/s  p50 %7.1f us  p99 %7.1f us\n", ref2.rate, ref2.p50,
              ref2.p99);
  std::printf("  status (63 streams of 8 accounts open) %8.0f/s  p50 %7.1f us  p99 %7.1f us\n", busy.rate, busy.p50,
              busy.p99);
  std::printf("  p99 ratio with streams/idle: %.2f (goal <= 2)\n", busy.p99 / idle.p99);
  // The echo touches nothing of the service: where its own p99 moved as much, the machine did.
  std::printf("  (the echo's own p99 ratio between the two runs: %.2f)\n", ref2.p99 / ref.p99);

  for (int fd : streams) ::close(fd);

  // As deployed: an owner is pinned (another account than the caller's), so every reply names it.
  if (auto pinned = own->PinIfNone("S-1-22-1-2009"); !pinned) {
    std::fprintf(stderr, "pin: %s\n", pinned.error().message().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto [ref3, pinned] = runInTurns(calls, [&] { return echoCall(echoSock); }, [&] { return statusCall(sock); });
  std::printf("  line echo                 %8.0f/s  p50 %7.1f us  p99 %7.1f us\n", ref3.rate, ref3.p50, ref3.p99);
  std::printf("  status (owner pinned)     %8.0f/s  p50 %7.1f us  p99 %7.1f us\n", pinned.rate, pinned.p50,
              pinned.p99);
  std::printf("  rate ratio status/echo with an owner pinned: %.2f\n", pinned.rate / ref3.rate);
  (*stop)();
  std::filesystem::remove_all(dir);
  return 0;
}
