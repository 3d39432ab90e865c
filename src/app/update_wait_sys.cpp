// The restart watcher against the real system: the service's state and registered command from
// the service manager, the channel probe, and the Linux probes of the update module.
#include "service/pipe_client.h"
#include "service/service_cmd.h"
#include "update/update_entry.h"
#include "update/update_wait.h"

namespace krv {

// The argv of the service's registered command (the unit's first ExecStart).
Result<std::vector<std::string>> serviceCommandLine() {
  auto conn = openSystemd();
  if (!conn) return fail(conn.error());
  auto props = (*conn)->unit(serviceUnitName);
  if (!props) return fail(props.error());
  if (props->loadState == "not-found" || props->execStart.empty()) return fail(Error::text("служба не зарегистрирована"));
  return props->execStart;
}

int runUpdateWait(std::span<const std::string> args) {
  updateWaitDeps d = linuxUpdateWaitDeps();
  d.serviceState = []() -> Result<waitServiceState> {
    svcReport r = queryServiceState();
    if (r.err) return fail(r.err);
    return waitServiceState{r.info.Registered, r.info.Running, static_cast<uint32_t>(r.info.PID > 0 ? r.info.PID : 0)};
  };
  d.imagePath = serviceCommandLine;
  d.registeredExe = [](std::span<const std::string> argv) { return registeredExe(argv); };
  // The channel answers and its server is the service; the connection closes at once.
  d.pipeReady = [] { return dialServicePipe(serviceQuery::real()).has_value(); };
  return runUpdateWaitWith(args, d);
}

}  // namespace krv
