#include "detection/detect_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/files.h"
#include "core/log.h"
#include "core/task.h"
#include "detection/detect_json.h"
#include "detection/detect_line.h"

namespace krv {

namespace jt = json_text;
using namespace std::chrono_literals;

namespace {

void appendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  fmt::format_to(std::back_inserter(out), "{}", v);
}

void appendTimeMember(std::string& out, std::string_view key, WallTime t) {
  out += ",\"";
  out += key;
  out += "\":\"";
  appendRFC3339(out, t);
  out += '"';
}

void appendTextMember(std::string& out, std::string_view key, std::string_view v) {
  out += ",\"";
  out += key;
  out += "\":";
  jt::appendString(out, v);
}

void appendClip(std::string& out, const clipInfo& c) {
  out += "{\"state\":";
  jt::appendString(out, c.State);
  fmt::format_to(std::back_inserter(out), ",\"duration_ms\":{},\"pre_ms\":{},\"bytes\":{}", c.DurationMS, c.PreMS,
                 c.Bytes);
  appendTextMember(out, "codec", c.Codec);
  appendTextMember(out, "reason", c.Reason);
  out += c.ShortPreroll ? ",\"short_preroll\":true" : ",\"short_preroll\":false";
  out += c.Capped ? ",\"capped\":true" : ",\"capped\":false";
  if (!c.Root.empty()) appendTextMember(out, "root", c.Root);
  if (c.Unavailable) out += ",\"unavailable\":true";
  out += '}';
}

const ErrorId errNoEventID{"у события нет идентификатора"};
// A day file that is a link, a FIFO, a device or a socket: never read or written through.
const ErrorId errDayNotRegular{"не обычный файл"};

Error notRegular(int err, const std::string& path) {
  Error e = Error::os(err, "open " + path + ": не обычный файл");
  e.setId(errDayNotRegular);
  return e;
}

// Opens the events folder itself without following a link.
Result<int> openEventsDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error::lastOS("open " + dir));
  return fd;
}

eventStoreOps withSystemCalls(eventStoreOps ops) {
  if (!ops.openat)
    ops.openat = [](int dirFd, const char* name, int flags, mode_t mode) { return ::openat(dirFd, name, flags, mode); };
  return ops;
}

// Opens a day file of the events folder: never through a link, and only a regular file, so
// that nothing outside the folder is read or written and a FIFO or a device can neither block
// the journal's lock for good nor feed it without end. O_NONBLOCK keeps the open itself from
// waiting on a FIFO; it is cleared again for the regular file.
Result<int> openDayFile(const eventStoreOps& ops, int dirFd, const std::string& name, const std::string& path,
                        int flags) {
  int fd = ops.openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    // ELOOP: the name is a link; ENXIO: a socket.
    if (errno == ELOOP || errno == ENXIO) return fail(notRegular(errno, path));
    return fail(Error::lastOS("open " + path));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    Error e = Error::lastOS("stat " + path);
    ::close(fd);
    return fail(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(notRegular(EINVAL, path));
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Size of a regular day file, 0 for anything else (a link is not followed).
uint64_t regularSize(int dirFd, const std::string& name) {
  struct stat st{};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
  return uint64_t(st.st_size);
}

// Hands out pieces of 2 MiB blocks mapped for huge pages (a hint: without them they are
// ordinary pages); a request of a block or more gets a mapping of its own, which its release
// unmaps. Pieces are not reused: the pool above keeps and reuses what it takes, and what it
// hands back (its own bookkeeping and the map's bucket arrays, which only grow) is bounded by
// the store's largest size.
class hugeBlocks final : public std::pmr::memory_resource {
 public:
  ~hugeBlocks() override {
    for (void* b : blocks_) ::munmap(b, kBlock);
  }

 private:
  static constexpr size_t kBlock = size_t(2) << 20;

  static void* mapHuge(size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    (void)::madvise(p, bytes, MADV_HUGEPAGE);
    return p;
  }
  static size_t roundUp(size_t b) { return (b + kBlock - 1) / kBlock * kBlock; }

  void* do_allocate(size_t bytes, size_t align) override {
    if (bytes >= kBlock / 2) return mapHuge(roundUp(bytes));
    size_t at = (used_ + align - 1) & ~(align - 1);
    if (blocks_.empty() || at + bytes > kBlock) {
      blocks_.reserve(blocks_.size() + 1);
      blocks_.push_back(mapHuge(kBlock));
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

Error notFound(const std::string& id) { return Error(fmt::format("событие {} не найдено", id)); }

// The clips of one load, in one mapping asked for as huge pages (a hint), so that thousands of
// them do not fault in heap pages one by one: the load's threads build them at once, each
// taking the next place. Results may keep a clip after its store ends, so every clip shares
// the slab: it goes when its last clip does, which holds at most one load's clips.
class clipSlab {
 public:
  explicit clipSlab(size_t cap) {
    if (cap == 0) return;
    bytes_ = cap * sizeof(clipInfo);
    bytes_ = (bytes_ + kHuge - 1) / kHuge * kHuge;
    void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    (void)::madvise(p, bytes_, MADV_HUGEPAGE);
    places_ = static_cast<clipInfo*>(p);
    cap_ = cap;
  }
  ~clipSlab() {
    if (!places_) return;
    for (size_t i = 0, n = std::min(next_.load(), cap_); i < n; ++i) places_[i].~clipInfo();
    ::munmap(places_, bytes_);
  }
  clipSlab(const clipSlab&) = delete;
  clipSlab& operator=(const clipSlab&) = delete;

  // The clip of a view, in the next place of the slab (or of its own when the slab is full).
  static std::shared_ptr<const clipInfo> take(const std::shared_ptr<clipSlab>& slab, const detectLineView& v) {
    size_t i = slab->places_ ? slab->next_.fetch_add(1) : SIZE_MAX;
    if (i >= slab->cap_) return detectClipFromView(v);
    clipInfo* c = new (slab->places_ + i) clipInfo();
    fillClipFromView(*c, v);
    return std::shared_ptr<const clipInfo>(slab, c);
  }

 private:
  static constexpr size_t kHuge = size_t(2) << 20;
  clipInfo* places_ = nullptr;
  size_t cap_ = 0, bytes_ = 0;
  std::atomic<size_t> next_{0};
};

}  // namespace

std::string detectEvLine(const detectEvent& e, WallTime at) {
  std::string out;
  out.reserve(400);
  out += "{\"t\":\"ev\"";
  appendTextMember(out, "id", e.ID);
  fmt::format_to(std::back_inserter(out), ",\"rev\":{}", e.Rev);
  appendTextMember(out, "camera", e.Camera);
  appendTextMember(out, "kind", e.Kind);
  appendTextMember(out, "source", e.Source);
  appendTimeMember(out, "started_at", e.StartedAt);
  if (e.EndedAt) appendTimeMember(out, "ended_at", *e.EndedAt);
  else out += ",\"ended_at\":null";
  out += ",\"score\":";
  if (e.Score) appendNumber(out, *e.Score);
  else out += "null";
  if (e.Zone) appendTextMember(out, "zone", *e.Zone);
  else out += ",\"zone\":null";
  out += ",\"armed\":";
  out += e.Armed ? (*e.Armed ? "true" : "false") : "null";
  appendTextMember(out, "cloud", e.Cloud);
  appendTextMember(out, "cloud_host", e.CloudHost);
  appendTimeMember(out, "created", e.Created);
  appendTimeMember(out, "at", at);
  if (e.Clip) {
    out += ",\"clip\":";
    appendClip(out, *e.Clip);
  }
  out += '}';
  return out;
}

std::string detectAckLine(const std::string& id, int64_t rev, const std::string& cloud, const std::string& code,
                          WallTime at) {
  std::string out = "{\"t\":\"ack\"";
  appendTextMember(out, "id", id);
  fmt::format_to(std::back_inserter(out), ",\"rev\":{}", rev);
  appendTextMember(out, "cloud", cloud);
  if (!code.empty()) appendTextMember(out, "code", code);
  appendTimeMember(out, "at", at);
  out += '}';
  return out;
}

std::string shownCloud(const detectEvent& e) {
  if (e.Cloud == "pending") {
    if (e.AckCloud == "rejected" || e.AckCloud == "dropped") return e.AckCloud;
    if (e.AckCloud == "sent") return "sent";
    return "pending";
  }
  if (e.Cloud.empty()) return "local";
  return e.Cloud;
}

std::unique_ptr<std::pmr::memory_resource> eventStore::nodeBlocks() { return std::make_unique<hugeBlocks>(); }

eventStore::heldPlaces::~heldPlaces() {
  for (auto [p, bytes] : maps_) ::munmap(p, bytes);
}

char* eventStore::heldPlaces::map(size_t bytes) {
  constexpr size_t kHuge = size_t(2) << 20;
  bytes = (bytes + kHuge - 1) / kHuge * kHuge;
  maps_.reserve(maps_.size() + 1);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  (void)::madvise(p, bytes, MADV_HUGEPAGE);  // a hint: without huge pages, ordinary ones
  maps_.emplace_back(p, bytes);
  next_ = static_cast<char*>(p);
  left_ = bytes / size_;
  return next_;
}

void* eventStore::heldPlaces::take() {
  if (free_) return std::exchange(free_, free_->next);
  if (left_ == 0) map(size_ * 1024);
  --left_;
  return std::exchange(next_, next_ + size_);
}

char* eventStore::heldPlaces::takeRun(size_t n) {
  if (n <= left_) {
    left_ -= n;
    return std::exchange(next_, next_ + n * size_);
  }
  char* run = map(n * size_);
  next_ += n * size_;
  left_ -= n;
  return run;
}

void eventStore::heldPlaces::give(void* p) noexcept { free_ = new (p) freePlace{free_}; }

void eventStore::heldDelete::operator()(heldEvent* h) const noexcept {
  if (!h->inlineID() && !h->id.empty()) pool->deallocate(const_cast<char*>(h->id.data()), h->id.size(), 1);
  h->~heldEvent();
  places->give(h);
}

void eventStore::setID(heldEvent& h, std::string_view id) {
  if (id.size() <= kInlineID) {
    h.setInlineID(id);
    return;
  }
  char* p = static_cast<char*>(nodes_.allocate(id.size(), 1));
  std::memcpy(p, id.data(), id.size());
  h.id = std::string_view(p, id.size());
}

eventStore::heldPtr eventStore::makeHeld(const detectEvent& e) {
  void* place = places_.take();
  heldEvent* fresh = nullptr;
  try {
    fresh = new (place) heldEvent();
    fresh->ev = e;
    setID(*fresh, e.ID);
  } catch (...) {
    if (fresh) fresh->~heldEvent();
    places_.give(place);
    throw;
  }
  heldPtr h(fresh, heldDelete{&nodes_, &places_});
  h->cloudHost = hostLocked(e.CloudHost);
  h->camera = cameraLocked(e.Camera);
  h->ev.Camera.clear();
  h->ev.Camera.shrink_to_fit();
  h->ev.ID.clear();
  h->ev.ID.shrink_to_fit();
  h->ev.CloudHost.clear();
  h->ev.CloudHost.shrink_to_fit();
  return h;
}

detectEvent eventStore::whole(const heldEvent& h) {
  detectEvent e = h.ev;
  e.ID.assign(h.id);
  e.CloudHost.assign(h.cloudHost);
  e.Camera = *h.camera;
  return e;
}

const std::string* eventStore::cameraLocked(std::string_view camera) {
  auto it = cameras_.find(camera);
  if (it == cameras_.end()) it = cameras_.emplace(camera).first;
  return &*it;
}

std::string_view eventStore::hostLocked(std::string_view host) {
  if (host.empty()) return {};
  auto it = hosts_.find(host);
  if (it == hosts_.end()) it = hosts_.emplace(host).first;
  return *it;
}

eventStore::eventStore(const std::string& dataDir, WallClock now, eventStoreOps ops)
    : dir_(joinPath(dataDir, "events")), now_(now ? std::move(now) : WallClock(wallNow)),
      ops_(withSystemCalls(std::move(ops))) {}

eventStore::~eventStore() { nodes_.ending = true; }

std::string eventStore::dayFile(const std::string& day) const { return joinPath(dir_, day + ".jsonl"); }

Result<std::vector<std::string>> eventStore::eventFiles() const {
  std::vector<std::string> days;
  DIR* d = opendir(dir_.c_str());
  if (!d) {
    if (errno == ENOENT) return days;
    return fail(Error::lastOS("open " + dir_));
  }
  errno = 0;
  while (dirent* ent = readdir(d)) {
    std::string_view name = ent->d_name;
    bool isDir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st{};
      isDir = fstatat(dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir || !name.ends_with(".jsonl")) continue;
    name.remove_suffix(6);
    if (validDayName(name)) days.emplace_back(name);
  }
  closedir(d);
  std::sort(days.begin(), days.end());
  return days;
}

Status eventStore::appendLocked(const std::string& day, const std::string& json) {
  if (mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::lastOS("mkdir " + dir_));
  auto dfd = openEventsDir(dir_);
  if (!dfd) return fail(dfd.error());
  const std::string name = day + ".jsonl";
  std::string path = dayFile(day);
  // Read and write: the first append of a run reads the file's last byte through the same
  // descriptor, so that only the checked regular file is ever read or written.
  auto opened = openDayFile(ops_, *dfd, name, path, O_RDWR | O_APPEND | O_CREAT);
  ::close(*dfd);
  if (!opened) return fail(opened.error());
  const int fd = *opened;
  std::string data;
  data.reserve(json.size() + 2);
  if (!checked_.contains(path)) {
    struct stat st{};
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      char last = 0;
      if (pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') data += '\n';
    }
    checked_.insert(path);
  }
  data += json;
  data += '\n';
  size_t off = 0;
  Error werr;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      werr = Error::lastOS("write " + path);
      break;
    }
    off += size_t(n);
  }
  int cr = close(fd);
  if (werr) return fail(werr);
  if (cr != 0) return fail(Error::lastOS("close " + path));
  return {};
}

Status eventStore::appendEvLocked(const detectEvent& e) {
  return appendLocked(detectDayName(e.StartedAt), detectEvLine(e, nowLocked()));
}

Status eventStore::ackLocked(heldEvent& h, int64_t rev, const std::string& cloud, const std::string& code) {
  detectEvent& e = h.ev;
  e.AckRev = rev;
  e.AckCloud = cloud;
  e.AckCode = code;
  return appendLocked(detectDayName(e.StartedAt), detectAckLine(std::string(h.id), rev, cloud, code, nowLocked()));
}

namespace {

// ---- Start-up load ---------------------------------------------------------------------------
//
// The load runs in two passes so that it never holds the day files in memory:
//   1. every line of every day file is read through one reused buffer; for each event id only
//      a small record stays (revision, start, latest line time, where its winning line is, its
//      last acknowledgement);
//   2. the winning lines of the events that stay in memory (and of the open ones, which are
//      closed even when evicted) are read again at their offsets and become the events.
// Both passes run under the store's mutex, which every writer of the day files holds, so the
// lines found in pass 1 are still in place in pass 2; a line that no longer reads back as the
// same event (the file was changed from outside meanwhile) counts as a bad line.

// The load's arrays (the records, the id tables, the read buffers, the selection) are touched
// once each and then dropped. In 4 KiB pages that first touch is a page fault per page, which
// costs more than the scan itself. Each thread of a load therefore takes them from an arena of
// its own: address space reserved once and asked for as huge pages (a hint: without them they
// are ordinary pages), handed out from its start, so that only what is used is ever touched,
// in few faults. Nothing is given back before the arena ends. Fresh arena memory reads as zero.
class loadArena {
 public:
  static constexpr size_t kHuge = size_t(2) << 20;

  explicit loadArena(size_t reserve) {
    size_ = (reserve + kHuge - 1) / kHuge * kHuge;
    // One huge page more, so that the arena can start on a huge-page boundary.
    void* p = ::mmap(nullptr, size_ + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      size_ = 0;
      return;
    }
    map_ = static_cast<char*>(p);
    base_ = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(map_) + kHuge - 1) & ~uintptr_t(kHuge - 1));
    (void)::madvise(base_, size_, MADV_HUGEPAGE);
  }
  ~loadArena() {
    if (map_) ::munmap(map_, size_ + kHuge);
  }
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

constexpr size_t kReadChunk = 256 * 1024;
constexpr int kLocShift = 40;  // record location: file index << 40 | offset in the file
constexpr uint64_t kLocOffsetMask = (uint64_t(1) << kLocShift) - 1;

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

uint64_t mix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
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

bool uuidBits(std::string_view id, uint64_t& a, uint64_t& b) {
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
  WallTime start;   // StartedAt of the winning line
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

idKey keyOf(std::string_view id) {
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

  void noteEv(const idKey& k, std::string_view id, int64_t rev, WallTime start, bool open, WallTime lineTime,
              uint64_t loc) {
    loadRec& r = recs[recForKey(k, id)];
    if (r.rev > rev) return;
    // A newer (or equal, later) revision replaces the held one; the latest line time carries over.
    if (r.rev == 0) r.firstRev = rev;
    r.lastAt = r.rev == 0 ? lineTime : std::max(lineTime, r.lastAt);
    r.rev = rev;
    r.start = start;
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
      b.start = a.start;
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

  // Reads one open day file line by line and records its lines (see load for the rules).
  void scanFile(int fd, uint32_t file, const std::string& day, const std::string& path) {
    size_t have = 0;    // bytes of an unfinished line kept at the front of the buffer
    uint64_t base = 0;  // file offset of buf[0]
    bool skipping = false;
    const uint64_t fileTag = uint64_t(file) << kLocShift;
    char* const buf = room_.buffer();
    for (;;) {
      ssize_t n = read(fd, buf + have, kReadChunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        logf("детекция: файл событий {} прочитан не до конца: {}", day, Error::lastOS("read " + path));
        ++bad;
        return;  // the unfinished line is dropped; the lines before it stay in effect
      }
      if (n == 0) break;
      const char* c = buf;
      size_t end = have + size_t(n), i = 0;
      // The kept part was searched already; a "\n" can only be in the new bytes.
      size_t from = have;
      while (const char* nl = static_cast<const char*>(std::memchr(c + from, '\n', end - from))) {
        size_t pos = size_t(nl - c);
        if (skipping) skipping = false;  // end of an over-long line, counted when it was found
        else if (pos - i >= kJournalMaxLine) ++bad;
        else onLine(std::string_view(c + i, pos - i), fileTag | (base + i));
        i = pos + 1;
        from = i;
      }
      if (skipping) {
        i = end;
      } else if (end - i >= kJournalMaxLine) {
        // Lines of kJournalMaxLine bytes or more are skipped up to their "\n" and counted as
        // bad, so that one damaged line never hides the lines after it.
        ++bad;
        skipping = true;
        i = end;
      }
      if (i > 0 && i < end) std::memmove(buf, c + i, end - i);
      base += i;
      have = end - i;
    }
    if (!skipping && have > 0) onLine(std::string_view(buf, have), fileTag | base);
  }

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

  void noteEv(std::string_view id, int64_t rev, WallTime start, bool open, WallTime lineTime, uint64_t loc) {
    if (id.empty() || rev <= 0 || start == WallTime{}) return;
    idKey k = keyFor(id);
    shards[shardOf(k)].noteEv(k, id, rev, start, open, lineTime, loc);
  }

  void noteAck(std::string_view id, int64_t rev, std::string_view cloud, std::string_view code) {
    idKey k = keyFor(id);
    shards[shardOf(k)].noteAck(k, id, rev, cloud, code);
  }

  void onLine(std::string_view raw, uint64_t loc) {
    std::string_view line = trimSpace(raw);
    if (line.empty()) return;
    prefetchID(line);
    detectLineView v;
    if (reader_.readFast(line, v)) {
      if (!v.isAck) noteEv(v.id, v.rev, v.startedAt, !v.endedAt, v.lineTime(), loc);
      else if (!v.id.empty()) noteAck(v.id, v.rev, v.cloud, v.code);
      return;
    }
    haveEarly_ = false;  // the general reader may find another id (a later duplicate member)
    general_ = detectLineIn{};
    if (!parseDetectLine(line, general_)) {
      ++bad;
      return;
    }
    const detectLineIn& l = general_;
    if (l.t == "ev") noteEv(l.id, l.rev, l.startedAt, !l.endedAt, detectLineTime(l), loc);
    else if (l.t == "ack" && !l.id.empty()) noteAck(l.id, l.rev, l.cloud, l.code);
  }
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

// Pass 2: reads lines again at their recorded places, in ascending order of place. The read
// window is the given kReadChunk bytes (when given), from the heap when it must be larger.
class lineFetch {
 public:
  lineFetch(const eventStoreOps& ops, int dirFd, const std::vector<std::string>& names,
            const std::vector<std::string>& paths, char* window)
      : win_(window), cap_(window ? kReadChunk : 0), ops_(ops), dirFd_(dirFd), names_(names), paths_(paths) {}
  ~lineFetch() {
    if (fd_ >= 0) close(fd_);
  }
  lineFetch(const lineFetch&) = delete;
  lineFetch& operator=(const lineFetch&) = delete;

  // The raw line (up to its "\n" or the end of the file) at loc; nullopt when it cannot be
  // read any more.
  std::optional<std::string_view> at(uint64_t loc) {
    uint32_t file = uint32_t(loc >> kLocShift);
    uint64_t off = loc & kLocOffsetMask;
    if (file != file_) {
      if (fd_ >= 0) close(fd_);
      auto fd = openDayFile(ops_, dirFd_, names_[file], paths_[file], O_RDONLY);
      fd_ = fd ? *fd : -1;
      file_ = file;
      len_ = 0;
      eof_ = false;
    }
    if (fd_ < 0) return std::nullopt;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (off >= base_ && off - base_ <= len_ && (attempt > 0 || len_ > 0)) {
        const char* s = win_ + (off - base_);
        size_t avail = size_t(base_ + len_ - off);
        if (const void* nl = std::memchr(s, '\n', avail))
          return std::string_view(s, size_t(static_cast<const char*>(nl) - s));
        if (eof_) return std::string_view(s, avail);
      }
      if (attempt == 2) break;
      // A window from the line's start: a read chunk first, then room for the longest line.
      size_t want = attempt == 0 ? kReadChunk : kJournalMaxLine + 1;
      reserveBuf(want);
      size_t got = 0;
      while (got < want) {
        ssize_t n = pread(fd_, win_ + got, want - got, off_t(off + got));
        if (n < 0) {
          if (errno == EINTR) continue;
          len_ = 0;
          return std::nullopt;
        }
        if (n == 0) break;
        got += size_t(n);
      }
      base_ = off;
      len_ = got;
      eof_ = got < want;
    }
    return std::nullopt;  // longer than any line pass 1 kept: the file changed
  }

 private:
  void reserveBuf(size_t need) {
    if (cap_ >= need) return;
    big_ = loadBuf(need, nullptr);  // the window is read again after this
    win_ = big_.get();
    cap_ = need;
  }

  char* win_;
  size_t cap_;
  loadBuf big_;
  const eventStoreOps& ops_;
  const int dirFd_;
  const std::vector<std::string>& names_;
  const std::vector<std::string>& paths_;
  int fd_ = -1;
  uint32_t file_ = UINT32_MAX;
  uint64_t base_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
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

// Merges the sorted runs of v (run k is [bounds[k], bounds[k + 1])) into one sorted run,
// pairwise through `scratch`, so that each element meets a few comparisons rather than one
// per run.
template <class Vec, class Less>
void mergeRuns(Vec& v, Vec& scratch, std::vector<size_t> bounds, Less less) {
  scratch.resize(v.size());
  while (bounds.size() > 2) {
    std::vector<size_t> next{0};
    for (size_t k = 0; k + 1 < bounds.size(); k += 2) {
      const size_t lo = bounds[k], mid = bounds[k + 1], hi = k + 2 < bounds.size() ? bounds[k + 2] : mid;
      std::merge(v.begin() + ptrdiff_t(lo), v.begin() + ptrdiff_t(mid), v.begin() + ptrdiff_t(mid),
                 v.begin() + ptrdiff_t(hi), scratch.begin() + ptrdiff_t(lo), less);
      next.push_back(hi);
    }
    v.swap(scratch);
    bounds.swap(next);
  }
}

// The worker threads of one load, started once and used for each of its parallel steps:
// starting threads anew for each step cost about as much as a step itself. A step runs
// fn(0, t) .. fn(count - 1, t) on the workers and the calling thread, each index once, taken in
// turn by whichever thread is free, and returns when all are done. The calling thread starts
// every worker itself: a thread that a busy worker started could wait on that worker's core
// for milliseconds before the scheduler moves it. A worker that cannot be started leaves the
// crew smaller.
class loadCrew {
 public:
  explicit loadCrew(size_t size) {
    threads_.reserve(size > 1 ? size - 1 : 0);
    try {
      for (size_t t = 1; t < size; ++t) threads_.emplace_back([this, t] { serve(t); });
    } catch (const std::system_error&) {
    }
  }
  ~loadCrew() {
    release();
    threads_.clear();  // joined here
  }
  loadCrew(const loadCrew&) = delete;
  loadCrew& operator=(const loadCrew&) = delete;
  // The calling thread and the workers: fn gets one of [0, size()) as its second argument,
  // 0 on the calling thread, so that each thread can keep things of its own.
  size_t size() const { return threads_.size() + 1; }

  // With `alongside`, the calling thread runs it first instead of taking indexes; it may take
  // them through help() meanwhile. The indexes left after it are done on this thread too.
  void run(size_t count, const std::function<void(size_t, size_t)>& fn, const std::function<void()>& alongside = {}) {
    {
      std::lock_guard lk(mu_);
      fn_ = &fn;
      count_ = count;
      next_.store(0);
      busy_ = threads_.size();
      ++round_;
    }
    wake_.notify_all();
    // A failure here (out of memory) leaves the rest undone but still waits for the workers,
    // which use what the caller holds.
    std::exception_ptr failed;
    try {
      if (alongside) alongside();
      work(fn, count, 0);
    } catch (...) {
      failed = std::current_exception();
      next_.store(count);
    }
    {
      std::unique_lock lk(mu_);
      done_.wait(lk, [&] { return busy_ == 0; });  // no worker uses fn after this
      fn_ = nullptr;
    }
    if (failed) std::rethrow_exception(failed);
  }

  // Lets the workers end (no step may follow); the destructor still joins them, so that they
  // end meanwhile.
  void release() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    wake_.notify_all();
  }

  // From `alongside` only: runs the step's function on the next index not yet taken; false
  // when every index is taken.
  bool help() {
    const size_t i = next_.fetch_add(1);
    if (i >= count_) return false;
    (*fn_)(i, 0);
    return true;
  }

 private:
  void work(const std::function<void(size_t, size_t)>& fn, size_t count, size_t member) {
    for (size_t i; (i = next_.fetch_add(1)) < count;) fn(i, member);
  }
  void serve(size_t member) {
    uint64_t seen = 0;
    std::unique_lock lk(mu_);
    for (;;) {
      wake_.wait(lk, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
      const std::function<void(size_t, size_t)>* fn = fn_;
      const size_t count = count_;
      lk.unlock();
      work(*fn, count, member);
      lk.lock();
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, done_;
  const std::function<void(size_t, size_t)>* fn_ = nullptr;
  size_t count_ = 0, busy_ = 0;
  uint64_t round_ = 0;
  bool stop_ = false;
  std::atomic<size_t> next_{0};
  std::vector<std::jthread> threads_;  // last: joined before the rest is destroyed
};

}  // namespace

void eventStore::evictLocked() {
  // order_ is newest first, so the oldest events are at its end.
  while (byID_.size() > kJournalMaxEvents && !order_.empty()) {
    auto last = std::prev(order_.end());
    auto it = byID_.find(last->id);
    order_.erase(last);
    if (it != byID_.end()) byID_.erase(it);  // the event goes with its node
  }
}

void eventStore::rebuildOrderLocked() {
  std::vector<listKey> keys;
  keys.reserve(byID_.size());
  for (auto& [id, h] : byID_) keys.push_back(listKey{h->ev.StartedAt, id, h.get()});
  std::sort(keys.begin(), keys.end());
  order_.clear();
  for (auto& k : keys) order_.insert(order_.end(), k);
}

Status eventStore::load() {
  std::lock_guard lk(mu_);
  order_.clear();  // its keys view the held events
  byID_.clear();
  hosts_.clear();
  cameras_.clear();
  WallTime now = nowLocked();
  std::string cutoff = detectDayName(now - std::chrono::days{kJournalDays});
  auto days = eventFiles();
  if (!days) return fail(days.error());

  // Every day file is opened relative to the folder, never through a link.
  int dirFd = -1;
  if (!days->empty()) {
    auto dfd = openEventsDir(dir_);
    if (!dfd) return fail(dfd.error());
    dirFd = *dfd;
  }
  struct dirCloser {
    int fd;
    ~dirCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closeDir{dirFd};

  std::vector<std::string> paths, names;
  uint64_t total = 0;
  for (const auto& day : *days) {
    if (day < cutoff) continue;
    names.push_back(day + ".jsonl");
    paths.push_back(dayFile(day));
    total += regularSize(dirFd, names.back());
  }

  std::vector<std::string> liveDays;
  for (const auto& day : *days)
    if (day >= cutoff) liveDays.push_back(day);

  // Reads files [from, to) into one scan; stops at a file that cannot be opened and leaves its
  // error in err. A missing file is skipped, and so is one that is not a regular file (a link,
  // a FIFO, a device), with a log line: it cannot hold journal lines this host wrote.
  auto scanFiles = [&](journalScan& scan, size_t from, size_t to, Error& err) {
    for (size_t f = from; f < to; ++f) {
      auto fd = openDayFile(ops_, dirFd, names[f], paths[f], O_RDONLY);
      if (!fd) {
        if (fd.error().isErrno(ENOENT)) continue;
        if (fd.error().is(errDayNotRegular)) {
          logf("детекция: файл событий {} пропущен: {}", liveDays[f], fd.error());
          continue;
        }
        err = fd.error();
        return;
      }
      scan.scanFile(*fd, uint32_t(f), liveDays[f], paths[f]);
      close(*fd);
    }
  };

  // Large journals are read by a few threads, over runs of consecutive days, each into its own
  // scan; the scans are then merged in day order, which gives the very records one scan of all
  // the files gives (later lines and files win the same way). A run that hit an unopenable
  // file ends the merge there, as one scan stops at that file. There are up to four times as
  // many runs as threads, taken in turn, so that a thread that started late or runs slow holds
  // up the others by a short run at most; a thread keeps the records of all the runs it scans
  // in its own room.
  constexpr uint64_t kBytesPerThread = 4 << 20, kBytesPerRun = 1 << 20;
  size_t threads = size_t(std::min<uint64_t>(total / kBytesPerThread, kMaxScans));
  threads = std::min({threads, paths.size(), usableCores()});
  threads = std::max<size_t>(threads, 1);
  const size_t wantRuns =
      std::min({size_t(kMaxScans), threads * 4, paths.size(), size_t(std::max<uint64_t>(total / kBytesPerRun, 1))});

  scanSet scan;
  Error openErr;
  bool merged = false;
  std::optional<loadCrew> crew;
  if (threads > 1) crew.emplace(threads);
  if (threads > 1) {
    // Runs of about equal bytes.
    std::vector<uint64_t> sizes(paths.size(), 0);
    for (size_t f = 0; f < paths.size(); ++f) sizes[f] = regularSize(dirFd, names[f]);
    std::vector<size_t> cut{0};
    uint64_t acc = 0;
    for (size_t f = 0; f < paths.size() && cut.size() < wantRuns; ++f) {
      acc += sizes[f];
      if (acc * wantRuns >= total * cut.size() && f + 1 < paths.size()) cut.push_back(f + 1);
    }
    cut.push_back(paths.size());
    const size_t runs = cut.size() - 1;
    auto& parts = scan.scans;
    parts.resize(runs);
    std::vector<Error> errs(runs);
    scan.rooms.resize(crew->size());
    crew->run(runs, [&](size_t r, size_t member) {
      uint64_t bytes = 0;
      for (size_t f = cut[r]; f < cut[r + 1]; ++f) bytes += sizes[f];
      parts[r].emplace(bytes, scan.room(member, total));
      scanFiles(*parts[r], cut[r], cut[r + 1], errs[r]);
    });
    // A run that hit an unopenable file ends the merge after it.
    size_t upto = 1;
    while (upto < runs && !errs[upto - 1]) ++upto;
    // Shard by shard, on as many threads: a shard's ids are in no other shard. Each record of
    // a later run takes in the live record of its id in the runs before it, which leaves the
    // result in the latest run that has the id; nothing is copied. The journal writes all the
    // lines of an event into one day file, so an id is seldom in two runs: a bit per hash of
    // the ids of the runs before (about eight bits an id) spares most records the search of
    // every earlier run's table.
    std::array<uint8_t, kShards> shardOK{};
    {
      auto mergeShard = [&](size_t sh) {
        size_t ids = 0;
        for (size_t r = 0; r < upto; ++r) ids += parts[r]->shards[sh].recs.size();
        int bitsLog = 9;
        while (bitsLog < 30 && (size_t(1) << bitsLog) < ids * 8) ++bitsLog;
        std::vector<uint64_t> seen((size_t(1) << bitsLog) / 64, 0);
        const int seenShift = 64 - bitsLog;  // the hash's top bits: the table slot uses its low ones
        for (size_t r = 0; r < upto; ++r) {
          loadShard& into = parts[r]->shards[sh];
          for (loadRec& b : into.recs) {
            std::string_view id;
            const idKey k = into.keyOfRec(b, id);
            const size_t bit = size_t(k.hash >> seenShift);
            uint64_t& word = seen[bit / 64];
            const uint64_t mask = uint64_t(1) << (bit % 64);
            const bool maybeEarlier = (word & mask) != 0;
            word |= mask;
            if (!maybeEarlier) continue;
            // The nearest earlier run that has the id holds its live record.
            for (size_t q = r; q-- > 0;) {
              loadShard& from = parts[q]->shards[sh];
              if (loadRec* a = from.find(k, id)) {
                if (!into.takeEarlier(b, *a, from)) return;
                break;
              }
            }
          }
        }
        shardOK[sh] = 1;
      };
      // A merge of one run alone leaves the other shards unmerged: read again in one scan.
      if (upto > 1) crew->run(kShards, [&](size_t sh, size_t) { mergeShard(sh); });
      else mergeShard(0);
    }
    merged = std::all_of(shardOK.begin(), shardOK.end(), [](uint8_t ok) { return ok != 0; });
    if (merged) {
      scan.counted = upto;
      for (size_t r = 0; r < upto; ++r) scan.bad += parts[r]->bad;
      for (size_t r = upto; r < runs; ++r) parts[r].reset();
      for (size_t r = 0; r < runs; ++r) {
        if (errs[r]) {
          openErr = errs[r];
          break;
        }
      }
    }
  }
  if (!merged) {
    scan.scans.clear();
    scan.rooms.push_back(std::make_unique<scanRoom>(total));
    scan.scans.emplace_back(std::in_place, total, *scan.rooms.back());
    scanFiles(*scan.scans[0], 0, paths.size(), openErr);
    scan.counted = 1;
    scan.bad = scan.scans[0]->bad;
  }

  // The events that pass 2 builds: all of them, or the kJournalMaxEvents latest starts (ties at
  // the boundary in no fixed order) plus the open ones, which are closed in the file even when
  // they leave memory. A failed open keeps every event as read: unacknowledged and unclosed.
  const bool complete = !openErr;
  size_t recCount = 0;
  for (size_t p = 0; p < scan.counted; ++p)
    for (const loadShard& sh : scan.scans[p]->shards) recCount += sh.recs.size();
  // Room for what follows: per record its selection entry and, for those built, their place,
  // views and texts; only what is used is touched.
  constexpr size_t kTextPerEvent = 64;  // now and then a cloud host and a camera
  loadArena selectMem(recCount * (kTextPerEvent + 128) + (size_t(2) << 20));
  // Shard by shard (on the crew when there is one): each shard's live records go into its own
  // part of one array, newest start first when there may be more than memory keeps; the
  // latest start that keeps kJournalMaxEvents is then found over the sorted parts, and each
  // shard lists its wanted records by place. The lists are merged in place order.
  auto forShards = [&](const std::function<void(size_t)>& fn) {
    if (crew) crew->run(kShards, [&](size_t sh, size_t) { fn(sh); });
    else
      for (size_t sh = 0; sh < kShards; ++sh) fn(sh);
  };
  struct heldRef {
    WallTime start;
    recRef rec;
  };
  struct want {
    uint64_t loc;
    recRef rec;
    bool stays;
  };
  std::array<size_t, kShards + 1> partAt{};  // where each shard's part starts
  for (uint32_t sh = 0; sh < kShards; ++sh) {
    partAt[sh + 1] = partAt[sh];
    for (size_t p = 0; p < scan.counted; ++p) partAt[sh + 1] += scan.scans[p]->shards[sh].recs.size();
  }
  std::unique_ptr<heldRef[]> heldSpare;
  std::unique_ptr<want[]> pickedSpare;
  heldRef* const held = takeRoom(selectMem, recCount, heldSpare);
  want* const picked = takeRoom(selectMem, recCount, pickedSpare);
  std::array<size_t, kShards> live{}, keep{}, pickedN{};
  const bool mayDrop = complete && recCount > kJournalMaxEvents;
  auto newestFirst = [](const heldRef& a, const heldRef& b) { return a.start > b.start; };
  forShards([&](size_t sh) {
    heldRef* out = held + partAt[sh];
    size_t k = 0;
    for (uint32_t p = 0; p < scan.counted; ++p) {
      const auto& recs = scan.scans[p]->shards[sh].recs;
      for (uint32_t i = 0; i < recs.size(); ++i)
        if (recs[i].rev > 0 && !(recs[i].flags & kRecDead))
          new (out + k++) heldRef{recs[i].start, refOf(p, uint32_t(sh), i)};
    }
    live[sh] = k;
    if (mayDrop) std::sort(out, out + k, newestFirst);
  });
  keep = live;
  size_t liveAll = 0;
  for (size_t k : live) liveAll += k;
  if (mayDrop && liveAll > kJournalMaxEvents) {
    // How many starts of a shard are at t or later, and above t.
    auto atOrAfter = [&](size_t sh, WallTime t) {
      const heldRef* b = held + partAt[sh];
      return size_t(std::partition_point(b, b + live[sh], [t](const heldRef& h) { return h.start >= t; }) - b);
    };
    auto after = [&](size_t sh, WallTime t) {
      const heldRef* b = held + partAt[sh];
      return size_t(std::partition_point(b, b + live[sh], [t](const heldRef& h) { return h.start > t; }) - b);
    };
    // The latest start t with at least kJournalMaxEvents starts at t or later.
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (size_t sh = 0; sh < kShards; ++sh) {
      if (live[sh] == 0) continue;
      hi = std::max<int64_t>(hi, held[partAt[sh]].start.time_since_epoch().count());
      lo = std::min<int64_t>(lo, held[partAt[sh] + live[sh] - 1].start.time_since_epoch().count());
    }
    auto countFrom = [&](int64_t t) {
      size_t c = 0;
      for (size_t sh = 0; sh < kShards; ++sh) c += atOrAfter(sh, WallTime(WallTime::duration(t)));
      return c;
    };
    while (lo < hi) {
      // The upper middle, without overflow over any span of times.
      const int64_t mid = hi - int64_t((uint64_t(hi) - uint64_t(lo)) / 2);
      if (countFrom(mid) >= kJournalMaxEvents) lo = mid;
      else hi = mid - 1;
    }
    const WallTime bound{WallTime::duration(lo)};
    // Every start after the bound stays, and of those at it (ties in no fixed order) as many
    // as there is room for.
    size_t room = kJournalMaxEvents;
    for (size_t sh = 0; sh < kShards; ++sh) room -= after(sh, bound);
    for (size_t sh = 0; sh < kShards; ++sh) {
      const size_t above = after(sh, bound), ties = std::min(atOrAfter(sh, bound) - above, room);
      keep[sh] = above + ties;
      room -= ties;
    }
  }
  auto byPlace = [](const want& a, const want& b) { return a.loc < b.loc; };
  forShards([&](size_t sh) {
    const heldRef* in = held + partAt[sh];
    want* out = picked + partAt[sh];
    size_t k = 0;
    for (size_t i = 0; i < live[sh]; ++i) {
      const loadRec& r = scan.rec(in[i].rec);
      const bool stays = i < keep[sh];
      if (stays || (r.flags & kRecOpen)) new (out + k++) want{r.loc, in[i].rec, stays};
    }
    pickedN[sh] = k;
    std::sort(out, out + k, byPlace);
  });
  loadVec<want> wanted{loadAlloc<want>(&selectMem)};
  {
    std::vector<size_t> bounds{0};
    for (size_t sh = 0; sh < kShards; ++sh) bounds.push_back(bounds.back() + pickedN[sh]);
    wanted.resize(bounds.back());
    for (size_t sh = 0; sh < kShards; ++sh)
      std::copy_n(picked + partAt[sh], pickedN[sh], wanted.begin() + ptrdiff_t(bounds[sh]));
    loadVec<want> scratch{loadAlloc<want>(&selectMem)};
    mergeRuns(wanted, scratch, std::move(bounds), byPlace);
  }
  heldSpare.reset();
  pickedSpare.reset();

  byID_.reserve(wanted.size());
  // The events are built from their lines by the pass-1 threads, in runs of places (in
  // ascending order, as one reading would go) taken here as one block. This thread takes each
  // run into the map as soon as it is built, in order, while the workers build the runs after
  // it (it builds runs itself only without workers). Each run is also sorted in list order;
  // a worker merges the runs' orders meanwhile, and this thread fills order_ from that.
  const size_t n = wanted.size();
  const size_t runs = crew && n >= 2048 ? std::min<size_t>(crew->size() * 2, kMaxScans) : 1;
  char* const places = n ? places_.takeRun(n) : nullptr;
  auto placeAt = [places](size_t i) { return reinterpret_cast<heldEvent*>(places + i * sizeof(heldEvent)); };
  loadVec<uint8_t> good(n, 0, loadAlloc<uint8_t>(&selectMem));
  // The cloud host and camera of each event as read (and an id too long for its place), copied
  // into its run's room, each text once per run as far as a small memo tells; this thread takes
  // them into the interned texts (and the pool), knowing a text again by its address.
  loadVec<std::string_view> hostText(n, std::string_view(), loadAlloc<std::string_view>(&selectMem));
  loadVec<std::string_view> camText(n, std::string_view(), loadAlloc<std::string_view>(&selectMem));
  // Each run's room for its texts and its list run, taken here: the arena serves one thread,
  // and memory a builder took from the heap would be a heap of its own, faulted in page by
  // page. A builder reads through the read buffer of its own thread's room, which the scan
  // is done with and whose pages are touched already.
  std::vector<char*> textRoom(runs);
  std::vector<size_t> textLeft(runs);
  // Each run's list keys as built (the id as read, never the one this thread may move into the
  // pool while the list runs are merged elsewhere), sorted.
  std::vector<loadVec<listKey>> listRuns;
  listRuns.reserve(runs);
  auto runStart = [&](size_t t) { return n * t / runs; };
  for (size_t b = 0; b < runs; ++b) {
    textLeft[b] = (runStart(b + 1) - runStart(b) + 1) * kTextPerEvent;
    textRoom[b] = static_cast<char*>(selectMem.take(textLeft[b], 8));
    if (!textRoom[b]) textLeft[b] = 0;
    listRuns.emplace_back(loadAlloc<listKey>(&selectMem)).reserve(runStart(b + 1) - runStart(b));
  }
  std::vector<std::deque<std::string>> textSpill(runs);  // what does not fit the room
  const auto clips = std::make_shared<clipSlab>(n);
  auto keyAt = [&](uint32_t i) { return listKey{placeAt(i)->ev.StartedAt, placeAt(i)->id, placeAt(i)}; };
  constexpr size_t kMemo = 64;  // texts a memo knows at once (direct-mapped)
  auto buildRun = [&](size_t run, size_t member) {
    const size_t lo = runStart(run), hi = runStart(run + 1);
    lineFetch fetch(ops_, dirFd, names, paths, scan.room(member, total).buffer());
    detectLineReader reader;  // its cache belongs to one thread
    detectLineIn l;
    detectLineView v;
    auto keep = [&, run](std::string_view t) -> std::string_view {
      if (t.empty()) return {};
      if (t.size() > textLeft[run]) return textSpill[run].emplace_back(t);  // very long texts
      char* c = textRoom[run];
      std::memcpy(c, t.data(), t.size());
      textRoom[run] += t.size();
      textLeft[run] -= t.size();
      return {c, t.size()};
    };
    // Events mostly share their few cameras and cloud hosts: each kept once per run, found
    // again by its content.
    std::array<std::string_view, kMemo> hostMemo{}, camMemo{};
    auto keepOnce = [&](std::string_view t, std::array<std::string_view, kMemo>& memo) {
      if (t.empty()) return std::string_view();
      uint64_t a = 0, b = 0;
      const size_t w = std::min<size_t>(t.size(), 8);
      std::memcpy(&a, t.data(), w);
      std::memcpy(&b, t.data() + t.size() - w, w);
      std::string_view& m = memo[mix64(a ^ mix64(b ^ t.size())) % kMemo];
      if (m != t) m = keep(t);
      return m;
    };
    loadVec<listKey>& listed = listRuns[run];
    for (size_t i = lo; i < hi; ++i) {
      // Every place holds an event from here on; its texts stay empty (no allocation).
      heldEvent& h = *new (placeAt(i)) heldEvent();
      detectEvent& e = h.ev;
      const want& w = wanted[i];
      const loadRec& r = scan.rec(w.rec);
      auto raw = fetch.at(w.loc);
      if (!raw) continue;
      std::string_view line = trimSpace(*raw);
      // The line as the journal writes it is copied from its view straight into the event;
      // any other shape goes through the general reader.
      const bool fast = reader.readFast(line, v);
      bool ok;
      if (fast) {
        ok = !v.isAck && v.rev == r.rev && v.startedAt == r.start && scan.sameID(w.rec, v.id);
      } else {
        l = detectLineIn{};
        ok = parseDetectLine(line, l) && l.t == "ev" && l.rev == r.rev && l.startedAt == r.start &&
             scan.sameID(w.rec, l.id);
      }
      if (!ok) continue;
      if (fast) {
        if (v.id.size() <= kInlineID) h.setInlineID(v.id);
        else h.id = keep(v.id);  // placed in the pool by this thread below
        hostText[i] = keepOnce(v.cloudHost, hostMemo);
        camText[i] = keepOnce(v.camera, camMemo);
        e.Rev = v.rev;
        e.Kind.assign(v.kind);
        e.Source.assign(v.source);
        e.StartedAt = v.startedAt;
        e.EndedAt = v.endedAt;
        e.Score = detectLineScore(v);
        if (v.zone) e.Zone.emplace(*v.zone);
        e.Armed = v.armed;
        e.Cloud.assign(v.cloud);
        e.Created = v.created;
        if (v.hasClip) e.Clip = clipSlab::take(clips, v);
      } else {
        if (l.id.size() <= kInlineID) h.setInlineID(l.id);
        else h.id = keep(l.id);
        hostText[i] = keepOnce(l.cloudHost, hostMemo);
        camText[i] = keepOnce(l.camera, camMemo);
        e.Rev = l.rev;
        e.Kind = std::move(l.kind);
        e.Source = std::move(l.source);
        e.StartedAt = l.startedAt;
        e.EndedAt = l.endedAt;
        e.Score = l.score;
        e.Zone = std::move(l.zone);
        e.Armed = l.armed;
        e.Cloud = std::move(l.cloud);
        e.Created = l.created;
        e.Clip = std::move(l.clip);
      }
      e.lastAt = r.lastAt;
      // A failed open keeps every event as read: unacknowledged and unclosed.
      if (complete) {
        if (r.ack) {
          const loadShard& sh = scan.shard(w.rec);
          const ackRec& a = sh.acks[r.ack - 1];
          e.AckRev = a.rev;
          e.AckCloud = sh.words[a.cloud];
          e.AckCode = sh.words[a.code];
        }
        if (e.Cloud != "pending") e.Cloud = "local";
      }
      good[i] = 1;
      if (w.stays) listed.push_back(listKey{e.StartedAt, h.id, &h});
    }
    std::sort(listed.begin(), listed.end());
  };

  // Taking a built run into the store, on this thread only. A kept text's address names it
  // within its run: a memo by address finds its interned text without a look-up by content.
  std::vector<heldEvent*> toClose;
  std::vector<heldPtr> goneOpen;  // evicted, but closed in the file first
  struct named {
    const char* at = nullptr;
    size_t size = 0;
    bool hostKnown = false;
    std::string_view host;
    const std::string* camera = nullptr;  // never null once known
  };
  std::array<named, kMemo> hostSeen{}, camSeen{};
  auto memoSlot = [](std::array<named, kMemo>& memo, std::string_view t) -> named& {
    named& m = memo[mix64(reinterpret_cast<uintptr_t>(t.data())) % kMemo];
    if (m.at != t.data() || m.size != t.size()) m = named{t.data(), t.size()};
    return m;
  };
  auto takeRun = [&](size_t run) {
    hostSeen.fill({});  // the texts of the runs before are other addresses
    camSeen.fill({});
    for (size_t i = runStart(run); i < runStart(run + 1); ++i) {
      heldPtr p(placeAt(i), heldDelete{&nodes_, &places_});
      if (!good[i]) {
        ++scan.bad;
        continue;
      }
      heldEvent* h = p.get();
      if (!h->inlineID()) setID(*h, h->id);
      named& hs = memoSlot(hostSeen, hostText[i]);
      if (!hs.hostKnown) {
        hs.host = hostLocked(hostText[i]);
        hs.hostKnown = true;
      }
      h->cloudHost = hs.host;
      named& cs = memoSlot(camSeen, camText[i]);
      if (!cs.camera) cs.camera = cameraLocked(camText[i]);
      h->camera = cs.camera;
      if (!wanted[i].stays) {
        if (complete) goneOpen.push_back(std::move(p));
        continue;
      }
      if (!byID_.try_emplace(std::string_view(h->id), std::move(p)).second) {
        good[i] = 0;  // not reached: every record has its own id
        continue;
      }
      if (complete && !h->ev.EndedAt) toClose.push_back(h);
    }
  };
  // The runs' list keys merged into list order (ascending by listKey): by a worker while this
  // thread takes the runs in, when there is one, in room taken here (heap memory that a worker
  // took would be faulted in page by page).
  loadVec<listKey> listAll{loadAlloc<listKey>(&selectMem)}, listScratch{loadAlloc<listKey>(&selectMem)};
  listAll.reserve(n);
  listScratch.reserve(n);
  auto mergeLists = [&] {
    std::vector<size_t> bounds{0};
    for (const auto& lr : listRuns) {
      listAll.insert(listAll.end(), lr.begin(), lr.end());
      bounds.push_back(listAll.size());
    }
    mergeRuns(listAll, listScratch, std::move(bounds), std::less<listKey>());
  };
  if (runs > 1) {
    // Steps [0, runs) build a run each; step `runs` merges the list keys once all are built.
    std::vector<std::atomic<uint32_t>> built(runs + 1);
    crew->run(
        runs + 1,
        [&](size_t r, size_t member) {
          if (r < runs) {
            buildRun(r, member);
          } else {
            for (size_t k = 0; k < runs; ++k) built[k].wait(0, std::memory_order_acquire);
            mergeLists();
          }
          built[r].store(1, std::memory_order_release);
          built[r].notify_all();
        },
        [&] {
          for (size_t r = 0; r <= runs; ++r) {
            // This thread's takes are the longest path: it builds only without workers.
            while (!built[r].load(std::memory_order_acquire) && crew->size() == 1 && crew->help()) {
            }
            built[r].wait(0, std::memory_order_acquire);
            if (r < runs) takeRun(r);
          }
        });
  } else {
    buildRun(0, 0);
    takeRun(0);
    mergeLists();
  }
  if (crew) crew->release();
  textSpill.clear();
  for (const listKey& k : listAll) {
    const uint32_t i = uint32_t(size_t(reinterpret_cast<const char*>(k.ev) - places) / sizeof(heldEvent));
    if (good[i]) order_.emplace_hint(order_.end(), keyAt(i));  // not gone at insertion
  }
  if (!complete) return fail(openErr);
  if (scan.bad > 0) logf("детекция: в файлах событий пропущено повреждённых строк: {}", scan.bad);

  // Events left open by a stop end at their last line's time.
  auto closeAtLoad = [&](heldEvent& h) {
    detectEvent& e = h.ev;
    e.EndedAt = e.lastAt < e.StartedAt ? e.StartedAt : e.lastAt;
    e.Rev += 1;
    e.lastAt = now;
    if (auto st = appendEvLocked(whole(h)); !st)
      logf("детекция: событие, открытое при остановке, не закрыто в файле: {}", st.error());
  };
  for (heldEvent* h : toClose) closeAtLoad(*h);
  for (heldPtr& e : goneOpen) closeAtLoad(*e);
  return {};
}

Result<eventStore::changeResult> eventStore::create(const detectEvent& in) {
  if (in.ID.empty()) return fail(errNoEventID);
  std::lock_guard lk(mu_);
  if (byID_.contains(in.ID)) return failf("событие {} уже есть", in.ID);
  WallTime now = nowLocked();
  detectEvent e = in;
  e.Rev = 1;
  if (e.Created == WallTime{}) e.Created = now;
  if (e.Cloud != "pending") {
    e.Cloud = "local";
    e.CloudHost.clear();
  }
  e.AckRev = 0;
  e.AckCloud.clear();
  e.AckCode.clear();
  e.lastAt = now;
  heldPtr p = makeHeld(e);
  const heldEvent* held = p.get();
  byID_.try_emplace(std::string_view(held->id), std::move(p));
  order_.insert(listKey{held->ev.StartedAt, held->id, held});
  evictLocked();
  Status st = appendEvLocked(e);
  return changeResult{std::move(e), std::move(st)};
}

Result<eventStore::changeResult> eventStore::closeEvent(const std::string& id, WallTime end,
                                                        std::optional<double> score) {
  std::lock_guard lk(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return fail(notFound(id));
  detectEvent& e = it->second->ev;
  e.EndedAt = end < e.StartedAt ? e.StartedAt : end;
  if (score) e.Score = score;
  e.Rev += 1;
  e.lastAt = nowLocked();
  detectEvent out = whole(*it->second);
  Status st = appendEvLocked(out);
  return changeResult{std::move(out), std::move(st)};
}

Result<eventStore::changeResult> eventStore::setClip(const std::string& id, const clipInfo& clip) {
  std::lock_guard lk(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return fail(notFound(id));
  detectEvent& e = it->second->ev;
  e.Clip = std::make_shared<const clipInfo>(clip);
  e.Rev += 1;
  e.lastAt = nowLocked();
  detectEvent out = whole(*it->second);
  Status st = appendEvLocked(out);
  return changeResult{std::move(out), std::move(st)};
}

std::optional<detectEvent> eventStore::get(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return std::nullopt;
  return whole(*it->second);
}

size_t eventStore::size() const {
  std::lock_guard lk(mu_);
  return byID_.size();
}

Status eventStore::ack(const std::string& id, int64_t rev, const std::string& cloud, const std::string& code) {
  std::lock_guard lk(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return {};
  return ackLocked(*it->second, rev, cloud, code);
}

bool eventStore::awaiting(const detectEvent& e) const {
  return e.Cloud == "pending" && e.AckCloud != "rejected" && e.AckCloud != "dropped" && e.AckRev < e.Rev;
}

std::vector<detectEvent> eventStore::takePending(const std::string& hostID, WallTime now, int64_t limit,
                                                 const std::function<bool(const std::string&)>& skipCamera) {
  std::lock_guard lk(mu_);
  std::vector<const heldEvent*> picked;
  for (auto& [id, held] : byID_) {
    detectEvent& e = held->ev;
    if (!awaiting(e)) continue;
    if (now - e.Created >= 24h) {
      if (auto st = ackLocked(*held, e.Rev, "dropped", "EXPIRED"); !st)
        logf("детекция: ack события не записан: {}", st.error());
      continue;
    }
    if (held->cloudHost != hostID) continue;
    picked.push_back(held.get());
  }
  std::sort(picked.begin(), picked.end(), [](const heldEvent* a, const heldEvent* b) {
    if (a->ev.Created != b->ev.Created) return a->ev.Created < b->ev.Created;
    return a->id < b->id;
  });
  // The camera filter is asked in upload order and only until the batch is full: it answers per
  // camera, so the result is the same as filtering every event first.
  std::vector<detectEvent> out;
  out.reserve(limit > 0 ? std::min(picked.size(), size_t(limit)) : picked.size());
  for (auto* h : picked) {
    if (limit > 0 && out.size() >= size_t(limit)) break;
    if (skipCamera && skipCamera(*h->camera)) continue;
    out.push_back(whole(*h));
  }
  return out;
}

int64_t eventStore::dropPending(const std::string& newHostID) {
  std::lock_guard lk(mu_);
  int64_t n = 0;
  for (auto& [id, held] : byID_) {
    detectEvent& e = held->ev;
    if (!awaiting(e)) continue;
    if (!newHostID.empty() && held->cloudHost == newHostID) continue;
    if (auto st = ackLocked(*held, e.Rev, "dropped", newHostID.empty() ? "REVOKED" : "HOST_CHANGED"); !st)
      logf("детекция: ack события не записан: {}", st.error());
    ++n;
  }
  return n;
}

eventPage eventStore::list(const eventQuery& q) const {
  int64_t limit = q.Limit < 1 ? 50 : std::min<int64_t>(q.Limit, 200);
  std::lock_guard lk(mu_);
  eventPage page;
  auto it = order_.begin();
  if (!q.Before.empty()) {
    auto b = byID_.find(q.Before);
    if (b == byID_.end() || (!q.Camera.empty() && *b->second->camera != q.Camera)) return page;
    it = order_.upper_bound(listKey{b->second->ev.StartedAt, b->first});
  }
  const heldEvent* last = nullptr;
  for (; it != order_.end(); ++it) {
    const detectEvent& e = it->ev->ev;
    const std::string& camera = *it->ev->camera;
    if (!q.Camera.empty() && camera != q.Camera) continue;
    if (int64_t(page.items.size()) == limit) {
      page.next = last->id;  // more follow the page
      break;
    }
    page.items.push_back(eventView{std::string(it->ev->id), camera, "", e.Kind, e.Source, e.StartedAt, e.EndedAt,
                                   e.Score, shownCloud(e), e.Clip});
    last = it->ev;
  }
  return page;
}

std::optional<WallTime> eventStore::lastEventAt(const std::string& camera) const {
  std::lock_guard lk(mu_);
  std::optional<WallTime> best;
  for (auto& [id, h] : byID_)
    if (*h->camera == camera && (!best || h->ev.StartedAt > *best)) best = h->ev.StartedAt;
  return best;
}

void eventStore::removeDayLocked(const std::string& day) {
  std::string path = dayFile(day);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    logf("детекция: файл событий {} не удалён: {}", day, Error::lastOS("remove " + path));
    return;
  }
  checked_.erase(path);
}

Status eventStore::prune(WallTime now) {
  std::lock_guard lk(mu_);
  auto days = eventFiles();
  if (!days) return fail(days.error());
  std::string cutoff = detectDayName(now - std::chrono::days{kJournalDays});
  std::vector<std::pair<std::string, uint64_t>> kept;
  uint64_t total = 0;
  for (const auto& day : *days) {
    if (day < cutoff) {
      removeDayLocked(day);
      continue;
    }
    // A link counts nothing: its target is not the journal's.
    struct stat st{};
    uint64_t size = lstat(dayFile(day).c_str(), &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
    kept.emplace_back(day, size);
    total += size;
  }
  for (size_t i = 0; total > kJournalMaxBytes && i + 1 < kept.size(); ++i) {
    removeDayLocked(kept[i].first);
    total -= kept[i].second;
  }
  return {};
}

void eventStore::runRetention(const Context& ctx) {
  for (;;) {
    if (auto st = prune(now_()); !st) logf("детекция: очистка старых событий: {}", st.error());
    if (!sleepOrWake(ctx, 1h)) return;
  }
}

}  // namespace krv
