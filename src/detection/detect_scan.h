// The first pass of the journal's load: every line of every day file is read through one
// reused buffer, and for each event id only a small record stays (revision, start, latest line
// time, where its winning line is, its last acknowledgement). The ids are spread over kShards
// tables by hash, so that the scans of several threads merge shard by shard on as many. Used
// by the loader (detect_load.cpp) alone; a scan and its room belong to one thread at a time.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "detection/detect_day_file.h"
#include "detection/detect_hash.h"
#include "detection/detect_huge.h"
#include "detection/detect_line.h"

namespace krv::journal_load {

constexpr size_t kReadChunk = 256 * 1024;
constexpr int kLocShift = 40;  // record location: file index << 40 | offset in the file
constexpr uint64_t kLocOffsetMask = (uint64_t(1) << kLocShift) - 1;

inline std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// An event id as a table key: the 16 bytes of a lower-case UUID (the ids this system makes),
// or, for any other text, its place in the scan's id arena.
struct idKey {
  uint64_t a = 0, b = 0;
  bool uuid = false;
  uint64_t hash = 0;
};

// Eight lower-case hex digits, as loaded (the first in the lowest byte), as their 32-bit value,
// eight at once: a byte that is not one (upper case too: an id is its exact bytes) sets a high
// bit in `bad`. Each range check adds to every byte what takes it to 0x80 at the range's bound;
// bytes under 0x80 carry nothing into their neighbours, and a byte above it is refused anyway.
inline uint64_t hex8(uint64_t x, uint64_t& bad) {
  constexpr uint64_t k80 = 0x8080808080808080ULL;
  const uint64_t ge0 = x + 0x5050505050505050ULL, gt9 = x + 0x4646464646464646ULL;
  const uint64_t gea = x + 0x1f1f1f1f1f1f1f1fULL, gtf = x + 0x1919191919191919ULL;
  bad |= ((((ge0 & ~gt9) | (gea & ~gtf)) & k80) ^ k80) | (x & k80);
  // A digit's value is its low nibble, a letter's its low nibble + 9 (bit 6 tells them apart);
  // then pairs of nibbles, of bytes and of halves are joined, the first one high.
  uint64_t v = (x & 0x0f0f0f0f0f0f0f0fULL) + ((x >> 6) & 0x0101010101010101ULL) * 9;
  v = ((v & 0x000f000f000f000fULL) << 4) | ((v >> 8) & 0x000f000f000f000fULL);
  v = ((v & 0x000000ff000000ffULL) << 8) | ((v >> 16) & 0x000000ff000000ffULL);
  return ((v & 0xffff) << 16) | ((v >> 32) & 0xffff);
}

inline uint64_t loadBytes(const char* p, size_t n) {
  uint64_t v = 0;
  std::memcpy(&v, p, n);
  return v;
}

static_assert(std::endian::native == std::endian::little, "hex8 takes the first digit from the lowest byte");

inline bool uuidBits(std::string_view id, uint64_t& a, uint64_t& b) {
  if (id.size() != 36 || id[8] != '-' || id[13] != '-' || id[18] != '-' || id[23] != '-') return false;
  const char* p = id.data();
  uint64_t bad = 0;
  const uint64_t x0 = hex8(loadBytes(p, 8), bad), x1 = hex8(loadBytes(p + 9, 4) | loadBytes(p + 14, 4) << 32, bad);
  const uint64_t x2 = hex8(loadBytes(p + 19, 4) | loadBytes(p + 24, 4) << 32, bad), x3 = hex8(loadBytes(p + 28, 8), bad);
  if (bad) return false;
  a = x0 << 32 | x1;
  b = x2 << 32 | x3;
  return true;
}

// What pass 1 keeps of one event id.
struct loadRec {
  uint64_t k0, k1;  // the UUID's bytes, or offset and length in the id arena
  int64_t rev;      // revision of the winning "ev" line; 0 while there is none (only an "ack")
  WallTime seq;     // the winning line's place in the order of entry (detectLineSeq)
  WallTime lastAt;  // latest line time over the winning line and those it replaced
  uint64_t loc;     // where the winning line starts (before trimming)
  int64_t firstRev;  // revision of the first "ev" line this scan took (merging partial scans)
  uint32_t ack;      // 1 + index of the last acknowledgement in `acks`; 0 when none
  uint8_t flags;
};
// kRecDead: folded into the record of the same id in a later scan.
constexpr uint8_t kRecUuid = 1, kRecOpen = 2, kRecDead = 4;

struct ackRec {
  int64_t rev;
  uint32_t cloud, code;  // indexes into the interned words
};

inline idKey keyOf(std::string_view id) {
  idKey k;
  if (uuidBits(id, k.a, k.b)) {
    k.uuid = true;
    k.hash = mix64(k.a ^ mix64(k.b));
  } else {
    k.hash = mix64(std::hash<std::string_view>{}(id));
  }
  return k;
}

// The ids are spread over kShards tables by their hash, so that the tables of the scans of
// several threads can be merged shard by shard on as many threads. A record is named by its
// scan (of at most kMaxScans), its shard and its index there: the index takes the low 32 bits
// of a reference, as it does in a shard's slots. The shard is taken from hash bits that the
// slot index of a table under 2^28 slots and its tag (the upper half) leave alone.
constexpr uint32_t kShards = 8, kMaxScans = 32;
constexpr int kShardHashShift = 28;
constexpr int kShardShift = 32, kScanShift = 40;
using recRef = uint64_t;
inline uint32_t shardOf(const idKey& k) { return uint32_t(k.hash >> kShardHashShift) & (kShards - 1); }
inline recRef refOf(uint32_t scan, uint32_t shard, uint32_t idx) {
  return recRef(scan) << kScanShift | recRef(shard) << kShardShift | idx;
}
inline uint32_t shardOfRef(recRef ref) { return uint32_t(ref >> kShardShift) & (kShards - 1); }

// One shard: the records of its ids, their acknowledgements and the table that finds them.
class loadShard {
 public:
  loadShard(uint64_t bytes, loadArena* mem) : recs(loadAlloc<loadRec>(mem)), slots_(loadAlloc<uint64_t>(mem)) {
    // Sized for one event per line of a typical length; grows when ids are more numerous.
    size_t expect = size_t(std::min<uint64_t>(bytes / (448 * kShards), uint64_t(1) << 24));
    recs.reserve(expect + 256);
    size_t cap = 1024;
    while (cap * 5 < expect * 9) cap <<= 1;  // under 0.55 full
    slots_.assign(cap, 0);
    words.emplace_back();  // word 0: the empty text
  }

  loadVec<loadRec> recs;
  std::vector<ackRec> acks;
  std::deque<std::string> words;  // acknowledgement words and codes, each once
  std::string arena;               // ids that are not UUIDs

  bool sameID(const loadRec& r, const idKey& k, std::string_view id) const {
    if (k.uuid) return (r.flags & kRecUuid) && r.k0 == k.a && r.k1 == k.b;
    return !(r.flags & kRecUuid) && r.k1 == id.size() && std::memcmp(arena.data() + r.k0, id.data(), id.size()) == 0;
  }

  void prefetch(const idKey& k) const { __builtin_prefetch(&slots_[size_t(k.hash) & (slots_.size() - 1)]); }

  // id is only read for a key that is not a UUID.
  uint32_t recForKey(const idKey& k, std::string_view id) {
    const uint64_t tag = k.hash >> 32;
    size_t mask = slots_.size() - 1;
    for (size_t i = size_t(k.hash) & mask;; i = (i + 1) & mask) {
      uint64_t s = slots_[i];
      if (s == 0) {
        uint32_t idx = uint32_t(recs.size());
        loadRec r{};
        if (k.uuid) {
          r.k0 = k.a;
          r.k1 = k.b;
          r.flags = kRecUuid;
        } else {
          r.k0 = arena.size();
          r.k1 = id.size();
          arena.append(id);
        }
        recs.push_back(r);
        slots_[i] = tag << 32 | (uint64_t(idx) + 1);
        if (++used_ * 10 > slots_.size() * 6) grow();
        return idx;
      }
      if ((s >> 32) == tag) {
        uint32_t idx = uint32_t(s & 0xffffffffu) - 1;
        if (sameID(recs[idx], k, id)) return idx;
      }
    }
  }

  void noteEv(const idKey& k, std::string_view id, int64_t rev, WallTime seq, bool open, WallTime lineTime,
              uint64_t loc) {
    loadRec& r = recs[recForKey(k, id)];
    if (r.rev > rev) return;
    // A newer (or equal, later) revision replaces the held one; the latest line time carries over.
    if (r.rev == 0) r.firstRev = rev;
    r.lastAt = r.rev == 0 ? lineTime : std::max(lineTime, r.lastAt);
    r.rev = rev;
    r.seq = seq;
    r.loc = loc;
    r.flags = uint8_t((r.flags & kRecUuid) | (open ? kRecOpen : 0));
  }

  void noteAck(const idKey& k, std::string_view id, int64_t rev, std::string_view cloud, std::string_view code) {
    loadRec& r = recs[recForKey(k, id)];
    ackRec a{rev, word(cloud, lastCloud_), word(code, lastCode_)};
    if (r.ack == 0) {
      acks.push_back(a);
      r.ack = uint32_t(acks.size());
    } else {
      acks[r.ack - 1] = a;
    }
  }

  // The record of the id, or nullptr.
  loadRec* find(const idKey& k, std::string_view id) {
    const uint64_t tag = k.hash >> 32;
    size_t mask = slots_.size() - 1;
    for (size_t i = size_t(k.hash) & mask;; i = (i + 1) & mask) {
      uint64_t s = slots_[i];
      if (s == 0) return nullptr;
      if ((s >> 32) == tag) {
        loadRec& r = recs[uint32_t(s & 0xffffffffu) - 1];
        if (sameID(r, k, id)) return &r;
      }
    }
  }

  // Folds into b, a record of this shard, the record a of the same id in the same shard of the
  // scan of earlier files (from), as if a's lines had been read here before b's; a is then
  // dead. false when that cannot be told from the two summaries: b's first revision is below
  // a's, so the latest line time depends on lines no summary keeps; the caller then reads the
  // files again in one scan.
  bool takeEarlier(loadRec& b, loadRec& a, const loadShard& from) {
    if (b.rev > 0 && b.rev >= a.rev) {
      // Every line b took is taken after a's too when its first one is: revisions only rise.
      if (a.rev > 0 && b.firstRev < a.rev) return false;
      if (a.rev > 0) {
        b.lastAt = std::max(b.lastAt, a.lastAt);
        b.firstRev = a.firstRev;
      }
    } else {
      // Every "ev" line of b is older than a's winning one (or b has none) and changes nothing.
      b.rev = a.rev;
      b.seq = a.seq;
      b.lastAt = a.lastAt;
      b.loc = a.loc;
      b.firstRev = a.firstRev;
      b.flags = uint8_t((b.flags & ~kRecOpen) | (a.flags & kRecOpen));
    }
    if (b.ack == 0 && a.ack != 0) {
      const ackRec& fa = from.acks[a.ack - 1];
      acks.push_back(ackRec{fa.rev, word(from.words[fa.cloud], lastCloud_), word(from.words[fa.code], lastCode_)});
      b.ack = uint32_t(acks.size());
    }
    a.flags |= kRecDead;
    return true;
  }

  // The key and text of a record's id.
  idKey keyOfRec(const loadRec& r, std::string_view& id) const {
    if (!(r.flags & kRecUuid)) {
      id = std::string_view(arena).substr(r.k0, r.k1);
      return keyOf(id);
    }
    idKey k;
    k.uuid = true;
    k.a = r.k0;
    k.b = r.k1;
    k.hash = mix64(k.a ^ mix64(k.b));
    id = {};
    return k;
  }

 private:
  // Open addressing: a slot holds the upper half of the id's hash and 1 + the record index.
  loadVec<uint64_t> slots_;
  size_t used_ = 0;
  // The last interned word of each kind: answers of one kind tend to follow each other.
  uint32_t lastCloud_ = 0, lastCode_ = 0;
  std::unordered_map<std::string_view, uint32_t> wordIndex_;

  void grow() {
    loadVec<uint64_t> old(slots_.size() * 2, 0, slots_.get_allocator());
    old.swap(slots_);
    size_t mask = slots_.size() - 1;
    for (uint64_t s : old) {
      if (s == 0) continue;
      const loadRec& r = recs[uint32_t(s & 0xffffffffu) - 1];
      uint64_t h = (r.flags & kRecUuid) ? mix64(r.k0 ^ mix64(r.k1))
                                        : mix64(std::hash<std::string_view>{}(std::string_view(arena).substr(r.k0, r.k1)));
      size_t i = size_t(h) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  uint32_t word(std::string_view w, uint32_t& last) {
    if (words[last] == w) return last;
    if (w.empty()) return last = 0;
    auto it = wordIndex_.find(w);
    if (it != wordIndex_.end()) return last = it->second;
    words.emplace_back(w);  // a deque: the index's views stay valid
    last = uint32_t(words.size() - 1);
    wordIndex_.emplace(words.back(), last);
    return last;
  }
};

// What one thread of a load scans with: its arena, which holds the records and tables of the
// runs it scans (of up to `bytes` of lines in all), and its read buffer, with room for a read
// chunk behind the longest unfinished line kept (under kJournalMaxLine), so that it never
// grows; only the part reads reach is ever touched. Used by its thread alone while it scans.
class scanRoom {
 public:
  explicit scanRoom(uint64_t bytes) : mem(bytes / 2 + kJournalMaxLine + (size_t(8) << 20)) {}
  loadArena mem;
  char* buffer() {
    if (!buf_.get()) buf_ = loadBuf(kReadChunk + kJournalMaxLine, &mem);
    return buf_.get();
  }

 private:
  loadBuf buf_;
};

// The pass-1 scan of one run of files: its readers and its shards, in the room of the thread
// that scans it.
class journalScan {
 public:
  // The shards are sized for about runBytes of lines.
  journalScan(uint64_t runBytes, scanRoom& room) : room_(room) {
    shards.reserve(kShards);
    for (uint32_t s = 0; s < kShards; ++s) shards.emplace_back(runBytes, &room.mem);
  }

  std::vector<loadShard> shards;
  int64_t bad = 0;

  // Reads one open day file line by line and records its lines (see detect_load.h for the rules).
  void scanFile(int fd, uint32_t file, const std::string& day, const std::string& path);

 private:
  scanRoom& room_;
  detectLineReader reader_;
  detectLineIn general_;

  // A line of the written shape has its id right after this prefix: its slot is fetched while
  // the rest of the line is read.
  static constexpr std::string_view kEvPrefix = "{\"t\":\"ev\",\"id\":\"";
  idKey early_;
  bool haveEarly_ = false;

  void prefetchID(std::string_view line) {
    haveEarly_ = false;
    if (line.size() < kEvPrefix.size() + 37 || line.substr(0, kEvPrefix.size()) != kEvPrefix ||
        line[kEvPrefix.size() + 36] != '"')
      return;
    if (!uuidBits(line.substr(kEvPrefix.size(), 36), early_.a, early_.b)) return;
    early_.uuid = true;
    early_.hash = mix64(early_.a ^ mix64(early_.b));
    haveEarly_ = true;
    shards[shardOf(early_)].prefetch(early_);
  }

  idKey keyFor(std::string_view id) {
    if (haveEarly_ && id.size() == 36) {
      haveEarly_ = false;
      return early_;  // the same text: the id of this line, already taken apart
    }
    return keyOf(id);
  }

  void noteEv(std::string_view id, int64_t rev, WallTime start, int64_t seq, bool open, WallTime lineTime,
              uint64_t loc) {
    if (id.empty() || rev <= 0 || start == WallTime{}) return;
    idKey k = keyFor(id);
    shards[shardOf(k)].noteEv(k, id, rev, detectLineSeq(seq, start), open, lineTime, loc);
  }

  void noteAck(std::string_view id, int64_t rev, std::string_view cloud, std::string_view code) {
    idKey k = keyFor(id);
    shards[shardOf(k)].noteAck(k, id, rev, cloud, code);
  }

  void onLine(std::string_view raw, uint64_t loc);
};

// The scans of a load, in the order of their files; a record counts unless it is dead.
struct scanSet {
  std::vector<std::unique_ptr<scanRoom>> rooms;  // before the scans, whose records they hold
  std::vector<std::optional<journalScan>> scans;
  size_t counted = 0;  // scans [0, counted) count
  int64_t bad = 0;

  // The room of a crew member (made on its first use, by that member), for up to `bytes`.
  scanRoom& room(size_t member, uint64_t bytes) {
    auto& r = rooms[member];
    if (!r) r = std::make_unique<scanRoom>(bytes);
    return *r;
  }
  const loadShard& shard(recRef ref) const { return scans[size_t(ref >> kScanShift)]->shards[shardOfRef(ref)]; }
  const loadRec& rec(recRef ref) const { return shard(ref).recs[uint32_t(ref)]; }
  bool sameID(recRef ref, std::string_view id) const {
    idKey k = keyOf(id);
    return shardOf(k) == shardOfRef(ref) && shard(ref).sameID(rec(ref), k, id);
  }
};

}  // namespace krv::journal_load
