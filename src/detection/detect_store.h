// The event journal: every motion event of the last 30 days in memory (at most the 20,000
// newest) and on disk as one JSON-lines file per UTC day in <data>/events. Files are only ever
// appended to: each change of an event appends the whole event again as a new revision ("ev"
// line), each cloud answer appends an "ack" line, and every line of an event goes into the file
// of its start day. The journal is also the cloud upload queue (takePending / ack / dropPending).
//
// One mutex serialises every operation, file work included, so lines of different writers never
// interleave. Results are copies. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "detection/detect_time.h"

namespace krv {

// The clip result of an event; clip recording owns the meaning of the values.
struct clipInfo {
  std::string State;
  int64_t DurationMS = 0;
  int64_t PreMS = 0;
  int64_t Bytes = 0;
  std::string Codec;
  std::string Reason;
  bool ShortPreroll = false;
  bool Capped = false;
  std::string Root;          // omitted from JSON when empty
  bool Unavailable = false;  // omitted from JSON when false
  bool operator==(const clipInfo&) const = default;
};

struct detectEvent {
  std::string ID;
  int64_t Rev = 0;
  std::string Camera;
  std::string Kind;
  std::string Source;
  WallTime StartedAt{};
  std::optional<WallTime> EndedAt;
  std::optional<double> Score;
  std::optional<std::string> Zone;
  std::optional<bool> Armed;
  std::string Cloud;  // "pending" or "local"
  std::string CloudHost;
  WallTime Created{};
  std::shared_ptr<const clipInfo> Clip;  // replaced whole, never changed in place
  int64_t AckRev = 0;
  std::string AckCloud;  // "sent" | "rejected" | "dropped" | ""
  std::string AckCode;
  WallTime lastAt{};  // memory only: time of the event's latest journal line
};

struct eventQuery {
  std::string Camera;  // empty: every camera
  std::string Before;  // event id; the page starts after it
  int64_t Limit = 0;
};

struct eventView {
  std::string ID, Camera, Label, Kind, Source;
  WallTime StartedAt{};
  std::optional<WallTime> EndedAt;
  std::optional<double> Score;
  std::string Cloud;  // shown cloud state
  std::shared_ptr<const clipInfo> Clip;
};

struct eventPage {
  std::vector<eventView> items;
  std::string next;  // cursor: id of the page's last item when more follow
};

inline constexpr size_t kJournalMaxEvents = 20000;
inline constexpr int kJournalDays = 30;
inline constexpr uint64_t kJournalMaxBytes = 52428800;  // 50 MiB
inline constexpr size_t kJournalMaxLine = 1048576;      // a line this long or longer is skipped

// The call every day file is opened through (relative to the events folder's descriptor, with
// open(2)'s flags and mode). Tests give a double that fails an open with the error they need
// (EACCES, EMFILE), whoever runs them. Called from the load's threads at once.
struct eventStoreOps {
  std::function<int(int dirFd, const char* name, int flags, mode_t mode)> openat;  // default: openat(2)
};

class eventStore {
 public:
  // dataDir/events; `now` defaults to the system clock.
  explicit eventStore(const std::string& dataDir, WallClock now = {}, eventStoreOps ops = {});
  eventStore(const eventStore&) = delete;
  eventStore& operator=(const eventStore&) = delete;
  ~eventStore();

  // Rebuilds the journal from the day files of today and the 30 days before (and later days).
  Status load();
  // Enters a new event (Rev 1). The stored event is returned even when the append failed; the
  // append error is then in `appendErr`.
  struct changeResult {
    detectEvent ev;
    Status appendErr;
  };
  Result<changeResult> create(const detectEvent& ev);
  Result<changeResult> closeEvent(const std::string& id, WallTime end, std::optional<double> score);
  Result<changeResult> setClip(const std::string& id, const clipInfo& clip);
  std::optional<detectEvent> get(const std::string& id) const;
  // Records a cloud answer ("sent", "rejected", "dropped"); an unknown id is ignored.
  Status ack(const std::string& id, int64_t rev, const std::string& cloud, const std::string& code);
  // Events awaiting upload for hostID, oldest first; events 24 h old or more are dropped as
  // "EXPIRED" instead. skipCamera, when given, answers true for cameras to leave out.
  std::vector<detectEvent> takePending(const std::string& hostID, WallTime now, int64_t limit,
                                       const std::function<bool(const std::string&)>& skipCamera = {});
  // Drops every awaiting event not of newHostID ("HOST_CHANGED"), or all when empty ("REVOKED").
  int64_t dropPending(const std::string& newHostID);
  eventPage list(const eventQuery& q) const;
  std::optional<WallTime> lastEventAt(const std::string& camera) const;
  Status prune(WallTime now);
  // prune at once, then every hour until ctx ends.
  void runRetention(const Context& ctx);

  size_t size() const;
  const std::string& dir() const { return dir_; }

 private:
  WallTime nowLocked() const { return now_(); }
  std::string dayFile(const std::string& day) const;
  Result<std::vector<std::string>> eventFiles() const;
  Status appendLocked(const std::string& day, const std::string& json);
  Status appendEvLocked(const detectEvent& e);
  struct heldEvent;
  Status ackLocked(heldEvent& h, int64_t rev, const std::string& cloud, const std::string& code);
  void evictLocked();
  void rebuildOrderLocked();
  void removeDayLocked(const std::string& day);
  bool awaiting(const detectEvent& e) const;

  const std::string dir_;
  WallClock now_;
  const eventStoreOps ops_;
  mutable std::mutex mu_;
  // The held events, the nodes of byID_ and those of order_ come from a pool over 2 MiB blocks
  // mapped for huge pages: a load builds 20,000 events at once, and in 4 KiB heap pages their
  // first touch costs more than reading the journal. A load takes the events' places from the
  // pool on its own thread and builds the events in them on several. Freed places go back to
  // the pool; its blocks stay until the store ends. Used under mu_ only.
  static std::unique_ptr<std::pmr::memory_resource> nodeBlocks();
  std::unique_ptr<std::pmr::memory_resource> blocks_ = nodeBlocks();
  // At most 4032 places a chunk (a multiple of 64, as the pool counts them in words of bits):
  // the largest chunk, of 512-byte places, then fits one 2 MiB block with its bitmap behind
  // it, where 4096 would spill that bitmap into a second block touched for those few bytes.
  std::pmr::unsynchronized_pool_resource pool_{std::pmr::pool_options{4032, 1024}, blocks_.get()};
  // The pool as the events and the containers use it. When the store ends, their places go
  // back with the pool's blocks at once instead of one by one.
  class nodeResource final : public std::pmr::memory_resource {
   public:
    explicit nodeResource(std::pmr::memory_resource* pool) : pool_(pool) {}
    bool ending = false;

   private:
    void* do_allocate(size_t bytes, size_t align) override { return pool_->allocate(bytes, align); }
    void do_deallocate(void* p, size_t bytes, size_t align) override {
      if (!ending) pool_->deallocate(p, bytes, align);
    }
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
    std::pmr::memory_resource* pool_;
  };
  nodeResource nodes_{&pool_};
  // The places of the held events: a load takes those of all the events it builds as one run
  // of fresh memory, which its builders touch first, each its own part (from a pool, the
  // loading thread would touch chunk after chunk alone). A freed place is kept for the next
  // event; the places' memory stays until the store ends. Used under mu_ only.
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
    char* map(size_t bytes);
    const size_t size_;
    freePlace* free_ = nullptr;
    char* next_ = nullptr;  // unused places at the end of the last mapping
    size_t left_ = 0;
    std::vector<std::pair<void*, size_t>> maps_;
  };
  // A held event in its place. Its three long texts, which would each be a heap block of their
  // own, live apart: the id in the place itself (ev.ID stays empty) or, when longer, in the
  // pool, the cloud host (ev.CloudHost stays empty), one of the few host ids held once in
  // hosts_, and the camera (ev.Camera stays empty), one of the few camera ids held once in
  // cameras_. Never moved: the id may view the place.
  static constexpr size_t kInlineID = 40;
  struct heldEvent {
    detectEvent ev;
    std::string_view id;
    std::string_view cloudHost;
    const std::string* camera = nullptr;  // never null once the event is held
    char idText[kInlineID];
    heldEvent() = default;
    heldEvent(const heldEvent&) = delete;
    heldEvent& operator=(const heldEvent&) = delete;
    bool inlineID() const { return id.data() == idText; }
    // Ids of up to kInlineID bytes only; others are placed by setID.
    void setInlineID(std::string_view s) {
      std::memcpy(idText, s.data(), s.size());
      id = std::string_view(idText, s.size());
    }
  };
  void setID(heldEvent& h, std::string_view id);
  struct heldDelete {
    std::pmr::memory_resource* pool = nullptr;
    heldPlaces* places = nullptr;
    void operator()(heldEvent* h) const noexcept;
  };
  using heldPtr = std::unique_ptr<heldEvent, heldDelete>;
  heldPtr makeHeld(const detectEvent& e);
  // The event with its id and cloud host, as results give it.
  static detectEvent whole(const heldEvent& h);
  std::string_view hostLocked(std::string_view host);
  const std::string* cameraLocked(std::string_view camera);
  // Keyed by a view of the held event's id, which never changes while the event is held and
  // never moves (the event stays in its place); looked up by any text without making one.
  struct idHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct idEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  };
  heldPlaces places_{sizeof(heldEvent)};                                    // before byID_, which holds them
  std::pmr::unordered_set<std::pmr::string, idHash, idEq> hosts_{&nodes_};  // before byID_, which views it
  std::pmr::unordered_set<std::string, idHash, idEq> cameras_{&nodes_};     // likewise
  std::pmr::unordered_map<std::string_view, heldPtr, idHash, idEq> byID_{&nodes_};
  // Every held event in list order (newest start first, then id descending), so that a list
  // page costs a walk of the page instead of a sort of the whole journal, and eviction takes
  // the oldest from the end. A key views the id and the event held in byID_, whose address
  // never changes; an entry leaves order_ before its event leaves byID_.
  struct listKey {
    WallTime start;
    std::string_view id;
    const heldEvent* ev = nullptr;
    bool operator<(const listKey& o) const { return start != o.start ? start > o.start : id > o.id; }
  };
  std::pmr::set<listKey> order_{&nodes_};
  std::set<std::string> checked_;
};

// The "ev" / "ack" line texts (without the "\n"), in their fixed member order.
std::string detectEvLine(const detectEvent& e, WallTime at);
std::string detectAckLine(const std::string& id, int64_t rev, const std::string& cloud, const std::string& code,
                          WallTime at);
// The cloud state a list shows for an event.
std::string shownCloud(const detectEvent& e);

}  // namespace krv
