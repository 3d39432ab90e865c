// The program's own executable and the folder it sits in (through /proc/self/exe), where the
// program's companions are: go2rtc in "bin", the window process, the WebRTC module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace krv {

// The executable's path, without the " (deleted)" that a replaced file shows.
Result<std::string> selfExePath();
// The folder of selfExePath.
Result<std::string> selfExeDir();

// Where bytes of the program's read-only image (the embedded interface files) lie in its
// executable file: a descriptor of the file the process runs (open for the whole run; still that
// file after an update has replaced the path) and the bytes' offset in it, so that a reply can
// send them with sendfile from the page cache instead of copying them. nullopt for bytes
// anywhere else (heap, stack, a writable segment, a library) and when the file cannot be opened
// or does not hold the image's bytes where its program headers say. The file is opened at the
// first call (an empty `bytes` only opens it). Safe from any thread.
struct imageSpan {
  int fd = -1;
  uint64_t offset = 0;
};
std::optional<imageSpan> selfImageSpan(std::string_view bytes);

}  // namespace krv
