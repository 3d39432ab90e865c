// What the command line needs of the service manager and of the desktop front ends.
//
// `serviceStateFn` and `isServiceFn` are replaceable function values: the real ones ask systemd
// about korvane-host.service; tests put fakes in their place. The entry points below hand the
// process over to the service subcommand, the service run, the tray agent and the window child;
// each returns the process exit code.
#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <string>

#include "core/error.h"

namespace krv {

inline constexpr std::string_view serviceUnitName = "korvane-host.service";

// The service as the service manager reports it.
struct svcInfo {
  bool Registered = false;
  bool Running = false;
  int PID = 0;
};

// A service-state answer: the state plus an error that may come with it. The shapes:
// - the unit does not exist: not registered, no error;
// - the manager could not be asked: not registered, with an error;
// - the unit exists but its state could not be read: registered, not running, with an error.
struct svcReport {
  svcInfo info;
  Error err;  // empty when the state was read
};

extern std::function<svcReport()> serviceStateFn;
// True when this process was started by the service manager as korvane-host.service.
extern std::function<bool()> isServiceFn;

// The real queries behind the function values (systemctl, /proc/self/cgroup).
svcReport querySystemdService();
bool startedAsSystemdService();
// Reads the answer of `systemctl show -p LoadState,ActiveState,MainPID`; `exitCode` is the
// tool's own exit status. Kept apart so the mapping is tested without systemd.
svcReport parseSystemctlShow(std::string_view output, int exitCode);
// Whether the contents of /proc/self/cgroup place the process in korvane-host.service.
bool cgroupIsService(std::string_view procSelfCgroup);

// The service install and maintenance command ("service ..."): 0 success, 1 failure, 2 usage.
int runServiceCmd(std::span<const std::string> args);
// The core as the system service: 0, or 1 after "служба: %v" on standard error.
int runWindowsService(const std::string& cloudBase);
// The tray agent; `open` opens the window at once, `restore` marks the return after an update.
int runAgentWith(bool open, bool restore);

// Runs the window for a session address and an optional site base: 0 when the window was
// closed, 2 when no window could be shown.
using windowOpenFn = std::function<int(const std::string& sessionURL, const std::string& siteBase)>;
// The window child: reads the session address and site base from `in` and calls `open`;
// 0 when the window was closed, 1 when no valid address was read, 2 when no window could be shown.
int windowOnlyRun(std::FILE* in, const windowOpenFn& open);
// The open function of the window child of a data directory: it starts watching that
// directory's window event and then runs the window.
windowOpenFn windowOpenFor(const std::string& dataDir);

}  // namespace krv
