// A slot index for the calling thread, for state kept once per slot rather than once for all
// threads: threads that read it on every request then each write only their own slot's cache
// lines (a lock, a count), never one they all share. Threads take indexes in turn the first
// time they ask; with more threads than slots some share one, which stays correct (each slot
// has its own lock), only slower.
#pragma once

#include <atomic>
#include <cstddef>

namespace krv {

inline size_t threadSlot(size_t slots) {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % slots;
}

}  // namespace krv
