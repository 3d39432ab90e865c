#include "clips/clip_ring.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

namespace krv {

void clipRing::trim(clipTime cutoff) {
  size_t key = SIZE_MAX;
  for (size_t i = first_; i < idx_.size(); i++) {
    const frag& f = idx_[i];
    if (f.arrival > cutoff) break;
    if (f.key && f.track == video_) key = i;
  }
  if (key != SIZE_MAX) first_ = key;
}

// The live entries lie in arrival order as one run, or as two when the writing wrapped: the
// older run from the oldest entry up, the newer one from 0 up to wpos_. A push writes at wpos_
// or at 0, so only the run that lies ahead of it can be in the way, and only from its start.
bool clipRing::overlaps(size_t pos, size_t n) const {
  if (first_ >= idx_.size() || n == 0) return false;
  const size_t oldest = idx_[first_].off;
  const bool wrapped = idx_.back().off < oldest;
  if (pos == 0) return wrapped ? wpos_ > 0 : n > oldest;
  // pos == wpos_: unwrapped, nothing lies past the newest entry.
  return wrapped && pos + n > oldest;
}

void clipRing::evictOldest() {
  first_++;
  if (first_ >= idx_.size()) {
    idx_.clear();
    first_ = 0;
  }
}

clipRingMem::clipRingMem(size_t n)
    : bytes(std::make_unique_for_overwrite<uint8_t[]>(n)),
      size(n),
      buckets((n + clipLoanChunk - 1) / clipLoanChunk + 2),
      lent(std::make_unique<std::atomic<uint32_t>[]>(buckets)) {}

bool clipRingMem::lentFrom(uint64_t from, uint64_t to) const {
  if (to <= from) return false;
  const uint64_t first = from / clipLoanChunk, last = (to - 1) / clipLoanChunk;
  for (uint64_t c = first; c <= last && c - first < buckets; c++)
    // Acquire: a count seen back at 0 means the reader is done with those bytes (see release).
    if (lent[size_t(c % buckets)].load(std::memory_order_acquire) != 0) return true;
  return false;
}

clipLoan::clipLoan(std::shared_ptr<clipRingMem> m, size_t off, size_t n, size_t bucket)
    : mem_(std::move(m)), off_(off), n_(n), bucket_(bucket) {
  mem_->lent[bucket_].fetch_add(1, std::memory_order_relaxed);
}

clipLoan& clipLoan::operator=(clipLoan&& o) noexcept {
  if (this != &o) {
    release();
    mem_ = std::move(o.mem_);
    off_ = std::exchange(o.off_, 0);
    n_ = std::exchange(o.n_, 0);
    bucket_ = std::exchange(o.bucket_, 0);
  }
  return *this;
}

void clipLoan::release() {
  if (!mem_) return;
  // Release: the reads of these bytes come before the ring may store into them again.
  mem_->lent[bucket_].fetch_sub(1, std::memory_order_release);
  mem_.reset();
  off_ = n_ = bucket_ = 0;
}

clipLoan clipRing::lend(const frag& f) const { return clipLoan(mem_, f.off, f.n, mem_->bucket(f.lpos)); }

void clipRing::moveTo(size_t size) {
  reserved_ = false;
  auto nm = std::make_shared<clipRingMem>(size);
  size_t w = 0;
  for (size_t i = first_; i < idx_.size(); i++) {
    frag& f = idx_[i];
    std::memcpy(nm->bytes.get() + w, base_ + f.off, f.n);
    f.off = uint32_t(w);
    f.lpos = w;
    w += f.n;
  }
  mem_ = std::move(nm);  // the old buffer goes once its last loan has ended
  base_ = mem_->bytes.get();
  size_ = size;
  wpos_ = w;
  lwpos_ = w;
}

void clipRing::grow() {
  reserved_ = false;
  size_t next = std::min(size_ ? size_ * 2 : clipRingStart, max_);
  if (next <= size_) return;
  moveTo(next);
}

uint8_t* clipRing::reserve(size_t n, bool& evicted) {
  evicted = false;
  reserved_ = false;
  if (!mem_) {
    mem_ = std::make_shared<clipRingMem>(std::min(clipRingStart, max_));
    base_ = mem_->bytes.get();
    size_ = mem_->size;
  }
  while (size_ < n) {
    if (size_ >= max_) return nullptr;
    grow();
  }
  size_t pos;
  for (;;) {
    pos = wpos_ + n > size_ ? 0 : wpos_;
    if (overlaps(pos, n)) {
      if (size_ < max_) grow();
      else {
        evictOldest();
        evicted = true;
      }
      continue;
    }
    // The logical position of pos: a wrap (or a clear) goes on at the next pass. The bytes in
    // [pos, pos + n) were stored one pass earlier, and so were those of a tail the wrap skips;
    // a loan that starts in either would be overwritten now or by the next pass, which checks only
    // its own pass's bytes. Loans never start further back (each store checked what it covered),
    // so the buckets tell.
    const uint64_t at = pos == wpos_ && pos != 0 ? lwpos_ : (lwpos_ + size_ - 1) / size_ * size_;
    const uint64_t from = lwpos_ > size_ ? lwpos_ - size_ : 0, to = at + n > size_ ? at + n - size_ : 0;
    if (!mem_->lentFrom(from, to)) {
      resLpos_ = at;
      break;
    }
    // A writer has yet to write bytes that lie there (of an entry evicted or trimmed since it was
    // lent): they stay with the old buffer, and the live entries go on in a new one.
    moveTo(size_);
  }
  resPos_ = pos;
  resN_ = n;
  reserved_ = true;
  return base_ + pos;
}

bool clipRing::commit(const frag& facts) {
  if (!reserved_) return false;
  if (idx_.size() == idx_.capacity() && first_ > 0) {
    idx_.erase(idx_.begin(), idx_.begin() + ptrdiff_t(first_));
    first_ = 0;
  }
  frag f = facts;
  f.off = uint32_t(resPos_);
  f.n = uint32_t(resN_);
  f.lpos = resLpos_;
  idx_.push_back(f);
  wpos_ = resPos_ + resN_;
  lwpos_ = resLpos_ + resN_;
  reserved_ = false;
  return true;
}

bool clipRing::push(std::span<const uint8_t> moof, std::span<const uint8_t> mdat, const frag& facts) {
  bool evicted = false;
  uint8_t* p = reserve(moof.size() + mdat.size(), evicted);
  if (!p) return false;
  std::memcpy(p, moof.data(), moof.size());
  if (!mdat.empty()) std::memcpy(p + moof.size(), mdat.data(), mdat.size());
  commit(facts);
  return evicted;
}

clipRing::start clipRing::startPoint(clipTime at) const {
  start s;
  bool oldest = false;
  size_t oldestPos = 0;
  for (size_t i = first_; i < idx_.size(); i++) {
    const frag& f = idx_[i];
    if (!f.key || f.track != video_) continue;
    if (!oldest) {
      oldest = true;
      oldestPos = i - first_;
    }
    if (f.arrival <= at) {
      s.pos = i - first_;
      s.ok = true;
    }
  }
  if (s.ok) return s;
  if (oldest) return {oldestPos, true, true};
  return {};
}

void clipRing::reset(uint32_t video) {
  clear();
  video_ = video;
}

void clipRing::clear() {
  reserved_ = false;
  idx_.clear();  // keeps the index's capacity: no allocation on the next connection
  first_ = 0;
  wpos_ = 0;
}

}  // namespace krv
