// The program's entry: everything is decided by the command line (app/cmdline.h).
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <new>

#include <iostream>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "core/log.h"
#include "core/quit_signal.h"
#include "core/reaper.h"
#include "core/task.h"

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
  // Under a limited address space (ulimit -v, a container's limit) every thread would reserve
  // the stack size of ulimit -s (8 MiB by default): some thirty threads then take 240 MiB before
  // any work. None of ours needs more than a few hundred KiB, so they get 1 MiB there.
  if (rlimit as{}; ::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) == 0) {
      size_t have = 0;
      ::pthread_attr_getstacksize(&attr, &have);
      if (have > (1u << 20)) {
        ::pthread_attr_setstacksize(&attr, 1u << 20);
        ::pthread_setattr_default_np(&attr);
      }
      ::pthread_attr_destroy(&attr);
    }
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  krv::cmdIO io{std::cout, std::cerr, [](std::string_view line) { krv::logLine(line); }};
  krv::cmdOutcome outcome;
  try {
    outcome = krv::runCommandLine("korvane-host", args, krv::defaultModeCalls(), io);
  } catch (const std::bad_alloc&) {
    // Our code reports what it can as errors; memory refused inside a library is the last case,
    // and it ends the program with a line that names the limit, never an abort.
    std::string limits = krv::processLimitsText();
    std::string line = "нехватка памяти" + (limits.empty() ? std::string() : " (" + limits + ")");
    krv::logLine(line);
    std::cerr << line << std::endl;
    ::_exit(1);
  }
  std::cout.flush();
  std::cerr.flush();
  // Threads that overran a bounded stop (a recorder stuck in a read, a writer in a slow folder)
  // may still run: no static destructor may run under them. Log lines are written whole with
  // write(2) as they come, so nothing of the log is lost by leaving at once.
  if (krv::reapedPending() > 0) ::_exit(outcome.code);
  return outcome.code;
}
