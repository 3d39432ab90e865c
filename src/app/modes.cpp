#include "app/modes.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/service_run.h"
#include "app/update_launch_sys.h"
#include "core/instance.h"
#include "core/quit_signal.h"
#include "core/self_exe.h"
#include "service/service_query.h"
#include "update/update_entry.h"

namespace krv {

int quitRunningInstance(const std::string& dataDir) { return quitInstance(dataDir); }

int runWindowProcess(const std::string& dataDir) {
  auto dir = selfExeDir();
  if (!dir) {
    std::fprintf(stderr, "--window-only: %s\n", dir.error().message().c_str());
    return 2;
  }
  const std::string exe = *dir + "/" + kWindowExe;
  const char* argv[] = {kWindowExe, "--window-only", "--data-dir", dataDir.c_str(), nullptr};
  // Standard input (the session address) is passed on unread.
  ::execv(exe.c_str(), const_cast<char* const*>(argv));
  std::fprintf(stderr, "--window-only: %s: %s\n", exe.c_str(), std::strerror(errno));
  return 2;
}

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
  c.windowOnly = withDefaultQuit(runWindowProcess);
  c.quit = withDefaultQuit(quitRunningInstance);
  // The service host and the desktop run wait on the quit signals' descriptor.
  c.windowsService = runWindowsService;
  c.agent = withDefaultQuit([](bool open, bool restore) { return runAgentWith(open, restore, bindAgentUpdateSeams); });
  c.app = runApp;
  const serviceQuery manager = serviceQuery::real();
  c.startedByServiceManager = manager.isService;
  c.serviceState = manager.serviceStateFn;
  return c;
}

}  // namespace krv
