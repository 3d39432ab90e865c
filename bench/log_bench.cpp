// The host's log under contention: 8 threads writing short lines through the rotating file and
// through the process log, against a plain write(2) of the same lines to one O_APPEND file. Prints
// lines per second, the ratio to the plain writes, and the longest single write (which includes
// rotations, since about 48 MB pass through a 5 MiB file).
//
//   log_bench [lines-per-thread]
#include <fcntl.h>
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

#include "core/log.h"
#include "core/logfile.h"

using namespace krv;
using Clk = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kThreads = 8;

std::string lineFor(int t, int n) {
  return "2026/12/15 08:00:00 детекция: камера #a1b2c3: поток " + std::to_string(t) + " строка " +
         std::to_string(n) + "\n";
}

struct Run {
  double seconds = 0;
  double maxCallUs = 0;
};

// Runs body(thread, line) on kThreads threads; times the whole run and the longest call.
template <class F>
Run run(int perThread, F body) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<double> maxUs(kThreads, 0);
  std::vector<std::thread> ths;
  for (int t = 0; t < kThreads; ++t)
    ths.emplace_back([&, t] {
      std::vector<std::string> lines;
      lines.reserve(perThread);
      for (int n = 0; n < perThread; ++n) lines.push_back(lineFor(t, n));
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      double worst = 0;
      for (int n = 0; n < perThread; ++n) {
        auto a = Clk::now();
        body(t, lines[n]);
        worst = std::max(worst, std::chrono::duration<double, std::micro>(Clk::now() - a).count());
      }
      maxUs[t] = worst;
    });
  while (ready.load() < kThreads) std::this_thread::yield();
  auto start = Clk::now();
  go = true;
  for (auto& th : ths) th.join();
  Run r;
  r.seconds = std::chrono::duration<double>(Clk::now() - start).count();
  r.maxCallUs = *std::max_element(maxUs.begin(), maxUs.end());
  return r;
}

void print(const char* name, int perThread, const Run& r, const Run& ref) {
  double lps = kThreads * double(perThread) / r.seconds;
  double refLps = kThreads * double(perThread) / ref.seconds;
  std::printf("%-34s %12.0f lines/s  ratio %.2f  longest call %8.1f us\n", name, lps, lps / refLps, r.maxCallUs);
}

}  // namespace

int main(int argc, char** argv) {
  const int perThread = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 100000;
  std::string tmpl = (fs::temp_directory_path() / "krv-logbench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string dir = tmpl;

  // Reference: the same lines, one write(2) each, to one O_APPEND file, no lock of ours.
  int fd = ::open((dir + "/plain.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  Run ref = run(perThread, [&](int, const std::string& l) { (void)!::write(fd, l.data(), l.size()); });
  ::close(fd);

  auto rf = rotatingFile::open(dir + "/rot/host.log");
  if (!rf) return 1;
  Run rot = run(perThread, [&](int, const std::string& l) { (void)(*rf)->write(l); });
  (void)(*rf)->close();

  // The process log: time stamp, file and standard error (sent to /dev/null here).
  int saved = ::dup(2);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(devnull, 2);
  (void)setupLogFile(dir + "/proc");
  Run proc = run(perThread, [&](int, const std::string& l) { logLine(std::string_view(l).substr(20, l.size() - 21)); });
  closeLogFile();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(devnull);

  // One rotation alone: a write that finds the file full.
  double rotWorst = 0, rotSum = 0;
  constexpr int kRot = 20;
  for (int i = 0; i < kRot; ++i) {
    auto f = rotatingFile::open(dir + "/one/host.log", 4096);
    if (!f) return 1;
    (void)(*f)->write(std::string(4096, 'x'));
    auto a = Clk::now();
    (void)(*f)->write("x\n");
    double us = std::chrono::duration<double, std::micro>(Clk::now() - a).count();
    rotWorst = std::max(rotWorst, us);
    rotSum += us;
  }

  std::printf("log_bench: %d threads x %d lines (~%zu bytes each)\n", kThreads, perThread, lineFor(0, 0).size());
  print("plain write(2), reference", perThread, ref, ref);
  print("rotating file (5 MiB, rotating)", perThread, rot, ref);
  print("process log (stamp, file, stderr)", perThread, proc, ref);
  std::printf("single write with rotation: mean %.1f us, longest %.1f us (%d runs)\n", rotSum / kRot, rotWorst, kRot);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
