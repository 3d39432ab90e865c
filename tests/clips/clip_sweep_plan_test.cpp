// The sweep's decisions over plain data: cut-off, sorting of listings, the age and quota walk
// and the two-step commit of the index.
#include "clips/clip_sweep_plan.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

namespace {

using namespace krv;
using namespace std::chrono;

// Local time zone for one test; restores the previous one.
class tzScope {
 public:
  explicit tzScope(const char* tz) {
    if (const char* o = std::getenv("TZ")) old_ = o, had_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~tzScope() {
    if (had_) ::setenv("TZ", old_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

sweepTime utc(int y, int mo, int d, int h, int mi = 0, int s = 0) {
  return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s);
}

std::string idN(int n) {
  char b[37];
  std::snprintf(b, sizeof b, "%08x-0000-4000-8000-000000000000", n);
  return b;
}

clipEnt ent(std::string name, int64_t size = 1, sweepTime t = {}, bool rej = false) {
  clipEnt e;
  e.Name = clipEntName(name);
  e.Size = size;
  e.MTime = t;
  e.Rejected = rej;
  return e;
}

TEST(ClipSweepPlan, CutoffIsCalendarDaysInLocalTime) {
  struct tc {
    const char* tz;
    sweepTime now;
    int days;
    hours back;
  } cases[] = {
      {"UTC", utc(2026, 3, 31, 10), 7, hours(168)},
      // Summer time began on 29 March: the same clock time a week earlier is 167 hours back.
      {"Europe/Berlin", utc(2026, 3, 31, 10), 7, hours(167)},
      // It ended on 25 October: 169 hours.
      {"Europe/Berlin", utc(2026, 10, 30, 11), 7, hours(169)},
      {"Europe/Berlin", utc(2026, 7, 1, 10), 30, hours(720)},
      {"Europe/Berlin", utc(2026, 3, 29, 10), 1, hours(23)},
  };
  for (const auto& c : cases) {
    tzScope z(c.tz);
    auto now = c.now + milliseconds(250);
    EXPECT_EQ(now - clipCutoff(now, c.days), c.back) << c.tz << " " << c.days;
  }
}

TEST(ClipSweepPlan, ListingsSortIntoItemsFirstRootWins) {
  const std::string a = idN(1), b = idN(2), c = idN(3);
  sweepItems s;
  s.add("def", "", {ent(a + ".mp4", 10), ent(b + ".mp4.part", 20), ent("notes.txt"), ent(c + ".mp4", 0, {}, true),
                    ent(idN(4) + ".MP4")});
  s.add("r000000000001", "r000000000001", {ent(a + ".mp4", 99), ent(c + ".mp4", 30), ent(a + ".mp4.part", 5)});
  s.add("r000000000002", "r000000000002", {});
  ASSERT_EQ(s.clips.size(), 2u);
  EXPECT_EQ(s.clips[0].id, a);
  EXPECT_EQ(s.clips[0].size, 10);
  EXPECT_EQ(s.clips[0].root, "");
  EXPECT_EQ(s.clips[1].id, c);  // rejected in the default root, valid in the chosen one
  EXPECT_EQ(s.clips[1].root, "r000000000001");
  ASSERT_EQ(s.parts.size(), 2u);
  EXPECT_EQ(s.parts[0].id, b);
  EXPECT_EQ(s.parts[1].root, "r000000000001");
  // Valid clip names, rejected ones included; other names do not count.
  EXPECT_EQ(s.present["def"], 3);
  EXPECT_EQ(s.present["r000000000001"], 3);
  EXPECT_EQ(s.present.count("r000000000002"), 1u);
  EXPECT_EQ(s.present["r000000000002"], 0);
}

TEST(ClipSweepPlan, DeleteOutcomes) {
  EXPECT_EQ(sweepDelOf({}), sweepDel::deleted);
  EXPECT_EQ(sweepDelOf(fail(Error::os(ENOENT, "unlinkat"))), sweepDel::deleted);
  EXPECT_EQ(sweepDelOf(fail(errClipBusy)), sweepDel::busy);
  EXPECT_EQ(sweepDelOf(fail(Error::os(EBUSY, "unlinkat"))), sweepDel::busy);
  EXPECT_EQ(sweepDelOf(fail(Error::os(EACCES, "unlinkat"))), sweepDel::failed);
  EXPECT_TRUE(sweepNotExist(Error::os(ENOENT, "open")));
  EXPECT_FALSE(sweepNotExist(Error::os(EACCES, "open")));
  EXPECT_EQ(sweepTarget(5368709120), 4831838190);
  EXPECT_EQ(sweepTarget(1073741824), 966367620);
}

constexpr int64_t GiB = 1073741824;

TEST(ClipSweepPlan, AgeAndQuotaWalk) {
  const auto now = utc(2026, 6, 10, 12);
  const auto cut = now - hours(24 * 7);
  struct item {
    int n;
    int64_t size;
    sweepTime t;
  };
  struct tc {
    const char* name;
    std::vector<item> clips, parts;
    std::vector<int> prot;
    std::vector<int> busy;
    int64_t quota;
    std::set<int> wantDeleted;
    int64_t wantTotal;
  } cases[] = {
      {"age: 7 d + 1 s goes, 6 d 23 h stays",
       {{1, 100, cut - seconds(1)}, {2, 100, now - hours(24 * 6 + 23)}}, {}, {}, {}, 5368709120, {1}, 100},
      {"age: an open event's clip stays whatever its age", {{1, 100, cut - hours(500)}}, {}, {1}, {}, 5368709120, {}, 100},
      {"age: a busy file stays and counts", {{1, 100, cut - hours(1)}}, {}, {}, {1}, 5368709120, {}, 100},
      {"quota: 6 GiB of 1 GiB clips down to the target, oldest first",
       {{1, GiB, now - hours(6)}, {2, GiB, now - hours(5)}, {3, GiB, now - hours(4)}, {4, GiB, now - hours(3)},
        {5, GiB, now - hours(2)}, {6, GiB, now - hours(1)}},
       {}, {}, {}, 5368709120, {1, 2}, 4 * GiB},
      {"quota: stops as soon as at the target",
       {{1, 537870930, now - hours(3)}, {2, 4831838190, now - hours(1)}, {3, 1, now - hours(2)}}, {}, {}, {},
       5368709120, {1, 3}, 4831838190},
      {"quota: protected oldest skipped but counted",
       {{1, 3 * GiB, now - hours(3)}, {2, 2 * GiB, now - hours(2)}, {3, GiB, now - hours(1)}}, {}, {1}, {},
       5368709120, {2}, 4 * GiB},
      {"quota: part files count, are never deleted; protected parts do not count",
       {{1, 2 * GiB, now - hours(3)}, {2, GiB, now - hours(2)}},
       {{7, 3 * GiB, now - hours(9)}, {8, 50 * GiB, now - hours(9)}}, {8}, {}, 5368709120, {1}, 4 * GiB},
      {"quota: a busy file is stepped over", {{1, 3 * GiB, now - hours(3)}, {2, 3 * GiB, now - hours(2)}}, {}, {},
       {1}, 5368709120, {2}, 3 * GiB},
      {"quota: exactly at the quota deletes nothing", {{1, 5368709120, now - hours(3)}}, {}, {}, {}, 5368709120, {},
       5368709120},
  };
  for (const auto& c : cases) {
    std::vector<sweepItem> clips, parts;
    for (const auto& i : c.clips) clips.push_back({idN(i.n), i.size, i.t, ""});
    for (const auto& i : c.parts) parts.push_back({idN(i.n), i.size, i.t, ""});
    std::unordered_set<std::string> prot, busy;
    for (int n : c.prot) prot.insert(idN(n));
    for (int n : c.busy) busy.insert(idN(n));
    std::vector<std::string> calls;
    auto w = sweepDecide(clips, parts, prot, cut, c.quota, [&](const sweepItem& it) {
      calls.push_back(it.id);
      return busy.count(it.id) ? sweepDel::busy : sweepDel::deleted;
    });
    std::set<std::string> want;
    int64_t freed = 0;
    for (int n : c.wantDeleted) want.insert(idN(n));
    for (const auto& i : c.clips)
      if (c.wantDeleted.count(i.n)) freed += i.size;
    EXPECT_EQ(std::set<std::string>(w.deleted.begin(), w.deleted.end()), want) << c.name;
    EXPECT_EQ(w.total, c.wantTotal) << c.name;
    EXPECT_EQ(w.freed, freed) << c.name;
    EXPECT_EQ(w.kept.size() + w.deleted.size(), clips.size()) << c.name;
    for (const auto& id : calls) {
      EXPECT_FALSE(prot.count(id)) << c.name << ": protected id offered for deletion";
      EXPECT_NE(id.substr(0, 8), "00000007") << c.name << ": a part file offered for deletion";
    }
  }
}

// The commit around the single-file lookups: a listed default root "", a chosen root "rA" that
// was listed and "rB" that was not.
TEST(ClipSweepPlan, CommitMergesWhatChangedDuringTheSweep) {
  const auto t0 = utc(2026, 6, 10, 12);
  clipIndex ix;
  ix.put(idN(1), {10, t0, ""});     // listed and kept: comes from the listing
  ix.put(idN(2), {20, t0, ""});     // deleted by this sweep
  ix.put(idN(3), {30, t0, "rB"});   // root not read: kept unchanged, not counted
  ix.put(idN(11), {110, t0, "rA"});  // indexed before the sweep, not listed: gone, not looked up
  ix.sweeping = true;
  ix.put(idN(4), {40, t0, "rA"});  // finished during the sweep, not listed: looked up, grew
  ix.put(idN(5), {50, t0, ""});    // finished during the sweep, gone when looked up
  const std::set<std::string> held{"", "rA"};
  sweepWalk w;
  w.kept = {{idN(1), 11, t0, ""}, {idN(6), 60, t0, ""}};
  w.deleted = {idN(2)};
  std::vector<sweepItem> parts = {{idN(7), 70, t0, ""}, {idN(8), 80, t0, "rA"}, {idN(9), 90, t0, ""}};
  std::set<std::string> busyNow{idN(8)};
  auto busy = [&](const std::string& id) { return busyNow.count(id) > 0; };

  auto next = sweepNextOf(w);
  EXPECT_EQ(next.used, 11 + 60);
  auto looked = sweepLookupsFor(ix, next, w, parts, held, busy);
  std::set<std::string> carried;
  for (const auto& c : looked.carries) carried.insert(c.id);
  EXPECT_EQ(carried, (std::set<std::string>{idN(4), idN(5)}));
  ASSERT_EQ(looked.parts.size(), 2u);  // the recording one is not looked up

  // Meanwhile, without mu: the API deletes 6 (listed) and 1, a clip 10 finishes, 9's event opens.
  ix.removedDuring = {idN(6), idN(1)};
  ix.drop(idN(6));
  ix.drop(idN(1));
  ix.put(idN(10), {100, t0, ""});
  busyNow.insert(idN(9));

  sweepFound found;
  found.carries[idN(4)] = clipFileInfo{44, t0 + seconds(1), "rA"};
  found.carries[idN(5)] = std::nullopt;
  found.parts = {70, 90};
  auto tot = sweepCommit(ix, next, w, held, looked, found, busy, true);

  std::set<std::string> ids;
  for (const auto& [id, f] : tot.files) ids.insert(id);
  EXPECT_EQ(ids, (std::set<std::string>{idN(3), idN(4), idN(10)}));
  EXPECT_EQ(tot.files[idN(4)].size, 44);
  EXPECT_EQ(tot.files[idN(3)].size, 30);
  EXPECT_EQ(tot.used, 44 + 100);
  EXPECT_EQ(std::set<std::string>(tot.dropped.begin(), tot.dropped.end()), (std::set<std::string>{idN(1), idN(6)}));
  EXPECT_EQ(std::set<std::string>(tot.carried.begin(), tot.carried.end()),
            (std::set<std::string>{idN(3), idN(4), idN(10)}));
  EXPECT_EQ(ix.perRoot, (std::unordered_map<std::string, int64_t>{{"", 1}, {"rA", 1}, {"rB", 1}}));
  EXPECT_EQ(ix.partUsed, 70);
  EXPECT_EQ(tot.partCount, 1);
  EXPECT_TRUE(ix.diskFull);
  EXPECT_FALSE(ix.sweeping);
  EXPECT_TRUE(ix.removedDuring.empty());
  EXPECT_TRUE(ix.addedDuring.empty());
}

// With every root listed, entries indexed before the sweep and missing from the listings are
// gone: nothing is looked up and nothing carried, whatever the size of the old index.
TEST(ClipSweepPlan, CommitWithEveryRootListedKeepsOnlyListedAndNew) {
  const auto t0 = utc(2026, 6, 10, 12);
  clipIndex ix;
  for (int n = 1; n <= 50; n++) ix.put(idN(n), {n, t0, n % 2 ? "" : "rA"});
  ix.sweeping = true;
  sweepWalk w;
  for (int n = 1; n <= 50; n += 5) w.kept.push_back({idN(n), n, t0, n % 2 ? "" : "rA"});
  auto next = sweepNextOf(w);
  const std::set<std::string> held{"", "rA"};
  auto none = [](const std::string&) { return false; };
  auto looked = sweepLookupsFor(ix, next, w, {}, held, none);
  EXPECT_TRUE(looked.carries.empty());
  auto tot = sweepCommit(ix, next, w, held, looked, {}, none, false);
  EXPECT_EQ(tot.files.size(), w.kept.size());
  EXPECT_TRUE(tot.carried.empty());
  int64_t sum = 0;
  for (const auto& k : w.kept) sum += k.size;
  EXPECT_EQ(tot.used, sum);
}

TEST(ClipSweepPlan, RecoveredClipKeepsTheStoredFields) {
  clipInfo rec{.State = "recording", .PreMS = 4800, .Codec = "avc1.64001f", .ShortPreroll = true};
  auto c = clipRecoveredInfo(&rec, 12345, "r0123456789ab");
  EXPECT_EQ(c, (clipInfo{.State = "partial", .DurationMS = 0, .PreMS = 4800, .Bytes = 12345, .Codec = "avc1.64001f",
                         .Reason = "CRASH", .ShortPreroll = true, .Root = "r0123456789ab"}));
  clipInfo failed{.State = "failed", .DurationMS = 3000, .Reason = "DISK_ERROR", .Root = "rffffffffffff"};
  c = clipRecoveredInfo(&failed, 9, "");
  EXPECT_EQ(c, (clipInfo{.State = "partial", .DurationMS = 3000, .Bytes = 9, .Reason = "CRASH"}));
  EXPECT_EQ(clipRecoveredInfo(nullptr, 7, ""), (clipInfo{.State = "partial", .Bytes = 7, .Reason = "CRASH"}));
}

}  // namespace
