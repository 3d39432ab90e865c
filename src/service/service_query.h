// What a process asks the service manager about korvane-host.service: its state (the system
// bus, `queryServiceState`) and whether this process was started as the service (its cgroup).
//
// `serviceStateFn` and `isServiceFn` are replaceable function values: the real ones ask systemd;
// tests put fakes in their place.
#pragma once

#include <functional>
#include <string_view>

#include "service/service_cmd.h"

namespace krv {

extern std::function<svcReport()> serviceStateFn;
// True when this process was started by the service manager as korvane-host.service.
extern std::function<bool()> isServiceFn;

// The real manager test behind isServiceFn (/proc/self/cgroup); serviceStateFn's default is
// queryServiceState (the system bus). A test build takes the manager test from
// KRV_TEST_IS_SERVICE ("1" or "0") when set.
bool startedAsSystemdService();
// Whether the contents of /proc/self/cgroup place the process in korvane-host.service.
bool cgroupIsService(std::string_view procSelfCgroup);

}  // namespace krv
