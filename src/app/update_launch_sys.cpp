// The elevated installer launcher against the real system: the service's registered command
// from the service manager, the built-in update keys and the running version, over the Linux
// parts of the update module.
#include "server/small_routes.h"
#include "service/service_cmd.h"
#include "update/update_entry.h"
#include "update/update_launch.h"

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

}  // namespace krv
