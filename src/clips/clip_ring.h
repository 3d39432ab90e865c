// The pre-roll ring of one camera recorder and the loans of its bytes to the clip writers.
//
// clipRing keeps the newest whole fragments (moof and mdat back to back) of the live stream in
// one byte buffer that starts at 4 MiB and doubles up to its ceiling (16 MiB), with an index of
// entries in arrival order. It never re-parses fragments. REQUIRES external synchronization: the
// owning recorder calls every method with its own lock held. Entries are lent (clipLoan) to the
// clip writers, which write them without that lock; the ring never stores into lent bytes. When
// it would, it moves its entries to a new buffer of the same size and leaves the old one to its
// loans: only a writer a whole ring behind (a stalled disk, bounded by its queue limit) makes it
// so, and that writer's loans then hold the old buffer until it has written or dropped them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace krv {

// A reading of CLOCK_BOOTTIME (clockSeam::boot of the clip manager's clock): arrivals, ring
// ages, post-rolls and stall tests are measured on it, so a step of the wall clock neither
// empties the pre-roll nor stretches or cuts a clip. Only differences mean anything.
struct clipBootClock {
  using rep = std::chrono::nanoseconds::rep;
  using period = std::chrono::nanoseconds::period;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<clipBootClock>;
  static constexpr bool is_steady = true;
};
using clipTime = clipBootClock::time_point;

inline constexpr size_t clipRingStart = 4 * 1024 * 1024;
inline constexpr size_t clipRingMax = 16 * 1024 * 1024;
// History kept behind the newest fragment: the key frame before this much time stays.
inline constexpr std::chrono::seconds clipRingKeep{11};

inline constexpr size_t clipLoanChunk = 64 * 1024;

// One buffer of a ring. Every byte stored in it has a logical position: its offset plus the
// buffer's size times the passes the writing made from its start (a wrap skips the tail, which
// counts as written). A loan counts in the bucket of the 64 KiB chunk its entry starts in (the
// logical chunk index modulo the bucket count), which tells the ring whether the bytes it is
// about to store into start a loan.
struct clipRingMem {
  explicit clipRingMem(size_t n);
  size_t bucket(uint64_t lpos) const { return size_t(lpos / clipLoanChunk % buckets); }
  // A loan starts at a logical position in [from, to) (or shares a chunk with one that does).
  bool lentFrom(uint64_t from, uint64_t to) const;

  std::unique_ptr<uint8_t[]> bytes;
  size_t size;
  // Outstanding loans start within the last `size` logical bytes: one more bucket than those
  // chunks, so no two of them share a bucket, and one for the chunk that straddles the window.
  size_t buckets;
  std::unique_ptr<std::atomic<uint32_t>[]> lent;
};

// The bytes of a ring entry lent to a reader that works without the ring owner's lock (a clip
// writer's worker writes them to its file). They stay as they are until the loan ends, whatever
// the ring does meanwhile: the ring never stores into lent bytes, and a buffer the ring left
// (grown, or moved from because lent bytes stood in the way) lives on until its last loan ends.
// Move-only; ending it (release or the destructor) is safe on any thread.
class clipLoan {
 public:
  clipLoan() = default;
  clipLoan(clipLoan&& o) noexcept { *this = std::move(o); }
  clipLoan& operator=(clipLoan&& o) noexcept;
  ~clipLoan() { release(); }
  std::span<const uint8_t> span() const { return {mem_ ? mem_->bytes.get() + off_ : nullptr, n_}; }
  size_t size() const { return n_; }
  explicit operator bool() const { return mem_ != nullptr; }
  void release();

 private:
  friend class clipRing;
  clipLoan(std::shared_ptr<clipRingMem> m, size_t off, size_t n, size_t bucket);

  std::shared_ptr<clipRingMem> mem_;
  size_t off_ = 0, n_ = 0, bucket_ = 0;
};

// One ring entry.
struct frag {
  uint32_t off = 0;  // byte position in the ring buffer
  uint32_t n = 0;    // moof plus mdat length
  clipTime arrival{};
  uint32_t track = 0;
  bool key = false;
  uint64_t tfdt = 0;
  uint32_t dur = 0;  // total sample duration, saturated to 32 bits
  uint64_t lpos = 0;  // logical position in the ring's buffer (clipRingMem)
};

// Saturating narrowing of a fragment duration into frag::dur.
constexpr uint32_t fragDur(uint64_t d) { return d > UINT32_MAX ? UINT32_MAX : uint32_t(d); }

class clipRing {
 public:
  explicit clipRing(size_t max = clipRingMax) : max_(max) {}
  clipRing(const clipRing&) = delete;
  clipRing& operator=(const clipRing&) = delete;

  size_t len() const { return idx_.size() - first_; }
  // Live entry i, 0 being the oldest.
  const frag& at(size_t i) const { return idx_[first_ + i]; }
  // The stored bytes of a live entry (valid until the next push, grow or reset).
  std::span<const uint8_t> bytes(const frag& f) const { return {base_ + f.off, f.n}; }
  // The same bytes, kept as they are until the loan ends.
  clipLoan lend(const frag& f) const;
  size_t capacity() const { return size_; }
  uint32_t video() const { return video_; }

  // Drops history before the last video key frame that arrived at or before cutoff.
  void trim(clipTime cutoff);
  // Stores the fragment as the newest entry; true when older entries were evicted for room.
  // `facts` supplies arrival, track, key, tfdt and dur; off and n are set here.
  bool push(std::span<const uint8_t> moof, std::span<const uint8_t> mdat, const frag& facts);

  // A push in two halves, for bytes that arrive from elsewhere (the recorder reads an mdat body
  // from the stream straight into its place): reserve makes room for n bytes at the write
  // position as push does (growing, evicting the oldest at the ceiling; `evicted` tells) and
  // returns it, null when n is over the ceiling; commit stores those bytes as the newest entry.
  // The room is no live entry's, so the caller may fill it without the owner's lock while other
  // threads read live entries under it; only the caller may change the ring in between. A fill
  // that fails simply never commits: the entries stay as they were (less those evicted for the
  // room, whose bytes the fill may have overwritten) and the write position does not move. Any
  // other change of the ring (push, grow, reset, clear, reserve) drops the reservation.
  uint8_t* reserve(size_t n, bool& evicted);
  // False, storing nothing, when no reservation is open.
  bool commit(const frag& facts);
  // Doubles the buffer (at most to max) and compacts the live entries to its start.
  void grow();

  struct start {
    size_t pos = 0;         // relative to the oldest live entry
    bool shortPre = false;  // no key frame at or before the asked time: the oldest one instead
    bool ok = false;        // false: the ring holds no video key frame
  };
  start startPoint(clipTime at) const;

  // Empties the ring for a new stream whose video track is `video`; the buffer is kept.
  void reset(uint32_t video);
  // Empties the ring (the connection was lost); the buffer is kept.
  void clear();

 private:
  bool overlaps(size_t pos, size_t n) const;
  void evictOldest();
  // The live entries compacted to the start of a new buffer of `size` bytes.
  void moveTo(size_t size);

  size_t max_;
  std::shared_ptr<clipRingMem> mem_;
  uint8_t* base_ = nullptr;  // mem_'s bytes
  size_t size_ = 0;
  std::vector<frag> idx_;
  size_t first_ = 0;
  size_t wpos_ = 0;
  uint64_t lwpos_ = 0;  // the logical position of wpos_
  uint32_t video_ = 0;
  // The open reservation: resN_ bytes at resPos_.
  bool reserved_ = false;
  size_t resPos_ = 0, resN_ = 0;
  uint64_t resLpos_ = 0;
};

}  // namespace krv
