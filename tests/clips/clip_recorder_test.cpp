// The camera recorder against the go2rtc stand-in's stream.mp4 (H.264 High with AAC from
// ffmpeg, chunks that do not follow the boxes) and its stream faults: what status and reason each
// fault leaves, the backoff the sleep seam sees, and the reconnects that must not wait.
#include <gtest/gtest.h>

#include "clip_rec_fakes.h"
#include "core/camtag.h"
#include "fakes/go2rtc/standin.h"
#include "support/eventually.h"

using namespace krv;
using namespace cliptest;
using krv::testing::standIn;

namespace {

// What a stream.mp4 connection has handed the recorder: the moof boxes in every read but the
// latest (the reader asks for more only once it has parsed what it holds, but for the box it is
// in), and whether the recorder has closed the stream.
struct streamCount {
  std::atomic<int> moofsParsed{0};
  std::atomic<bool> closed{false};
};

class countingStream final : public clipByteStream {
 public:
  countingStream(std::unique_ptr<go2rtcStream> s, std::shared_ptr<streamCount> c) : s_(std::move(s)), c_(std::move(c)) {}
  ~countingStream() override { c_->closed = true; }
  Result<size_t> read(char* buf, size_t n) override {
    c_->moofsParsed = std::max(0, seen_ - 1);
    auto r = s_->read(buf, n);
    if (!r) return r;
    // A type can straddle two reads: the last three bytes are kept for the next.
    tail_.append(buf, *r);
    for (size_t i = tail_.find("moof"); i != std::string::npos; i = tail_.find("moof", i + 4)) ++seen_;
    tail_.erase(0, tail_.size() > 3 ? tail_.size() - 3 : 0);
    return r;
  }

 private:
  std::unique_ptr<go2rtcStream> s_;
  std::shared_ptr<streamCount> c_;
  int seen_ = 0;
  std::string tail_;
};

struct standInRig {
  standIn si;
  std::shared_ptr<go2rtcProc> p;
  std::shared_ptr<go2rtc> g = std::make_shared<go2rtc>(go2rtcOpts{});
  std::shared_ptr<recHost> host = std::make_shared<recHost>(false);
  std::shared_ptr<clipRecorder> rec;
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Duration>> sleeps = std::make_shared<std::vector<Duration>>();

  // counts: the recorder's stream.mp4 connections are counted there.
  explicit standInRig(const std::string& modes, const std::string& src = "testsrc:320x180,audio",
                      std::shared_ptr<streamCount> counts = nullptr)
      : si(modes) {
    p = launchGo2rtcTries(Context::background(), si.opts, go2rtcListenAddr);
    if (p->err || !p->call("PATCH", "/api/streams", {{"src", src}, {"name", "cam-1"}})) return;
    g->publish(p);
    host->setGo2rtc(g);
    rec = clipRecorder::make(host, "cam-1");
    if (counts)
      rec->open = [counts](const Context& ctx, const go2rtcProc& p,
                           const std::string& cam) -> Result<std::unique_ptr<clipByteStream>> {
        auto s = p.openStream(ctx, "/api/stream.mp4", {{"src", cam}});
        if (!s) return fail(s.error());
        return std::unique_ptr<clipByteStream>(std::make_unique<countingStream>(std::move(*s), counts));
      };
    rec->tickEvery = 100ms;
    rec->sleep = [mu = mu, sleeps = sleeps](const Context& ctx, Duration d, const signalChan*) {
      {
        std::lock_guard lk(*mu);
        sleeps->push_back(d);
      }
      return ctx.sleepFor(200ms);
    };
    EXPECT_TRUE(host->spawn([r = rec](const Context&) { r->run(); })) << "the recorder's run did not start";
  }
  ~standInRig() {
    if (rec) rec->stop();
    host->cancel();
    krvtest::eventually([&] { return host->tasks.load() == 0; }, 5s);
    if (p) p->stop();
  }
  bool up() const { return rec != nullptr; }
  std::vector<Duration> sleepsCopy() const {
    std::lock_guard lk(*mu);
    return *sleeps;
  }
  bool waitState(std::function<bool(const clipState&)> ok, Duration d = 30s) {
    return krvtest::eventually([&] { return ok(rec->stateCopy()); }, std::chrono::duration_cast<std::chrono::milliseconds>(d));
  }
  bool waitReady() {
    return waitState([](const clipState& s) { return s.status == "ready"; });
  }
  bool waitLost(const std::string& reason) {
    return waitState([&](const clipState& s) { return s.status == "reconnecting" && s.reason == reason; });
  }
  // Moves the wall clock forward in steps below the gap threshold, one watchdog tick apart.
  void advanceWall(Duration total, Duration step = 4s) {
    while (total > Duration::zero()) {
      Duration d = std::min(total, step);
      host->clk->advance(d);
      total -= d;
      std::this_thread::sleep_for(250ms);
    }
  }
};

#define NEED_UP(r) ASSERT_TRUE((r).up()) << "the stand-in did not start"

TEST(ClipRecorderStandIn, StreamFaults) {
  struct row {
    const char* mode;
    bool readyFirst;   // an init is read before the fault
    Duration advance;  // wall time the test lets pass after the connection began
    const char* reason;
  } rows[] = {
      {"stream=mooffirst", false, {}, "STREAM_BAD"},
      {"stream=tfdtback", true, {}, "STREAM_BAD"},
      {"stream=shortmdat", true, {}, "STREAM_BAD"},
      {"stream=moovmid", true, {}, "STREAM_BAD"},
      {"stream=audioonly", true, 6s, "STREAM_STALL"},
      {"stream=silentafter", true, 6s, "STREAM_STALL"},
      {"stream=noinit", false, 12s, "STREAM_FAILED"},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.mode);
    standInRig r(c.mode);
    NEED_UP(r);
    if (c.readyFirst) {
      ASSERT_TRUE(r.waitReady());
      EXPECT_TRUE(r.rec->stateCopy().codec.starts_with("avc1.64")) << r.rec->stateCopy().codec;
    } else {
      std::this_thread::sleep_for(1s);  // the attempt is under way, no init
      EXPECT_NE(r.rec->stateCopy().status, "ready");
    }
    if (c.advance > Duration::zero()) r.advanceWall(c.advance);
    ASSERT_TRUE(r.waitLost(c.reason)) << r.rec->stateCopy().status << " " << r.rec->stateCopy().reason;
    // A bad or stalled stream waits before the next attempt.
    ASSERT_TRUE(r.waitState([&](const clipState&) { return !r.sleepsCopy().empty(); }));
    EXPECT_EQ(r.sleepsCopy()[0], clipBackoffMin);
    EXPECT_GE(r.host->reconnects.load(), 1);
    EXPECT_TRUE(r.host->waitLine("клип: камера " + camTag("cam-1") + ": поток прерван (" + c.reason + "), переподключение"));
  }
}

TEST(ClipRecorderStandIn, FreeBoxBeforeMoovIsSkipped) {
  auto counts = std::make_shared<streamCount>();
  standInRig r("stream=freefirst", "testsrc:320x180,audio", counts);
  NEED_UP(r);
  ASSERT_TRUE(r.waitReady());
  // Fifty fragments after the skipped box are read as fragments, on the first connection.
  ASSERT_TRUE(r.waitState([&](const clipState&) { return counts->moofsParsed >= 50 || counts->closed; }));
  EXPECT_FALSE(counts->closed) << r.rec->stateCopy().reason;
  EXPECT_EQ(r.rec->stateCopy().status, "ready");
  EXPECT_EQ(r.host->reconnects.load(), 0);
}

TEST(ClipRecorderStandIn, NotFoundBacksOffToThirtySeconds) {
  standInRig r("stream=404");
  NEED_UP(r);
  ASSERT_TRUE(r.waitState([&](const clipState&) { return r.sleepsCopy().size() >= 7; }));
  EXPECT_EQ(r.rec->stateCopy().reason, "STREAM_FAILED");
  std::vector<Duration> want = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  auto got = r.sleepsCopy();
  got.resize(7);
  EXPECT_EQ(got, want);
  // The interrupted-stream line is limited to one a minute.
  EXPECT_EQ(r.host->count("поток прерван"), 1u);
}

TEST(ClipRecorderStandIn, StableConnectionResetsTheWait) {
  standInRig r("");
  NEED_UP(r);
  // 1: short; 2: 55 s, still short; 3: 60 s, stable; 4: short.
  Duration lived[] = {Duration::zero(), 55s, 60s, Duration::zero()};
  for (size_t i = 0; i < std::size(lived); i++) {
    ASSERT_TRUE(r.waitReady()) << i;
    r.advanceWall(lived[i]);
    r.rec->closeConn("STREAM_FAILED", false);
    ASSERT_TRUE(r.waitState([&](const clipState&) { return r.sleepsCopy().size() > i; })) << i;
  }
  std::vector<Duration> want = {1s, 2s, 1s, 2s};
  EXPECT_EQ(r.sleepsCopy(), want);
}

TEST(ClipRecorderStandIn, ReconnectsAtOnce) {
  struct row {
    const char* name;
    const char* reason;
    std::function<void(standInRig&)> act;
  } rows[] = {
      {"11 s step of the boot clock (a suspend)", "STREAM_FAILED", [](standInRig& r) { r.host->clk->stepBoot(11s); }},
      {"11 s jump of both clocks (the process was paused)", "STREAM_FAILED", [](standInRig& r) { r.host->clk->advance(11s); }},
      {"go2rtc republished", "GO2RTC_DOWN",
       [](standInRig& r) {
         auto p2 = std::make_shared<go2rtcProc>();
         p2->addr = r.p->addr;
         p2->auth = r.p->auth;
         r.g->publish(p2);
       }},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    standInRig r("");
    NEED_UP(r);
    ASSERT_TRUE(r.waitReady());
    c.act(r);
    ASSERT_TRUE(r.waitState([&](const clipState&) { return r.host->reconnects.load() >= 1; }));
    ASSERT_TRUE(r.waitReady());
    EXPECT_TRUE(r.sleepsCopy().empty());
    EXPECT_EQ(r.host->count(std::string("поток прерван (") + c.reason + ")"), 1u);
  }
}

// A step of the wall clock alone (NTP, a user setting the time) is no gap and no stall: the
// connection goes on.
TEST(ClipRecorderStandIn, AWallClockStepKeepsTheConnection) {
  for (Duration step : {Duration(std::chrono::hours(72)), Duration(-std::chrono::hours(2))}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::hours>(step).count());
    standInRig r("");
    NEED_UP(r);
    ASSERT_TRUE(r.waitReady());
    r.host->clk->stepWall(step);
    std::this_thread::sleep_for(600ms);  // six watchdog ticks
    EXPECT_EQ(r.host->reconnects.load(), 0);
    EXPECT_EQ(r.rec->stateCopy().status, "ready");
  }
}

TEST(ClipRecorderStandIn, ChangedInitIsLoggedOnce) {
  standInRig r("stream=changedinit", "testsrc:640x360");
  NEED_UP(r);
  ASSERT_TRUE(r.waitReady());
  EXPECT_EQ(r.host->count("init потока изменился"), 0u);  // the first connection logs nothing
  r.rec->closeConn("", true);
  ASSERT_TRUE(r.waitState([&](const clipState& s) { return s.status == "ready" && r.host->reconnects.load() == 1; }));
  EXPECT_EQ(r.host->count("клип: камера " + camTag("cam-1") +
                          ": init потока изменился (кодек, разрешение или параметры), кольцо начато заново"),
            1u);
}

// Without go2rtc: unavailable, and the wait is the backoff (no stand-in needed).
TEST(ClipRecorder, Go2rtcDown) {
  struct row {
    const char* name;
    std::function<std::shared_ptr<go2rtc>()> handle;
  } rows[] = {
      {"no handle", [] { return std::shared_ptr<go2rtc>(); }},
      {"nothing published", [] { return std::make_shared<go2rtc>(go2rtcOpts{}); }},
      {"exited", [] {
         auto g = runningGo2rtc();
         g->cur()->done->close();
         return g;
       }},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<recHost>(true);
    host->setGo2rtc(c.handle());
    auto rec = clipRecorder::make(host, "cam-1");
    auto seen = std::make_shared<std::atomic<int>>(0);
    rec->sleep = [seen](const Context& ctx, Duration, const signalChan*) {
      (*seen)++;
      return ctx.sleepFor(5ms);
    };
    ASSERT_TRUE(host->spawn([rec](const Context&) { rec->run(); }));
    krvtest::eventually([&] { return seen->load() >= 2; }, 2s);
    EXPECT_GE(seen->load(), 2);
    EXPECT_EQ(rec->stateCopy(), (clipState{"unavailable", "GO2RTC_DOWN", ""}));
    auto b = rec->beginIn(false, {}, detectEvent{});
    EXPECT_EQ(b.info.Reason, "GO2RTC_DOWN");
    EXPECT_TRUE(rec->stop());
    EXPECT_EQ(rec->stateCopy().status, "off");
    host->cancel();
  }
}

}  // namespace

namespace {

// A wait that gives up ends the loop even when nobody stopped the recorder: the watchdog must
// end with it, or run never returns.
TEST(ClipRecorder, LoopEndEndsTheWatchdog) {
  auto host = std::make_shared<recHost>(true);
  auto rec = clipRecorder::make(host, "cam-1");
  rec->sleep = [](const Context&, Duration, const signalChan*) { return false; };
  std::thread t([rec] { rec->run(); });
  EXPECT_TRUE(rec->done()->waitFor(Context::background(), 5s));
  t.join();
  EXPECT_EQ(rec->stateCopy().status, "off");
  EXPECT_EQ(host->count("рекордер остановлен"), 1u);
  host->cancel();
}

}  // namespace
