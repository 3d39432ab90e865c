// Download and verification of a large installer by the updater against `curl -o` plus
// `openssl dgst -sha256` on the same fake update server in the same run (goal: >= 1.0x their
// rate); peak RSS after a 20 MiB and after a 200 MiB installer (goal: flat); the status call's
// latency while a download runs against idle (goal: within 2x), first as the call alone, then as
// the interface makes it: GET /api/update over HTTP through the local server's whole handler
// chain (guard, session cookie, router) on a kept-alive connection, while the updater downloads
// and hashes a 200 MiB installer, against the same loop with no download (idle and busy rounds
// alternate, so both see the same machine). Prints figures and ratios, never fails on them.
//
// Usage: update_bench <source dir>   (the fake server is tests/fakes/update-server/server.mjs)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "../tests/fakes/ready_child.h"
#include "../tests/server/net_helpers.h"
#include "../tests/update/update_keys.h"
#include "core/httpclient.h"
#include "server/chain.h"
#include "server/listener.h"
#include "server/router.h"
#include "server/server.h"
#include "server/session.h"
#include "update/updater.h"
#include "update/updater_routes.h"

using namespace krv;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

long maxRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void ctl(const std::string& base, const Json& j) {
  HttpClient c;
  httpReq rq;
  rq.method = "POST";
  rq.url = base + "/_ctl";
  rq.body = j.dump();
  (void)c.send(Context::background(), rq);
}

double medianUs(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double pctUs(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void writeInstaller(const fs::path& file, int mib) {
  std::ofstream out(file, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (int i = 0; i < mib; ++i) {
    chunk[0] = static_cast<char>(i);
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
}

// One kept-alive HTTP/1.1 connection to the local server, sending what the interface's fetch
// sends for the status: the Host and the session cookie.
class keptAlive {
 public:
  keptAlive(int port, std::string cookie) : port_(port), cookie_(std::move(cookie)) { fd_ = krv::testing::dialLoopback(port); }
  ~keptAlive() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The reply's status line code and body; 0 when the connection failed.
  std::pair<int, std::string> call(const std::string& method, const std::string& path) {
    std::string rq = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (!cookie_.empty()) rq += "Cookie: " + cookie_ + "\r\n";
    if (method == "POST") rq += "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\nContent-Length: 0\r\n";
    rq += "\r\n";
    krv::testing::sendText(fd_, rq);
    for (;;) {
      auto head = buf_.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t len = 0;
        auto cl = buf_.find("Content-Length: ");
        if (cl != std::string::npos && cl < head) len = std::stoul(buf_.substr(cl + 16));
        if (buf_.size() >= head + 4 + len) {
          int code = std::atoi(buf_.c_str() + 9);
          std::string body = buf_.substr(head + 4, len);
          headers_ = buf_.substr(0, head);
          buf_.erase(0, head + 4 + len);
          return {code, body};
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return {0, {}};
      char b[16384];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return {0, {}};
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  const std::string& headers() const { return headers_; }

 private:
  int port_;
  std::string cookie_;
  int fd_ = -1;
  std::string buf_;
  std::string headers_;
};

// The status route over HTTP: the server with the whole handler chain and the four update
// routes over one updater; rounds of (idle loop, download of a fresh 200 MiB release with the
// loop running through it).
void httpStatusRun(const std::string& base, const fs::path& root, const krvtest::testKey& key) {
  constexpr int kRounds = 4, kIdleMax = 400000;
  auto file = root / "installer-http";
  writeInstaller(file, 200);
  ctl(base, {{"reset", true}, {"version", "2.0.0"}, {"installer", file.string()}});
  updater::options o;
  o.dir = (root / "updates-http").string();
  o.base = base;
  o.keys = {{"k1", key.pub()}};
  o.current = "1.0.0";
  auto u = updater::create(o);
  updateRouteHooks hooks;
  hooks.upd = u;
  hooks.current = o.current;
  auto l = listenLoopback("127.0.0.1:0");
  if (!l) {
    std::fprintf(stderr, "update_bench: no listener\n");
    return;
  }
  std::string hostPort = l->hostPort();
  std::string port = hostPort.substr(hostPort.rfind(':') + 1);
  sessionStore sess;
  router routes;
  routes.handle("GET", "/session", sessionRoute(sess, port, {}));
  routes.handle("GET", "/api/update", updateStatusRoute(hooks));
  routes.handle("POST", "/api/update/check", updateCheckRoute(hooks));
  routes.handle("POST", "/api/update/download", updateDownloadRoute(hooks));
  chainOptions co;
  co.port = port;
  co.sess = &sess;
  co.routes = &routes;
  co.listenAddr = hostPort;
  httpServer srv(buildChain(co));
  if (auto st = srv.start(std::move(*l)); !st) {
    std::fprintf(stderr, "update_bench: %s\n", st.error().message().c_str());
    return;
  }
  int portNum = std::stoi(port);

  std::string cookie;
  {
    keptAlive c(portNum, "");
    auto [code, body] = c.call("GET", "/session?t=" + sess.ticketFor({}));
    auto sc = c.headers().find("Set-Cookie: ");
    if (code == 303 && sc != std::string::npos) cookie = c.headers().substr(sc + 12, c.headers().find(';', sc) - sc - 12);
  }
  keptAlive c(portNum, cookie);
  if (cookie.empty() || !c.ok() || c.call("GET", "/api/update").first != 200) {
    std::fprintf(stderr, "update_bench: the status route did not answer over HTTP\n");
    srv.shutdown(seconds(2));
    u->stop();
    return;
  }
  std::vector<double> idleAll, busyAll;
  std::printf("GET /api/update over HTTP (kept-alive, session cookie, whole handler chain):\n");
  for (int round = 0; round < kRounds; ++round) {
    std::vector<double> idle, busy;
    // As long as a download lasts here, so that both loops meet the same spread of machine load.
    auto i0 = steady_clock::now();
    for (int i = 0; i < kIdleMax && steady_clock::now() - i0 < seconds(2); ++i) {
      auto a = steady_clock::now();
      auto r = c.call("GET", "/api/update");
      idle.push_back(duration<double, std::micro>(steady_clock::now() - a).count());
      if (r.first != 200) break;
    }
    // A release newer than the one kept, so that each round downloads the whole file again.
    ctl(base, {{"version", std::to_string(round + 2) + ".0.0"}});
    // The scheduled check takes it (the interface's check answers a ready release as it is).
    u->check(Context::background());
    auto dl = c.call("POST", "/api/update/download");
    if (dl.first != 202) {
      std::fprintf(stderr, "update_bench: round %d: no download started (%d %s)\n", round, dl.first, dl.second.c_str());
      break;
    }
    auto t0 = steady_clock::now();
    std::string state = "downloading";
    while (state == "downloading" && steady_clock::now() - t0 < seconds(120)) {
      auto a = steady_clock::now();
      auto r = c.call("GET", "/api/update");
      double us = duration<double, std::micro>(steady_clock::now() - a).count();
      if (r.first != 200) break;
      auto j = parseJson(r.second);
      state = j && j->is_object() ? j->value("state", "") : "";
      // Only replies that were made while the download ran count.
      if (state == "downloading") busy.push_back(us);
    }
    double secs = duration<double>(steady_clock::now() - t0).count();
    std::printf("  round %d: idle p50 %.1f us p99 %.1f us (%zu); downloading (%.2f s, state %s) p50 %.1f us p99 %.1f us (%zu); "
                "ratio p50 %.2fx p99 %.2fx\n",
                round + 1, pctUs(idle, 0.5), pctUs(idle, 0.99), idle.size(), secs, state.c_str(), pctUs(busy, 0.5),
                pctUs(busy, 0.99), busy.size(), pctUs(busy, 0.5) / std::max(pctUs(idle, 0.5), 1e-9),
                pctUs(busy, 0.99) / std::max(pctUs(idle, 0.99), 1e-9));
    idleAll.insert(idleAll.end(), idle.begin(), idle.end());
    busyAll.insert(busyAll.end(), busy.begin(), busy.end());
  }
  std::printf("  all rounds: idle p50 %.1f us p99 %.1f us; downloading p50 %.1f us p99 %.1f us; "
              "RATIO p50 %.2fx p99 %.2fx (goal <= 2x)\n",
              pctUs(idleAll, 0.5), pctUs(idleAll, 0.99), pctUs(busyAll, 0.5), pctUs(busyAll, 0.99),
              pctUs(busyAll, 0.5) / std::max(pctUs(idleAll, 0.5), 1e-9),
              pctUs(busyAll, 0.99) / std::max(pctUs(idleAll, 0.99), 1e-9));
  srv.shutdown(seconds(2));
  u->stop();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: update_bench <source dir>\n");
    return 2;
  }
  fs::path root = fs::temp_directory_path() / ("krv-upd-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  krvtest::testKey key;
  key.writePem((root / "k1.pem").string());
  krvtest::ReadyChild server(std::chrono::milliseconds(2000));
  auto line = server.start({"node", std::string(argv[1]) + "/tests/fakes/update-server/server.mjs", "--key",
                            "k1=" + (root / "k1.pem").string()},
                           true);
  if (!line || line->rfind("LISTEN ", 0) != 0) {
    std::fprintf(stderr, "update_bench: the fake update server did not start\n");
    return 1;
  }
  std::string base = "http://127.0.0.1:" + line->substr(7, line->find('\n') - 7);

  for (int mib : {20, 200}) {
    auto file = root / ("installer-" + std::to_string(mib));
    writeInstaller(file, mib);
    ctl(base, {{"reset", true}, {"version", "2.0.0"}, {"installer", file.string()}});
    auto dir = root / ("updates-" + std::to_string(mib));
    updater::options o;
    o.dir = dir.string();
    o.base = base;
    o.keys = {{"k1", key.pub()}};
    o.current = "1.0.0";
    auto u = updater::create(o);
    u->check(Context::background());
    std::vector<double> idle;
    for (int i = 0; i < 2000; ++i) {
      auto t0 = steady_clock::now();
      auto s = updateStatusJson(u->status()).dump();
      idle.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
    }
    auto t0 = steady_clock::now();
    if (!u->download()) {
      std::fprintf(stderr, "update_bench: no download\n");
      return 1;
    }
    std::vector<double> busy;
    while (u->status().state == "downloading") {
      auto a = steady_clock::now();
      auto s = updateStatusJson(u->status()).dump();
      busy.push_back(duration<double, std::micro>(steady_clock::now() - a).count());
      std::this_thread::sleep_for(milliseconds(1));
    }
    double ours = duration<double>(steady_clock::now() - t0).count();
    auto st = u->status();
    u->stop();
    u.reset();

    auto ref = root / "curl.out";
    std::string cmd = "curl -s -o '" + ref.string() + "' '" + base + "/files/KorvaneSetup-2.0.0.exe' && openssl dgst -sha256 '" +
                      ref.string() + "' >/dev/null";
    auto r0 = steady_clock::now();
    int rc = std::system(cmd.c_str());
    double theirs = duration<double>(steady_clock::now() - r0).count();
    fs::remove(ref);

    std::printf("%3d MiB: updater %.3f s (%.0f MiB/s, state %s), curl+openssl %.3f s (%.0f MiB/s, rc %d), ratio %.2fx; "
                "peak RSS %ld KiB; status %.1f us idle, %.1f us during the download (%.2fx, %zu samples)\n",
                mib, ours, mib / ours, st.state.c_str(), theirs, mib / theirs, rc, theirs / ours, maxRSSKiB(),
                medianUs(idle), medianUs(busy), medianUs(busy) / std::max(medianUs(idle), 1e-9), busy.size());
  }
  httpStatusRun(base, root, key);
  server.stop();
  fs::remove_all(root);
  return 0;
}
