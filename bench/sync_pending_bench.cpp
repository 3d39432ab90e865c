// The upload queue's take with the camera filter the uploader passes (is there a cloud id for
// the camera? `publicID` of the camera sync through the uploader's link, under the journal
// lock) against the same take with
// no filter: a sync map of 50,000 entries and a journal of 20,000 pending events on 32 cameras.
// Rounds alternate between the two; prints the median of each and their ratio (the goal is at
// most 1.2x). With "unmapped", half the events belong to cameras without a cloud id (the
// filter then walks past them).
//
//   sync_pending_bench [rounds] [unmapped]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cloud/sync.h"
#include "cloud/upload.h"
#include "detection/detect_store.h"

namespace {

using namespace krv;
using Clk = std::chrono::steady_clock;
namespace fs = std::filesystem;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  bool unmapped = argc > 2 && std::string(argv[2]) == "unmapped";
  std::string dir = fs::temp_directory_path() / ("krv-sync-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  syncState st;
  st.seq = 1;
  for (int i = 0; i < 50000; i++) st.map[fmt::format("{:08x}-cloud-{}", i * 2654435761u, i)] = fmt::format("cam-{}", i);
  std::ofstream(dir + "/sync.json") << encodeSyncState(st);
  auto sy = std::make_shared<cloudSync>(cloudSync::hooks{}, dir);
  sy->loadState();
  auto cloud = std::make_shared<uploadCloud>();
  cloud->sync.store(sy);
  auto pub = uploadLinkOf(cloud).publicID;

  WallTime now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  eventStore store(dir, [&] { return now; });
  if (!store.load()) return 1;
  for (int i = 0; i < 20000; i++) {
    detectEvent e;
    e.ID = fmt::format("ev-{:05}", i);
    e.Camera = unmapped && i % 2 ? fmt::format("gone-{}", i % 32) : fmt::format("cam-{}", i % 32 * 1000);
    e.Kind = "motion";
    e.Source = "snapshot";
    e.StartedAt = now - std::chrono::seconds(20000 - i);
    e.Created = e.StartedAt;
    e.Cloud = "pending";
    e.CloudHost = "h1";
    if (!store.create(e)) return 1;
  }

  std::vector<double> plain, filtered;
  size_t sink = 0;
  for (int r = 0; r < rounds; r++) {
    auto a = Clk::now();
    sink += store.takePending("h1", now, 50).size();
    auto b = Clk::now();
    // The uploader's own filter, one per take as in its cycle.
    cloudCameraFilter skip(pub);
    sink += store.takePending("h1", now, 50, [&skip](const std::string& cam) { return skip(cam); }).size();
    auto c = Clk::now();
    plain.push_back(std::chrono::duration<double, std::micro>(b - a).count());
    filtered.push_back(std::chrono::duration<double, std::micro>(c - b).count());
  }
  double p = median(plain), f = median(filtered);
  std::printf("takePending, 20000 pending events (%s), 50000 map entries, %d rounds (%zu taken)\n",
              unmapped ? "half without a cloud id" : "all with a cloud id", rounds, sink);
  std::printf("  no filter      %10.1f us\n  publicID filter %9.1f us\n  ratio          %10.3f (goal <= 1.2)\n", p, f,
              f / p);
  fs::remove_all(dir);
  return 0;
}
