// The "/go2rtc/" WebSocket relay against a direct connection to the same source, in one run.
//
// Paced: the go2rtc stand-in (tests/fakes/go2rtc) sends 8 Mbit/s of binary frames per socket,
// each stamped with its send time. The bench reads them through the host's proxy (a real
// httpServer with the proxy mounted) and directly from the stand-in, for 1, 8 and 16 sockets at
// once, and prints the throughput ratio (goal >= 0.9x direct) and the p99 frame-latency ratio
// (goal <= 2x).
// Unpaced: 16 sockets of 16 KiB frames as fast as the readers take them, from a source of our
// own (bench/ws_source.h: the stand-in costs more CPU per MB than relay and readers together,
// so it would be what is measured), for KRV_BENCH_ROUNDS rounds (default 4): each round reads
// for KRV_BENCH_PHASE_SECONDS (default 5) directly, as long through the proxy and as long through
// a bare blocking relay (two threads per connection, 64 KiB reads and writes: the floor a second
// loopback hop sets), the proxy and the bare relay in turns with their order swapped every round.
// The proxy is the same handler with the same hooks, only its upstream address points at that
// source. It prints the proxy's throughput against the bare relay's (goal >= 0.95x) and against
// direct, and the CPU per MB of the relay, of the readers and of the source for both relays, then
// the median, least and most of each over the rounds.
// Pin the whole run to the cores to compare on, e.g. `taskset -c 2,3 relay_bench` (the stand-in
// and the source inherit them); the cores and the load average are printed with each figure.
// KRV_BENCH_BUSY=N adds N busy loops on those cores for the unpaced rounds (a load made on
// purpose, bounded by the rounds' length); KRV_RELAY_BENCH_PART=unpaced runs only those rounds,
// and KRV_RELAY_BENCH_ONLY=proxy|bare only one relay for KRV_BENCH_SECONDS (default 20), for a
// profiler.
// Then one proxied reader stalls for 10 s while the stand-in keeps sending: the process's
// resident memory must stay flat (the relay holds at most two fixed buffers per session).
// It prints figures and never fails.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "app/proxy_hooks.h"
#include "cameras/camstore.h"
#include "cameras/go2rtc.h"
#include "core/settings.h"
#include "server/listener.h"
#include "server/proxy.h"
#include "server/router.h"
#include "server/server.h"

#include "bench_load.h"
#include "ws_source.h"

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

std::string coresNow() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  std::string out;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) out += (out.empty() ? "" : ",") + std::to_string(i);
  return out;
}

// What the bench asks the stand-in for: frames of `size` bytes at `bitrate` bit/s.
struct pace {
  double bitrate = 8e6;
  int size = 32768;
};

struct result {
  double bytes = 0;
  double frames = 0;
  double cpu = 0;  // the reader thread's own CPU seconds
  std::vector<double> lat;
};

// One reader: connect, ask for the bench stream, read until the deadline (optionally stalling).
result reader(int port, const std::string& target, const std::string& hostHeader, const std::string& auth,
              const std::string& origin, std::chrono::steady_clock::time_point end, std::chrono::milliseconds stall,
              pace pc = {}) {
  result r;
  double cpu0 = cpuSeconds(RUSAGE_THREAD);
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
    s.write(boost::asio::buffer(fmt::format(R"({{"type":"bench","bitrate":{:.0f},"size":{}}})", pc.bitrate, pc.size)));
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
      r.frames += 1;
    }
    beast::error_code ec;
    s.next_layer().close(ec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reader: %s\n", e.what());
  }
  r.cpu = cpuSeconds(RUSAGE_THREAD) - cpu0;
  return r;
}

struct phase {
  double mbps = 0;
  double p99 = 0;
  double frames = 0;
  double cpu = 0;      // this process's CPU seconds over the phase
  double readers = 0;  // of which the readers' own
  double source = 0;   // the source's CPU seconds over the phase
};

// The process the readers' bytes come from (the stand-in, or the unpaced rounds' source), whose
// CPU is read from /proc (getrusage counts a child only once it has been waited for).
pid_t sourcePid = 0;

double procCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto rp = all.rfind(')');
  if (rp == std::string::npos) return 0;
  std::istringstream in(all.substr(rp + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());  // utime, stime
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

phase run(int n, int port, const std::string& target, const std::string& host, const std::string& auth,
          const std::string& origin, std::chrono::seconds dur, pace pc = {}) {
  auto end = std::chrono::steady_clock::now() + dur;
  std::vector<result> res(static_cast<size_t>(n));
  std::vector<std::thread> th;
  double cpu0 = cpuSeconds(), src0 = sourcePid ? procCpuSeconds(sourcePid) : 0;
  for (int i = 0; i < n; ++i)
    th.emplace_back([&, i] { res[static_cast<size_t>(i)] = reader(port, target, host, auth, origin, end, 0ms, pc); });
  for (auto& t : th) t.join();
  phase p;
  p.cpu = cpuSeconds() - cpu0;
  p.source = sourcePid ? procCpuSeconds(sourcePid) - src0 : 0;
  std::vector<double> all;
  for (auto& r : res) {
    p.frames += r.frames;
    p.readers += r.cpu;
    p.mbps += r.bytes * 8 / 1e6 / static_cast<double>(dur.count());
    all.insert(all.end(), r.lat.begin(), r.lat.end());
  }
  std::sort(all.begin(), all.end());
  if (!all.empty()) p.p99 = all[std::min(all.size() - 1, static_cast<size_t>(static_cast<double>(all.size()) * 0.99))];
  return p;
}

// CPU milliseconds per MB passed: the relay's own (this process's CPU less its readers'), the
// readers' and the source's. A relay's way of writing can move work to its peers (their
// receive and acknowledgement paths), so all three are shown.
struct cpuPerMB {
  double relay = 0, readers = 0, source = 0;
  double hop() const { return relay + readers; }  // what the hop costs this process
};

cpuPerMB perMB(const phase& p, int secs) {
  double mb = p.mbps / 8 * secs;
  if (mb <= 0) return {};
  return {(p.cpu - p.readers) * 1000 / mb, p.readers * 1000 / mb, p.source * 1000 / mb};
}

// Load made on purpose: `n` child processes spinning on the bench's cores (they inherit its
// affinity) until the bound, or until this object goes.
class busyLoops {
 public:
  busyLoops(int n, std::chrono::seconds bound) {
    for (int i = 0; i < n; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        auto end = std::chrono::steady_clock::now() + bound;
        volatile unsigned long x = 0;
        while (std::chrono::steady_clock::now() < end)
          for (int k = 0; k < 100000; ++k) x = x + 1;
        ::_exit(0);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~busyLoops() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  busyLoops(const busyLoops&) = delete;
  busyLoops& operator=(const busyLoops&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// The floor: the least any relay can do on this machine, a thread per direction copying with
// blocking recv/send and nothing else (no admission, no head rewriting, no cancellation). The
// reader sends go2rtc's own request through it.
class bareRelay {
 public:
  bareRelay(int listenFd, int upPort) : lfd_(listenFd), upPort_(upPort) {
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // the listener was shut down
        int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(upPort_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          ::close(u);
          ::close(c);
          continue;
        }
        int one = 1;
        ::setsockopt(u, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lk(mu_);
        fds_.push_back(c);
        fds_.push_back(u);
        copiers_.emplace_back(copy, c, u);
        copiers_.emplace_back(copy, u, c);
      }
    });
  }
  ~bareRelay() {
    ::shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lk(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : copiers_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(lfd_);
  }

 private:
  static void copy(int from, int to) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(to, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          n = -1;
          break;
        }
        off += w;
      }
      if (n < 0) break;
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }
  int lfd_, upPort_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> copiers_;
};

// "median (least - most)" of `v`, each number formatted with `pattern`.
std::string spread(std::vector<double> v, const char* pattern) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  auto one = [pattern](double x) { return fmt::format(fmt::runtime(pattern), x); };
  return one(median) + " (" + one(v.front()) + " - " + one(v.back()) + ")";
}

}  // namespace

int main() {
  using namespace krv;
  wsSource fastSrc;  // first: it forks
  if (!fastSrc.port()) return std::puts("relay_bench: the unpaced source did not start"), 0;
  ::setenv("KRV_SOURCE_DIR", KRV_BENCH_SOURCE_DIR, 1);
  auto addr = freeLoopbackAddr();
  if (!addr) return std::puts("relay_bench: no free port"), 0;
  go2rtcListenAddr = *addr;
  webrtcPort = 0;
  stunURL.clear();
  char tmpl[] = "/tmp/krv-relay-bench-XXXXXX";
  go2rtcOpts opts;
  opts.cfgRoot = ::mkdtemp(tmpl);
  opts.ops.binDir = [] { return std::string(KRV_BENCH_SOURCE_DIR) + "/tests/fakes/go2rtc"; };
  auto p = launchGo2rtc(Context::background(), opts, go2rtcListenAddr);
  if (p->err) return std::printf("relay_bench: go2rtc stand-in: %s\n", p->err.message().c_str()), 0;

  camTable t;
  t.g = std::make_shared<go2rtc>(opts);
  t.g->publish(p);
  auto c = std::make_shared<camera>();
  c->name = "bench";
  t.cams["bench"] = c;
  std::atomic<int64_t> views{0};
  // The host's hooks; the unpaced rounds point their upstream at the fast source.
  std::atomic<bool> toFast{false};
  auto hooks = go2rtcProxyHooks(t, views, {});
  hooks.current = [&toFast, &fastSrc, standin = hooks.current, auth = p->auth] {
    return toFast ? proxyTarget{fastSrc.addr(), auth, {}, {}} : standin();
  };
  router r;
  r.subtree("/go2rtc/", go2rtcProxy(std::move(hooks)));
  auto lis = listenLoopback("127.0.0.1:0");
  if (!lis) return std::puts("relay_bench: listen failed"), 0;
  int port = lis->port();
  std::string host = lis->hostPort();
  httpServer srv([&r](HttpRequest& q, HttpResponse& s) { r.dispatch(q, s); });
  if (auto st = srv.start(std::move(*lis)); !st)
    return std::printf("relay_bench: serve: %s\n", st.error().message().c_str()), 0;
  int g2port = std::atoi(p->addr.c_str() + p->addr.rfind(':') + 1);
  sourcePid = p->pid();

  const char* part = std::getenv("KRV_RELAY_BENCH_PART");
  const bool unpacedOnly = part && std::string_view(part) == "unpaced";
  std::printf("cores %s\n", coresNow().c_str());
  const char* only = std::getenv("KRV_RELAY_BENCH_ONLY");  // "proxy" or "bare": one relay alone, for a profiler
  if (!only && !unpacedOnly) {
    std::printf("%-8s %12s %12s %8s %10s %10s %8s\n", "sockets", "direct Mb/s", "relay Mb/s", "ratio", "direct p99",
                "relay p99", "ratio");
    for (int n : {1, 8, 16}) {
      auto d = run(n, g2port, "/api/ws?src=bench", p->addr, p->auth, "", 5s);
      auto v = run(n, port, "/go2rtc/api/ws?src=bench", host, "", "http://" + host, 5s);
      std::printf("%-8d %12.1f %12.1f %7.2fx %8.1fms %8.1fms %7.2fx\n", n, d.mbps, v.mbps,
                  d.mbps > 0 ? v.mbps / d.mbps : 0, d.p99, v.p99, d.p99 > 0 ? v.p99 / d.p99 : 0);
    }
  }

  // Unpaced: the fast source sends as fast as each socket drains. The proxy and the bare relay
  // are taken in turns, the order swapped every round, so a change in the machine's load falls
  // on both.
  int rounds = 4;
  if (const char* e = std::getenv("KRV_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(e));
  int busy = 0;
  if (const char* e = std::getenv("KRV_BENCH_BUSY")) busy = std::clamp(std::atoi(e), 0, 64);
  // Shorter phases over more rounds pair the two relays more closely on a machine whose load
  // changes from second to second.
  int phaseSecs = 5;
  if (const char* e = std::getenv("KRV_BENCH_PHASE_SECONDS")) phaseSecs = std::clamp(std::atoi(e), 1, 600);
  const std::chrono::seconds phaseLen(phaseSecs);
  const pace fast{1e11, 16384};
  auto bareLis = listenLoopback("127.0.0.1:0");
  if (!bareLis) return std::puts("relay_bench: listen failed"), 0;
  int barePort = bareLis->port();
  std::vector<double> ratios, floors, pairs, cpuPairs, proxyRates, bareRates, proxyHops, bareHops, proxySrc, bareSrc;
  double proxyMB = 0, bareMB = 0;
  toFast = true;
  sourcePid = fastSrc.pid();
  {
    bareRelay bare(bareLis->release(), fastSrc.port());
    auto viaProxy = [&](std::chrono::seconds d) {
      return run(16, port, "/go2rtc/api/ws?src=bench", host, "", "http://" + host, d, fast);
    };
    auto viaBare = [&](std::chrono::seconds d) {
      return run(16, barePort, "/api/ws?src=bench", fastSrc.addr(), p->auth, "", d, fast);
    };
    if (only) {
      int secs = 20;
      if (const char* e = std::getenv("KRV_BENCH_SECONDS")) secs = std::max(1, std::atoi(e));
      busyLoops hog(busy, std::chrono::seconds(secs + 5));
      auto v = std::string_view(only) == "bare" ? viaBare(std::chrono::seconds(secs)) : viaProxy(std::chrono::seconds(secs));
      auto c = perMB(v, secs);
      std::printf("%s alone, 16 sockets unpaced, %d s, %d busy loops: %.0f MB/s; CPU per MB: relay %.2f ms, readers "
                  "%.2f ms, source %.2f ms; load %s\n",
                  only, secs, busy, v.mbps / 8, c.relay, c.readers, c.source, loadNow().c_str());
    } else {
      busyLoops hog(busy, std::chrono::seconds(rounds * 3 * phaseSecs + 10));
      std::printf("16 sockets unpaced, 16 KiB frames, %d s each, taken in turns, %d busy loops on the same cores "
                  "(the bare relay is the floor); CPU in ms per MB as relay + readers + source:\n",
                  phaseSecs, busy);
      for (int i = 0; i < rounds; ++i) {
        std::string l0 = loadNow();
        auto d = run(16, fastSrc.port(), "/api/ws?src=bench", fastSrc.addr(), p->auth, "", phaseLen, fast);
        phase v, f;
        if (i % 2 == 0) {
          v = viaProxy(phaseLen);
          f = viaBare(phaseLen);
        } else {
          f = viaBare(phaseLen);
          v = viaProxy(phaseLen);
        }
        double ratio = d.mbps > 0 ? v.mbps / d.mbps : 0, floor = d.mbps > 0 ? f.mbps / d.mbps : 0;
        double pair = f.mbps > 0 ? v.mbps / f.mbps : 0;
        auto cv = perMB(v, phaseSecs), cf = perMB(f, phaseSecs);
        ratios.push_back(ratio);
        floors.push_back(floor);
        pairs.push_back(pair);
        cpuPairs.push_back(cf.hop() > 0 ? cv.hop() / cf.hop() : 0);
        proxyRates.push_back(v.mbps / 8);
        bareRates.push_back(f.mbps / 8);
        proxyHops.push_back(cv.hop());
        bareHops.push_back(cf.hop());
        proxySrc.push_back(cv.source);
        bareSrc.push_back(cf.source);
        proxyMB += v.mbps / 8 * phaseSecs;
        bareMB += f.mbps / 8 * phaseSecs;
        std::printf("round %d: direct %.0f MB/s, proxy %.0f MB/s (%.2fx direct), bare relay %.0f MB/s (%.2fx direct); "
                    "proxy/bare %.2fx (goal >= 0.95x); CPU per MB: proxy %.2f + %.2f + %.2f ms, bare %.2f + %.2f + %.2f "
                    "ms (relay + readers %.2fx); load %s -> %s\n",
                    i + 1, d.mbps / 8, v.mbps / 8, ratio, f.mbps / 8, floor, pair, cv.relay, cv.readers, cv.source,
                    cf.relay, cf.readers, cf.source, cpuPairs.back(), l0.c_str(), loadNow().c_str());
        std::fflush(stdout);
      }
    }
  }
  toFast = false;
  sourcePid = p->pid();
  if (!only) {
    std::printf("over %d rounds, median (least - most): proxy/bare %s throughput (%.2fx of all bytes; goal >= 0.95x), "
                "%s CPU per MB of relay + readers; proxy %s direct, bare relay %s direct\n",
                rounds, spread(pairs, "{:.2f}x").c_str(), bareMB > 0 ? proxyMB / bareMB : 0,
                spread(cpuPairs, "{:.2f}x").c_str(), spread(ratios, "{:.2f}x").c_str(), spread(floors, "{:.2f}x").c_str());
    std::printf("  proxy %s MB/s, relay + readers %s ms per MB, source %s ms per MB\n", spread(proxyRates, "{:.0f}").c_str(),
                spread(proxyHops, "{:.2f}").c_str(), spread(proxySrc, "{:.2f}").c_str());
    std::printf("  bare  %s MB/s, relay + readers %s ms per MB, source %s ms per MB; load %s\n",
                spread(bareRates, "{:.0f}").c_str(), spread(bareHops, "{:.2f}").c_str(), spread(bareSrc, "{:.2f}").c_str(),
                loadNow().c_str());
  }
  if (only || unpacedOnly) {
    srv.shutdown(2s);
    p->stop();
    ::rmdir(opts.cfgRoot.c_str());
    return 0;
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
