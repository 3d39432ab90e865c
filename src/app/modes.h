// The hand-overs of the command line: every subcommand and run mode the entry may end in, as
// replaceable function values so the entry is tested without running any of them.
// `defaultModeCalls` binds the real entry points.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "app/desktop_run.h"
#include "desktop/entry_points.h"
#include "service/service_cmd.h"

namespace krv {

struct modeCalls {
  std::function<int(std::span<const std::string>)> serviceCmd;    // runServiceCmd
  std::function<int(std::span<const std::string>)> updateLaunch;  // runUpdateLaunch
  std::function<int(std::span<const std::string>)> updateWait;    // runUpdateWait
  // runWindowProcess: the window process on standard input.
  std::function<int(const std::string& dataDir)> windowOnly;
  // Asks the running instance of the data directory to quit and waits up to 15 s: 0 or 4.
  std::function<int(const std::string& dataDir)> quit;
  std::function<int(const std::string& cloudBase)> windowsService;  // runWindowsService
  std::function<int(bool open, bool restore)> agent;                // runAgentWith
  std::function<int(const appFlags&)> app;                          // runApp
  std::function<bool()> startedByServiceManager;                    // serviceQuery::isService
  std::function<svcReport()> serviceState;                          // serviceQuery::serviceStateFn
};

modeCalls defaultModeCalls();

// The window-only hand-over: runs kWindowExe in this process's place with the data directory,
// standard input unread; returns 2 (after a line on standard error) when it cannot be run.
int runWindowProcess(const std::string& dataDir);

// The quit hand-over: the single-instance control's quitInstance for the data directory.
int quitRunningInstance(const std::string& dataDir);

}  // namespace krv
