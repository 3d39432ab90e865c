#include "detection/detect_tracker.h"

#include <gtest/gtest.h>

#include "core/camtag.h"

using namespace krv;
using namespace std::chrono_literals;

namespace {

const WallTime t0 = WallTime{} + std::chrono::days(20000);
Duration B(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }
WallTime T(double s) { return t0 + B(s); }
// A signal at second s on both clocks.
motionSignal sig(double s, bool active, double score = 0) { return {T(s), active, score, B(s)}; }

struct Step {
  enum Kind { Active, Inactive, Tick, Flush } kind;
  double at;
  double score = 0;
};

struct Want {
  size_t step;  // index of the step that yields the change
  std::string type;
  double start;
  double end = -1;  // -1: no end
  double score = -1;  // -1: no score
};

struct Harness {
  int ids = 0;
  std::vector<std::string> logs;
  eventTracker tr;
  explicit Harness(const std::string& source)
      : tr("cam", source, [this]() -> Result<std::string> { return "id" + std::to_string(++ids); },
           [this](const std::string& l) { logs.push_back(l); }) {}
  std::vector<eventChange> run(const Step& s) {
    switch (s.kind) {
      case Step::Active: return tr.feed(sig(s.at, true, s.score));
      case Step::Inactive: return tr.feed(sig(s.at, false, 0));
      case Step::Tick: return tr.tick(B(s.at));
      case Step::Flush: return tr.flush(B(s.at));
    }
    return {};
  }
};

std::vector<Step> every(Step::Kind k, double from, double to, double by = 1) {
  std::vector<Step> out;
  for (double t = from; t <= to + 1e-9; t += by) out.push_back({k, t});
  return out;
}

}  // namespace

TEST(EventTracker, Rules) {
  struct Case {
    std::string name, source;
    std::vector<Step> steps;
    std::vector<Want> want;
  };
  std::vector<Case> cases;
  cases.push_back({"snapshot opens on the second consecutive active sample",
                   "snapshot",
                   {{Step::Active, 0, 0.3}, {Step::Inactive, 1}, {Step::Active, 2, 0.4}, {Step::Active, 3, 0.6}},
                   {{3, "open", 2, -1, 0.6}}});
  {
    std::vector<Step> s;
    for (int t = 0; t <= 20; ++t) s.push_back({Step::Active, double(t), t == 0 ? 0.2 : t == 1 ? 0.1 : t == 20 ? 0.9 : 0.5});
    auto rest = every(Step::Inactive, 21, 31);
    s.insert(s.end(), rest.begin(), rest.end());
    // Open on the second sample; the sample at 30 s is the first 10 s after the last activity.
    cases.push_back({"snapshot idle close at the last activity", "snapshot", s,
                     {{1, "open", 0, -1, 0.2}, {30, "close", 0, 20, 0.9}}});
  }
  {
    std::vector<Step> s = {{Step::Active, 0}, {Step::Inactive, 5}};
    auto ticks = every(Step::Tick, 6, 16);
    s.insert(s.end(), ticks.begin(), ticks.end());
    cases.push_back({"camera closes 10 s after it said motion ended", "camera", s,
                     {{0, "open", 0}, {11, "close", 0, 5}}});
  }
  {
    std::vector<Step> s = {{Step::Active, 0}, {Step::Active, 4}};
    auto ticks = every(Step::Tick, 5, 35);
    s.insert(s.end(), ticks.begin(), ticks.end());
    // Motion stays on: no idle close; silence of 30 s closes at the last signal.
    cases.push_back({"camera lost signal", "camera", s, {{0, "open", 0}, {31, "close", 0, 4}}});
  }
  cases.push_back({"close before the start ends at the start",
                   "camera",
                   {{Step::Active, 10}, {Step::Active, 5}, {Step::Inactive, 6}, {Step::Tick, 15}, {Step::Tick, 16}},
                   {{0, "open", 10}, {4, "close", 10, 10}}});
  cases.push_back({"flush clears the run and closes at the last activity",
                   "snapshot",
                   {{Step::Flush, 0},
                    {Step::Active, 1, 0.5},
                    {Step::Flush, 2},
                    {Step::Active, 3, 0.5},
                    {Step::Active, 4, 0.7},
                    {Step::Active, 6, 0.1},
                    {Step::Flush, 9}},
                   {{4, "open", 3, -1, 0.7}, {6, "close", 3, 6, 0.7}}});
  // A camera says nothing more while its motion lasts: a run that ends then (the camera edited
  // or deleted) closes the event when it ends, not at the signal that opened it.
  cases.push_back({"camera motion still on at a flush ends at the flush",
                   "camera",
                   {{Step::Active, 0}, {Step::Flush, 4}},
                   {{0, "open", 0}, {1, "close", 0, 4}}});
  cases.push_back({"camera motion already off at a flush ends when it went off",
                   "camera",
                   {{Step::Active, 0}, {Step::Inactive, 3}, {Step::Flush, 7}},
                   {{0, "open", 0}, {2, "close", 0, 3}}});
  cases.push_back({"a flush never stretches an event past the longest",
                   "camera",
                   {{Step::Active, 0}, {Step::Flush, 400}},
                   {{0, "open", 0}, {1, "close", 0, 300}}});
  cases.push_back({"an inactive camera signal without an open event changes nothing",
                   "camera",
                   {{Step::Inactive, 0}, {Step::Tick, 100}, {Step::Active, 101}},
                   {{2, "open", 101}}});

  for (auto& c : cases) {
    Harness h(c.source);
    std::vector<std::pair<size_t, eventChange>> got;
    for (size_t i = 0; i < c.steps.size(); ++i)
      for (auto& ch : h.run(c.steps[i])) got.emplace_back(i, ch);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      const auto& [step, ch] = got[i];
      const Want& w = c.want[i];
      SCOPED_TRACE(c.name + " change " + std::to_string(i));
      EXPECT_EQ(step, w.step);
      EXPECT_EQ(ch.Type, w.type);
      EXPECT_EQ(ch.Camera, "cam");
      EXPECT_EQ(ch.Kind, "motion");
      EXPECT_EQ(ch.Source, c.source);
      EXPECT_EQ(ch.StartedAt, T(w.start));
      if (w.end < 0) { EXPECT_FALSE(ch.EndedAt); }
      else EXPECT_EQ(ch.EndedAt, T(w.end));
      if (w.score < 0) { EXPECT_FALSE(ch.Score); }
      else EXPECT_EQ(ch.Score, w.score);
    }
  }
}

// Motion reported on for 12 minutes: events are cut at exactly 300 s and the cutting signal
// opens the next one at its own time.
TEST(EventTracker, LongestEventIsCut) {
  Harness h("camera");
  std::vector<eventChange> got;
  for (int s = 0; s < 720; ++s)
    for (auto& c : h.tr.feed(sig(s, true, 0))) got.push_back(c);
  for (auto& c : h.tr.flush(B(719))) got.push_back(c);
  ASSERT_EQ(got.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[2 * i].Type, "open");
    EXPECT_EQ(got[2 * i].StartedAt, T(300 * i));
    EXPECT_EQ(got[2 * i + 1].Type, "close");
    EXPECT_EQ(got[2 * i + 1].ID, got[2 * i].ID);
  }
  EXPECT_EQ(got[1].EndedAt, T(300));
  EXPECT_EQ(got[3].EndedAt, T(600));
  EXPECT_EQ(got[5].EndedAt, T(719));

  // With ticks only, the close comes on the first tick at or after 300 s and nothing reopens.
  Harness q("camera");
  ASSERT_EQ(q.tr.feed(sig(0, true, 0)).size(), 1u);
  for (double t = 20; t < 300; t += 20) ASSERT_TRUE(q.tr.feed(sig(t, true, 0)).empty()) << t;
  auto c = q.tr.tick(B(300.2));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].EndedAt, T(300));
  EXPECT_TRUE(q.tr.tick(B(301)).empty());
}

// The wall clock stepped 5 s into a 9 s motion (NTP after a boot without a real-time clock):
// the event keeps its start and its 9 s, and neither the idle nor the longest-event rule moves.
TEST(EventTracker, AWallClockStepChangesNoEvent) {
  using std::chrono::hours;
  for (std::string source : {"camera", "snapshot"})
    for (Duration step : {Duration::zero(), Duration(-hours(2)), Duration(hours(72))}) {
      SCOPED_TRACE(source + " stepped by " + std::to_string(std::chrono::duration_cast<hours>(step).count()) + " h");
      Harness h(source);
      auto at = [&](double s, bool active) {
        motionSignal m = sig(s, active, active ? 0.5 : 0);
        if (s >= 5) m.at += step;
        return m;
      };
      std::vector<eventChange> got;
      auto take = [&](std::vector<eventChange> v) { got.insert(got.end(), v.begin(), v.end()); };
      for (int s = 0; s <= 9; ++s) {
        take(h.tr.feed(at(s, true)));
        take(h.tr.tick(B(s + 0.5)));
      }
      if (source == "camera") take(h.tr.feed(at(9, false)));
      for (int s = 10; s <= 25; ++s) take(h.tr.tick(B(s)));
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].Type, "open");
      EXPECT_EQ(got[0].StartedAt, T(0));
      EXPECT_EQ(got[1].Type, "close");
      EXPECT_EQ(got[1].StartedAt, T(0));
      EXPECT_EQ(got[1].EndedAt, T(9));
    }
}

TEST(EventTracker, StormRule) {
  Harness h("camera");
  auto openClose = [&](double t) {
    auto o = h.tr.feed(sig(t, true, 0));
    h.tr.feed(sig(t + 1, false, 0));
    h.tr.tick(B(t + 11));
    return o.size();
  };
  for (int i = 0; i < 30; ++i) ASSERT_EQ(openClose(60.0 * i), 1u) << i;
  EXPECT_FALSE(h.tr.storm(B(1799)));
  EXPECT_EQ(openClose(1800), 0u);  // the 31st within the hour
  EXPECT_TRUE(h.tr.storm(B(1800)));
  EXPECT_EQ(openClose(1900), 0u);
  ASSERT_EQ(h.logs.size(), 1u);  // one notice per hour
  EXPECT_EQ(h.logs[0], "детекция: " + camTag("cam") + ": шторм событий (более 30 в час), новые не создаются");
  EXPECT_TRUE(h.tr.storm(B(3599)));
  EXPECT_FALSE(h.tr.storm(B(3600)));  // the first open left the hour
  EXPECT_EQ(openClose(3600), 1u);
  EXPECT_EQ(h.ids, 31);
}

TEST(EventTracker, IdFailureLeavesTrackerIdle) {
  bool failNext = true;
  eventTracker tr("cam", "snapshot", [&]() -> Result<std::string> {
    if (failNext) {
      failNext = false;
      return fail(Error::text("no random"));
    }
    return std::string("id");
  });
  EXPECT_TRUE(tr.feed(sig(0, true, 0.5)).empty());
  EXPECT_TRUE(tr.feed(sig(1, true, 0.5)).empty());  // open refused: run cleared
  EXPECT_TRUE(tr.feed(sig(2, true, 0.5)).empty());
  auto c = tr.feed(sig(3, true, 0.5));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].StartedAt, T(2));
  EXPECT_FALSE(tr.storm(B(3)));
}

TEST(EventTracker, SourceSwitchKeepsOpenEvent) {
  Harness h("camera");
  ASSERT_EQ(h.tr.feed(sig(0, true, 0)).size(), 1u);
  h.tr.setSource("snapshot");
  // Snapshot rules now: the idle close no longer needs an inactive signal.
  auto c = h.tr.tick(B(10));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].Source, "snapshot");
  EXPECT_EQ(c[0].Score, 0.0);
  EXPECT_EQ(c[0].EndedAt, T(0));
}

TEST(EventTracker, DefaultIdsAreRandomUUIDs) {
  eventTracker tr("cam", "camera");
  auto a = tr.feed(sig(0, true, 0));
  tr.flush(B(1));
  auto b = tr.feed(sig(2, true, 0));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].ID.size(), 36u);
  EXPECT_EQ(a[0].ID[14], '4');
  EXPECT_NE(a[0].ID, b[0].ID);
}
