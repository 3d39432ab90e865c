// The elevated installer launcher against the real system: the service's registered command
// from the service manager, the built-in update keys and the running version, over the Linux
// parts of the update module.
#include "app/update_launch_sys.h"
#include "core/version.h"
#include "desktop/agent.h"
#include "service/service_cmd.h"
#include "update/keys.h"
#include "update/update_entry.h"
#include "update/update_launch.h"
#include "update/update_wait.h"

namespace krv {

Result<std::vector<std::string>> serviceCommandLine();  // update_wait_sys.cpp

int runUpdateLaunch(std::span<const std::string> args) {
  updateLaunchDeps d = linuxUpdateLaunchDeps();
  d.imagePath = serviceCommandLine;
  d.registeredExe = [](std::span<const std::string> argv) { return registeredExe(argv); };
  d.keys = updateKeys();
  d.current = std::string(kAppVersion);
  return runUpdateLaunchWith(args, d);
}

void bindAgentUpdateSeams(agentUpdateOps& a) {
  a.validName = [](std::string_view name) { return validInstallerName(name); };
  a.launchElevated = [](const std::string& name) { return elevatedUpdateLaunch(name); };
  // The watcher logs its own failures; the update goes on either way.
  waiterOps w = waiterOps::real();
  w.cleanOld = cleanUpdateWaiters;
  a.startWaiter = [w](const std::string& dir, int servicePID, bool windowOpen) -> Status {
    spawnUpdateWaiter(dir, servicePID > 0 ? static_cast<uint64_t>(servicePID) : 0, windowOpen, w);
    return {};
  };
}

}  // namespace krv
