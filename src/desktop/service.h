// What the command line needs of the service manager and of the desktop front ends.
//
// `serviceStateFn` and `isServiceFn` are replaceable function values: the real ones ask systemd
// about korvane-host.service; tests put fakes in their place. The service subcommand itself
// (`runServiceCmd`) is declared with the service module. The entry points below hand the
// process over to the service subcommand, the service run, the tray agent and the window child;
// each returns the process exit code.
#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <string>

#include "core/error.h"
#include "service/service_cmd.h"

namespace krv {

extern std::function<svcReport()> serviceStateFn;
// True when this process was started by the service manager as korvane-host.service.
extern std::function<bool()> isServiceFn;

// The real manager test behind isServiceFn (/proc/self/cgroup); serviceStateFn's default is
// queryServiceState (the system bus). A test build takes the manager test from
// KRV_TEST_IS_SERVICE ("1" or "0") when set.
bool startedAsSystemdService();
// Whether the contents of /proc/self/cgroup place the process in korvane-host.service.
bool cgroupIsService(std::string_view procSelfCgroup);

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
// The window process's executable, beside the program's own (`--window-only` runs it in the
// program's place).
inline constexpr const char* kWindowExe = "korvane-window";
// The open function of the window child of a data directory: it starts watching that
// directory's window event and then runs the window.
windowOpenFn windowOpenFor(const std::string& dataDir);

}  // namespace krv
