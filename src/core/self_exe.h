// The program's own executable and the folder it sits in (through /proc/self/exe), where the
// program's companions are: go2rtc in "bin", the window process, the WebRTC module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.h"

namespace krv {

// The executable's path, without the " (deleted)" that a replaced file shows.
Result<std::string> selfExePath();
// The folder of selfExePath.
Result<std::string> selfExeDir();

// Where bytes of the executable's own read-only data lie in its file, so that they can be sent
// from the file (sendfile, out of the page cache that also backs the program's mapping of them)
// rather than copied out of memory. `fd` is the running executable, opened once and kept for the
// whole run: a file an update puts at its name does not change it.
struct exeBytes {
  int fd = -1;
  uint64_t offset = 0;
};
// An error when the `size` bytes at `data` are not all in a read-only segment mapped from the
// file (a writable variable, the heap, the stack, another library), or when the file does not
// hold the same bytes there (their first and last bytes are compared).
Result<exeBytes> exeFileBytes(const void* data, size_t size);

}  // namespace krv
