// ThreadSlots and its slot lock. The faults these would catch: two threads inside one slot at
// once (a lock that does not exclude, or publishes the value's writes late), and waiters that
// never let a holder that lost its core finish (more threads than cores, one slot for all).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/thread_slot.h"

namespace krv {
namespace {

TEST(ThreadSlots, OneSlotSharedByManyThreadsAdmitsOneAtATime) {
  // One slot: every thread, and the writer's pass, take the same lock. The count is a plain
  // integer, written only under it.
  ThreadSlots<uint64_t, 1> slots;
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  const auto enter = [&] {
    if (inside.exchange(true, std::memory_order_relaxed)) overlaps.fetch_add(1);
  };
  const auto leave = [&] { inside.store(false, std::memory_order_relaxed); };

  // Twice as many threads as the machine has cores, so that holders lose their cores to
  // waiters; a few holders stay inside long enough to be preempted.
  const unsigned threads = std::max(4u, 2 * std::thread::hardware_concurrency());
  constexpr uint64_t kRounds = 4000;
  std::vector<std::jthread> readers;
  for (unsigned t = 0; t < threads; ++t)
    readers.emplace_back([&, t] {
      for (uint64_t i = 0; i < kRounds; ++i)
        slots.with([&](uint64_t& n) {
          enter();
          ++n;
          if (t == 0 && i % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          leave();
        });
    });
  for (int i = 0; i < 200; ++i)
    slots.each([&](uint64_t&) {
      enter();
      leave();
    });
  readers.clear();

  uint64_t total = 0;
  slots.each([&](uint64_t& n) { total = n; });
  EXPECT_EQ(overlaps.load(), 0) << "two threads were inside one slot at once";
  EXPECT_EQ(total, threads * kRounds) << "an increment under the lock was lost";
}

}  // namespace
}  // namespace krv
