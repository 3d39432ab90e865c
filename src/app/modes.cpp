#include "app/modes.h"

#include <cstdio>

#include "app/update_launch_sys.h"
#include "core/instance.h"
#include "core/quit_signal.h"
#include "update/update_entry.h"

namespace krv {

int quitRunningInstance(const std::string& dataDir) { return quitInstance(dataDir); }

namespace {

// A mode with no ordered stop of its own ends on a quit signal as a plain program does.
template <class Fn>
auto withDefaultQuit(Fn fn) {
  return [fn = std::move(fn)](auto&&... a) {
    releaseQuitSignals();
    return fn(std::forward<decltype(a)>(a)...);
  };
}

}  // namespace

modeCalls defaultModeCalls() {
  modeCalls c;
  c.serviceCmd = withDefaultQuit(runServiceCmd);
  c.updateLaunch = withDefaultQuit(runUpdateLaunch);
  c.updateWait = withDefaultQuit(runUpdateWait);
  c.windowOnly = withDefaultQuit([](const std::string& dir) { return windowOnlyRun(stdin, windowOpenFor(dir)); });
  c.quit = withDefaultQuit(quitRunningInstance);
  // The service host and the desktop run wait on the quit signals' descriptor.
  c.windowsService = runWindowsService;
  c.agent = withDefaultQuit([](bool open, bool restore) {
    bindAgentUpdateSeams();
    return runAgentWith(open, restore);
  });
  c.app = runApp;
  c.startedByServiceManager = [] { return isServiceFn(); };
  c.serviceState = [] { return serviceStateFn(); };
  return c;
}

}  // namespace krv
