// The usage funnel's `record` under contention with its queue full: 8 threads recording one
// allowed event each call, against the same threads pushing the same event into a bare
// mutex-guarded queue of the same capacity (also full). Prints the p50, p99 and p99.9 of one
// call on each side, the p99 ratio (the goal is within 2x), and the heap allocations per call
// of each recording thread (counted per thread; the goal is none besides the event, which here
// is a fixed-size value).
//
// The queue stays full because the receiver is a loopback listener that never accepts: the
// delivery task waits on its first post (the consent event) for the client's 5 s.
//
//   funnel_bench [calls-per-thread] [rounds]
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "cloud/funnel.h"

#include "alloc_count.h"

namespace {

using namespace krv;
using Clk = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kThreads = 8;

struct Run {
  std::vector<double> ns;  // every call
  uint64_t allocs = 0;     // on the calling threads, during the timed calls
};

template <class F>
Run run(int perThread, F body) {
  std::vector<std::vector<double>> per(kThreads);
  std::vector<uint64_t> allocs(kThreads, 0);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> ths;
  for (int t = 0; t < kThreads; ++t)
    ths.emplace_back([&, t] {
      per[size_t(t)].resize(size_t(perThread));
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      uint64_t a0 = tAllocs;
      for (int n = 0; n < perThread; ++n) {
        auto a = Clk::now();
        body();
        per[size_t(t)][size_t(n)] = double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clk::now() - a).count());
      }
      allocs[size_t(t)] = tAllocs - a0;
    });
  while (ready.load() < kThreads) std::this_thread::yield();
  go.store(true);
  for (auto& th : ths) th.join();
  Run r;
  for (auto& v : per) r.ns.insert(r.ns.end(), v.begin(), v.end());
  for (auto a : allocs) r.allocs += a;
  std::sort(r.ns.begin(), r.ns.end());
  return r;
}

double pct(const Run& r, double p) { return r.ns[std::min(r.ns.size() - 1, size_t(p * double(r.ns.size())))]; }

// A loopback listener that never accepts: connections wait in its backlog.
int silentListener(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return -1;
  port = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const int perThread = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  int port = 0;
  int lfd = silentListener(port);
  if (lfd < 0) {
    std::perror("listener");
    return 1;
  }
  std::string dir = fs::temp_directory_path() / ("krv-funnel-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  funnelReporter::options o;
  o.dataDir = dir;
  o.apiBase = "http://127.0.0.1:" + std::to_string(port);
  funnelReporter f(Context::background(), std::move(o));
  if (!f.setConsent("granted", "screen")) {
    std::fprintf(stderr, "consent not stored\n");
    return 1;
  }
  for (size_t i = 0; i < 2 * kFunnelQueue; i++) f.record("camera_add", "ok", "manual", 1);
  std::printf("queue before: %zu of %zu\n", f.peek().queued, kFunnelQueue);

  // The reference: the same event, pushed into a bare queue of the same capacity, full.
  std::mutex refMu;
  std::deque<funnelEvent> refQ;
  funnelEvent proto;
  proto.key = funnelKeyID("camera_add", "ok");
  proto.detail = "manual";
  proto.count = 1;
  for (size_t i = 0; i < kFunnelQueue; i++) refQ.push_back(proto);

  for (int r = 0; r < rounds; r++) {
    Run ref = run(perThread, [&] {
      funnelEvent ev = proto;
      std::lock_guard lk(refMu);
      if (refQ.size() < kFunnelQueue) refQ.push_back(ev);
    });
    Run rec = run(perThread, [&] { f.record("camera_add", "ok", "manual", 1); });
    std::printf("round %d, %d threads x %d calls, queue after %zu\n", r + 1, kThreads, perThread, f.peek().queued);
    std::printf("  bare queue: p50 %6.0f ns  p99 %7.0f ns  p99.9 %8.0f ns  allocs/call %.4f\n", pct(ref, 0.5),
                pct(ref, 0.99), pct(ref, 0.999), double(ref.allocs) / double(ref.ns.size()));
    std::printf("  record:     p50 %6.0f ns  p99 %7.0f ns  p99.9 %8.0f ns  allocs/call %.4f\n", pct(rec, 0.5),
                pct(rec, 0.99), pct(rec, 0.999), double(rec.allocs) / double(rec.ns.size()));
    std::printf("  p99 ratio record / bare queue: %.2f (goal <= 2)\n", pct(rec, 0.99) / pct(ref, 0.99));
  }
  ::close(lfd);  // the pending post fails; close drains nothing more
  f.close();
  fs::remove_all(dir);
  return 0;
}
