// The program's entry: everything is decided by the command line (app/cmdline.h).
#include <malloc.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "core/log.h"
#include "core/quit_signal.h"
#include "core/reaper.h"

// The quit signals are caught before any shared library's initialiser runs (the dynamic linker
// calls the executable's preinit array first), so that no thread a library starts at load time
// can take one with its default action (core/quit_signal.h).
[[gnu::used, gnu::section(".preinit_array")]] static void (*const catchQuitSignals)(int, char**, char**) =
    [](int, char**, char**) { krv::installQuitSignals(); };

int main(int argc, char** argv) {
  // Blocks of a megabyte and more (pre-roll rings, clip buffers, decoded pictures) are mapped on
  // their own and go back to the system when freed. By default glibc raises its mapping threshold
  // after the first such free and serves the next burst from its heaps, where freed pages stay
  // resident: a second burst of eight recorders then peaked 40 MB above the first.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Two heaps for all threads instead of glibc's eight per core. With over a hundred threads
  // (recorders, writers, detection, the server), every event left small long-lived records in
  // whichever of up to 64 heaps its thread used, each pinning pages that trimming cannot free:
  // under the rated load RSS rose ~110 KiB a minute while the live heap stayed flat, and with
  // two heaps ~24 KiB a minute, 4 MB lower. The hot paths allocate little (pooled buffers), so
  // sharing a heap costs them nothing measurable.
  ::mallopt(M_ARENA_MAX, 2);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  krv::cmdIO io{std::cout, std::cerr, [](std::string_view line) { krv::logLine(line); }};
  auto outcome = krv::runCommandLine("korvane-host", args, krv::defaultModeCalls(), io);
  std::cout.flush();
  std::cerr.flush();
  // Threads that overran a bounded stop (a recorder stuck in a read, a writer in a slow folder)
  // may still run: no static destructor may run under them. Log lines are written whole with
  // write(2) as they come, so nothing of the log is lost by leaving at once.
  if (krv::reapedPending() > 0) ::_exit(outcome.code);
  return outcome.code;
}
