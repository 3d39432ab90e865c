// Reading the current go2rtc record from many threads at once: each thread reads through a slot
// of its own, and a publication must reach every slot and release the record it replaced.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <thread>
#include <vector>

#include "cameras/go2rtc.h"

namespace krv {
namespace {

// More threads than the handle has slots, so that some share one. After every publication each
// thread reads the new record, never the one before, and the replaced record ends as soon as
// nobody holds it (the slots keep none alive).
TEST(Go2rtcHandle, EveryThreadReadsEachPublishedRecordAndNoSlotKeepsTheOld) {
  go2rtc h(go2rtcOpts{});
  constexpr int kThreads = 24, kRounds = 4;
  std::vector<std::weak_ptr<go2rtcProc>> published;
  std::vector<const go2rtcProc*> want;
  auto publishNext = [&] {
    auto p = std::make_shared<go2rtcProc>();
    published.push_back(p);
    want.push_back(p.get());
    h.publish(std::move(p));
  };
  publishNext();
  std::atomic<int> stale = 0;
  std::vector<int> keptAlive;
  int round = 0;
  std::barrier sync(kThreads, [&]() noexcept {
    // Every thread has read and let go of this round's record.
    publishNext();
    keptAlive.push_back(published[size_t(round)].expired() ? 0 : 1);
    ++round;
  });
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&] {
        for (int r = 0; r < kRounds; ++r) {
          for (int i = 0; i < 3; ++i)
            if (h.cur().get() != want[size_t(r)]) ++stale;
          sync.arrive_and_wait();
        }
      });
  }
  EXPECT_EQ(stale.load(), 0) << "a thread read a record replaced before its read";
  ASSERT_EQ(keptAlive.size(), size_t(kRounds));
  for (int r = 0; r < kRounds; ++r) EXPECT_EQ(keptAlive[size_t(r)], 0) << "record " << r << " outlived its publication";
  EXPECT_EQ(h.cur().get(), want.back());
}

}  // namespace
}  // namespace krv
