#include "app/modes.h"

#include <cstdio>

#include "app/update_launch_sys.h"
#include "core/instance.h"
#include "update/update_entry.h"

namespace krv {

int quitRunningInstance(const std::string& dataDir) { return quitInstance(dataDir); }

modeCalls defaultModeCalls() {
  modeCalls c;
  c.serviceCmd = runServiceCmd;
  c.updateLaunch = runUpdateLaunch;
  c.updateWait = runUpdateWait;
  c.windowOnly = [](const std::string& dir) { return windowOnlyRun(stdin, windowOpenFor(dir)); };
  c.quit = quitRunningInstance;
  c.windowsService = runWindowsService;
  c.agent = [](bool open, bool restore) {
    bindAgentUpdateSeams();
    return runAgentWith(open, restore);
  };
  c.app = runApp;
  c.startedByServiceManager = [] { return isServiceFn(); };
  c.serviceState = [] { return serviceStateFn(); };
  return c;
}

}  // namespace krv
