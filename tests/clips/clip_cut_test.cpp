// Clip cutting on a recorder fed box by box through its open seam, on a clock the test sets:
// where a clip starts (pre-roll), where it ends (post-roll, media cap), what it refuses, and
// the lifetime of a recorder whose read never ends.
#include <gtest/gtest.h>

#include "clip_rig.h"
#include "core/camtag.h"

using namespace krv;
using namespace cliptest;

namespace {

TEST(ClipCut, PreRollPostRollAndAudio) {
  struct row {
    const char* name;
    double first;      // first fragment, one video fragment per second from here, keys on even seconds
    bool keyAtFirst;   // the first fragment is a key frame whatever its second
    bool audio;
    int64_t preMS;
    bool shortPre;
    double startKey;   // arrival of the clip's first key frame
  } rows[] = {
      {"keys at 0,2,4,6,8: starts at 4", 0, true, false, 6000, false, 4},
      {"same with audio", 0, true, true, 6000, false, 4},
      {"oldest key at 7: short", 7, true, false, 3000, true, 7},
      {"no fragment yet: next live key", 10, false, false, 0, true, 10},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    rig r;
    r.ready();
    double s = c.first;
    for (; s < 10; s += 1) {
      r.at(s, video(s, c.keyAtFirst && s == c.first ? true : int(s) % 2 == 0));
      r.at(s + 0.5, audio(s + 0.5));
    }
    r.host->clk->set(10s);  // the event opens as it starts
    auto b = r.rec->beginIn(c.audio, r.ref(), r.event(10));
    ASSERT_TRUE(b.writer);
    EXPECT_EQ(b.info.State, "recording");
    EXPECT_EQ(b.info.PreMS, c.preMS);
    EXPECT_EQ(b.info.ShortPreroll, c.shortPre);
    r.rec->setEnd(b.writer, tAt(r, 12));
    // The video fragment of 22 s (end + 10 s) ends the clip and is not written; audio before it is.
    for (s = 10; s <= 23; s += 1) {
      r.at(s, video(s, int(s) % 2 == 0));
      r.at(s + 0.5, audio(s + 0.5));
    }
    ASSERT_TRUE(r.host->waitResults(1));
    auto res = r.host->resultsCopy()[0];
    EXPECT_EQ(res.state, "ready");
    EXPECT_FALSE(res.capped);
    EXPECT_EQ(res.preMS, c.preMS);
    EXPECT_EQ(res.shortPre, c.shortPre);
    int videoFrags = int(22 - c.startKey);
    int audioFrags = c.audio ? videoFrags : 0;  // x.5 from the start key to 21.5
    EXPECT_EQ(res.frags, videoFrags + audioFrags);
    EXPECT_EQ(res.durationMS, videoFrags * 1000);
    // The writer releases its folder once, after reporting.
    krvtest::eventually([&] { return r.releases->load() > 0; }, 5s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(r.releases->load(), 1);
  }
}

// The wall clock stepped (NTP after a boot without a real-time clock, a user setting the time)
// while the ring fills or during the event: the clip is the one the same stream gives without a
// step. Ring ages and the post-roll go by the boot clock; the event's end is its start plus its
// length, as the journal stores it.
TEST(ClipCut, AWallClockStepChangesNoClip) {
  using namespace std::chrono;
  struct row {
    const char* name;
    std::vector<std::pair<double, Duration>> steps;  // at fake second, by
  } rows[] = {
      {"no step", {}},
      {"back 2 h during the event", {{11, -hours(2)}}},
      {"forward 3 days during the event", {{11, hours(72)}}},
      {"forward 3 days while the ring fills, back before the event", {{0, hours(72)}, {9.7, -hours(72)}}},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    rig r;
    r.ready();
    size_t next = 0;
    auto stepUpTo = [&](double sec) {
      for (; next < c.steps.size() && c.steps[next].first <= sec; next++) r.host->clk->stepWall(c.steps[next].second);
    };
    std::optional<clipBegin> b;
    for (double s = 0; s <= 23; s += 1) {
      if (s == 10) {
        stepUpTo(9.9);
        b = r.rec->beginIn(false, r.ref(), r.event(10));
        ASSERT_TRUE(b->writer);
        EXPECT_EQ(b->info.PreMS, 6000);
        EXPECT_FALSE(b->info.ShortPreroll);
        // The event lasted 2 s.
        r.rec->setEnd(b->writer, tAt(r, 12));
      }
      stepUpTo(s);
      r.at(s, video(s, int(s) % 2 == 0));
    }
    ASSERT_TRUE(r.host->waitResults(1));
    auto res = r.host->resultsCopy()[0];
    EXPECT_EQ(res.state, "ready");
    EXPECT_FALSE(res.capped);
    EXPECT_EQ(res.preMS, 6000);
    EXPECT_FALSE(res.shortPre);
    EXPECT_EQ(res.frags, 18);  // the key frame of 4 s up to 21 s
    EXPECT_EQ(res.durationMS, 18000);
  }
}

TEST(ClipCut, TwoClipsShareTheStream) {
  rig r;
  r.ready();
  for (int s = 0; s < 6; s++) r.at(s, video(s, s % 2 == 0));
  auto a = r.rec->beginIn(false, r.ref(), r.event(6, "00000000-0000-4000-8000-00000000000a"));
  r.at(6, video(6, true));
  r.at(7, video(7, false));
  auto b = r.rec->beginIn(false, r.ref(), r.event(8, "00000000-0000-4000-8000-00000000000b"));
  ASSERT_TRUE(a.writer && b.writer);
  r.rec->setEnd(a.writer, tAt(r, 8));
  r.rec->setEnd(b.writer, tAt(r, 10));
  for (int s = 8; s <= 21; s++) r.at(s, video(s, s % 2 == 0));
  ASSERT_TRUE(r.host->waitResults(2));
  auto res = r.host->resultsCopy();  // in the order the writers finished their files
  std::sort(res.begin(), res.end(), [](auto& x, auto& y) { return x.id < y.id; });
  // The first clip ends at 18 s (the older writer, removed while the newer one is fed).
  EXPECT_EQ(res[0].frags, 18);  // 0 s to 17 s
  EXPECT_EQ(res[0].preMS, 6000);
  EXPECT_EQ(res[1].frags, 18);  // 2 s to 19 s
  EXPECT_EQ(res[1].preMS, 6000);
}

TEST(ClipCut, MediaCap) {
  struct row {
    const char* name;
    uint64_t base;
    uint32_t dur;      // of every fragment after the key
    double every;      // seconds between arrivals
    int64_t frags;     // written before the cap
    bool mistimed;     // the stream is logged as mistimed
  } rows[] = {
      // 90,000 per second: the fragment whose end passes 5,400,000 is the cap.
      {"sixty seconds", 0, 90000, 1.0, 60, false},
      // Within 20 % of arrival the media time still counts.
      {"media 15 % ahead", 0, 103500, 1.0, 53, false},
      // Near the top of the 64-bit range the end must not saturate away the duration.
      {"top of the range", UINT64_MAX - 1000, 6'000'000, 0.5, 1, false},
      // 0.8 s of media every 0.5 s, as go2rtc stretches a stream with B-frames: the media cap
      // would come after 37.5 s; the arrival cap takes the fragment that arrives at 60 s.
      {"media 60 % ahead: capped on arrival", 0, 72000, 0.5, 120, true},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    rig r;
    r.ready();
    r.at(0, pairOf(1, c.base, 100, true));
    auto b = r.rec->beginIn(false, r.ref(), r.event(0));
    ASSERT_TRUE(b.writer);
    uint64_t t = c.base + 100;
    for (int i = 1; i <= 130 && r.host->resultsCopy().empty(); i++) {
      r.at(i * c.every, pairOf(1, t, c.dur, i % 4 == 0));
      t += c.dur;
      if (r.rec->writerCount() == 0) break;
    }
    ASSERT_TRUE(r.host->waitResults(1));
    auto res = r.host->resultsCopy()[0];
    EXPECT_EQ(res.state, "ready");
    EXPECT_TRUE(res.capped);
    EXPECT_EQ(res.frags, c.frags);
    EXPECT_EQ(r.host->count("опережает время их прихода"), c.mistimed ? 1u : 0u);
  }
}

TEST(ClipCut, Refusals) {
  rig r;
  r.ready();
  r.at(0, video(0, true));
  auto a = r.rec->beginIn(false, r.ref(), r.event(1, "00000000-0000-4000-8000-000000000001"));
  auto b = r.rec->beginIn(false, r.ref(), r.event(1, "00000000-0000-4000-8000-000000000002"));
  ASSERT_TRUE(a.writer && b.writer);
  auto c = r.rec->beginIn(false, r.ref(), r.event(1, "00000000-0000-4000-8000-000000000003"));
  EXPECT_FALSE(c.writer);
  EXPECT_EQ(c.info.State, "failed");
  EXPECT_EQ(c.info.Reason, "BUSY");
  // Once one is finishing a new clip may open.
  r.rec->finish(a.writer, "failed", "STORE", false);
  auto d = r.rec->beginIn(false, r.ref(), r.event(1, "00000000-0000-4000-8000-000000000004"));
  EXPECT_TRUE(d.writer);
  r.rec->finish(b.writer, "failed", "STORE", false);
  r.rec->finish(d.writer, "failed", "STORE", false);

  struct row {
    clipState st;
    const char* reason;
  } rows[] = {
      {{"unavailable", "GO2RTC_DOWN", ""}, "GO2RTC_DOWN"},
      {{"off", "", ""}, "STREAM_DOWN"},
  };
  for (const auto& s : rows) {
    r.rec->setState(s.st);
    auto e = r.rec->beginIn(false, r.ref(), r.event(1));
    EXPECT_FALSE(e.writer);
    EXPECT_EQ(e.info.Reason, s.reason) << s.st.status;
  }
  // A manager that refuses the writer's task: no writer, nothing left in the list.
  r.rec->setState({"ready", "", "avc1.64001f"});
  r.host->refuse = true;
  auto f = r.rec->beginIn(false, r.ref(), r.event(1));
  EXPECT_FALSE(f.writer);
  EXPECT_EQ(f.info.Reason, "STOPPED");
  EXPECT_EQ(r.rec->writerCount(), 0u);
  r.host->refuse = false;

  r.rec->stop();
  auto g = r.rec->beginIn(false, r.ref(), r.event(1));
  EXPECT_FALSE(g.writer);
  EXPECT_EQ(g.info.Reason, "STOPPED");
  ASSERT_TRUE(r.host->waitResults(3));
  for (auto& res : r.host->resultsCopy()) EXPECT_EQ(res.reason, "STORE");
}

TEST(ClipCut, NoKeyFrameWithinTenSeconds) {
  rig r(20ms);
  ASSERT_TRUE(r.pipe().reading());  // connecting: no init yet
  auto b = r.rec->beginIn(false, r.ref(), r.event(0));
  ASSERT_TRUE(b.writer);
  EXPECT_EQ(b.info.State, "recording");
  EXPECT_TRUE(b.info.ShortPreroll);
  EXPECT_EQ(b.info.PreMS, 0);
  // Two steps below the clock-gap threshold, each seen by a tick.
  r.host->clk->set(6s);
  std::this_thread::sleep_for(100ms);
  r.host->clk->set(11s);
  ASSERT_TRUE(r.host->waitResults(1));
  auto res = r.host->resultsCopy()[0];
  EXPECT_EQ(res.state, "failed");
  EXPECT_EQ(res.reason, "STREAM_DOWN");
}

TEST(ClipCut, SlowDiskEndsPartial) {
  rig r;
  r.ready();
  auto slow = std::make_shared<latchFS>(r.fs);
  r.at(0, video(0, true, 1 << 20));
  auto b = r.rec->beginIn(false, r.ref(slow), r.event(0));
  ASSERT_TRUE(b.writer);
  // The pre-roll (1 MiB) plus 8 MiB may wait; the tenth more MiB is refused.
  for (int i = 1; i <= 12 && r.rec->writerCount() == 1; i++) r.at(i * 0.1, video(i * 0.1, false, 1 << 20));
  EXPECT_EQ(r.rec->writerCount(), 0u);
  slow->openGate();
  ASSERT_TRUE(r.host->waitResults(1));
  auto res = r.host->resultsCopy()[0];
  EXPECT_EQ(res.state, "partial");
  EXPECT_EQ(res.reason, "DISK_SLOW");
  EXPECT_EQ(res.frags, 8);  // the pre-roll and the seven that fitted beside it
}

TEST(ClipCut, LostConnectionEndsStartedClipsOnly) {
  rig r;
  r.ready();
  r.at(0, video(0, true));
  auto started = r.rec->beginIn(false, r.ref(), r.event(1, "00000000-0000-4000-8000-000000000001"));
  r.at(1, video(1, false));
  ASSERT_TRUE(started.writer && started.writer->started);
  r.pipe(0).close();  // the connection ends; the second clip opens while reconnecting
  ASSERT_TRUE(r.pipe(1).reading());
  auto waiting = r.rec->beginIn(false, r.ref(), r.event(2, "00000000-0000-4000-8000-000000000002"));
  ASSERT_TRUE(waiting.writer);
  ASSERT_TRUE(r.host->waitResults(1));
  EXPECT_EQ(r.host->resultsCopy()[0].state, "partial");
  EXPECT_EQ(r.host->resultsCopy()[0].reason, "STREAM_LOST");
  // The waiting clip starts on the next connection's first key frame.
  r.ready(1);
  r.at(3, video(3, true), 1);
  EXPECT_TRUE(waiting.writer->started);
  r.rec->setEnd(waiting.writer, tAt(r, 3));
  r.at(13, video(13, false), 1);
  ASSERT_TRUE(r.host->waitResults(2));
  auto res = r.host->resultsCopy()[1];
  EXPECT_EQ(res.state, "ready");
  EXPECT_EQ(res.frags, 1);
}

// A recorder whose read ignores cancellation: stop keeps its bound and logs, the owner drops
// every reference, and the late loop later ends its writer on objects that are still alive.
TEST(ClipRecorderLifetime, StuckReadOutlivesItsOwner) {
  auto r = std::make_unique<rig>();
  r->ready();
  r->at(0, video(0, true));
  auto b = r->rec->beginIn(false, r->ref(), r->event(0));
  ASSERT_TRUE(b.writer);
  auto pipe = r->pipes[0];
  {
    std::lock_guard lk(pipe->mu);
    pipe->ignoreCancel = true;
  }
  auto done = r->rec->done();
  auto host = r->host;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(r->rec->stop());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(host->count("клип: камера " + camTag("cam-1") + ": рекордер останавливается дольше 2s"), 1u);
  b.writer.reset();
  auto folder = r->tmp;  // the late loop still writes there
  r->owned = false;
  r.reset();
  EXPECT_FALSE(done->closed());
  {
    std::lock_guard lk(pipe->mu);
    pipe->release = true;
    pipe->cv.notify_all();
  }
  EXPECT_TRUE(done->waitFor(Context::background(), 5s));
  ASSERT_TRUE(host->waitResults(1));
  EXPECT_EQ(host->resultsCopy()[0].state, "partial");
  EXPECT_EQ(host->resultsCopy()[0].reason, "STOPPED");
  EXPECT_TRUE(host->waitLine("рекордер остановлен"));
  krvtest::eventually([&] { return host->tasks.load() == 0; }, 5s);
  EXPECT_EQ(host->tasks.load(), 0);
}

}  // namespace
