// The journal load's choice of the events it builds (see detect_load.h): after pass 1, the
// records that stay in memory (the kJournalMaxEvents latest entered) and the open ones that are
// only closed, in ascending order of their lines' places. Used by the loader alone, on the
// loading thread and, shard by shard, on its crew.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "detection/detect_crew.h"
#include "detection/detect_huge.h"
#include "detection/detect_scan.h"

namespace krv::journal_load {

// Room per built event for its texts (now and then a cloud host and a camera), taken with the
// selection's memory.
inline constexpr size_t kTextPerEvent = 64;

// One event to build: where its winning line is, its record, and whether memory keeps it (else
// it is open and evicted: built only to be closed).
struct want {
  uint64_t loc;
  recRef rec;
  bool stays;
};

// The events that pass 2 builds: all of them, or the kJournalMaxEvents latest entered (ties at
// the boundary in no fixed order) plus the open ones, which are closed in the file even when
// they leave memory. A failed open (not `complete`) keeps every event as read. In ascending
// order of place, in `mem`, made here for them and for what pass 2 keeps.
loadVec<want> selectEvents(const scanSet& scan, loadCrew* crew, bool complete, std::unique_ptr<loadArena>& mem);

// Merges the sorted runs of v (run k is [bounds[k], bounds[k + 1])) into one sorted run,
// pairwise through `scratch`, so that each element meets a few comparisons rather than one
// per run.
template <class Vec, class Less>
void mergeRuns(Vec& v, Vec& scratch, std::vector<size_t> bounds, Less less) {
  scratch.resize(v.size());
  while (bounds.size() > 2) {
    std::vector<size_t> next{0};
    for (size_t k = 0; k + 1 < bounds.size(); k += 2) {
      const size_t lo = bounds[k], mid = bounds[k + 1], hi = k + 2 < bounds.size() ? bounds[k + 2] : mid;
      std::merge(v.begin() + ptrdiff_t(lo), v.begin() + ptrdiff_t(mid), v.begin() + ptrdiff_t(mid),
                 v.begin() + ptrdiff_t(hi), scratch.begin() + ptrdiff_t(lo), less);
      next.push_back(hi);
    }
    v.swap(scratch);
    bounds.swap(next);
  }
}

}  // namespace krv::journal_load
