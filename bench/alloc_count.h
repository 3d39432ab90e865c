// Heap allocation counts for benchmarks that show a path allocates nothing: `gAllocs` for the
// whole process, `tAllocs` for the calling thread. It replaces the global operator new and
// delete, so include it in exactly one file of a benchmark executable.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

inline std::atomic<uint64_t> gAllocs{0};
inline thread_local uint64_t tAllocs = 0;

// GCC cannot see that delete pairs with this new and warns about free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  tAllocs++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
