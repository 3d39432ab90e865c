// The HTTP server under a long run and under idle connections, against references in the same
// process:
//   1. resident memory over 1,000,000 kept-alive requests (8 connections, pipelined batches) and
//      100,000 one-request connections: the figure after the first 100,000 requests is the
//      reference, and the ratio at the end should stay at about 1.0 (nothing kept per request or
//      per connection);
//   2. latency of GET /api/health (a small JSON reply) on a kept-alive connection and on a fresh
//      connection per request, with no other connection open (the reference) and while 1000
//      idle kept-alive connections sit at the server; prints p50, p99 and the p99 ratio.
//
//   server_bench [requests]   (default 1000000)
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/listener.h"
#include "server/server.h"
#include "server/net_helpers.h"

using namespace krv;
using krv::testing::dialLoopback;
using krv::testing::readReplies;
using krv::testing::sendText;
using Clk = std::chrono::steady_clock;

namespace {

long rssKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string l; std::getline(f, l);)
    if (l.rfind("VmRSS:", 0) == 0) return std::atol(l.c_str() + 6);
  return -1;
}

const std::string kHealth = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kHealthClose = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

void rssRun(int port, long total) {
  constexpr int kConns = 8, kBatch = 100;
  std::string batch;
  for (int i = 0; i < kBatch; ++i) batch += kHealth;
  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) fds.push_back(dialLoopback(port));
  long done = 0, ref = 0, next = 100000;
  std::printf("kept-alive requests   RSS KiB\n%19ld %9ld\n", 0L, rssKiB());
  while (done < total) {
    std::vector<std::thread> ts;
    for (int fd : fds)
      ts.emplace_back([&, fd] {
        for (int b = 0; b < 10; ++b) {
          sendText(fd, batch);
          readReplies(fd, kBatch);
        }
      });
    for (auto& t : ts) t.join();
    done += long(kConns) * kBatch * 10;
    if (done >= next) {
      long r = rssKiB();
      if (!ref) ref = r;
      std::printf("%19ld %9ld\n", done, r);
      next += total / 5;
    }
  }
  long end = rssKiB();
  std::printf("kept-alive RSS ratio end/after-100k: %.3f\n", double(end) / double(ref));
  for (int fd : fds) ::close(fd);

  // One request per connection, as a client that reconnects every time.
  long cref = 0;
  for (int i = 1; i <= 100000; ++i) {
    int fd = dialLoopback(port);
    sendText(fd, kHealthClose);
    readReplies(fd, 1);
    ::close(fd);
    if (i == 10000) cref = rssKiB();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::printf("one-request connections: RSS after 10k %ld KiB, after 100k %ld KiB, ratio %.3f\n", cref, rssKiB(),
              double(rssKiB()) / double(cref));
}

struct lat {
  double p50, p99;
};

lat latency(int port, bool fresh, int samples) {
  std::vector<double> us;
  us.reserve(size_t(samples));
  int fd = fresh ? -1 : dialLoopback(port);
  for (int i = 0; i < samples; ++i) {
    auto t0 = Clk::now();
    if (fresh) fd = dialLoopback(port);
    sendText(fd, fresh ? kHealthClose : kHealth);
    readReplies(fd, 1);
    if (fresh) ::close(fd);
    us.push_back(std::chrono::duration<double, std::micro>(Clk::now() - t0).count());
  }
  if (!fresh) ::close(fd);
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  long total = argc > 1 ? std::atol(argv[1]) : 1000000;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  auto l = listenLoopback("127.0.0.1:0");
  if (!l) {
    std::fprintf(stderr, "server_bench: %s\n", l.error().message().c_str());
    return 1;
  }
  int port = l->port();
  httpServer srv(
      [](HttpRequest&, HttpResponse& res) {
        res.setHeader("Content-Type", "application/json");
        res.body = "{\"ok\":true}\n";
      },
      serverOptions{});
  if (auto st = srv.start(std::move(*l)); !st) {
    std::fprintf(stderr, "server_bench: %s\n", st.error().message().c_str());
    return 1;
  }

  rssRun(port, total);

  constexpr int kSamples = 20000;
  auto keptRef = latency(port, false, kSamples);
  auto freshRef = latency(port, true, kSamples);
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    int fd = dialLoopback(port);
    sendText(fd, kHealth);
    readReplies(fd, 1);
    idle.push_back(fd);
  }
  auto keptIdle = latency(port, false, kSamples);
  auto freshIdle = latency(port, true, kSamples);
  std::printf("GET /api/health latency, us         p50      p99\n");
  std::printf("  kept-alive, alone           %8.1f %8.1f\n", keptRef.p50, keptRef.p99);
  std::printf("  kept-alive, 1000 idle       %8.1f %8.1f   p99 ratio %.2f\n", keptIdle.p50, keptIdle.p99,
              keptIdle.p99 / keptRef.p99);
  std::printf("  new connection, alone       %8.1f %8.1f\n", freshRef.p50, freshRef.p99);
  std::printf("  new connection, 1000 idle   %8.1f %8.1f   p99 ratio %.2f\n", freshIdle.p50, freshIdle.p99,
              freshIdle.p99 / freshRef.p99);
  std::printf("connections served at the end: %zu, contexts linked: %zu\n", srv.connections(), srv.liveContexts());
  for (int fd : idle) ::close(fd);
  srv.shutdown(std::chrono::seconds(2));
  return 0;
}
