// The "/go2rtc/" WebSocket relay against a direct connection to the same source, in one run.
//
// The go2rtc stand-in (tests/fakes/go2rtc) sends 8 Mbit/s of binary frames per socket, each
// stamped with its send time. The bench reads them through the host's proxy (a real httpServer
// with the proxy mounted) and directly from the stand-in, for 1, 8 and 16 sockets at once, and
// prints the throughput ratio (goal >= 0.9x direct) and the p99 frame-latency ratio (goal <= 2x).
// Then one proxied reader stalls for 10 s while its source keeps sending: the process's resident
// memory must stay flat (the relay holds at most two fixed buffers per session).
// It prints figures and never fails.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "cameras/camstore.h"
#include "cameras/go2rtc.h"
#include "core/settings.h"
#include "server/listener.h"
#include "server/proxy.h"
#include "server/router.h"
#include "server/server.h"

namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

struct result {
  double bytes = 0;
  std::vector<double> lat;
};

// One reader: connect, ask for the bench stream, read until the deadline (optionally stalling).
result reader(int port, const std::string& target, const std::string& hostHeader, const std::string& auth,
              const std::string& origin, std::chrono::steady_clock::time_point end, std::chrono::milliseconds stall) {
  result r;
  try {
    boost::asio::io_context io;
    ws::stream<tcp::socket> s(io);
    s.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    s.set_option(ws::stream_base::decorator([&](ws::request_type& req) {
      if (!auth.empty()) req.set(beast::http::field::authorization, auth);
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    s.read_message_max(1 << 20);
    s.handshake(hostHeader, target);
    s.write(boost::asio::buffer(std::string(R"({"type":"bench","bitrate":8000000,"size":32768})")));
    if (stall.count()) std::this_thread::sleep_for(stall);
    beast::flat_buffer buf;
    s.next_layer().non_blocking(false);
    while (std::chrono::steady_clock::now() < end) {
      buf.clear();
      s.read(buf);
      if (buf.size() >= 16) {
        double sent;
        std::memcpy(&sent, static_cast<const char*>(buf.data().data()), 8);
        r.lat.push_back(nowMs() - sent);
      }
      r.bytes += static_cast<double>(buf.size());
    }
    beast::error_code ec;
    s.next_layer().close(ec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reader: %s\n", e.what());
  }
  return r;
}

struct phase {
  double mbps = 0;
  double p99 = 0;
};

phase run(int n, int port, const std::string& target, const std::string& host, const std::string& auth,
          const std::string& origin, std::chrono::seconds dur) {
  auto end = std::chrono::steady_clock::now() + dur;
  std::vector<result> res(static_cast<size_t>(n));
  std::vector<std::thread> th;
  for (int i = 0; i < n; ++i)
    th.emplace_back([&, i] { res[static_cast<size_t>(i)] = reader(port, target, host, auth, origin, end, 0ms); });
  for (auto& t : th) t.join();
  phase p;
  std::vector<double> all;
  for (auto& r : res) {
    p.mbps += r.bytes * 8 / 1e6 / static_cast<double>(dur.count());
    all.insert(all.end(), r.lat.begin(), r.lat.end());
  }
  std::sort(all.begin(), all.end());
  if (!all.empty()) p.p99 = all[std::min(all.size() - 1, static_cast<size_t>(static_cast<double>(all.size()) * 0.99))];
  return p;
}

}  // namespace

int main() {
  using namespace krv;
  go2rtcBinDir = [] { return std::string(KRV_BENCH_SOURCE_DIR) + "/tests/fakes/go2rtc"; };
  ::setenv("KRV_SOURCE_DIR", KRV_BENCH_SOURCE_DIR, 1);
  auto addr = ephemeralLoopback();
  if (!addr) return std::puts("relay_bench: no free port"), 0;
  go2rtcListenAddr = *addr;
  webrtcPort = 0;
  stunURL.clear();
  char tmpl[] = "/tmp/krv-relay-bench-XXXXXX";
  go2rtcOpts opts;
  opts.cfgRoot = ::mkdtemp(tmpl);
  auto p = launchGo2rtc(Context::background(), opts, go2rtcListenAddr);
  if (p->err) return std::printf("relay_bench: go2rtc stand-in: %s\n", p->err.message().c_str()), 0;

  camTable t;
  t.g = std::make_shared<go2rtc>(opts);
  t.g->publish(p);
  auto c = std::make_shared<camera>();
  c->name = "bench";
  t.cams["bench"] = c;
  std::atomic<int64_t> views{0};
  router r;
  r.subtree("/go2rtc/", go2rtcProxy(go2rtcProxyHooks(t, views, {})));
  auto lis = listenLoopback("127.0.0.1:0");
  if (!lis) return std::puts("relay_bench: listen failed"), 0;
  int port = lis->port();
  std::string host = lis->hostPort();
  httpServer srv([&r](HttpRequest& q, HttpResponse& s) { r.dispatch(q, s); });
  srv.start(std::move(*lis));
  int g2port = std::atoi(p->addr.c_str() + p->addr.rfind(':') + 1);

  std::printf("%-8s %12s %12s %8s %10s %10s %8s\n", "sockets", "direct Mb/s", "relay Mb/s", "ratio", "direct p99", "relay p99",
              "ratio");
  for (int n : {1, 8, 16}) {
    auto d = run(n, g2port, "/api/ws?src=bench", p->addr, p->auth, "", 5s);
    auto v = run(n, port, "/go2rtc/api/ws?src=bench", host, "", "http://" + host, 5s);
    std::printf("%-8d %12.1f %12.1f %7.2fx %8.1fms %8.1fms %7.2fx\n", n, d.mbps, v.mbps, d.mbps > 0 ? v.mbps / d.mbps : 0,
                d.p99, v.p99, d.p99 > 0 ? v.p99 / d.p99 : 0);
  }

  // A stalled reader: its source keeps sending for 10 s while nobody reads.
  long before = rssKiB();
  auto end = std::chrono::steady_clock::now() + 12s;
  std::thread stalled([&] { reader(port, "/go2rtc/api/ws?src=bench", host, "", "http://" + host, end, 10s); });
  long peak = before;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, rssKiB());
  }
  stalled.join();
  std::printf("stalled reader 10 s: RSS before %ld KiB, peak %ld KiB, growth %.2fx (goal: flat)\n", before, peak,
              before > 0 ? static_cast<double>(peak) / static_cast<double>(before) : 0.0);
  for (int i = 0; i < 40 && views.load() != 0; ++i) std::this_thread::sleep_for(50ms);
  std::printf("live views after the run: %lld (goal: 0)\n", static_cast<long long>(views.load()));
  srv.shutdown(2s);
  p->stop();
  ::rmdir(opts.cfgRoot.c_str());
  return 0;
}
