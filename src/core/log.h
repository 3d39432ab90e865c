// The host's log. Every line goes to logs/host.log in the run mode's directory (once
// setupLogFile has opened it; rotated at 5 MiB, two older files kept), then to standard error
// without ever waiting for it: what a full pipe or a stopped terminal cannot take at once is
// dropped whole (and counted), so a reader that never reads cannot stall the host.
//
// Line shape: "YYYY/MM/DD HH:MM:SS message\n" in local time. Messages are Russian and begin with
// the component's word and a colon ("сервер: ...").
//
// Safe to call from any thread: one mutex orders the records, and each record reaches the file
// in one write(2), so lines are never split or interleaved.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/context.h"
#include "core/error.h"

namespace krv {

// Writes one line (the time stamp is put in front, a newline added when missing).
void logLine(std::string_view msg);

// Records standard error could not take and that were dropped, since the process started.
uint64_t stderrDropped();

template <class... A>
void logf(fmt::format_string<A...> f, A&&... a) {
  logLine(fmt::format(f, std::forward<A>(a)...));
}

// Opens <dir>/logs/host.log (folder 0700, file 0600, appending) and sends every later line to
// it and to standard error. Replaces a file log opened before. The run modes treat an error as
// fatal for their start ("журнал: %v").
Status setupLogFile(const std::string& dir);
// Sends the log back to standard error alone and closes the file. Safe to call when none is open.
void closeLogFile();

// An outside address reduced for logs: scheme "://" host[:port] path, without user
// information, query or fragment; "(адрес скрыт)" when the text is no URL or has no host.
std::string logURL(std::string_view url);

// One line per key per period (an hour unless set otherwise): repeatable warnings pass through
// a limiter so that a failing camera cannot flood the log. Keys are never forgotten.
class logLimiter {
 public:
  explicit logLimiter(Duration period = std::chrono::hours(1)) : period_(period) {}
  // true when a line with this key may be written now (and records the time).
  bool allow(std::string_view key);
  // Writes the line unless the key was logged less than one period ago. The line is written
  // after the limiter's lock is released.
  void line(std::string_view key, std::string_view msg) {
    if (allow(key)) logLine(msg);
  }
  template <class... A>
  void logEvery(std::string_view key, fmt::format_string<A...> f, A&&... a) {
    if (allow(key)) logLine(fmt::format(f, std::forward<A>(a)...));
  }

  // The clock; owners with their own clock (the detection manager's) set it before use.
  std::function<TimePoint()> now = [] { return Clock::now(); };

 private:
  Duration period_;
  std::mutex mu_;
  std::map<std::string, TimePoint, std::less<>> at_;
};

// The process-wide limiter, for code without a limiter of its own.
logLimiter& processLogLimiter();
inline bool logEvery(std::string_view key) { return processLogLimiter().allow(key); }
inline void logLimited(std::string_view key, std::string_view line) { processLogLimiter().line(key, line); }

}  // namespace krv
