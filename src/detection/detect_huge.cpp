// The journal's memory (see detect_huge.h).
#include "detection/detect_huge.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace krv {

namespace {

class hugeBlocks final : public std::pmr::memory_resource {
 public:
  ~hugeBlocks() override {
    for (void* b : blocks_) ::munmap(b, kBlock);
  }

 private:
  static constexpr size_t kBlock = size_t(2) << 20;

  static void* mapBlock(size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    (void)::madvise(p, bytes, MADV_NOHUGEPAGE);  // resident as used (detect_huge.h)
    return p;
  }
  static size_t roundUp(size_t b) { return (b + kBlock - 1) / kBlock * kBlock; }

  void* do_allocate(size_t bytes, size_t align) override {
    if (bytes >= kBlock / 2) return mapBlock(roundUp(bytes));
    size_t at = (used_ + align - 1) & ~(align - 1);
    if (blocks_.empty() || at + bytes > kBlock) {
      blocks_.reserve(blocks_.size() + 1);
      blocks_.push_back(mapBlock(kBlock));
      at = 0;
    }
    used_ = at + bytes;
    return static_cast<char*>(blocks_.back()) + at;
  }
  void do_deallocate(void* p, size_t bytes, size_t) override {
    if (bytes >= kBlock / 2) ::munmap(p, roundUp(bytes));
  }
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }

  std::vector<void*> blocks_;
  size_t used_ = 0;
};

}  // namespace

std::unique_ptr<std::pmr::memory_resource> newHugeBlocks() { return std::make_unique<hugeBlocks>(); }

heldPlaces::~heldPlaces() {
  for (auto [p, bytes] : maps_) ::munmap(p, bytes);
}

char* heldPlaces::map(size_t bytes, size_t full) {
  constexpr size_t kHuge = size_t(2) << 20;
  bytes = (bytes + kHuge - 1) / kHuge * kHuge;
  maps_.reserve(maps_.size() + 1);
  // One huge page more, so that the places can start on a huge-page boundary.
  void* p = ::mmap(nullptr, bytes + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  maps_.emplace_back(p, bytes + kHuge);
  char* base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~uintptr_t(kHuge - 1));
  // Huge pages where they are filled at once (fewer faults and TLB misses while a load builds
  // its events), ordinary ones elsewhere, resident as used (detect_huge.h).
  const size_t huge = full / kHuge * kHuge;
  if (huge) (void)::madvise(base, huge, MADV_HUGEPAGE);  // hints: small pages serve as well
  (void)::madvise(base + huge, bytes - huge, MADV_NOHUGEPAGE);  // as above
  next_ = base;
  left_ = bytes / size_;
  return next_;
}

void* heldPlaces::take() {
  if (free_) return std::exchange(free_, free_->next);
  if (left_ == 0) map(size_ * 1024, 0);
  --left_;
  return std::exchange(next_, next_ + size_);
}

char* heldPlaces::takeRun(size_t n) {
  if (n <= left_) {
    left_ -= n;
    return std::exchange(next_, next_ + n * size_);
  }
  char* run = map(n * size_, n * size_);
  next_ += n * size_;
  left_ -= n;
  return run;
}

void heldPlaces::give(void* p) noexcept { free_ = new (p) freePlace{free_}; }

loadArena::loadArena(size_t reserve) {
  size_ = (reserve + kHuge - 1) / kHuge * kHuge;
  // One huge page more, so that the arena can start on a huge-page boundary.
  void* p = ::mmap(nullptr, size_ + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    size_ = 0;
    return;
  }
  map_ = static_cast<char*>(p);
  base_ = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(map_) + kHuge - 1) & ~uintptr_t(kHuge - 1));
  (void)::madvise(base_, size_, MADV_HUGEPAGE);  // a hint
}

loadArena::~loadArena() {
  if (map_) ::munmap(map_, size_ + kHuge);
}

}  // namespace krv
