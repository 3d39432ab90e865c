// Opening addresses in the user's default browser through xdg-open.
//
// A session address carries a one-time ticket (an /auto-login link one in its fragment), and a
// command line is readable by every local user (/proc/PID/cmdline), so such an address never goes
// on one: xdg-open gets the path of an owner-only page in the user's runtime folder that
// redirects to the address. A page lives 60 s: its writer removes it then, and pages older than
// that (left by a crash) are swept whenever a page is written and whenever a window child ends.
//
// browserOpener owns the reaper tasks of its openings; it is safe from several threads, and its
// destructor removes the pages still waiting.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "core/error.h"
#include "core/task.h"

namespace krv {

inline constexpr std::chrono::seconds kOpenPageLifetime{60};

// The redirect page's text for an address: the address goes into the script as a JSON string
// ("<" written \u003c) and into the attributes with HTML escapes.
std::string openPageHTML(const std::string& url);
// Writes a new owner-only redirect page in `dir` (empty: $XDG_RUNTIME_DIR/korvane); its path.
Result<std::string> writeOpenPage(const std::string& url, const std::string& dir = {});
// Removes the redirect pages in `dir` (empty: $XDG_RUNTIME_DIR/korvane) older than the page lifetime.
void sweepOpenPages(const std::string& dir = {});
// Starts xdg-open with one argument, without a shell; its pid.
Result<pid_t> spawnOpener(const std::string& arg);

class browserOpener {
 public:
  browserOpener() = default;
  browserOpener(const browserOpener&) = delete;
  browserOpener& operator=(const browserOpener&) = delete;
  ~browserOpener();

  // Opens a session address in the default browser through a redirect page; a failure is logged
  // as "не удалось открыть браузер: %v (откройте Korvane вручную: %s)" with the reduced address.
  void open(const std::string& url);
  // Opens a link through a redirect page; the error of the page or of the start.
  Status openViaPage(const std::string& url);
  // Waits for an opener started elsewhere (xdg-open of a plain link), so no zombie is left.
  void reapOnly(pid_t pid);
  // Ends every page's wait (the page goes, unless keepPagesOnStop) and waits for the waits to
  // return: a wait ends at its next 200 ms tick, and its opener is waited for at most 5 s.
  void stop();
  // Leave the pages still waiting when the opener stops (a window child: the parent sweeps).
  bool keepPagesOnStop = false;
  // Whether a page's address may still be used (a session ticket not yet redeemed); a page whose
  // address is spent goes before its 60 s. Empty: every page lives its full time. What it reads
  // must outlive stop() (or the opener), not more.
  std::function<bool(const std::string& url)> stillNeeded;
  // Where the pages go: the runtime folder of the owner's data directory (instanceRuntimeDir);
  // empty: $XDG_RUNTIME_DIR/korvane, and no page without it.
  std::string pageDir;
  // How long a page lives (tests shorten it).
  Duration pageLife = kOpenPageLifetime;

 private:
  void reap(pid_t pid, std::string page, std::string url = {});
  TaskGroup tasks_{Context::background()};
};

}  // namespace krv
