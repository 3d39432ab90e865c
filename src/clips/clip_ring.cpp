#include "clips/clip_ring.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>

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

void clipRing::grow() {
  reserved_ = false;
  size_t next = std::min(size_ ? size_ * 2 : clipRingStart, max_);
  if (next <= size_) return;
  auto nb = std::make_unique_for_overwrite<uint8_t[]>(next);
  size_t w = 0;
  for (size_t i = first_; i < idx_.size(); i++) {
    frag& f = idx_[i];
    std::memcpy(nb.get() + w, buf_.get() + f.off, f.n);
    f.off = uint32_t(w);
    w += f.n;
  }
  buf_ = std::move(nb);
  size_ = next;
  wpos_ = w;
}

uint8_t* clipRing::reserve(size_t n, bool& evicted) {
  evicted = false;
  reserved_ = false;
  if (!buf_) {
    size_t first = std::min(clipRingStart, max_);
    buf_ = std::make_unique_for_overwrite<uint8_t[]>(first);
    size_ = first;
  }
  while (size_ < n) {
    if (size_ >= max_) return nullptr;
    grow();
  }
  size_t pos;
  for (;;) {
    pos = wpos_ + n > size_ ? 0 : wpos_;
    if (!overlaps(pos, n)) break;
    if (size_ < max_) grow();
    else {
      evictOldest();
      evicted = true;
    }
  }
  resPos_ = pos;
  resN_ = n;
  reserved_ = true;
  return buf_.get() + pos;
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
  idx_.push_back(f);
  wpos_ = resPos_ + resN_;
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

namespace {

struct pool {
  std::mutex mu;
  std::vector<std::unique_ptr<uint8_t[]>> free[5];
  size_t low[5] = {};  // the fewest buffers each free list held since the last trim
  std::chrono::steady_clock::time_point trimmedAt = std::chrono::steady_clock::now();
  std::atomic<size_t> allocated{0};
};

// Under p.mu: when a period has passed, moves the buffers no one needed during it to `out`.
void takeIdle(pool& p, std::chrono::steady_clock::time_point now, std::vector<std::unique_ptr<uint8_t[]>>& out) {
  if (now - p.trimmedAt < clipBufIdle) return;
  p.trimmedAt = now;
  for (size_t i = 0; i < 5; i++) {
    // The buffers at the front were returned first and have waited longest.
    auto& f = p.free[i];
    const auto k = static_cast<std::ptrdiff_t>(std::min(p.low[i], f.size()));
    std::move(f.begin(), f.begin() + k, std::back_inserter(out));
    f.erase(f.begin(), f.begin() + k);
    p.low[i] = f.size();
  }
}

// Frees what takeIdle took, outside the lock, and hands the freed pages back to the system.
void freeIdle(std::vector<std::unique_ptr<uint8_t[]>>& idle) {
  if (idle.empty()) return;
  idle.clear();
  ::malloc_trim(0);
}

pool& thePool() {
  static pool* p = new pool;  // never destroyed: writers may return buffers during exit
  return *p;
}

size_t classOf(size_t cap) {
  for (size_t i = 0; i < 5; i++)
    if (clipBufClasses[i] == cap) return i;
  return SIZE_MAX;
}

}  // namespace

clipBuf getClipBuf(size_t n) {
  pool& p = thePool();
  for (size_t i = 0; i < 5; i++) {
    if (clipBufClasses[i] < n) continue;
    {
      std::lock_guard lk(p.mu);
      if (!p.free[i].empty()) {
        auto b = std::move(p.free[i].back());
        p.free[i].pop_back();
        p.low[i] = std::min(p.low[i], p.free[i].size());
        return clipBuf(std::move(b), clipBufClasses[i], n);
      }
      p.low[i] = 0;
    }
    p.allocated++;
    return clipBuf(std::make_unique_for_overwrite<uint8_t[]>(clipBufClasses[i]), clipBufClasses[i], n);
  }
  p.allocated++;
  return clipBuf(std::make_unique_for_overwrite<uint8_t[]>(n), n, n);
}

void putClipBuf(clipBuf b) {
  if (!b) return;
  size_t i = classOf(b.capacity());
  if (i == SIZE_MAX) return;
  pool& p = thePool();
  const size_t keep = std::max<size_t>(1, clipBufPoolBytes / clipBufClasses[i]);
  std::unique_ptr<uint8_t[]> raw = b.release();
  std::vector<std::unique_ptr<uint8_t[]>> idle;
  {
    std::lock_guard lk(p.mu);
    takeIdle(p, std::chrono::steady_clock::now(), idle);
    if (p.free[i].size() < keep) {  // else raw frees the buffer
      if (p.free[i].capacity() == 0) p.free[i].reserve(keep);
      p.free[i].push_back(std::move(raw));
    }
  }
  freeIdle(idle);
}

void trimClipBufs(std::chrono::steady_clock::time_point now) {
  pool& p = thePool();
  std::vector<std::unique_ptr<uint8_t[]>> idle;
  {
    std::lock_guard lk(p.mu);
    takeIdle(p, now, idle);
  }
  freeIdle(idle);
}

clipBufStats clipBufPoolStats() {
  pool& p = thePool();
  clipBufStats s{};
  std::lock_guard lk(p.mu);
  for (size_t i = 0; i < 5; i++) s.freeBufs[i] = p.free[i].size();
  s.allocated = p.allocated.load();
  return s;
}

}  // namespace krv
