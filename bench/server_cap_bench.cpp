// The connection cap under a lock-out attempt, against a reference in the same process: a
// client with a session asks GET /api/health once a second (one probe on a fresh connection and
// one on a kept-alive connection, which reconnects when the server has closed it), first with
// nothing else at the server (the reference), then while attackers hold half a header each
// ("GET /api/health HTTP/1.1\r\nHost: x\r\n") and reopen as soon as the server closes them.
// The server is the real one with its real limits (1024 places, 10 s header limit) and the real
// chain (guard, session check, router). Prints the share of probes answered within 1 s, their
// p50, p99 and max against the reference's, how often the attackers reconnected, and the load.
//
//   server_cap_bench [probes] [attackers]   (defaults 45 and 1100)
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench_load.h"
#include "server/chain.h"
#include "server/listener.h"
#include "server/net_helpers.h"
#include "server/server.h"

using namespace krv;
using krv::testing::dialLoopback;
using krv::testing::sendText;
using Clk = std::chrono::steady_clock;

namespace {

const std::string kHalf = "GET /api/health HTTP/1.1\r\nHost: x\r\n";

// Reads one whole reply (head and Content-Length body) from fd before `until`; its status, or
// 0 when the connection ended or the time ran out first.
int readReply(int fd, Clk::time_point until) {
  std::string got;
  char buf[4096];
  while (true) {
    auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = got.find("Content-Length: ");
      size_t len = cl != std::string::npos && cl < end ? std::strtoul(got.c_str() + cl + 16, nullptr, 10) : 0;
      if (got.size() >= end + 4 + len) return std::atoi(got.c_str() + 9);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clk::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) return 0;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, size_t(n));
  }
}

struct probeClient {
  int port;
  std::string request;       // kept-alive
  std::string closeRequest;  // the same, asking the server to close afterwards
  int kept = -1;
  // Milliseconds to a 200, or -1 when none came within 3 s.
  double fresh() {
    auto t0 = Clk::now();
    int fd = dialLoopback(port);
    if (fd < 0) return -1;
    sendText(fd, closeRequest);
    int st = readReply(fd, t0 + std::chrono::seconds(3));
    ::close(fd);
    return st == 200 ? std::chrono::duration<double, std::milli>(Clk::now() - t0).count() : -1;
  }
  // As a browser does: a request on the kept-alive connection, and once more on a new one when
  // the server had closed that connection before answering.
  double keptAlive() {
    auto t0 = Clk::now(), until = t0 + std::chrono::seconds(3);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (kept < 0) kept = dialLoopback(port);
      if (kept < 0) return -1;
      sendText(kept, request);
      if (readReply(kept, until) == 200) return std::chrono::duration<double, std::milli>(Clk::now() - t0).count();
      ::close(kept);
      kept = -1;
    }
    return -1;
  }
};

struct attack {
  int port;
  size_t count;
  std::atomic<bool> stop{false};
  std::atomic<long> reopened{0};
  std::vector<std::jthread> threads;

  void start() {
    constexpr size_t kThreads = 4;
    for (size_t t = 0; t < kThreads; ++t)
      threads.emplace_back([this, n = count / kThreads + (t < count % kThreads ? 1 : 0)] { run(n); });
  }
  void end() {
    stop = true;
    threads.clear();
  }

  void open(int ep, std::unordered_set<int>& fds) {
    int fd = dialLoopback(port);
    if (fd < 0) return;
    fds.insert(fd);
    sendText(fd, kHalf);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  void run(size_t n) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::unordered_set<int> fds;
    for (size_t i = 0; i < n && !stop; ++i) open(ep, fds);
    epoll_event evs[64];
    while (!stop) {
      // A connect that failed leaves a place unused: it is tried again.
      while (fds.size() < n && !stop) open(ep, fds);
      int k = ::epoll_wait(ep, evs, 64, 100);
      for (int i = 0; i < k; ++i) {
        // Closed by the server (or refused with a 503): reopen at once.
        int fd = evs[i].data.fd;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        fds.erase(fd);
        ++reopened;
        open(ep, fds);
      }
    }
    for (int fd : fds) ::close(fd);
    ::close(ep);
  }
};

struct figures {
  std::vector<double> ms;  // answered probes
  int asked = 0, inTime = 0;
  void add(double v) {
    ++asked;
    if (v >= 0) ms.push_back(v);
    if (v >= 0 && v < 1000) ++inTime;
  }
  double pct(double q) {
    if (ms.empty()) return -1;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))];
  }
  void print(const char* name) {
    std::printf("%-26s %3d/%-3d answered in under 1 s (%5.1f %%)  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", name,
                inTime, asked, asked ? 100.0 * inTime / asked : 0.0, pct(0.5), pct(0.99), ms.empty() ? -1 : pct(1.0));
  }
};

void raiseDescriptorLimit(rlim_t want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= want) return;
  rl.rlim_cur = std::min(want, rl.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

int main(int argc, char** argv) {
  int probes = argc > 1 ? std::atoi(argv[1]) : 45;
  size_t attackers = argc > 2 ? size_t(std::atol(argv[2])) : 1100;
  raiseDescriptorLimit(2 * attackers + 512);

  sessionStore sess;
  router routes;
  routes.handle("GET", "/api/health", [](HttpRequest&, HttpResponse& res) { res.body = R"({"ok":true})"; },
                handlerKind::nonBlocking);
  auto l = listenLoopback("127.0.0.1:0");
  if (!l) {
    std::fprintf(stderr, "listen: %s\n", l.error().message().c_str());
    return 1;
  }
  const int port = l->port();
  chainOptions co;
  co.port = std::to_string(port);
  co.sess = &sess;
  co.routes = &routes;
  httpServer srv(buildChain(co), serverOptions{});
  if (auto st = srv.start(std::move(*l)); !st) {
    std::fprintf(stderr, "serve: %s\n", st.error().message().c_str());
    return 1;
  }
  const std::string head = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + co.port + "\r\nCookie: " +
                           sessionCookieName(co.port) + "=" + sess.mintFor({}) + "\r\n";
  probeClient pc{port, head + "\r\n", head + "Connection: close\r\n\r\n"};

  auto probeRound = [&](int rounds, figures& fresh, figures& kept) {
    for (int i = 0; i < rounds; ++i) {
      auto next = Clk::now() + std::chrono::seconds(1);
      fresh.add(pc.fresh());
      kept.add(pc.keptAlive());
      std::this_thread::sleep_until(next);
    }
  };

  std::printf("load before: %s\n", loadNow().c_str());
  figures refFresh, refKept;
  probeRound(std::min(probes, 10), refFresh, refKept);
  refFresh.print("reference, fresh");
  refKept.print("reference, kept-alive");

  attack a{port, attackers};
  auto t0 = Clk::now();
  a.start();
  // The attackers in place (the server at its cap) before the first probe.
  for (int i = 0; i < 200 && srv.connections() < serverOptions{}.maxConnections; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::printf("attack: %zu half headers, the server holds %zu connections after %.1f s\n", attackers,
              srv.connections(), std::chrono::duration<double>(Clk::now() - t0).count());
  figures atkFresh, atkKept;
  long reopenedBefore = a.reopened.load();
  auto p0 = Clk::now();
  double cpu0 = cpuSeconds();
  probeRound(probes, atkFresh, atkKept);
  double secs = std::chrono::duration<double>(Clk::now() - p0).count();
  double cpu = cpuSeconds() - cpu0;
  long reopened = a.reopened.load() - reopenedBefore;
  size_t held = srv.connections();
  a.end();
  atkFresh.print("under attack, fresh");
  atkKept.print("under attack, kept-alive");
  std::printf("attackers reopened %ld connections in %.1f s (%.0f/s); the server held %zu at the end\n", reopened,
              secs, reopened / secs, held);
  std::printf("p50 ratio attack/reference: fresh %.2f, kept-alive %.2f\n", atkFresh.pct(0.5) / refFresh.pct(0.5),
              atkKept.pct(0.5) / refKept.pct(0.5));
  std::printf("process CPU during the attack: %.1f s in %.1f s; load after: %s\n", cpu, secs, loadNow().c_str());
  srv.shutdown(std::chrono::seconds(2));
  return 0;
}
