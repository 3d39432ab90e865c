// Rules for a chosen clips folder: the refusal type of clip storage (`clipDirError`), the path
// grammar, path comparison by segments, the forbidden places, the drive-type and volume rules,
// and the check of a proposed folder (`checkClipDir`), which creates nothing and only looks
// whether the folder is there (a missing one fails the check as the choice would fail).
//
// Paths are absolute POSIX paths ("/media/usb/Clips"). The comparison folds letter case on
// purpose although Linux names are case-sensitive: it can only refuse more, and the identity
// of a stored folder is its root key, which keeps two folders apart that differ only in case.
// A "volume" is a mount; its root is the mount point. Everything here is pure or reaches the
// system through the function values of `clipDirEnv`, so every function is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace krv {

inline constexpr std::string_view kClipsSubdir = "Korvane-Clips";

// The refusal of clip storage. The error text is "<Code>: <Msg>"; the error's code is Code.
struct clipDirError : ErrorDetail {
  std::string Code, Reason, Msg;
};
Error clipDirErr(std::string code, std::string reason, std::string msg, const Error* cause = nullptr);
// The first clipDirError along the chain, or null.
const clipDirError* clipDirErrorOf(const Error& e);

// Windows drive-type numbers, kept because the rules and the window's picker speak them.
enum clipDriveType : int { driveUnknown = 0, driveNoRoot = 1, driveRemovable = 2, driveFixed = 3,
                           driveRemote = 4, driveOptical = 5, driveRAM = 6 };
inline constexpr uint32_t kFSPersistentACLs = 0x8;

Result<std::string> parseClipDir(std::string_view raw);
Result<std::string> canonClipDir(std::string_view raw);
// Segments of a path: the first is the root "/" (so "/" alone is one segment).
std::vector<std::string> clipSegs(std::string_view p);
bool clipPathWithin(std::string_view p, std::string_view prefix);
bool clipPathEqual(std::string_view a, std::string_view b);
std::optional<std::string> clipDirNested(std::string_view candidate, const std::vector<std::string>& others);
bool clipReservedName(std::string_view seg);
// Simple Unicode case folding of valid UTF-8 (invalid bytes pass through).
std::string clipFold(std::string_view s);
// Maps each code point of valid UTF-8 through `map`; bytes that are not valid UTF-8 stay as they are.
std::string mapUTF8(std::string_view s, int32_t (*map)(int32_t));

struct clipForbidden {
  std::vector<std::string> Tree;
  std::string DataDir;
  std::string ProfilesRoot;
  std::vector<std::string> ProfilesOK{"Public"};
  std::vector<std::string> RootNames{"System Volume Information", "$Recycle.Bin", "Recovery", "PerfLogs",
                                     "Windows.old", "lost+found"};
  std::vector<std::string> Mounts;  // every mount point of the machine

  // A clipDirError, or none when the place may be chosen.
  std::optional<Error> check(std::string_view place) const;
};
// The Linux places: system trees, /home, the service data directory and the mount points.
Result<clipForbidden> clipForbiddenPlaces();

// The drive-type rule; none when allowed.
std::optional<Error> clipDriveTypeRule(int driveType);
// The drive-type rule, then the file-system rule (persistent access lists).
std::optional<Error> decideClipVolume(int driveType, uint32_t fsFlags);

struct clipDirCheckResult {
  std::string Path, Subdir;
  uint64_t FreeBytes = 0;
};

// The reply of the folder check the interface shows: the check's result and its warning
// ("LOW_FOR_QUOTA" when the known free space is below the clips size limit, else empty).
struct clipDirCheckReply {
  std::string Path, Subdir;
  uint64_t FreeBytes = 0;
  std::string Warn;
};

// The system facts the folder check needs, replaceable in tests.
struct clipDirEnv {
  std::function<Result<clipForbidden>()> forbidden;        // clipForbiddenPlaces
  std::function<int(const std::string& path)> driveType;   // of the mount holding the path
  std::function<Result<uint64_t>(const std::string& path)> freeBytes;
  // CLIPS_DIR_NOT_FOUND when the folder is not there, CLIPS_DIR_INVALID for a file in its place
  // (clipFolderMissing); none when it is, or when this account cannot tell. Unset: not asked.
  std::function<std::optional<Error>(const std::string& path)> missing;
  static clipDirEnv system();
};
Result<clipDirCheckResult> checkClipDir(std::string_view raw, const clipDirEnv& env = clipDirEnv::system());

// A path inside a trash folder: a volume's ".Trash" or ".Trash-<uid>" or a home's
// ".local/share/Trash". A folder moved there is gone from the user's view, not moved.
bool clipTrashPlace(std::string_view path);

// "/a/b" + "Korvane-Clips".
std::string clipJoin(std::string_view dir, std::string_view name);

}  // namespace krv
