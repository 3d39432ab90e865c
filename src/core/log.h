// The host's log: each line goes to logs/host.log in the data directory (once opened) and to
// standard error. Safe to call from any thread; a line is written whole or not at all.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace krv {

// Writes one line (a newline is added; the time stamp is put in front).
void logLine(std::string_view msg);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... a) {
  logLine(fmt::format(f, std::forward<A>(a)...));
}

}  // namespace krv
