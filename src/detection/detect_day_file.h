// The journal's day files: one JSON-lines file per UTC day in <data>/events, named
// YYYY-MM-DD.jsonl, holding the "ev" and "ack" lines of the events that started that day. This
// file holds their bounds, the line texts as written, and the opening, sizing and listing of the
// files, always relative to the events folder and never through a link. Used by the event store
// (detect_store.h) and its loader (detect_load.h); pure functions, safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "detection/detect_event.h"
#include "detection/detect_sync.h"
#include "detection/detect_time.h"

namespace krv {

inline constexpr size_t kJournalMaxEvents = 20000;
inline constexpr int kJournalDays = 30;
inline constexpr uint64_t kJournalMaxBytes = 52428800;  // 50 MiB
inline constexpr size_t kJournalMaxLine = 1048576;      // a line this long or longer is skipped

// The call every day file is opened through (relative to the events folder's descriptor, with
// open(2)'s flags and mode). Tests give a double that fails an open with the error they need
// (EACCES, EMFILE), whoever runs them. Called from the load's threads at once.
struct eventStoreOps {
  std::function<int(int dirFd, const char* name, int flags, mode_t mode)> openat;  // default: openat(2)
  // How many events stay in memory as new ones come (tests make it small).
  size_t maxEvents = kJournalMaxEvents;
  // How appended lines reach the disk (tests count or fail the syncs).
  journalSyncOps sync;
  // The boot clock (CLOCK_BOOTTIME) the events entered in a run age on in the upload queue.
  std::function<Duration()> boot;  // default: the system's
};

// The "ev" / "ack" line texts (without the "\n"), in their fixed member order.
std::string detectEvLine(const detectEvent& e, WallTime at);
std::string detectAckLine(const std::string& id, int64_t rev, const std::string& cloud, const std::string& code,
                          WallTime at);

// A day file that is a link, a FIFO, a device or a socket: never read or written through.
inline const ErrorId errDayNotRegular{"не обычный файл"};

// The ops with the system's call in every empty place.
eventStoreOps withSystemCalls(eventStoreOps ops);
// Opens the events folder itself without following a link.
Result<int> openEventsDir(const std::string& dir);
// Opens a day file of the events folder: never through a link, and only a regular file, so
// that nothing outside the folder is read or written and a FIFO or a device can neither block
// the journal's lock for good nor feed it without end. O_NONBLOCK keeps the open itself from
// waiting on a FIFO; it is cleared again for the regular file.
Result<int> openDayFile(const eventStoreOps& ops, int dirFd, const std::string& name, const std::string& path,
                        int flags);
// Size of a regular day file, 0 for anything else (a link is not followed).
uint64_t regularSize(int dirFd, const std::string& name);
// The path of a day's file in the events folder.
std::string dayFilePath(const std::string& dir, const std::string& day);
// The days (YYYY-MM-DD) of the folder's day files, oldest first; none when the folder is missing.
Result<std::vector<std::string>> listDayFiles(const std::string& dir);

}  // namespace krv
