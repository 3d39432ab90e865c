// The clip manager's picture of what lies in its folders: the index of finished clip files and
// the totals the quota rule and the detection status read. The retention sweep rebuilds it from
// the root listings; clip ends and deletions through the API adjust it between sweeps.
//
// Not thread-safe by itself: the clip manager keeps one `clipIndex` under its `mu`, and the
// sweep touches it only in its short locked steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace krv {

// One finished clip file. `root` is the key of the chosen root that holds it; empty means the
// default folder.
struct clipFileInfo {
  int64_t size = 0;
  std::chrono::system_clock::time_point mtime{};
  std::string root;
};

struct clipIndex {
  std::unordered_map<std::string, clipFileInfo> files;  // clip id -> its finished file
  int64_t used = 0;                                      // bytes of the indexed files
  int64_t partUsed = 0;     // bytes of ".part" files of no open or recording event
  bool diskFull = false;    // the last free-space test found less than 2 GiB
  bool sweeping = false;    // a sweep is between its start and its commit
  std::set<std::string> removedDuring;  // ids deleted through the API while sweeping
  std::set<std::string> addedDuring;    // ids indexed (clips finished) while sweeping
  // Root key -> number of its files in `files`: the sweep's commit learns from it, without a
  // pass over the index, whether any entry belongs to a root it could not read.
  std::unordered_map<std::string, int64_t> perRoot;

  // Keeps `used` and `perRoot` in step with `files`; marks the id while sweeping.
  void put(const std::string& id, clipFileInfo f);
  void drop(const std::string& id);
  // (root key, file name) pairs whose repair another program blocked; retried at the next sweep.
  std::set<std::pair<std::string, std::string>> recoverRetry;
};

inline void clipIndex::put(const std::string& id, clipFileInfo f) {
  drop(id);
  if (sweeping) addedDuring.insert(id);
  used += f.size;
  perRoot[f.root]++;
  files.emplace(id, std::move(f));
}

inline void clipIndex::drop(const std::string& id) {
  auto it = files.find(id);
  if (it == files.end()) return;
  used -= it->second.size;
  if (auto r = perRoot.find(it->second.root); r != perRoot.end() && --r->second <= 0) perRoot.erase(r);
  files.erase(it);
}

}  // namespace krv
