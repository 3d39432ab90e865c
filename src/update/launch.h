// Starting a verified installer, and the one way the program starts a process that outlives it.
//
// Linux has no share-deny: an open descriptor stops nobody from rewriting or replacing the file
// after its hash was taken. So `openHeld` copies the installer, hashing as it goes, into a memfd
// that is then sealed against every change, and the launch executes exactly those bytes
// (execveat on the memfd, AT_EMPTY_PATH) with argv[0] the file's real path. The memfd is left
// open across the exec, so a "#!" installer finds its script through /proc/self/fd.
//
// `startDetached` double-forks: the started process is in a session and process group of its
// own, its standard streams on /dev/null, no descriptor of ours but the executed memfd, the
// environment kept, no shell and no parent-death signal; nothing waits for it. The exec's errno
// comes back over a close-on-exec pipe, so a file that cannot run is a launch failure, never a
// success.
//
// The OS calls go through a `launchOps` table each launching function takes (the real one,
// `launchOps::real()`, when not given), so a test hands its own to the call it makes and nothing
// process-wide changes. The Windows error numbers 5 (break-away refused), 740 (elevation needed)
// and 1223 (elevation declined) have no Linux trigger; they stay as seam error kinds
// (`launchCode`) so the decisions built on them stay tested. Functions here keep no state of
// their own and may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "update/updater.h"

namespace krv {

inline const ErrorId errNoFinalPath{"путь файла не определён"};
inline const ErrorId errDeletedPath{"файл удалён после открытия: запуск по настоящему пути невозможен"};

// Error numbers the launch decisions steer by; carried by `launchCodeDetail`.
inline constexpr int kLaunchAccessDenied = 5;
inline constexpr int kLaunchNeedsElevation = 740;
inline constexpr int kLaunchCancelled = 1223;

struct launchCodeDetail : ErrorDetail {
  explicit launchCodeDetail(int c) : code(c) {}
  int code;
};
// An error carrying one of the numbers above.
Error launchCodeError(int code, std::string text);
// The number an error carries somewhere in its chain, 0 when none.
int launchCode(const Error& e);

// Results of `elevatedUpdateLaunch`.
inline constexpr std::string_view kLaunchLaunched = "launched";
inline constexpr std::string_view kLaunchUACDenied = "uac_denied";
inline constexpr std::string_view kLaunchFailed = "failed";

inline constexpr std::chrono::seconds kUpdateLaunchTimeout{120};

// What to start detached. With `image` >= 0 the bytes of that descriptor run (argv[0] `path`);
// otherwise the file at `path`.
struct detachedCmd {
  std::string path;
  std::vector<std::string> args;  // after argv[0]
  int image = -1;
};

// A process started elevated and not yet reaped: waited on through its pidfd.
struct elevatedProc {
  pid_t pid = 0;
  int pidfd = -1;
};

// The updater reaches the held open, the real path and the launch through the installerOps of its
// options, whose real table (installerOps::real) binds the functions below; the agent reaches
// elevatedUpdateLaunch through its own update ops.
struct launchOps {
  // One start attempt; `breakAway` has no meaning here and is kept for the fallback's shape.
  std::function<Status(const detachedCmd&, bool breakAway)> createProcess;
  std::function<Status(const detachedCmd&)> shellRunAs;
  std::function<Result<elevatedProc>(const std::string& file, const std::vector<std::string>& args)> runAsProcess;
  std::function<Result<std::string>()> executable;
  // Waits at most `limit` for the elevated process; its exit code, or an error when it did not
  // end in time (the process is then left running).
  std::function<Result<int>(const elevatedProc&, std::chrono::milliseconds limit)> waitProcess;
  // The real calls.
  static launchOps real();
};

// The path to start for the text of a descriptor's real path (/proc/self/fd): empty, too long,
// relative (pipes, sockets, anonymous files) or ending " (deleted)" fail.
Result<std::string> launchPathFrom(std::string_view finalPath);

// Opens the file without following a link (a FIFO does not block), checks it is a regular file,
// and copies at most `limit` bytes into a sealed memfd (`exec`) while hashing them. The default
// limit, one byte over the largest installer a descriptor may name, bounds the memory a planted
// huge file could take; a longer file reads as that size and so never matches.
Result<heldInstaller> openHeld(const std::string& path, uint64_t limit = kInstallerMax + 1);
// The real path of the held file, through launchPathFrom.
Result<std::string> heldPath(const heldInstaller& h);
// The real path of any descriptor, through launchPathFrom.
Result<std::string> fdPath(int fd);

Status createDetached(const detachedCmd& cmd, bool breakAway);
// The ops' createProcess with break-away; on error 5 once more without.
Status startDetached(const detachedCmd& cmd, const launchOps& ops = launchOps::real());
Status startDetached(const std::string& exe, const std::vector<std::string>& args);
// Starts the held installer's bytes (argv[0] `path`), with "/BACKGROUND=1" when asked; error
// 740 goes through the ops' elevation (shellRunAs), whose 1223 becomes errUACDenied.
Status launchInstaller(const heldInstaller& h, const std::string& path, bool background,
                       const launchOps& ops = launchOps::real());

// The program's own executable (/proc/self/exe through launchPathFrom).
Result<std::string> ownExecutable();
// The first "pkexec" on PATH (absolute folders only), started with the file and arguments.
Result<elevatedProc> shellRunAsProcess(const std::string& file, const std::vector<std::string>& args);

// The tray agent's elevated launch: pkexec of the own executable with "update-launch" and the
// name, waited on for 120 s. Exit 0 "launched"; 126 (the authentication dialog dismissed)
// "uac_denied"; anything else "failed", logged with the code. The own executable, the pkexec
// start and the wait are the ops'.
std::string elevatedUpdateLaunch(const std::string& installerName, const launchOps& ops = launchOps::real());

}  // namespace krv
