// The journal's way to the disk: the day files are appended with plain writes, and what is
// appended reaches the disk only when the kernel writes it back (up to half a minute), so a
// power cut would lose the events the interface has just listed and hide their clips. The
// store hands each appended file's descriptor to a `journalSync`, whose task commits them as a
// group: one round of fdatasync for every day file written since the last round, at most one
// round a second however many cameras write, the first line after a quiet second at once.
//
// Owned by the event store; its loop (`run`) is a task body the store's owner starts and joins,
// and a loop that ends syncs what is left. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace krv {

// The calls a sync round makes; tests count them or fail them.
struct journalSyncOps {
  std::function<int(int fd)> fdatasync;    // default: fdatasync(2)
  Duration every = std::chrono::seconds(1);  // the shortest time between two rounds
};

class journalSync {
 public:
  explicit journalSync(journalSyncOps ops = {});
  journalSync(const journalSync&) = delete;
  journalSync& operator=(const journalSync&) = delete;
  ~journalSync();  // syncs and closes what is still pending

  // Takes an appended file's descriptor; it is synced by the next round and closed after it. A
  // second descriptor of a path already pending is closed at once (one sync covers the file).
  void add(int fd, const std::string& path);
  // One round now: every pending file synced and closed. The first failure is returned (after
  // the others were tried) and logged by the loop.
  Status flush();
  // Rounds until ctx ends, each one `every` after the last at the soonest; then a last round.
  void run(const Context& ctx);
  // Files waiting for a round (tests).
  size_t pending() const;

 private:
  journalSyncOps ops_;
  mutable std::mutex mu_;
  std::map<std::string, int> fds_;  // path -> descriptor
  Wake wake_;
};

}  // namespace krv
