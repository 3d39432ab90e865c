// Listing a pinned clip folder (`winPin::List`) of 5,000 and 50,000 clip files against
// `find DIR -maxdepth 1 -printf '%s %T@\n'` on the same folder, timed in the same process (median
// of several warm runs each, find's output to /dev/null), and the heap allocations of one listing
// per listed name (operator new is counted here). Needs root and a folder on a test-made ext4
// volume: KRV_LIST_BENCH_DIR (bench/clip_list.sh makes and mounts one). Never fails a build.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "clipstore/clip_acl.h"
#include "clipstore/clip_pin.h"
#include "clipstore/clip_prepare.h"
#include "core/datadir.h"

#include "alloc_count.h"

namespace {

using namespace krv;
using clk = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double findOnce(const std::string& dir) {
  std::fflush(stdout);  // the child must not print what is still buffered here
  auto t0 = clk::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) ::_exit(127);
    ::execlp("find", "find", dir.c_str(), "-maxdepth", "1", "-printf", "%s %T@\n", (char*)nullptr);
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return std::chrono::duration<double, std::milli>(clk::now() - t0).count();
}

int run(const std::string& base, int n) {
  std::string dir = base + "/c" + std::to_string(n);
  std::filesystem::create_directories(dir);
  const std::string me = sidOfUID(::geteuid());
  if (auto p = prepareClipsDir(dir, me); !p) {
    std::printf("list bench: prepare failed: %s\n", p.error().message().c_str());
    return 1;
  }
  auto pin = openClipRootByPath(dir, me, me);
  if (!pin) {
    std::printf("list bench: pin failed: %s\n", pin.error().message().c_str());
    return 1;
  }
  auto have = (*pin)->List();
  for (int i = int(have ? have->size() : 0); i < n; i++) {
    auto id = newUUIDv4();
    auto w = (*pin)->Create(*id + ".mp4");
    if (!w) continue;
    uint8_t b = 0;
    (void)(*w)->write(&b, 1);
    (void)(*w)->close();
  }
  const int runs = n > 10000 ? 9 : 21;
  std::vector<double> list, find;
  size_t names = 0;
  for (int i = 0; i < 2; i++) (void)(*pin)->List(), findOnce(dir + "/Korvane-Clips");  // warm
  for (int i = 0; i < runs; i++) {
    auto t0 = clk::now();
    auto l = (*pin)->List();
    list.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
    names = l ? l->size() : 0;
    find.push_back(findOnce(dir + "/Korvane-Clips"));
  }
  uint64_t before = gAllocs.load();
  auto l = (*pin)->List();
  uint64_t allocs = gAllocs.load() - before;
  double lm = median(list), fm = median(find);
  std::printf("List %6d files: %8.2f ms   find: %8.2f ms   ratio %.2f (goal <= 1.5)   allocations %llu (%.4f per name)\n",
              int(names), lm, fm, lm / fm, (unsigned long long)allocs, names ? double(allocs) / double(names) : 0.0);
  (*pin)->Close();
  return 0;
}

}  // namespace

int main() {
  const char* base = std::getenv("KRV_LIST_BENCH_DIR");
  if (!base || ::geteuid() != 0) {
    std::printf("list bench: needs root and KRV_LIST_BENCH_DIR (see bench/clip_list.sh)\n");
    return 0;
  }
  for (int n : {5000, 50000}) run(base, n);
  return 0;
}
