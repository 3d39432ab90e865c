// The pre-roll ring (growth, wrap, eviction, trim, start points) and the buffer pool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "clips/clip_ring.h"

namespace krv {
namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

const clipTime t0 = clipTime(std::chrono::seconds(1'700'000'000));

frag facts(double sec, bool key, uint32_t track = 1) {
  frag f;
  f.arrival = t0 + std::chrono::milliseconds(int64_t(sec * 1000));
  f.track = track;
  f.key = key;
  return f;
}

// Pushes a fragment of n bytes whose bytes all equal `fill`.
bool pushN(clipRing& r, size_t n, uint8_t fill, const frag& f) {
  bytes moof(std::min<size_t>(n, 100), fill), mdat(n - moof.size(), fill);
  return r.push(moof, mdat, f);
}

// Every live entry still holds its own bytes and no two overlap.
void checkIntact(const clipRing& r, const std::vector<uint8_t>& fills) {
  ASSERT_EQ(r.len(), fills.size());
  for (size_t i = 0; i < r.len(); i++) {
    auto b = r.bytes(r.at(i));
    for (uint8_t c : b) ASSERT_EQ(c, fills[i]) << "entry " << i;
    for (size_t j = i + 1; j < r.len(); j++) {
      const frag &a = r.at(i), &o = r.at(j);
      EXPECT_TRUE(a.off + a.n <= o.off || o.off + o.n <= a.off) << i << " overlaps " << j;
    }
  }
}

constexpr size_t MiB = 1024 * 1024;

// The same pseudo-random numbers on every run (16 bits each).
struct lcg {
  uint32_t seed;
  uint32_t operator()() { return seed = seed * 1103515245 + 12345, (seed >> 8) & 0xffff; }
};

TEST(ClipRing, GrowsFrom4MiBAndStoresBigFragment) {
  clipRing r;
  EXPECT_EQ(r.capacity(), 0u) << "nothing allocated before the first fragment";
  EXPECT_FALSE(pushN(r, 1000, 1, facts(0, true)));
  EXPECT_EQ(r.capacity(), 4 * MiB);
  EXPECT_FALSE(pushN(r, 5 * MiB, 2, facts(1, true)));
  EXPECT_EQ(r.capacity(), 8 * MiB);
  checkIntact(r, {1, 2});
}

TEST(ClipRing, WrapOverlapGrowsInsteadOfEvicting) {
  clipRing r;
  pushN(r, 1500 * 1024, 1, facts(0, true));
  pushN(r, 1500 * 1024, 2, facts(1, false));
  // 3 MiB used of 4: this one does not fit before the end, wraps to 0 and hits entry 0.
  EXPECT_FALSE(pushN(r, 1500 * 1024, 3, facts(2, false)));
  EXPECT_EQ(r.capacity(), 8 * MiB);
  checkIntact(r, {1, 2, 3});
  EXPECT_EQ(r.at(0).off, 0u) << "compacted to the start";
}

TEST(ClipRing, EvictsOldestAtCeiling) {
  clipRing r;
  std::vector<uint8_t> fills;
  bool evicted = false;
  for (int i = 0; i < 40 && !evicted; i++) {
    evicted = pushN(r, 1 * MiB, uint8_t(i + 1), facts(i, i % 5 == 0));
    fills.push_back(uint8_t(i + 1));
  }
  EXPECT_TRUE(evicted);
  EXPECT_EQ(r.capacity(), 16 * MiB) << "never beyond the ceiling";
  // The survivors are the newest entries, each still intact.
  ASSERT_LT(r.len(), fills.size());
  std::vector<uint8_t> tail(fills.end() - long(r.len()), fills.end());
  checkIntact(r, tail);
  // Keep pushing: memory stays bounded, content stays intact.
  for (int i = 0; i < 200; i++) {
    pushN(r, 700 * 1024 + size_t(i) * 1000, uint8_t(i), facts(100 + i, true));
    ASSERT_LE(r.capacity(), 16 * MiB);
  }
  EXPECT_EQ(r.bytes(r.at(r.len() - 1))[0], uint8_t(199));
}

// Fragments of every size wrap, evict, grow and get trimmed in every order: the newest ones
// survive, each with its own bytes, and a fragment is only refused by a too-small ring.
TEST(ClipRing, MixedSizesWrapAndEvictIntact) {
  for (size_t max : {4 * MiB, 16 * MiB}) {
    clipRing r(max);
    std::vector<uint8_t> fills;  // of every fragment pushed, oldest first
    lcg next{12345};
    for (int i = 0; i < 1500; i++) {
      size_t n = next() % 3 == 0 ? 600 * 1024 + next() * 16 : 1024 + next() * 4;
      const uint8_t fill = uint8_t(i % 251 + 1);
      pushN(r, n, fill, facts(i * 0.04, i % 50 == 0));
      fills.push_back(fill);
      ASSERT_GT(r.len(), 0u);
      ASSERT_EQ(r.at(r.len() - 1).n, n) << "the newest is stored";
      if (i % 97 == 0) r.trim(t0 + std::chrono::milliseconds(i * 40 - 3000));
      // No two live entries overlap and each keeps its bytes at both ends (checkIntact reads
      // every byte: only now and then).
      std::vector<uint8_t> tail(fills.end() - long(r.len()), fills.end());
      if (i % 500 == 0 || i == 1499) {
        ASSERT_NO_FATAL_FAILURE(checkIntact(r, tail)) << "push " << i << ", ring " << max;
      }
      for (size_t k = 0; k < r.len(); k++) {
        auto b = r.bytes(r.at(k));
        ASSERT_EQ(b.front(), tail[k]) << "push " << i << ", entry " << k << ", ring " << max;
        ASSERT_EQ(b.back(), tail[k]) << "push " << i << ", entry " << k << ", ring " << max;
      }
      for (size_t k = 0; k + 1 < r.len(); k++) {
        const frag& a = r.at(r.len() - 1);
        const frag& o = r.at(k);
        ASSERT_TRUE(a.off + a.n <= o.off || o.off + o.n <= a.off) << "push " << i << " overlaps entry " << k;
      }
    }
    EXPECT_LE(r.capacity(), max);
  }
}

// A push in two halves stores what push stores, where push stores it, evicting the same entries.
// The open room never shares a byte with a live entry (the recorder fills it without its lock
// while writers may read live entries), and a room left uncommitted (a failed read) leaves the
// entries, their bytes and the write position as they were.
TEST(ClipRing, ReserveCommitMatchesPush) {
  for (size_t max : {4 * MiB, 16 * MiB}) {
    clipRing pushed(max), halves(max);
    lcg next{777};
    for (int i = 0; i < 800; i++) {
      SCOPED_TRACE(testing::Message() << "push " << i << ", ring " << max);
      const size_t n = next() % 4 == 0 ? 500 * 1024 + next() * 8 : 512 + next() * 2;
      const uint8_t fill = uint8_t(i % 251 + 1);
      const frag f = facts(i * 0.04, i % 25 == 0);
      const bool evictedByPush = pushN(pushed, n, fill, f);

      bool evicted = false;
      uint8_t* room = halves.reserve(n, evicted);
      ASSERT_NE(room, nullptr);
      auto clear = [&] {
        for (size_t k = 0; k < halves.len(); k++) {
          auto e = halves.bytes(halves.at(k));
          ASSERT_TRUE(e.data() + e.size() <= room || room + n <= e.data()) << "room overlaps entry " << k;
        }
      };
      ASSERT_NO_FATAL_FAILURE(clear());
      if (i % 7 == 3) {  // the read fails half-way: nothing is committed
        std::vector<frag> before;
        std::vector<uint8_t> firsts;
        for (size_t k = 0; k < halves.len(); k++) {
          before.push_back(halves.at(k));
          firsts.push_back(halves.bytes(halves.at(k)).front());
        }
        std::memset(room, 0xEE, n / 2);
        bool again = false;
        ASSERT_EQ(halves.reserve(n, again), room) << "the write position moved";
        EXPECT_FALSE(again);
        ASSERT_EQ(halves.len(), before.size());
        for (size_t k = 0; k < halves.len(); k++) {
          ASSERT_EQ(halves.at(k).off, before[k].off);
          ASSERT_EQ(halves.bytes(halves.at(k)).front(), firsts[k]);
          ASSERT_EQ(halves.bytes(halves.at(k)).back(), firsts[k]);
        }
      }
      std::memset(room, fill, n);
      ASSERT_TRUE(halves.commit(f));
      EXPECT_FALSE(halves.commit(f)) << "one commit per room";
      EXPECT_EQ(evicted, evictedByPush);
      ASSERT_EQ(halves.len(), pushed.len());
      for (size_t k = 0; k < halves.len(); k++) {
        const frag &h = halves.at(k), &p = pushed.at(k);
        ASSERT_EQ(h.off, p.off) << "entry " << k;
        ASSERT_EQ(h.n, p.n) << "entry " << k;
        ASSERT_EQ(h.arrival, p.arrival) << "entry " << k;
        ASSERT_EQ(halves.bytes(h).front(), pushed.bytes(p).front()) << "entry " << k;
        ASSERT_EQ(halves.bytes(h).back(), pushed.bytes(p).back()) << "entry " << k;
      }
      if (i % 61 == 0) {
        const clipTime cut = t0 + std::chrono::milliseconds(i * 40 - 2000);
        pushed.trim(cut);
        halves.trim(cut);
      }
    }
  }
}

// A commit stores only the room just reserved: none after a refused reservation, a second
// commit, or a change of the ring in between.
TEST(ClipRing, CommitNeedsTheOpenRoom) {
  clipRing r(4 * MiB);
  EXPECT_FALSE(r.commit(facts(0, true))) << "nothing reserved yet";
  pushN(r, 1000, 1, facts(0, true));
  bool evicted = true;
  EXPECT_EQ(r.reserve(5 * MiB, evicted), nullptr) << "over the ceiling";
  EXPECT_FALSE(evicted);
  EXPECT_FALSE(r.commit(facts(1, true)));
  checkIntact(r, {1});

  struct {
    const char* name;
    void (*change)(clipRing&);
  } between[] = {
      {"push", [](clipRing& x) { pushN(x, 500, 2, facts(2, false)); }},
      {"grow", [](clipRing& x) { x.grow(); }},
      {"clear", [](clipRing& x) { x.clear(); }},
      {"reset", [](clipRing& x) { x.reset(1); }},
  };
  for (const auto& c : between) {
    SCOPED_TRACE(c.name);
    clipRing x(16 * MiB);
    pushN(x, 1000, 1, facts(0, true));
    bool ev = false;
    ASSERT_NE(x.reserve(2000, ev), nullptr);
    c.change(x);
    const size_t len = x.len();
    EXPECT_FALSE(x.commit(facts(3, true)));
    EXPECT_EQ(x.len(), len);
  }
}

// The start of the ring's current buffer.
const uint8_t* base(const clipRing& r) { return r.bytes(r.at(0)).data() - r.at(0).off; }

// Lent bytes stay as they were however long the loan lasts: through wraps that skip tails, grows,
// evictions at the ceiling and clears, with fragments of mixed sizes, loans of live entries of
// every age, some ending at once and some held over many laps (a stalled disk). The ring stays
// intact meanwhile.
TEST(ClipRing, LentBytesStayAsTheyWere) {
  for (size_t max : {4 * MiB, 16 * MiB}) {
    clipRing r(max);
    struct held {
      clipLoan loan;
      uint8_t fill;
      int until;
    };
    std::vector<held> loans;
    std::vector<uint8_t> fills;
    lcg next{4242};
    for (int i = 0; i < 2500; i++) {
      SCOPED_TRACE(testing::Message() << "push " << i << ", ring " << max);
      const size_t n = next() % 5 == 0 ? 300 * 1024 + next() * 8 : 200 + next() * 2;
      const uint8_t fill = uint8_t(i % 251 + 1);
      pushN(r, n, fill, facts(i * 0.04, i % 40 == 0));
      fills.push_back(fill);
      if (i % 300 == 299) {
        r.clear();
        fills.clear();
        continue;
      }
      if (i % 53 == 0) r.trim(t0 + std::chrono::milliseconds(i * 40 - 4000));
      // Lend the newest entry most of the time, now and then an older one.
      const size_t k = next() % 4 == 0 ? next() % r.len() : r.len() - 1;
      const int hold = next() % 10 == 0 ? 200 + int(next() % 600) : int(next() % 4);
      loans.push_back({r.lend(r.at(k)), fills[fills.size() - r.len() + k], i + hold});
      for (auto& h : loans) {
        auto b = h.loan.span();
        ASSERT_EQ(b.front(), h.fill);
        ASSERT_EQ(b[b.size() / 2], h.fill);
        ASSERT_EQ(b.back(), h.fill);
      }
      std::erase_if(loans, [&](const held& h) { return h.until <= i; });
      std::vector<uint8_t> tail(fills.end() - long(r.len()), fills.end());
      for (size_t e = 0; e < r.len(); e++) {
        ASSERT_EQ(r.bytes(r.at(e)).front(), tail[e]) << "entry " << e;
        ASSERT_EQ(r.bytes(r.at(e)).back(), tail[e]) << "entry " << e;
      }
      ASSERT_LE(r.capacity(), max);
    }
    for (auto& h : loans)
      for (uint8_t c : h.loan.span()) ASSERT_EQ(c, h.fill);
  }
}

// Loans that end within a few fragments, as a writer's do, never make the ring leave its buffer,
// lap after lap: only a loan still out when its bytes come round again does.
TEST(ClipRing, ShortLoansKeepTheBuffer) {
  clipRing r(4 * MiB);
  pushN(r, 100, 1, facts(0, true));  // at its ceiling from here on
  const uint8_t* b = base(r);
  std::vector<clipLoan> out;
  for (int i = 1; i < 2000; i++) {  // about 8 laps of 3-30 KiB fragments
    pushN(r, 3000 + size_t(i % 10) * 3000, uint8_t(i), facts(i * 0.04, i % 50 == 0));
    out.push_back(r.lend(r.at(r.len() - 1)));
    if (out.size() > 3) out.erase(out.begin());
    ASSERT_EQ(base(r), b) << "moved at push " << i;
  }
  clipLoan stuck = r.lend(r.at(r.len() - 1));
  const uint8_t* was = stuck.span().data();
  const uint8_t fill = stuck.span().front();
  for (int i = 0; i < 400; i++) pushN(r, 30'000, 0xEE, facts(100 + i * 0.04, i % 50 == 0));
  EXPECT_NE(base(r), b) << "a lap later the ring moved on to a new buffer";
  EXPECT_EQ(stuck.span().data(), was);
  for (uint8_t c : stuck.span()) ASSERT_EQ(c, fill);
}

// A loan in the tail a wrap skipped: the pass after the wrap stops short of it, and the bytes
// are stored into only a pass later; they must stay as they were all the same.
TEST(ClipRing, LoanInASkippedTailStays) {
  constexpr size_t KiB = 1024;
  for (size_t late : {size_t(500), size_t(950), size_t(1900)}) {
    SCOPED_TRACE(late);
    clipRing r(4 * MiB);
    for (uint8_t i = 1; i <= 3; i++) pushN(r, 1000 * KiB, i, facts(i, true));  // [0, 3000 KiB)
    pushN(r, 900 * KiB, 4, facts(4, true));                                  // [3000, 3900 KiB)
    clipLoan held = r.lend(r.at(3));
    pushN(r, 1000 * KiB, 5, facts(5, true));  // wraps to 0
    pushN(r, 1000 * KiB, 6, facts(6, true));
    pushN(r, 2100 * KiB, 7, facts(7, true));  // does not fit after 2000 KiB: wraps, skipping the tail
    pushN(r, late * KiB, 8, facts(8, true));  // the next pass reaches the skipped tail
    pushN(r, 1500 * KiB, 9, facts(9, true));
    for (uint8_t c : held.span()) ASSERT_EQ(c, 4);
  }
}

TEST(ClipRing, FragmentOverCeilingIsNotStored) {
  clipRing r(8 * MiB);
  pushN(r, 1000, 1, facts(0, true));
  EXPECT_FALSE(pushN(r, 9 * MiB, 2, facts(1, true)));
  checkIntact(r, {1});
}

TEST(ClipRing, EvictingTheLastEntryEmptiesTheIndex) {
  clipRing r(4 * MiB);
  pushN(r, 3 * MiB, 1, facts(0, true));
  EXPECT_TRUE(pushN(r, 3 * MiB, 2, facts(1, true)));
  checkIntact(r, {2});
  EXPECT_EQ(r.at(0).off, 0u);
}

TEST(ClipRing, TrimKeepsKeyFrameBeforeCutoff) {
  clipRing r;
  r.reset(1);
  struct {
    double at;
    bool key;
  } in[] = {{0, true}, {4, true}, {8, false}, {12, true}, {16, false}};
  uint8_t n = 0;
  for (auto e : in) pushN(r, 100, ++n, facts(e.at, e.key));
  r.trim(t0 + 16s - clipRingKeep);
  ASSERT_EQ(r.len(), 4u);
  EXPECT_EQ(r.at(0).arrival, t0 + 4s);

  clipRing audioKeys;
  audioKeys.reset(1);
  pushN(audioKeys, 100, 1, facts(0, true));
  pushN(audioKeys, 100, 2, facts(1, true, 2));
  audioKeys.trim(t0 + 5s);
  EXPECT_EQ(audioKeys.len(), 2u) << "audio key frames are never start points";
}

TEST(ClipRing, StartPoint) {
  clipRing r;
  r.reset(1);
  for (int s : {0, 2, 4, 6, 8}) {
    pushN(r, 100, 1, facts(s, true));
    pushN(r, 100, 1, facts(s + 0.5, true, 2));  // audio between the key frames
    pushN(r, 100, 1, facts(s + 1, false));
  }
  auto sp = r.startPoint(t0 + 10s - 5s);
  ASSERT_TRUE(sp.ok);
  EXPECT_FALSE(sp.shortPre);
  EXPECT_EQ(r.at(sp.pos).arrival, t0 + 4s);

  sp = r.startPoint(t0 - 1s);
  ASSERT_TRUE(sp.ok);
  EXPECT_TRUE(sp.shortPre);
  EXPECT_EQ(sp.pos, 0u);

  clipRing empty;
  EXPECT_FALSE(empty.startPoint(t0).ok);
  clipRing audioOnly;
  audioOnly.reset(1);
  pushN(audioOnly, 100, 1, facts(0, true, 2));
  EXPECT_FALSE(audioOnly.startPoint(t0 + 1s).ok);
}

TEST(ClipRing, ResetKeepsBuffer) {
  clipRing r;
  pushN(r, 100, 1, facts(0, true));
  r.reset(7);
  EXPECT_EQ(r.len(), 0u);
  EXPECT_EQ(r.video(), 7u);
  EXPECT_EQ(r.capacity(), 4 * MiB);
  pushN(r, 100, 2, facts(1, true, 7));
  EXPECT_EQ(r.at(0).off, 0u);
}

}  // namespace
}  // namespace krv
