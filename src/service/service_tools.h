// The system calls behind the service command: the unit and sysusers.d files, systemd-sysusers,
// the own executable and the process list over /proc.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace krv {

// Writes the file whole through a temporary in its folder renamed over it; the file ends with
// `mode` (not the umask's), never half-written.
Status writeFileAtomicMode(const std::string& path, std::string_view data, mode_t mode);
// A system configuration folder (/etc/sysusers.d, the unit folder): made with exactly `mode`
// when missing, its parent must exist; an existing one must be a folder (a link to one is fine).
Status ensureConfigFolder(const std::string& dir, mode_t mode);
// /proc/self/exe without " (deleted)".
Result<std::string> ownExePath();
// /proc/<pid>/exe without " (deleted)"; an error when it cannot be read.
Result<std::string> procExe(pid_t pid);
// The session id of the process (/proc/<pid>/stat); an error when it cannot be read.
Result<uint32_t> procSession(pid_t pid);
inline constexpr std::string_view kServiceAccount = "korvane";

// systemd-sysusers for the one file, on `root` when given; bounded to 30 s.
Status runSysusers(const std::string& file, const std::string& root);
// Whether the service's account exists: the account database, or root's /etc/passwd when given.
bool serviceAccountExists(const std::string& root);
// The SID of the owner of `dir` (not followed) when that uid is not root's and no account has
// it (root's /etc/passwd when given), else empty.
std::string freeOwnerSID(const std::string& dir, const std::string& root);
// The "Korvane-Clips" subfolders the service has recorded into: those of the active and the
// earlier chosen folders in "clip_storage" of detection.json in the data directory; none when
// the file or the value cannot be read.
std::vector<std::string> usedClipsDirs(const std::string& dataDir);
// Gives those subfolders up for the service's account (`releaseClipsDir`) before it goes; the
// account's ids from the account database, or root's /etc/passwd when given. Nothing to do
// without the account.
Status releaseServiceClips(const std::string& dataDir, const std::string& root);
// Removes the service's account and its group (userdel, groupdel; "--prefix root" when given),
// each bounded to 30 s.
Status removeServiceAccount(const std::string& root);
// A text in double quotes with its quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s);

}  // namespace krv
