// The service's names and its state as the manager reports it: the records the service
// command, the state query, the channel's clients and the desktop side share, without the command
// line's own types. `queryServiceState` (sd_systemd.cpp) opens its own bus connection per call
// (sd-bus connections are not thread-safe), so it may be called from any thread.
#pragma once

#include <string_view>

#include "core/error.h"

namespace krv {

inline constexpr std::string_view kServiceName = "KorvaneHost";
inline constexpr std::string_view serviceUnitName = "korvane-host.service";
// The last element of the executable's path, compared exactly.
inline constexpr std::string_view kServiceExeName = "korvane-host";
// The window process's executable, beside the program's own (`--window-only` runs it in the
// program's place).
inline constexpr const char* kWindowExe = "korvane-window";

// The service as the manager reports it.
struct svcInfo {
  bool Registered = false;
  bool Running = false;
  int PID = 0;
};

// A service-state answer: the state plus an error that may come with it. The shapes:
// - the unit does not exist: not registered, no error;
// - the manager could not be asked: not registered, with an error;
// - the unit exists but its state could not be read: registered, not running, with an error.
struct svcReport {
  svcInfo info;
  Error err;  // empty when the state was read
};

// The real service-state query (`serviceQuery::real`'s).
svcReport queryServiceState();

}  // namespace krv
