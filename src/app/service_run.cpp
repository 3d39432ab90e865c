// The core as korvane-host.service: the service host runs `runCore` with the options of
// service mode.
#include "app/service_run.h"

#include "app/core.h"
#include "core/secretstore_linux.h"
#include "service/pipe_server.h"
#include "service/service_host.h"

namespace krv {

int runWindowsService(const std::string& cloudBase) {
  // Before anything can seal or open a file: the service's own key, never a user's.
  setSealKeyPath(serviceSealKeyPath());
  // Shared with the core's task, which may outlive this frame only in a test of a stuck stop.
  auto opts = std::make_shared<coreOpts>();
  serviceHandler h;
  h.prepare = [opts, cloudBase]() -> Result<std::function<void()>> {
    auto p = prepareService();
    if (!p) return fail(p.error());
    opts->dataDir = p->dataDir;
    opts->apiBase = cloudBase;
    opts->addr = "127.0.0.1:0";
    opts->service = true;
    opts->go2rtc.service = true;
    opts->go2rtc.cfgRoot = p->go2rtcDir;
    opts->updateDir = p->updateDir;
    opts->pipeServerStart = [](std::shared_ptr<serviceFront> f) { return startServicePipe(std::move(f)); };
    return p->cleanup;
  };
  h.run = [opts](const Context& ctx, std::function<void()> ready) {
    return runCore(ctx, *opts, [ready = std::move(ready)](core&) { ready(); });
  };
  return runServiceHost(h);
}

}  // namespace krv
