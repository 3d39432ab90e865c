// Log lines with a level. The log itself (core/log.h) writes informational lines; a line that
// says why a start failed or a run ends is an error. When standard error is the journal's stream
// (JOURNAL_STREAM names its device and inode, as systemd sets it for a service), the journal
// stamps each line itself: standard error then gets "<priority>message\n", the level as the
// journal's priority, while the file keeps the time stamp.
#pragma once

#include <sys/types.h>

#include <string_view>

#include <fmt/format.h>

#include "core/log.h"

namespace krv {

// Numbered as syslog's priorities.
enum class logLevel : int { error = 3, warning = 4, info = 6 };

// logLine with a level.
void logLineAt(logLevel level, std::string_view msg);

template <class... A>
void logErrorf(fmt::format_string<A...> f, A&&... a) {
  logLineAt(logLevel::error, fmt::format(f, std::forward<A>(a)...));
}

// Whether JOURNAL_STREAM's value ("<device>:<inode>", decimal) names this device and inode.
bool journalStreamIs(const char* value, dev_t dev, ino_t ino);

}  // namespace krv
