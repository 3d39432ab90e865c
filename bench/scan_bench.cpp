// Camera discovery costs:
//   - the LAN scan of a silent /24 inside a network namespace, as a ratio of its own bound
//     (254 x 2 connects over 64 workers at 400 ms: 3.2 s, discovery's 3 s beside it);
//   - the same /24 when every host answers at once with RST (should be well under 1 s);
//   - the RTSP prober's allocations and time per DESCRIBE exchange on loopback, against a bare
//     connect/write/read of the same bytes.
// Namespaces are made here and removed at the end; nothing outside them is probed. Without
// the rights to make them, the scan figures are skipped. It prints figures; it never fails.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "../tests/fakes/netns.h"
#include "../tests/fakes/tcp_fake.h"
#include "cameras/rtsp.h"
#include "cameras/scan.h"
#include "cameras/tcp.h"

#include "alloc_count.h"

using namespace krv;
using namespace std::chrono_literals;

namespace {

const std::string kReply = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'v');

krvtest::TcpFake& rtspPeer() {
  static krvtest::TcpFake f([](krvtest::FakeConn& c) {
    while (c.readHead()) c.send(kReply);
  });
  return f;
}

void BM_Describe(benchmark::State& st) {
  int port = rtspPeer().port();
  long allocs = 0;
  for (auto _ : st) {
    long before = gAllocs.load();
    auto r = describe(Context::background(), "127.0.0.1", port, "rtsp://127.0.0.1/x", "");
    allocs += gAllocs.load() - before;
    if (r.code != 200) st.SkipWithError("no 200");
  }
  st.counters["allocs_per_describe"] = benchmark::Counter(double(allocs) / double(st.iterations()));
}
BENCHMARK(BM_Describe)->Unit(benchmark::kMicrosecond);

// The reference: the same exchange with a bare connection and one read.
void BM_BareExchange(benchmark::State& st) {
  int port = rtspPeer().port();
  std::string req = "DESCRIBE rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  for (auto _ : st) {
    auto c = TcpConn::dial(Context::background(), "127.0.0.1", port, 2s);
    if (!c) continue;
    c->setDeadline(Clock::now() + 2s);
    (void)c->writeAll(req);
    char buf[4096];
    size_t got = 0;
    while (got < kReply.size()) {
      auto n = c->read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got += *n;
    }
  }
}
BENCHMARK(BM_BareExchange)->Unit(benchmark::kMicrosecond);

double scanSeconds(const krvtest::NamedNetns& host, bool portsOnly = false) {
  double secs = -1;
  krvtest::RunIn(host, [&] {
    auto t0 = Clock::now();
    if (portsOnly) (void)scanPorts(Context::background(), localSubnets());
    else (void)scanNetwork(Context::background());
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
  });
  return secs;
}

void scanFigures() {
  std::string tag = std::to_string(::getpid());
  krvtest::NamedNetns host("krvbench-h-" + tag), cam("krvbench-c-" + tag);
  if (!host.ok() || !cam.ok()) {
    std::printf("scan: skipped (cannot make network namespaces)\n");
    return;
  }
  auto run = krvtest::NamedNetns::run;
  std::string vh = "kbh" + tag, vc = "kbc" + tag;
  bool ok = run("ip link add " + vh + " type veth peer name " + vc) && run("ip link set " + vh + " netns " + host.name()) &&
            run("ip link set " + vc + " netns " + cam.name()) &&
            run("ip -n " + host.name() + " addr add 10.7.7.1/24 dev " + vh) &&
            run("ip -n " + host.name() + " link set " + vh + " up") && run("ip -n " + cam.name() + " link set " + vc + " up");
  if (!ok) {
    std::printf("scan: skipped (veth setup failed)\n");
    return;
  }
  const double bound = 254.0 * 2 / 64 * 0.4;  // 3.2 s
  double silent = scanSeconds(host);
  std::printf("scan silent /24: %.2f s, ratio to its bound (%.2f s): %.2f\n", silent, bound, silent / bound);

  // Every other address of the /24 exists in the camera namespace and refuses at once.
  std::string batch = "/tmp/krvbench-addrs-" + tag;
  if (FILE* f = std::fopen(batch.c_str(), "w")) {
    for (int h = 2; h <= 254; ++h) std::fprintf(f, "addr add 10.7.7.%d/24 dev %s\n", h, vc.c_str());
    std::fclose(f);
  }
  if (run("ip -n " + cam.name() + " -batch " + batch)) {
    double rst = scanSeconds(host);
    double ports = scanSeconds(host, true);
    std::printf("scan RST /24: %.2f s with discovery's 3 s window; port scan alone %.3f s, ratio to the bound %.3f\n",
                rst, ports, ports / bound);
  }
  std::remove(batch.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  scanFigures();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
