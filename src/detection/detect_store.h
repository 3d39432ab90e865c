// The event journal: every motion event of the last 30 days in memory (at most the 20,000
// newest) and on disk as one JSON-lines file per UTC day in <data>/events. Files are only ever
// appended to: each change of an event appends the whole event again as a new revision ("ev"
// line), each cloud answer appends an "ack" line, and every line of an event goes into the file
// of its start day. The journal is also the cloud upload queue (takePending / ack / dropPending).
//
// One mutex serialises every operation, file work included, so lines of different writers never
// interleave. Results are copies. Thread-safe. This file holds the store's API; the day files'
// format is in detect_day_file.h, the start-up load (which runs a few threads of its own while
// the store's mutex is held) in detect_load.h and the memory under the held events in
// detect_huge.h.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "detection/detect_day_file.h"
#include "detection/detect_event.h"
#include "detection/detect_held.h"
#include "detection/detect_huge.h"
#include "detection/detect_time.h"

namespace krv {

struct loadedJournal;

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

class eventStore {
 public:
  // dataDir/events; `now` defaults to the system clock.
  explicit eventStore(const std::string& dataDir, WallClock now = {}, eventStoreOps ops = {});
  eventStore(const eventStore&) = delete;
  eventStore& operator=(const eventStore&) = delete;
  ~eventStore();

  // Rebuilds the journal from the day files of today and the 30 days before (and later days).
  // `windowAt`, when given, stands for today (a clock in doubt: the newest time recorded).
  Status load(std::optional<WallTime> windowAt = std::nullopt);
  // The newest time the journal recorded: its day files' latest modification (none without
  // one). Read before the load, so that a clock far off cannot hide it behind the window.
  std::optional<WallTime> newestRecorded() const;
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
  // "EXPIRED" instead. skipCamera, when given, answers true for cameras to leave out. An event
  // entered in this run ages on the boot clock (ops.boot) from its entry, so that no step of
  // the wall clock ages it; one read at load ages against `now`, the age clock's time (none
  // while that is in doubt: then no loaded event expires).
  std::vector<detectEvent> takePending(const std::string& hostID, std::optional<WallTime> now, int64_t limit,
                                       const std::function<bool(const std::string&)>& skipCamera = {});
  // Drops every awaiting event not of newHostID ("HOST_CHANGED"), or all when empty ("REVOKED").
  int64_t dropPending(const std::string& newHostID);
  // One page, latest entered first (see create); the cursor is the id of the page's last item.
  eventPage list(const eventQuery& q) const;
  std::optional<WallTime> lastEventAt(const std::string& camera) const;
  // Removes the day files past the 30 days before `now` (none when absent: the clock is in
  // doubt), never one this run or the last wrote to, then the oldest while the files pass 50 MiB.
  Status prune(std::optional<WallTime> now);
  // prune at once, then every hour until ctx ends; `ageNow` gives the time ages are measured
  // against (default: the store's clock).
  void runRetention(const Context& ctx, std::function<std::optional<WallTime>()> ageNow = {});
  // The group commit of appended lines (detect_sync.h) until ctx ends; lines appended while it
  // does not run are synced when the store ends.
  void runSync(const Context& ctx) { sync_.run(ctx); }
  // Every line appended so far on the disk now, before a reply or a peer is told of it.
  Status syncNow() { return sync_.flush(); }

  size_t size() const;
  // Where memory's window of the journal begins: the first entered event's place in the order of
  // entry while the store holds as many events as it keeps (older events may still be in the day files), none while it
  // holds fewer (then it holds every event of the files' 30 days).
  std::optional<WallTime> keptSince() const;
  const std::string& dir() const { return dir_; }

 private:
  WallTime nowLocked() const { return now_(); }
  std::string dayFile(const std::string& day) const;
  Status appendLocked(const std::string& day, const std::string& json);
  Status appendEvLocked(const detectEvent& e);
  Status ackLocked(heldEvent& h, int64_t rev, const std::string& cloud, const std::string& code);
  void evictLocked();
  void removeDayLocked(const std::string& day);
  bool awaiting(const heldEvent& h) const;
  // Taking in what a load built (detect_load.h): each run as it is built, then its list order.
  struct adoption;
  void adoptRunLocked(loadedJournal& j, size_t lo, size_t hi, adoption& a);
  void adoptOrderLocked(const loadedJournal& j);

  const std::string dir_;
  WallClock now_;
  const eventStoreOps ops_;
  mutable std::mutex mu_;
  // The held events and the nodes of byID_ and order_ come from a pool over 2 MiB blocks
  // (detect_huge.h): a load builds 20,000 events at once, on several threads, each in its
  // place. Freed places go back to the pool; its blocks stay until the store ends. Used under
  // mu_ only.
  std::unique_ptr<std::pmr::memory_resource> blocks_ = newHugeBlocks();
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
  // A held event from an event, in a place of its own, with its texts held.
  heldEvent* makeHeld(const detectEvent& e);
  // Gives a held event's texts, its id (when in the pool) and its place back.
  void dropHeld(heldEvent* h) noexcept;
  void dropAllLocked() noexcept;
  void setClipLocked(heldEvent& h, const clipInfo* c);
  // The event as results give it, built from its held form.
  detectEvent whole(const heldEvent& h) const;
  std::string_view wordOfLocked(const heldEvent& h, heldGroup g, size_t word) const {
    return wordOf(texts_.text(h.text[g]), word);
  }
  // Replaces a group's text (the words joined) with that of `words`.
  void setWordsLocked(heldEvent& h, heldGroup g, std::initializer_list<std::string_view> words);
  std::string joined_;  // setWordsLocked's room
  // The held events by id: a set of their places, hashed and compared by the id each holds,
  // which never changes while the event is held; looked up by any text without making one.
  struct idHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    size_t operator()(const heldEvent* h) const noexcept { return (*this)(h->id()); }
  };
  struct idEq {
    using is_transparent = void;
    static std::string_view idOf(std::string_view s) { return s; }
    static std::string_view idOf(const heldEvent* h) { return h->id(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return idOf(a) == idOf(b);
    }
  };
  heldEvent* findLocked(std::string_view id) const;
  heldPlaces places_{sizeof(heldEvent)};  // before byID_ and order_, which point into them
  heldTexts texts_;
  std::pmr::unordered_set<heldEvent*, idHash, idEq> byID_{&nodes_};
  // Every held event in the order of entry, first entered first (`seq`, then id, ascending;
  // the starts unless a clock was stepped back, see create): the list order backwards,
  // so that a list page costs a walk of the page instead of a sort of the whole journal,
  // eviction takes the oldest from the front and a new event mostly goes at the back.
  std::pmr::deque<heldEvent*> order_{&nodes_};
  std::set<std::string> checked_;
  // The days this run appended to, and those the last run did (its ".run-days" as found at
  // load): the window never removes them, so that events a wrong clock dated far back survive
  // the clock's correction and the next start.
  std::set<std::string> runDays_, lastRunDays_;
  void noteRunDayLocked(const std::string& day);
  journalSync sync_;  // last: it closes descriptors of files the members above name
};

// The cloud state a list shows for an event of this cloud state and last cloud answer.
std::string shownCloud(std::string_view cloud, std::string_view ackCloud);

}  // namespace krv
