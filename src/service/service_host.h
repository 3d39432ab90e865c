// The service host: what runs inside korvane-host.service. It prepares the service data
// directory and its log, runs the core on a task of its own and tells systemd how far it got
// over the notify socket (Type=notify):
//   start:    "EXTEND_TIMEOUT_USEC=30000000" at once and every 2 s until the core is ready;
//   ready:    "READY=1" once the core called its ready callback (server and channel up);
//   SIGTERM:  "STOPPING=1", then "EXTEND_TIMEOUT_USEC=15000000" every 2 s until the core ended;
//             past 40 s the host logs, flushes and leaves with _exit(0) (the core still stopping).
// Exit statuses: 0 after a stop, 1 when the core failed before ready or ended by itself (or no
// notify socket exists: not started by the manager), 2 when the preparation failed.
//
// SIGTERM (SIGINT and SIGHUP alike) is taken by the quit signals' handler, which raises a
// descriptor the host polls (core/quit_signal.h): whichever thread the kernel hands the signal,
// the stop runs in order.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace krv {

// What the preparation made: the folders of the service's core options and the log's close.
struct servicePrep {
  std::string dataDir;
  std::string go2rtcDir;  // "go2rtc" in the data directory
  std::string updateDir;  // "updates" in the data directory; empty: updates off
  std::function<void()> cleanup;
};

using dataCheckFn = std::function<Status(const std::string& dir)>;

// Checks the directory, opens the log there, makes "go2rtc" and the protected "updates" (whose
// list names the service account `svcSID`; empty: the `korvane` account's, and without that
// account updates are off). Errors: "каталог данных %s не прошёл проверку: %w", "журнал: %w",
// "каталог конфигов go2rtc: %w".
Result<servicePrep> prepareServiceAt(const std::string& dir, const dataCheckFn& check, std::string svcSID = {});
// prepareServiceAt on serviceDataDir() with the data tree check of the service account
// (not creating the directory; the process's own account trusted as well).
Result<servicePrep> prepareService();

// The service's seal key: "korvane-seal/key" beside the data directory's parent rule
// (/var/lib/korvane-seal/key; $ProgramData replaces /var/lib).
std::string serviceSealKeyPath();

struct serviceHandler {
  // Prepares the run; returns the cleanup to run after the core ended.
  std::function<Result<std::function<void()>>()> prepare;
  // Runs the core until ctx ends; calls ready once when it serves.
  std::function<Status(const Context& ctx, std::function<void()> ready)> run;
};

struct serviceHostTimes {
  std::chrono::milliseconds pending{2000};
  std::chrono::milliseconds stopBound{40000};
  // Called when the core did not stop within stopBound, after the log line. The default flushes
  // and ends the process with _exit(0); a test's returns, and the host then returns 0 leaving the
  // core's task to finish on its own (it owns everything it uses).
  std::function<void()> stuck;
  // A descriptor whose readability asks for the stop, in place of the quit signals' descriptor
  // (tests that cannot own the process's signals). -1: the quit signals.
  int stopFd = -1;
};

// Runs the handler under systemd; returns the process exit status.
int runServiceHost(const serviceHandler& h, const serviceHostTimes& t = {});

}  // namespace krv
