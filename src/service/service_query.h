// What a process asks the service manager about korvane-host.service: its state (the system
// bus, `queryServiceState`) and whether this process was started as the service (its cgroup).
// Its users take the questions as a `serviceQuery` in their options; tests put fakes in place.
// Both questions may be asked from any thread.
#pragma once

#include <functional>
#include <string_view>

#include "service/service_info.h"

namespace krv {

struct serviceQuery {
  std::function<svcReport()> serviceStateFn;
  // True when this process was started by the service manager as korvane-host.service.
  std::function<bool()> isService;
  // queryServiceState and startedAsSystemdService.
  static serviceQuery real();
};

// The real manager test (/proc/self/cgroup). A test build takes it from KRV_TEST_IS_SERVICE
// ("1" or "0") when set.
bool startedAsSystemdService();
// Whether the contents of /proc/self/cgroup place the process in korvane-host.service.
bool cgroupIsService(std::string_view procSelfCgroup);

}  // namespace krv
