// Mounts and volume facts: what stands in for Windows volumes on Linux.
//
// A volume is a mount from /proc/self/mountinfo; its root is the mount point. Its identity is
// the file system's UUID (FS_IOC_GETFSUUID, btrfs's fsid, else udev's ID_FS_UUID), written as
// "\\?\Volume{<uuid>}\" so that stored records keep their form; an all-zero UUID counts as
// none. The serial is the UUID's first 8 bytes; a folder's 16-byte file id is its inode number
// (8 bytes, little-endian), its inode generation (4 bytes, 0 where the file system has none)
// and 4 zero bytes. st_dev and f_fsid are never used: they change with device order.
// Stateless; every function is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace krv {

struct mountEntry {
  uint64_t id = 0;
  unsigned major = 0, minor = 0;
  std::string root;        // the part of the file system mounted here ("/" for a whole one)
  std::string point;       // the mount point
  std::string fstype;
  std::string source;
  std::string superOpts;   // file-system options (subvol=, ...)
};

using clipFileID = std::array<uint8_t, 16>;

// Parses mountinfo text (octal escapes decoded). Lines that do not parse are skipped.
std::vector<mountEntry> parseMountInfo(std::string_view text);
Result<std::vector<mountEntry>> readMounts();
// The mount whose point is the longest prefix of an absolute path, by segments (lexical).
const mountEntry* mountOfPath(const std::vector<mountEntry>& mounts, std::string_view path);
// The last-listed mount with that id.
const mountEntry* mountByID(const std::vector<mountEntry>& mounts, uint64_t id);
// The mount id of an open descriptor (statx STATX_MNT_ID).
Result<uint64_t> fdMountID(int fd);
// True when the descriptor is the root of a mount (statx STATX_ATTR_MOUNT_ROOT).
Result<bool> fdIsMountRoot(int fd);
// A mount whose root is not the file system's top: a bind mount of a folder, or a btrfs
// subvolume mount whose root is its own subvol= (the latter is a whole volume, so false).
bool mountIsSubst(const mountEntry& m);

// The drive type by file-system name: network 4, tmpfs/ramfs 6, iso9660/udf 5,
// overlay/FUSE/pseudo file systems 0, else 3.
int driveTypeOfFS(std::string_view fstype);
// The drive type of the mount holding `path` (1 when the mount point is missing).
int clipDriveTypeOf(const std::string& path);

// File-system UUID of the volume holding fd; an empty result means none (or all zero).
Result<std::array<uint8_t, 16>> fdVolumeUUID(int fd, const mountEntry& m);
std::string clipVolumeString(const std::array<uint8_t, 16>& uuid);
uint64_t clipVolumeSerial(const std::array<uint8_t, 16>& uuid);
// The 16-byte file id of an open folder.
Result<clipFileID> fdFileID(int fd);
// kFSPersistentACLs when the file system keeps POSIX access lists on this folder.
Result<uint32_t> fdFSFlags(int fd);
// Bytes the calling account may still use on the file system holding `path`.
Result<uint64_t> diskFreeBytes(const std::string& path);

}  // namespace krv
