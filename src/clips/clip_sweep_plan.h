// The retention sweep's decisions over plain data: the calendar cut-off, the sorting of root
// listings into clip and part items, the age and quota walk, and the commit of the new file
// index. The clip manager's sweep (clip_sweep.cpp) does the file work around these: it lists,
// deletes and looks up files, and calls the commit steps under its `mu`.
//
// The commit runs in two locked steps around the single-file lookups, so that no `stat` of a
// possibly hung folder happens under `mu` (clip starts take it): `sweepLookupsFor` says what to
// look up, and `sweepCommit` applies what was found, re-reading the index and the ids deleted
// through the API that changed in between. Both locked steps cost what changed during the sweep,
// not the size of the index: clip starts wait on `mu` while they run.
//
// Pure functions; no locks of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "clips/clip_index.h"
#include "clipstore/clip_fs.h"
#include "detection/detect_store.h"

namespace krv {

using sweepTime = std::chrono::system_clock::time_point;

// The same local clock time `days` calendar days before `now` (across a change to or from
// summer time 7 days are 167 or 169 hours). Sub-second parts are kept.
sweepTime clipCutoff(sweepTime now, int days);

// One file the sweep found. `root` is the holding root's stored key (empty: the default root).
struct sweepItem {
  std::string id;
  int64_t size = 0;
  sweepTime mtime{};
  std::string root;
};

// The items of every listed root, in root order.
struct sweepItems {
  std::vector<sweepItem> clips;  // finished files, one per id: the first root in root order wins
  std::vector<sweepItem> parts;  // ".part" files
  // Root key -> number of valid clip names listed in it, rejected ones included.
  std::map<std::string, int64_t> present;

  // Sorts one root's listing in; `key` counts in `present`, `stored` goes into the items.
  void add(const std::string& key, const std::string& stored, const std::vector<clipEnt>& ents);

 private:
  std::unordered_set<std::string> seen_;
};

// What deleting one item came to.
enum class sweepDel { deleted, busy, failed };
// Removal succeeded, or the file was already gone: deleted. A file open elsewhere: busy.
sweepDel sweepDelOf(const Status& st);

// A listing error that means the folder does not exist (the sweep takes it as empty).
bool sweepNotExist(const Error& e);

// The quota walk stops at or below this: quota / 100 * 90 (integer division first).
int64_t sweepTarget(int64_t quota);

struct sweepWalk {
  std::vector<sweepItem> kept;           // clip items not deleted, in the order they came
  std::unordered_set<std::string> deleted;
  int64_t freed = 0;                     // bytes of the deleted files
  int64_t total = 0;                     // kept clips plus unprotected parts, after the walk
};

// Steps of age and quota: deletes (through `del`) every unprotected clip older than `cutoff`,
// then, while the total is above `quota`, the oldest unprotected kept clips until the total is
// at or below the target. Part items only count (when unprotected); they are never deleted.
sweepWalk sweepDecide(const std::vector<sweepItem>& clips, const std::vector<sweepItem>& parts,
                      const std::unordered_set<std::string>& prot, sweepTime cutoff, int64_t quota,
                      const std::function<sweepDel(const sweepItem&)>& del);

using sweepIndex = std::unordered_map<std::string, clipFileInfo>;

// The new index from the kept items, with its totals counted before any lock is taken. Every
// kept item comes from a listed root.
struct sweepNext {
  sweepIndex files;
  int64_t used = 0;
  std::unordered_map<std::string, int64_t> perRoot;
};
sweepNext sweepNextOf(const sweepWalk& w);

// Single files to look up between the two locked commit steps.
struct sweepLookups {
  struct carry {
    std::string id, root;  // "<id>.mp4" in that root (stored key)
  };
  // Entries indexed during the sweep, in a listed root, that the new index lacks. An entry that
  // was indexed before the sweep started and is missing from its root's listing is gone: a
  // finished file is in its folder before it enters the index.
  std::vector<carry> carries;
  std::vector<sweepItem> parts;    // part items of no recording or open event
};

// Is the id in the manager's `open` or `active` now (read under its `mu`).
using sweepBusyFn = std::function<bool(const std::string& id)>;

// First locked step: from the index as it is now.
sweepLookups sweepLookupsFor(const clipIndex& ix, const sweepNext& next, const sweepWalk& w,
                             const std::vector<sweepItem>& parts, const std::set<std::string>& held,
                             const sweepBusyFn& busy);

// What the lookups found: "<id>.mp4" per carried id (none: not there), the part files' sizes
// (none: gone).
struct sweepFound {
  std::unordered_map<std::string, std::optional<clipFileInfo>> carries;
  std::vector<std::optional<int64_t>> parts;  // in the order of sweepLookups::parts
};

struct sweepCommitted {
  sweepIndex files;       // the index to store
  int64_t used = 0;       // bytes of its files in listed roots
  int64_t partCount = 0;  // ".part" files still there and counted in partUsed
  // How `files` differs from the index handed in: ids dropped (deleted through the API) and ids
  // carried over from the old index, so copies built from it beforehand can be patched.
  std::vector<std::string> dropped, carried;
};

// Second locked step: drops the ids deleted through the API meanwhile, carries over the entries
// indexed during the sweep and those of roots that were not listed, and recounts; sets
// `partUsed`, `perRoot` and `diskFull` and ends `sweeping`. The caller stores the files and
// `used` (the manager keeps clip storage's per-root counts in step with them). Entries that
// entered the index after the first step (clips finished during the lookups) are kept as they
// are; entries that left it (deleted) stay gone.
sweepCommitted sweepCommit(clipIndex& ix, sweepNext next, const sweepWalk& w, const std::set<std::string>& held,
                           const sweepLookups& looked, const sweepFound& found, const sweepBusyFn& busy, bool full);

// The clip result of a repaired file: the stored clip (none when the event or its clip is
// unknown) as "partial" "CRASH" with the repaired size and the holding root (stored key); the
// other fields stay, so a clip stored as "recording" keeps duration 0.
clipInfo clipRecoveredInfo(const clipInfo* stored, int64_t size, const std::string& root);

}  // namespace krv
