// The program's own executable and the folder it sits in (through /proc/self/exe), where the
// program's companions are: go2rtc in "bin", the window process, the WebRTC module.
#pragma once

#include <string>

#include "core/error.h"

namespace krv {

// The executable's path, without the " (deleted)" that a replaced file shows.
Result<std::string> selfExePath();
// The folder of selfExePath.
Result<std::string> selfExeDir();

}  // namespace krv
