// The core as korvane-host.service: the service host (service/service_host.h) runs `runCore`
// with the options of service mode. Called once, on the main thread, by the command line.
#pragma once

#include <string>

namespace krv {

// The core as the system service: 0, or 1 after "служба: %v" on standard error.
int runWindowsService(const std::string& cloudBase);

}  // namespace krv
