// The desktop entry points the command line hands the process over to: the tray agent and the
// window child; each returns the process exit code. The service manager's questions and the
// service subcommand (`runServiceCmd`) are the service module's (service/service_query.h,
// service/service_cmd.h).
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace krv {

struct agentUpdateOps;

// The tray agent over the real system; `open` opens the window at once, `restore` marks the
// return after an update. `bindUpdate` fills in the self-update parts (the updater's), which
// the desktop module does not have of its own.
int runAgentWith(bool open, bool restore, const std::function<void(agentUpdateOps&)>& bindUpdate);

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
