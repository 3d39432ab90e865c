// What the command line needs of the desktop front ends: the entry points below hand the process
// over to the tray agent and the window child; each returns the process exit code. The service
// manager's questions are the service module's (service/service_query.h), and so is the service
// subcommand (`runServiceCmd`).
#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <string>

#include "core/error.h"
#include "service/service_cmd.h"

namespace krv {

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
