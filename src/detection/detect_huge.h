// The event journal's memory, in 2 MiB mappings:
//   - hugeBlocks: the blocks under the store's node pool (its maps and sets);
//   - heldPlaces: the places of the held events, handed out one by one or as one run;
//   - loadArena, loadAlloc, loadBuf: a load's own arrays, dropped when the load ends.
// A load's arrays are asked for as huge pages (a hint: without them they are ordinary pages):
// it builds 20,000 events and their tables at once, and in 4 KiB pages their first touch costs
// more than reading the journal. What the store keeps is in ordinary pages, touched as it is
// used: a few MiB of compact events, where a huge page would keep up to 2 MiB resident for the
// last few events of each mapping (a load's run of places is in huge pages where it fills them). None of them locks: each is used by one thread at a time
// (the store's under its mutex, an arena by the thread that owns it).
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <type_traits>
#include <utility>
#include <vector>

namespace krv {

// Hands out pieces of 2 MiB blocks; a request of a block or more gets a
// mapping of its own, which its release unmaps. Pieces are not reused: the pool over it keeps
// and reuses what it takes, and what it hands back (its own bookkeeping and the map's bucket
// arrays, which only grow) is bounded by the store's largest size. The blocks go with it.
std::unique_ptr<std::pmr::memory_resource> newHugeBlocks();

// The places of the held events: a load takes those of all the events it builds as one run of
// fresh memory, which its builders touch first, each its own part (from a pool, the loading
// thread would touch chunk after chunk alone). A freed place is kept for the next event; the
// places' memory stays until this ends.
class heldPlaces {
 public:
  explicit heldPlaces(size_t size) : size_(size) {}
  ~heldPlaces();
  heldPlaces(const heldPlaces&) = delete;
  heldPlaces& operator=(const heldPlaces&) = delete;
  void* take();
  // n places in a row: place i is at the result + i * size.
  char* takeRun(size_t n);
  void give(void* p) noexcept;

 private:
  struct freePlace {
    freePlace* next;
  };
  // A mapping of at least `bytes`, whose first `full` bytes are used at once (a load's run):
  // those of them that fill whole 2 MiB pages are asked for as huge pages, the rest not.
  char* map(size_t bytes, size_t full);
  const size_t size_;
  freePlace* free_ = nullptr;
  char* next_ = nullptr;  // unused places at the end of the last mapping
  size_t left_ = 0;
  std::vector<std::pair<void*, size_t>> maps_;
};

// The load's arrays (the records, the id tables, the read buffers, the selection) are touched
// once each and then dropped. In 4 KiB pages that first touch is a page fault per page, which
// costs more than the scan itself. Each thread of a load therefore takes them from an arena of
// its own: address space reserved once and asked for as huge pages, handed out from its start,
// so that only what is used is ever touched, in few faults. Nothing is given back before the
// arena ends. Fresh arena memory reads as zero.
class loadArena {
 public:
  static constexpr size_t kHuge = size_t(2) << 20;

  explicit loadArena(size_t reserve);
  ~loadArena();
  loadArena(const loadArena&) = delete;
  loadArena& operator=(const loadArena&) = delete;

  // nullptr when the arena is used up (the caller then takes heap memory).
  void* take(size_t bytes, size_t align) {
    size_t at = (used_ + align - 1) & ~(align - 1);
    if (!base_ || at > size_ || bytes > size_ - at) return nullptr;
    used_ = at + bytes;
    return base_ + at;
  }
  bool holds(const void* p) const {
    return base_ && static_cast<const char*>(p) >= base_ && static_cast<const char*>(p) < base_ + size_;
  }

 private:
  char* map_ = nullptr;
  char* base_ = nullptr;
  size_t size_ = 0;
  size_t used_ = 0;
};

// Memory from an arena, or from the heap without one (or when it is used up).
template <class T>
struct loadAlloc {
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  loadArena* arena = nullptr;
  loadAlloc() = default;
  explicit loadAlloc(loadArena* a) noexcept : arena(a) {}
  template <class U>
  loadAlloc(const loadAlloc<U>& o) noexcept : arena(o.arena) {}
  T* allocate(size_t n) {
    if (arena)
      if (void* p = arena->take(n * sizeof(T), alignof(T))) return static_cast<T*>(p);
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) noexcept {
    if (!arena || !arena->holds(p)) ::operator delete(p);
  }
  template <class U>
  bool operator==(const loadAlloc<U>& o) const noexcept {
    return arena == o.arena;
  }
};
template <class T>
using loadVec = std::vector<T, loadAlloc<T>>;

// A read buffer of the load, from an arena as its arrays are; never cleared, as it is only
// read into.
class loadBuf {
 public:
  loadBuf() = default;
  loadBuf(size_t n, loadArena* a) : alloc_(a), p_(n ? alloc_.allocate(n) : nullptr), n_(n) {}
  ~loadBuf() {
    if (p_) alloc_.deallocate(p_, n_);
  }
  loadBuf(loadBuf&& o) noexcept
      : alloc_(o.alloc_), p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  loadBuf& operator=(loadBuf&& o) noexcept {
    std::swap(alloc_, o.alloc_);
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    return *this;
  }
  char* get() const { return p_; }

 private:
  loadAlloc<char> alloc_;
  char* p_ = nullptr;
  size_t n_ = 0;
};

// Room for n objects of an implicit-lifetime type from the arena (fresh memory, touched only
// where written), or from the heap (kept in `spare`) when the arena is used up.
template <class T>
T* takeRoom(loadArena& a, size_t n, std::unique_ptr<T[]>& spare) {
  static_assert(std::is_trivially_destructible_v<T> && std::is_trivially_copyable_v<T>);
  if (void* p = a.take(std::max<size_t>(n, 1) * sizeof(T), alignof(T))) return static_cast<T*>(p);
  spare = std::make_unique_for_overwrite<T[]>(std::max<size_t>(n, 1));
  return spare.get();
}

}  // namespace krv
