// The journal load's choice of the events it builds (see detect_select.h).
#include "detection/detect_select.h"

#include <array>
#include <functional>

namespace krv::journal_load {

loadVec<want> selectEvents(const scanSet& scan, loadCrew* crew, bool complete, std::unique_ptr<loadArena>& mem) {
  size_t recCount = 0;
  for (size_t p = 0; p < scan.counted; ++p)
    for (const loadShard& sh : scan.scans[p]->shards) recCount += sh.recs.size();
  // Room for what follows: per record its selection entry and, for those built, their place,
  // views and texts; only what is used is touched.
  mem = std::make_unique<loadArena>(recCount * (kTextPerEvent + 128) + (size_t(2) << 20));
  loadArena& selectMem = *mem;
  // Shard by shard (on the crew when there is one): each shard's live records go into its own
  // part of one array, latest entered first (their places in the order of entry, `seq`) when
  // there may be more than memory keeps; the latest place that keeps kJournalMaxEvents is then
  // found over the sorted parts, and each shard lists its wanted records by their lines'
  // places in the files. The lists are merged in that order.
  auto forShards = [&](const std::function<void(size_t)>& fn) {
    if (crew) crew->run(kShards, [&](size_t sh, size_t) { fn(sh); });
    else
      for (size_t sh = 0; sh < kShards; ++sh) fn(sh);
  };
  struct heldRef {
    WallTime seq;  // the place in the order of entry: "latest" below is the latest entered
    recRef rec;
  };
  std::array<size_t, kShards + 1> partAt{};  // where each shard's part starts
  for (uint32_t sh = 0; sh < kShards; ++sh) {
    partAt[sh + 1] = partAt[sh];
    for (size_t p = 0; p < scan.counted; ++p) partAt[sh + 1] += scan.scans[p]->shards[sh].recs.size();
  }
  std::unique_ptr<heldRef[]> heldSpare;
  std::unique_ptr<want[]> pickedSpare;
  heldRef* const held = takeRoom(selectMem, recCount, heldSpare);
  want* const picked = takeRoom(selectMem, recCount, pickedSpare);
  std::array<size_t, kShards> live{}, keep{}, pickedN{};
  const bool mayDrop = complete && recCount > kJournalMaxEvents;
  auto newestFirst = [](const heldRef& a, const heldRef& b) { return a.seq > b.seq; };
  forShards([&](size_t sh) {
    heldRef* out = held + partAt[sh];
    size_t k = 0;
    for (uint32_t p = 0; p < scan.counted; ++p) {
      const auto& recs = scan.scans[p]->shards[sh].recs;
      for (uint32_t i = 0; i < recs.size(); ++i)
        if (recs[i].rev > 0 && !(recs[i].flags & kRecDead))
          new (out + k++) heldRef{recs[i].seq, refOf(p, uint32_t(sh), i)};
    }
    live[sh] = k;
    if (mayDrop) std::sort(out, out + k, newestFirst);
  });
  keep = live;
  size_t liveAll = 0;
  for (size_t k : live) liveAll += k;
  if (mayDrop && liveAll > kJournalMaxEvents) {
    // How many places of a shard are at t or later, and above t.
    auto atOrAfter = [&](size_t sh, WallTime t) {
      const heldRef* b = held + partAt[sh];
      return size_t(std::partition_point(b, b + live[sh], [t](const heldRef& h) { return h.seq >= t; }) - b);
    };
    auto after = [&](size_t sh, WallTime t) {
      const heldRef* b = held + partAt[sh];
      return size_t(std::partition_point(b, b + live[sh], [t](const heldRef& h) { return h.seq > t; }) - b);
    };
    // The latest place t with at least kJournalMaxEvents places at t or later.
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (size_t sh = 0; sh < kShards; ++sh) {
      if (live[sh] == 0) continue;
      hi = std::max<int64_t>(hi, held[partAt[sh]].seq.time_since_epoch().count());
      lo = std::min<int64_t>(lo, held[partAt[sh] + live[sh] - 1].seq.time_since_epoch().count());
    }
    auto countFrom = [&](int64_t t) {
      size_t c = 0;
      for (size_t sh = 0; sh < kShards; ++sh) c += atOrAfter(sh, WallTime(WallTime::duration(t)));
      return c;
    };
    while (lo < hi) {
      // The upper middle, without overflow over any span of times.
      const int64_t mid = hi - int64_t((uint64_t(hi) - uint64_t(lo)) / 2);
      if (countFrom(mid) >= kJournalMaxEvents) lo = mid;
      else hi = mid - 1;
    }
    const WallTime bound{WallTime::duration(lo)};
    // Every place after the bound stays, and of those at it (ties in no fixed order) as many
    // as there is room for.
    size_t room = kJournalMaxEvents;
    for (size_t sh = 0; sh < kShards; ++sh) room -= after(sh, bound);
    for (size_t sh = 0; sh < kShards; ++sh) {
      const size_t above = after(sh, bound), ties = std::min(atOrAfter(sh, bound) - above, room);
      keep[sh] = above + ties;
      room -= ties;
    }
  }
  auto byPlace = [](const want& a, const want& b) { return a.loc < b.loc; };
  forShards([&](size_t sh) {
    const heldRef* in = held + partAt[sh];
    want* out = picked + partAt[sh];
    size_t k = 0;
    for (size_t i = 0; i < live[sh]; ++i) {
      const loadRec& r = scan.rec(in[i].rec);
      const bool stays = i < keep[sh];
      if (stays || (r.flags & kRecOpen)) new (out + k++) want{r.loc, in[i].rec, stays};
    }
    pickedN[sh] = k;
    std::sort(out, out + k, byPlace);
  });
  loadVec<want> wanted{loadAlloc<want>(&selectMem)};
  {
    std::vector<size_t> bounds{0};
    for (size_t sh = 0; sh < kShards; ++sh) bounds.push_back(bounds.back() + pickedN[sh]);
    wanted.resize(bounds.back());
    for (size_t sh = 0; sh < kShards; ++sh)
      std::copy_n(picked + partAt[sh], pickedN[sh], wanted.begin() + ptrdiff_t(bounds[sh]));
    loadVec<want> scratch{loadAlloc<want>(&selectMem)};
    mergeRuns(wanted, scratch, std::move(bounds), byPlace);
  }
  heldSpare.reset();
  pickedSpare.reset();
  return wanted;
}

}  // namespace krv::journal_load
