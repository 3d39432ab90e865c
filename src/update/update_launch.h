// The elevated installer launcher ("update-launch NAME"), run as root through pkexec by the tray
// agent of the user who asked for the update. It trusts nothing it is given and nothing a
// non-root user could have touched: it must run as root from the executable the service is
// registered with; it reads the service's saved descriptor and signature through descriptors
// opened from their held parent folders without following links (a planted FIFO does not block
// it; links, mount roots, hard-linked files and special files are refused), verifies them with
// the built-in keys, checks the installer's name and that the release is newer, copies the
// installer into a fresh root-only "kx-upd-<16 hex>" folder under the root-only, exec-mounted
// /var/lib/korvane-update (ProgramData replaces /var/lib), checks the copy's size and SHA-256 and
// starts that copy with "/FROMUPDATE=1". Linux has no share-deny, so the original could change
// while it is copied: only the copy, in a folder nobody else can write, is hashed and started.
//
// Exit codes: 0 started, 2 arguments, 3 caller, 4 verification, 5 input, output or start. Every
// failure is one line "update-launch: <message>" on standard error.
//
// A single run on one thread; every outside call goes through `updateLaunchDeps`.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "update/launch.h"
#include "update/updater.h"

namespace krv {

inline constexpr std::string_view kCopyDirPrefix = "kx-upd-";

struct updateLaunchDeps {
  std::function<bool()> elevated;
  std::function<Result<std::string>()> exePath;
  // The argv of the service's registered command (the unit's ExecStart).
  std::function<Result<std::vector<std::string>>()> imagePath;
  // Its executable: absolute, cleaned and named exactly korvane-host; empty otherwise.
  std::function<std::string(std::span<const std::string> argv)> registeredExe;
  std::string dataDir;
  // The private copies' parent, made if missing and checked (root-owned 0700, exec-mounted).
  std::function<Result<std::string>()> tempDir;
  std::function<Result<std::string>()> newDirName;
  updateKeyTable keys;
  std::string current;
  std::function<Status(const detachedCmd&)> start;
  std::function<void(std::string_view line)> errw;
  // While the installer runs its copy folder is left alone.
  std::function<bool()> setupRunning;
};

int runUpdateLaunchWith(std::span<const std::string> args, const updateLaunchDeps& deps);

// The Linux parts: geteuid()==0, /proc/self/exe, the service data directory, the Temp folder,
// getrandom names, startDetached, standard error and the setup lock. The registered command,
// its executable rule, the keys and the running version are the caller's.
updateLaunchDeps linuxUpdateLaunchDeps();

// <ProgramData or /var/lib>/korvane-update, made 0700 when missing; refused unless a folder (no
// link) owned by root with mode 0700 on a mount that allows exec.
Result<std::string> ulTempDir();
// Removes left-over copy folders in the Temp folder: only folders (no links, no mount roots)
// named kx-upd-<16 hex> and owned by root, their non-folder entries first. Nothing is reported.
void ulCleanOldDirs(int tempFd);

}  // namespace krv
