#include "core/age_clock.h"

#include <gtest/gtest.h>

#include "support/hand_clock.h"

using namespace krv;
using namespace std::chrono_literals;
using krvtest::handClock;

// The start's check against the newest time the host recorded, with and without a kernel that
// vouches for its clock: in doubt nothing is answered, so nothing is deleted by age.
TEST(AgeClock, StartTrustsOnlyAClockThatAgreesWithWhatWasRecorded) {
  struct Case {
    const char* name;
    std::optional<Duration> newestFromNow;  // the newest record, relative to the wall clock now
    bool synced;
    bool trusted;
  } cases[] = {
      {"nothing recorded", std::nullopt, false, true},
      {"recorded a minute ago", -1min, false, true},
      {"recorded a second ahead (a line just before the stop)", 1s, false, true},
      {"recorded six days ago, kept seven", -std::chrono::days{6}, false, true},
      {"recorded forty days ago", -std::chrono::days{40}, false, false},
      {"recorded forty days ago, NTP synchronised", -std::chrono::days{40}, true, true},
      {"clock sixty days behind the record", std::chrono::days{60}, false, false},
      {"clock sixty days behind, NTP synchronised", std::chrono::days{60}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clk = std::make_shared<handClock>();
    ageClock a(clk, [&] { return c.synced; });
    std::optional<WallTime> newest;
    if (c.newestFromNow) newest = clk->wall() + *c.newestFromNow;
    const std::string why = a.check(newest, std::chrono::days{7});
    EXPECT_EQ(why.empty(), c.trusted) << why;
    EXPECT_EQ(a.now().has_value(), c.trusted);
    if (c.trusted) {
      EXPECT_EQ(*a.now(), clk->wall());
    }
  }
}

// While the host runs, a step of an unsynchronised clock moves no age: the answer is the last
// trusted wall reading plus the boot clock's time since. A clock that was behind is trusted once
// it passes what was recorded; a synchronised kernel moves the anchor to the wall clock.
TEST(AgeClock, StepsAreNotAgesAndACorrectionIsTaken) {
  auto clk = std::make_shared<handClock>();
  std::atomic<bool> synced{false};
  ageClock a(clk, [&] { return synced.load(); });
  ASSERT_TRUE(a.check(clk->wall() - 1h, std::chrono::days{2}).empty());
  const WallTime t0 = clk->wall();
  const Duration b0 = clk->boot();
  clk->advance(10min);
  clk->stepWall(std::chrono::days{3});
  EXPECT_EQ(*a.now(), t0 + 10min) << "a forward step ages nothing";
  EXPECT_EQ(*a.atBoot(b0 + 5min), t0 + 5min);
  clk->stepWall(-std::chrono::days{3} - 2h);
  clk->advance(1min);
  EXPECT_EQ(*a.now(), t0 + 11min) << "nor a step back";
  synced = true;
  EXPECT_EQ(*a.now(), clk->wall()) << "NTP's time is taken as it is";
  synced = false;
  const WallTime corrected = clk->wall();
  clk->advance(1min);
  EXPECT_EQ(*a.now(), corrected + 1min);

  // A start under a clock behind the record: in doubt until the clock passes it.
  auto late = std::make_shared<handClock>();
  ageClock b(late, [] { return false; });
  const WallTime recorded = late->wall() + std::chrono::days{60};
  EXPECT_FALSE(b.check(recorded, std::chrono::days{7}).empty());
  EXPECT_FALSE(b.now());
  EXPECT_FALSE(b.atBoot(late->boot()));
  late->advance(1h);
  EXPECT_FALSE(b.now());
  late->stepWall(std::chrono::days{60});
  ASSERT_TRUE(b.now()) << "the clock came right";
  EXPECT_EQ(*b.now(), late->wall());
}
