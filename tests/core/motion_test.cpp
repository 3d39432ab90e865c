// The motion-source seam: the decode pool, the signal queue, the detectError form and the
// three clock readings.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/motion.h"
#include "core/reaper.h"
#include "support/eventually.h"

using namespace krv;
using namespace std::chrono_literals;

namespace {

// Runs this test binary again under a wrapper command with one test selected; the exit status,
// or -1 when the wrapper itself could not run.
int runSelfUnder(const std::string& wrapper, const std::string& filter, const std::string& env) {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  exe[n] = 0;
  std::string cmd = env + " " + wrapper + " " + exe + " --gtest_filter=" + filter + " >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  if (rc == -1 || !WIFEXITED(rc)) return -1;
  return WEXITSTATUS(rc);
}

}  // namespace

TEST(DetectError, TextAndCause) {
  struct row {
    std::string status, reason;
    bool withErr;
    std::string text;
  } rows[] = {
      {"unsupported", "NO_ONVIF", true, "детекция: unsupported (NO_ONVIF): внутри"},
      {"auth_failed", "", true, "детекция: auth_failed: внутри"},
      {"unsupported", "UNSAFE_URI", false, "детекция: unsupported (UNSAFE_URI)"},
  };
  static const ErrorId inner{"внутри"};
  for (const auto& r : rows) {
    Error e = r.withErr ? makeDetectError(r.status, r.reason, Error(inner)) : makeDetectError(r.status, r.reason);
    EXPECT_EQ(e.message(), r.text);
    const detectError* d = asDetectError(e);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Status, r.status);
    EXPECT_EQ(d->Reason, r.reason);
    EXPECT_EQ(e.is(inner), r.withErr);
    // Wrapped once more, it is still found.
    EXPECT_NE(asDetectError(Error::wrap("снаружи", e)), nullptr);
  }
}

TEST(DecodePool, NeverMoreThanItsSizeAndCancellable) {
  decodePool pool(2);
  std::atomic<int> in{0}, most{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 20; ++k)
        ASSERT_TRUE(pool.run(Context::background(), [&] {
          int now = ++in;
          int m = most.load();
          while (now > m && !most.compare_exchange_weak(m, now)) {
          }
          std::this_thread::sleep_for(200us);
          --in;
        }));
    });
  for (auto& t : ts) t.join();
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(pool.peak(), most.load());

  // A full pool: a waiter whose context ends gets the context's error and runs nothing.
  decodePool one(1);
  std::atomic<bool> release{false}, ran{false};
  std::thread holder([&] { (void)one.run(Context::background(), [&] { while (!release) std::this_thread::sleep_for(1ms); }); });
  EXPECT_TRUE(krvtest::eventually([&] { return one.peak() > 0; }, 5s)) << "the holder never ran";
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread waiter([&, c = ctx] {
    auto st = one.run(c, [&] { ran = true; });
    EXPECT_FALSE(st);
  });
  std::this_thread::sleep_for(20ms);
  cancel();
  waiter.join();
  release = true;
  holder.join();
  EXPECT_FALSE(ran);
}

TEST(DecodePool, SizeFollowsTheAffinityMask) {
  if (const char* want = std::getenv("KRV_EXPECT_POOL")) {
    EXPECT_EQ(decodePoolSize(), std::atoi(want));
    return;
  }
  int rc = runSelfUnder("taskset -c 0", "DecodePool.SizeFollowsTheAffinityMask", "KRV_EXPECT_POOL=1");
  if (rc == -1) GTEST_SKIP() << "taskset is not available";
  EXPECT_EQ(rc, 0) << "under taskset -c 0 the pool must hold one place";
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(decodePoolSize(), std::max(1, CPU_COUNT(&set) / 4));
  EXPECT_EQ(sharedDecodePool()->size(), decodePoolSize());
}

TEST(SignalQueue, SendWaitsForRoomAndGivesWayToCancel) {
  signalQueue q(2);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  EXPECT_TRUE(q.send(ctx, {}));
  EXPECT_TRUE(q.send(ctx, {}));
  std::atomic<int> result{-1};
  std::thread t([&, c = ctx] { result = q.send(c, {}) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result.load(), -1);  // full: waits
  ASSERT_TRUE(q.tryTake());
  t.join();
  EXPECT_EQ(result.load(), 1);
  std::thread t2([&, c = ctx] { result = q.send(c, {}) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  cancel();
  t2.join();
  EXPECT_EQ(result.load(), 0);
  // waitUntil returns on a poke long before its time.
  auto start = Clock::now();
  std::thread poker([&] {
    std::this_thread::sleep_for(10ms);
    q.poke();
  });
  signalQueue empty;
  std::thread poker2([&] {
    std::this_thread::sleep_for(10ms);
    empty.poke();
  });
  empty.waitUntil(Context::background(), Clock::now() + 5s);
  poker.join();
  poker2.join();
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(ClockSeam, BootClockCountsTheTimeNamespaceOffset) {
  if (std::getenv("KRV_EXPECT_BOOT_AHEAD")) {
    const auto& c = systemClock();
    EXPECT_GE(c->boot() - c->mono(), std::chrono::hours(240) - 1min);
    return;
  }
  const auto& c = systemClock();
  EXPECT_GE(c->boot(), c->mono() - 1ms);
  const std::string wrap = "unshare --user --map-root-user --time --fork --boottime 864000";
  if (std::system((wrap + " true >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "unshare --time is not permitted here";
  int rc = runSelfUnder(wrap, "ClockSeam.BootClockCountsTheTimeNamespaceOffset", "KRV_EXPECT_BOOT_AHEAD=1");
  EXPECT_EQ(rc, 0) << "the gap clock must run 10 days ahead of CLOCK_MONOTONIC";
}

TEST(Reaper, JoinsFinishedThreads) {
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(spawnReaped([&] { ++ran; }));
  krvtest::eventually([&] { return ran == 5 && reapedPending() == 0; }, 2s);
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(reapedPending(), 0u);
}
