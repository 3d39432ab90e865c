// The restart watcher: a copy of the program, started detached by the tray agent right after an
// elevated launch, that waits until the old agent is gone and the service is back (a new
// process, or the installer finished) and answering, then starts the registered executable as a
// tray agent ("--tray --restore", "--open" when the window was open). When the installer ends
// while the old agent still runs on an unchanged service, it ends without starting anything.
//
// Exit codes: 0 restarted or nothing to do, 1 gave up (15 minutes, no registered executable, a
// failed start), 2 bad arguments.
//
// Every probe is a replaceable function (`updateWaitDeps`); the Linux ones are here: the agent
// by pidfd and its /proc/<pid>/exe, the installer by the shared lock of its KorvaneSetup.lock
// files. The service manager, the registered command line and the service channel come from the
// service layer, which fills those members. One task in a process of its own; nothing shared.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace krv {

inline constexpr std::string_view kAgentImageName = "korvane-host";

// The service as the service manager reports it.
struct waitServiceState {
  bool registered = false;
  bool running = false;
  uint32_t pid = 0;
};

struct updateWaitDeps {
  std::function<Result<waitServiceState>()> serviceState;
  // The argv of the service's registered command (the unit's ExecStart).
  std::function<Result<std::vector<std::string>>()> imagePath;
  // Its executable: absolute, cleaned and named exactly korvane-host; empty otherwise.
  std::function<std::string(std::span<const std::string> argv)> registeredExe;
  std::function<bool(uint64_t pid, const std::string& image)> procAlive;
  std::function<bool()> setupRunning;
  std::function<bool()> pipeReady;
  std::function<Status(const std::string& exe, const std::vector<std::string>& args)> start;
  std::function<void(Duration)> sleep;
  Duration pollEvery = std::chrono::milliseconds(500);
  Duration grace = std::chrono::seconds(10);
  Duration timeout = std::chrono::minutes(15);
};

struct updateWaitArgs {
  uint64_t servicePid = 0;
  uint64_t agentPid = 0;
  std::string agentImage;
  bool open = false;
};
// The four flags, one or two dashes, "-flag value" or "-flag=value"; nullopt for anything else,
// a value out of 1..4294967295, or an agent image that is not absolute or not named korvane-host.
std::optional<updateWaitArgs> parseUpdateWaitArgs(std::span<const std::string> args);

int runUpdateWaitWith(std::span<const std::string> args, const updateWaitDeps& deps);

// The Linux probes and start: everything but the service's state, its command line, its
// executable rule and its channel, which the caller fills.
updateWaitDeps linuxUpdateWaitDeps();

// True while the process runs and its executable (" (deleted)" stripped: an agent whose binary
// was replaced still runs) is exactly `image`. A reused pid of another program is not the agent.
bool agentAlive(uint64_t pid, const std::string& image);
// The installer's lock files: /run/lock/KorvaneSetup.lock and $XDG_RUNTIME_DIR/KorvaneSetup.lock
// (the test build takes both from KRV_TEST_SETUP_LOCK and KRV_TEST_SETUP_LOCK_SESSION).
std::vector<std::string> setupLockPaths();
// Whether someone holds a lock on the file: only EWOULDBLOCK means held; a file that is missing
// or cannot be opened is not (a lock file outlives its holder, unlike a mutex).
bool lockFileHeld(const std::string& path);
// Any of setupLockPaths held.
bool setupRunning();

// A fresh "update-wait-<random>.exe" in dir (O_EXCL, 0700) with the bytes of src; removed again
// when the copy fails. The copy's path.
Result<std::string> createWaiterCopy(const std::string& src, const std::string& dir);

// What spawnUpdateWaiter starts with; the agent's binding hands its table in (with its clean-up),
// tests hand in their own.
struct waiterOps {
  // Removes left-over watcher copies in the folder (the agent's own clean-up); may be empty.
  std::function<void(const std::string& dir)> cleanOld;
  std::function<Result<std::string>()> executable;
  std::function<Status(const std::string& exe, const std::vector<std::string>& args)> start;
  std::function<void(Duration)> sleep;
  // The real calls, without a clean-up.
  static waiterOps real();
};

// The agent's side: copies the executable into its state folder and starts the copy detached as
// "update-wait" for this agent. A start refused with ETXTBSY (another thread's fork still held
// the copy's write descriptor) is tried up to 10 more times, 50 ms apart. Failures are logged.
void spawnUpdateWaiter(const std::string& stateDir, uint64_t oldServicePid, bool windowOpen,
                       const waiterOps& ops = waiterOps::real());

}  // namespace krv
