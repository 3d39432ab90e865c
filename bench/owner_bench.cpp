// The owner check on every local API request and channel request: `Owner` of an unchanged
// owner.json against a bare statx of the same file, interleaved in rounds so that a busy machine
// slows both alike. Prints calls per second, the ratio (goal: at most 1.5), and how many times
// the file was read (goal: once, at the first call).
//
//   owner_bench [calls-per-round]
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "service/owner.h"

using namespace krv;
using Clk = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 200000;
  std::string dir = std::filesystem::temp_directory_path().string() + "/krv-owner-bench-XXXXXX";
  if (!::mkdtemp(dir.data())) return 1;
  ownerStore st(dir + "/owner.json");
  std::atomic<int> reads{0};
  st.readOwnerFile = [&reads](const std::string& p) {
    ++reads;
    return readOwnerFileNoFollow(p);
  };
  if (!st.PinIfNone("S-1-22-1-1001")) return 1;
  reads = 0;
  const std::string path = st.path();

  std::vector<double> ratios;
  double bestOwner = 1e18, bestStat = 1e18;
  for (int round = 0; round < 7; ++round) {
    auto a = Clk::now();
    size_t sink = 0;
    for (int i = 0; i < n; ++i) {
      struct statx s {};
      ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
              STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME, &s);
      sink += s.stx_size;
    }
    double statSec = std::chrono::duration<double>(Clk::now() - a).count();
    a = Clk::now();
    for (int i = 0; i < n; ++i) sink += st.Owner().size();
    double ownerSec = std::chrono::duration<double>(Clk::now() - a).count();
    if (sink == 0) std::puts("");
    ratios.push_back(ownerSec / statSec);
    bestOwner = std::min(bestOwner, ownerSec);
    bestStat = std::min(bestStat, statSec);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("bare statx        %12.0f calls/s\n", n / bestStat);
  std::printf("Owner (unchanged) %12.0f calls/s\n", n / bestOwner);
  std::printf("ratio Owner/statx: median %.2f (best rounds %.2f), goal <= 1.5\n", ratios[ratios.size() / 2],
              bestOwner / bestStat);
  std::printf("file reads after the first call: %d (goal 0)\n", reads.load());
  std::filesystem::remove_all(dir);
  return 0;
}
