// The start-up load of the event journal: it rebuilds the events from the day files of today
// and the 30 days before (and later days) and hands them to the event store, which it knows
// nothing of: the store takes what `loadJournal` builds.
//
// The load runs in two passes so that it never holds the day files in memory:
//   1. every line of every day file is read through one reused buffer; for each event id only
//      a small record stays (detect_scan.h);
//   2. the winning lines of the events that stay in memory (the kJournalMaxEvents latest
//      entered, and the open ones, which are closed even when evicted) are read again at their
//      offsets and become the events, built in their held places.
// The caller keeps every writer of the day files out during the load (the store holds its
// mutex), so the lines found in pass 1 are still in place in pass 2; a line that no longer
// reads back as the same event (the file was changed from outside meanwhile) counts as a bad
// line. Large journals are read and built by a few threads (detect_crew.h), started and joined
// by the load; the caller's thread takes each built run while the next are built.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "detection/detect_day_file.h"
#include "detection/detect_held.h"
#include "detection/detect_huge.h"

namespace krv {

// What a load reads, and where it builds the events.
struct journalLoadIn {
  std::string dir;           // the events folder
  WallTime now;              // day files before the day of now - kJournalDays are left alone
  const eventStoreOps& ops;  // every call set (withSystemCalls)
  heldPlaces& places;        // the built events' places, taken as one run
  // Days read whatever their age: those the last run wrote to (a clock that was behind dated
  // its events far back). None: the window alone.
  const std::set<std::string>* keepDays = nullptr;
};

// The journal as a load built it. Place i of [0, size) holds an event from the moment its run
// is built, whether or not its line read back as the event pass 1 found (`good`); the taker owns
// every place from then on and gives back those that are not good. A built event's texts are
// still unnumbered (see `texts`). A failed open of a day
// file (`openErr`) keeps every event as read: unacknowledged and unclosed.
struct loadedJournal {
  std::unique_ptr<loadArena> mem;  // first: the arrays below live in it
  char* places = nullptr;
  size_t size = 0;
  loadVec<uint8_t> good;   // built from its line
  loadVec<uint8_t> stays;  // among those memory keeps (else open and evicted: to be closed only)
  // The texts of each event as read, by group (its words joined; an id longer than its place
  // holds is in the same room), each text kept once per run: within a run, equal texts have one
  // address. The taker holds them in its own texts and numbers the event's groups with them.
  loadVec<std::array<std::string_view, kHeldGroups>> texts;
  std::vector<std::deque<std::string>> textSpill;  // texts that did not fit their run's room
  loadVec<listKey> order;  // the staying events in list order (their ids as read)
  int64_t bad = 0;         // lines skipped: damaged, over-long, unreadable or changed meanwhile
  Error openErr;

  heldEvent* at(size_t i) const { return reinterpret_cast<heldEvent*>(places + i * sizeof(heldEvent)); }
  size_t indexOf(const heldEvent* h) const {
    return size_t(reinterpret_cast<const char*>(h) - places) / sizeof(heldEvent);
  }
};

// Takes places [lo, hi) of a built journal: called on the loading thread for each run in turn,
// while the load's workers build the runs after it.
using takeBuiltRun = std::function<void(loadedJournal& j, size_t lo, size_t hi)>;

// The journal's events; fails only when the folder cannot be listed or opened.
Result<loadedJournal> loadJournal(const journalLoadIn& in, const takeBuiltRun& take);

}  // namespace krv
