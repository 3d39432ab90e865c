// Download and verification of a large installer by the updater against `curl -o` plus
// `openssl dgst -sha256` on the same fake update server in the same run (goal: >= 1.0x their
// rate); peak RSS after a 20 MiB and after a 200 MiB installer (goal: flat); the status call's
// latency while a download runs against idle (goal: within 2x). Prints figures and ratios, never
// fails on them.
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
#include "../tests/update/update_keys.h"
#include "core/httpclient.h"
#include "update/updater.h"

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
    {
      std::ofstream out(file, std::ios::binary);
      std::vector<char> chunk(1 << 20);
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
      for (int i = 0; i < mib; ++i) {
        chunk[0] = static_cast<char>(i);
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
    }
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
  server.stop();
  fs::remove_all(root);
  return 0;
}
