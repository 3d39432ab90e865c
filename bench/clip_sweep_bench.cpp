// The latency of a clip start (`onOpen`) while the retention sweep walks a folder of 20,000
// clip files, against the same calls with no sweep running, in one process: the p50 and p99 of
// each and their ratio (goal: the p99 during the sweep at most 2x the idle one). Also the time
// of one whole sweep. The files are sparse (5 MB each, 100 GB apparent, no blocks), in a
// temporary data directory (KRV_SWEEP_BENCH_DIR to choose its parent). Never fails a build.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "clips/clip_manager.h"

namespace {

using namespace krv;
using clk = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFiles = 20000;
constexpr int kCalls = 4000;

std::string idN(const char* pre, int n) {
  char b[40];
  std::snprintf(b, sizeof b, "%s%07x-0000-4000-8000-000000000000", pre, n);
  return b;
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

// kCalls clip starts (each closed again), in microseconds.
std::vector<double> opens(clipMgr& m, const char* pre) {
  std::vector<double> us;
  us.reserve(kCalls);
  for (int i = 0; i < kCalls; i++) {
    detectEvent ev;
    ev.ID = idN(pre, i);
    ev.Camera = "cam-1";
    auto t0 = clk::now();
    auto r = m.onOpen(ev);
    us.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
    if (!r) std::fprintf(stderr, "onOpen gave no clip\n");
    m.onClose(ev.ID, ev.StartedAt);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return us;
}

}  // namespace

int main() {
  const char* parent = std::getenv("KRV_SWEEP_BENCH_DIR");
  std::string tmpl = std::string(parent ? parent : "/tmp") + "/krv-sweep-bench-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!::mkdtemp(buf.data())) {
    std::perror("mkdtemp");
    return 0;
  }
  const std::string data = buf.data(), dir = data + "/events/clips";
  fs::create_directories(dir);
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < kFiles; i++) {
    std::string p = dir + "/" + idN("f", i) + ".mp4";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, 5000000) != 0) {
      std::perror("create");
      return 0;
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>((now - std::chrono::minutes(i)).time_since_epoch()).count();
    timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ::futimens(fd, ts);
    ::close(fd);
  }

  auto settings = loadDetectSettings(data);
  (void)settings->setClipsConfig(30, int64_t(107374182400));
  camSettingsPatch p;
  p.Mode = "motion";
  p.Clip = true;
  (void)settings->patchCamera("cam-1", p);
  clipManagerDeps d;
  d.settings = settings;
  d.dataDir = data;
  d.freeFn = [](const std::string&) -> Result<uint64_t> { return uint64_t(1) << 40; };
  d.log = [](std::string_view) {};
  auto m = newClipManager(std::move(d));
  auto [ctx, cancel] = Context::withCancel(Context::background());
  m->start(ctx);

  // The retention task's first sweep runs right after start: let it end before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto t0 = clk::now();
  m->sweepClips();
  double sweepMs = std::chrono::duration<double, std::milli>(clk::now() - t0).count();

  auto idle = opens(*m, "a");
  std::atomic<bool> run{true};
  std::atomic<int> sweeps{0};
  std::thread sw([&] {
    while (run) {
      m->sweepClips();
      sweeps++;
    }
  });
  auto busy = opens(*m, "b");
  run = false;
  sw.join();
  m->stop();
  cancel();

  std::printf("sweep of %d files: %.1f ms; %d sweeps ran during the measured calls\n", kFiles, sweepMs, sweeps.load());
  std::printf("onOpen idle:   p50 %.1f us  p99 %.1f us  p99.9 %.1f us  max %.1f us\n", pct(idle, 0.5), pct(idle, 0.99),
              pct(idle, 0.999), pct(idle, 1));
  std::printf("onOpen sweep:  p50 %.1f us  p99 %.1f us  p99.9 %.1f us  max %.1f us\n", pct(busy, 0.5), pct(busy, 0.99),
              pct(busy, 0.999), pct(busy, 1));
  std::printf("p99 ratio sweep/idle: %.2f (goal <= 2)\n", pct(busy, 0.99) / pct(idle, 0.99));
  std::error_code ec;
  fs::remove_all(data, ec);
  return 0;
}
