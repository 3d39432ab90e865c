// Preparing the protected "Korvane-Clips" subfolder of a chosen folder (create or adopt, with
// the user as owner and the required access list), removing it again while empty, and the two
// window-bridge forms of both.
//
// Every step after the inspection works relative to the inspected folder's descriptor
// (mkdirat, openat2 beneath it, unlinkat), so a folder swapped after the check cannot receive an
// unchecked subfolder. Only the owner rewrites an access list when adopting. Each call opens its
// own descriptors and keeps nothing; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "clipstore/clip_dir.h"

namespace krv {

struct clipPrepResult {
  std::string Subdir;
  bool Created = false;
  bool Repaired = false;
  std::string Error, Reason;
  bool operator==(const clipPrepResult&) const = default;
};
// {"subdir"?, "created", "repaired"?, "error"?, "reason"?}: empty members left out.
std::string clipPrepJSON(const clipPrepResult& r);
// The reply for a result and an error (CLIPS_DIR_NO_ACCESS for an error without a code).
clipPrepResult clipPrepReply(const clipPrepResult& res, const krv::Error* err);

struct clipPrepEnv {
  std::function<Result<std::string>()> userSID;                      // default: the effective user
  std::function<int(int dfd, const char* name, mode_t mode)> mkdirAt;  // default: mkdirat(2)
  std::function<Result<bool>(const std::string&)> syncRoot;           // default: cloudSyncRootOf
  std::function<Result<clipForbidden>()> forbidden;                   // default: clipForbiddenPlaces
  std::function<int(const std::string&)> driveType;                   // default: clipDriveTypeOf
};

// Linux has no cloud sync roots: always false, no error.
Result<bool> cloudSyncRootOf(const std::string& path);

Result<clipPrepResult> prepareClipsDir(std::string_view rawPath, std::string_view svcSID, const clipPrepEnv& env = {});
Status removeEmptyClipsDir(std::string_view rawPath, const clipPrepEnv& env = {});

inline constexpr size_t kClipsReleaseMaxEntries = 1000000;
// A chosen folder's "Korvane-Clips" subfolder (`subdir`, absolute) given up by the service
// account `uid`/`gid` when the service is uninstalled: every entry in it that the account owns
// becomes the subfolder owner's (root's when the account owns the subfolder itself), and the
// account's named entries leave every access list, so that a later account with the freed ids
// gets nothing there. Opened from its mount point without following a link; links inside are
// re-owned, never followed; other file systems are not entered. A missing subfolder is fine.
Status releaseClipsDir(const std::string& subdir, uid_t uid, gid_t gid);

// The window bridges: never fail, the error goes into the reply.
clipPrepResult prepareClipsDirBridge(std::string_view path);
clipPrepResult removeEmptyClipsDirBridge(std::string_view path);

}  // namespace krv
