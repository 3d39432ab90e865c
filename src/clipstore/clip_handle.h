// Opening clip folders by descriptor and judging what an open folder descriptor leads to.
//
// A folder path is opened from its mount point with openat2 (beneath the mount, no symlink, no
// magic link, no mount crossing), so a symlinked ancestor or a bind mount inside the path is
// refused while the path is resolved, with no gap between a check and the open. A final symlink
// is opened as the link itself (O_PATH|O_NOFOLLOW) so that it can be named as such.
// Stateless; every function is safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "clipstore/clip_dir.h"
#include "clipstore/clip_fs.h"
#include "clipstore/clip_mount.h"

namespace krv {

// openat2 relative to dfd with RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS|RESOLVE_NO_MAGICLINKS|
// RESOLVE_NO_XDEV; O_NOFOLLOW and O_CLOEXEC are always added. Errors keep errno.
Result<clipFD> openBeneath(int dfd, std::string_view rel, int flags, unsigned mode = 0);

// Opens an absolute path from its mount point (see openBeneath). A symlinked ancestor or a
// mount inside the path (ELOOP, EXDEV) gives CLIPS_DIR_REPARSE with the redirect text; other
// failures keep their errno for the caller's mapping.
Result<clipFD> openClipPath(const std::string& canon, int flags);
// The chosen folder for inspection (O_PATH): EACCES gives CLIPS_DIR_NO_ACCESS, ENAMETOOLONG
// CLIPS_DIR_INVALID, anything else CLIPS_DIR_NOT_FOUND.
Result<clipFD> openClipParent(const std::string& canon);
// What a choice of the folder would find missing, opened as a choice opens it: CLIPS_DIR_NOT_FOUND
// "папка не найдена" when the folder or a folder on its way is not there (ENOENT, ENOTDIR),
// CLIPS_DIR_INVALID "это не папка" for a file in its place; none otherwise, for a refused look
// too (a service account that may not look into the user's folders) and for a link, which the
// choice refuses with its own answer.
std::optional<Error> clipFolderMissing(const std::string& canon);

struct clipHandleInfo {
  std::string Final;
  std::string VolumeRoot;
  uint64_t VolumeSerial = 0;
  clipFileID FileID{};
  uint32_t FSFlags = 0;
};

// The path the descriptor leads to, refused when it is on no usable volume (a deleted folder,
// a network file system, a bind mount of a folder).
Result<std::string> clipFinalName(int fd);
// "\\?\Volume{<uuid>}\" of the descriptor's file system.
Result<std::string> clipVolumeGUIDRoot(int fd);
Result<clipHandleInfo> inspectClipHandle(int fd, std::string_view expect, bool sub, const clipForbidden& f);

// The redirect refusal shared by the opens and the inspection.
Error clipRedirectErr();

}  // namespace krv
