#include "clipstore/clip_mount.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "clipstore/clip_dir.h"

namespace krv {

namespace {

// FS_IOC_GETFSUUID came with Linux 6.5; Debian 12's headers predate it.
struct fsuuid2 {
  uint8_t len;
  uint8_t uuid[16];
};
#ifndef FS_IOC_GETFSUUID
#define FS_IOC_GETFSUUID _IOR(0x15, 0, struct fsuuid2)
#endif

std::string unescapeMount(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t e = line.find(' ', pos);
    if (e == std::string_view::npos) e = line.size();
    if (e > pos) out.push_back(line.substr(pos, e - pos));
    pos = e + 1;
  }
  return out;
}

bool allZero(const std::array<uint8_t, 16>& u) {
  for (uint8_t b : u)
    if (b) return false;
  return true;
}

bool parseHexUUID(std::string_view s, std::array<uint8_t, 16>& out) {
  std::string hex;
  for (char c : s)
    if (c != '-') hex += c;
  if (hex.size() != 32) return false;
  for (size_t i = 0; i < 16; i++) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = uint8_t(hi * 16 + lo);
  }
  return true;
}

}  // namespace

std::vector<mountEntry> parseMountInfo(std::string_view text) {
  std::vector<mountEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t e = text.find('\n', pos);
    if (e == std::string_view::npos) e = text.size();
    auto f = fields(text.substr(pos, e - pos));
    pos = e + 1;
    // id parent maj:min root point opts [optional...] - fstype source superopts
    size_t dash = 0;
    for (size_t i = 6; i < f.size(); i++)
      if (f[i] == "-") {
        dash = i;
        break;
      }
    if (f.size() < 7 || dash == 0 || dash + 1 >= f.size()) continue;
    mountEntry m;
    m.id = strtoull(std::string(f[0]).c_str(), nullptr, 10);
    if (sscanf(std::string(f[2]).c_str(), "%u:%u", &m.major, &m.minor) != 2) continue;
    m.root = unescapeMount(f[3]);
    m.point = unescapeMount(f[4]);
    m.fstype = std::string(f[dash + 1]);
    if (dash + 2 < f.size()) m.source = unescapeMount(f[dash + 2]);
    if (dash + 3 < f.size()) m.superOpts = std::string(f[dash + 3]);
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<mountEntry>> readMounts() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return fail(Error::lastOS("/proc/self/mountinfo"));
  std::stringstream ss;
  ss << in.rdbuf();
  return parseMountInfo(ss.str());
}

const mountEntry* mountOfPath(const std::vector<mountEntry>& mounts, std::string_view path) {
  const mountEntry* best = nullptr;
  size_t bestSegs = 0;
  auto ps = clipSegs(path);
  for (const auto& m : mounts) {
    auto ms = clipSegs(m.point);
    if (ms.empty() || ms.size() > ps.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < ms.size() && ok; i++) ok = ms[i] == ps[i];  // exact: the kernel's names
    // A later line at the same point covers an earlier one.
    if (ok && ms.size() >= bestSegs) best = &m, bestSegs = ms.size();
  }
  return best;
}

const mountEntry* mountByID(const std::vector<mountEntry>& mounts, uint64_t id) {
  const mountEntry* found = nullptr;
  for (const auto& m : mounts)
    if (m.id == id) found = &m;
  return found;
}

Result<uint64_t> fdMountID(int fd) {
  struct statx sx{};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0) return fail(Error::lastOS("statx"));
  if (!(sx.stx_mask & STATX_MNT_ID)) return fail(Error::os(ENOTSUP, "statx: нет mnt_id"));
  return uint64_t(sx.stx_mnt_id);
}

Result<bool> fdIsMountRoot(int fd) {
  struct statx sx{};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0)
    return fail(Error::lastOS("statx"));
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

bool mountIsSubst(const mountEntry& m) {
  if (m.root == "/") return false;
  if (m.fstype == "btrfs") {
    // "subvol=/@home" mounted with root "/@home" is a whole subvolume, not a folder of it.
    std::string_view o = m.superOpts;
    size_t p = 0;
    while (p <= o.size()) {
      size_t e = o.find(',', p);
      if (e == std::string_view::npos) e = o.size();
      std::string_view opt = o.substr(p, e - p);
      if (opt.starts_with("subvol=") && opt.substr(7) == m.root) return false;
      p = e + 1;
    }
  }
  return true;
}

int driveTypeOfFS(std::string_view t) {
  static const char* remote[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "ceph", "afs",
                                 "glusterfs", "lustre", "fuse.sshfs", "fuse.glusterfs", "coda", "ncpfs"};
  for (const char* r : remote)
    if (t == r) return driveRemote;
  if (t == "tmpfs" || t == "ramfs") return driveRAM;
  if (t == "iso9660" || t == "udf") return driveOptical;
  static const char* pseudo[] = {"overlay", "proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2",
                                 "securityfs", "debugfs", "tracefs", "pstore", "bpf", "mqueue", "hugetlbfs",
                                 "configfs", "fusectl", "autofs", "binfmt_misc", "efivarfs", "nsfs",
                                 "squashfs", "erofs", "fuse", "fuseblk", "rpc_pipefs", "selinuxfs"};
  for (const char* p : pseudo)
    if (t == p) return driveUnknown;
  if (t.starts_with("fuse.")) return driveUnknown;
  return driveFixed;
}

int clipDriveTypeOf(const std::string& path) {
  if (path.find('\0') != std::string::npos) return driveUnknown;
  auto mounts = readMounts();
  if (!mounts) return driveUnknown;
  const mountEntry* m = mountOfPath(*mounts, path);
  if (!m) return driveNoRoot;
  struct stat st{};
  if (::stat(m->point.c_str(), &st) != 0) return driveNoRoot;
  return driveTypeOfFS(m->fstype);
}

Result<std::array<uint8_t, 16>> fdVolumeUUID(int fd, const mountEntry& m) {
  std::array<uint8_t, 16> u{};
  // O_PATH descriptors do not take ioctls: reopen the same inode readable.
  int rfd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rfd >= 0) {
    fsuuid2 q{};
    q.len = 16;
    bool got = false;
    if (::ioctl(rfd, FS_IOC_GETFSUUID, &q) == 0 && q.len == 16) {
      memcpy(u.data(), q.uuid, 16);
      got = !allZero(u);
    }
    if (!got && m.fstype == "btrfs") {
      btrfs_ioctl_fs_info_args info{};
      if (::ioctl(rfd, BTRFS_IOC_FS_INFO, &info) == 0) {
        memcpy(u.data(), info.fsid, 16);
        got = !allZero(u);
      }
    }
    ::close(rfd);
    if (got) return u;
  }
  // udev's database, where udev runs.
  std::ifstream db("/run/udev/data/b" + std::to_string(m.major) + ":" + std::to_string(m.minor));
  std::string line;
  while (db && std::getline(db, line))
    if (line.starts_with("E:ID_FS_UUID=") && parseHexUUID(std::string_view(line).substr(13), u) && !allZero(u))
      return u;
  return std::array<uint8_t, 16>{};
}

std::string clipVolumeString(const std::array<uint8_t, 16>& u) {
  static const char* hx = "0123456789abcdef";
  std::string s = "\\\\?\\Volume{";
  for (size_t i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hx[u[i] >> 4];
    s += hx[u[i] & 15];
  }
  s += "}\\";
  return s;
}

uint64_t clipVolumeSerial(const std::array<uint8_t, 16>& u) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | u[size_t(i)];
  return v;
}

Result<clipFileID> fdFileID(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(Error::lastOS("fstat"));
  clipFileID id{};
  uint64_t ino = st.st_ino;
  for (int i = 0; i < 8; i++) id[size_t(i)] = uint8_t(ino >> (8 * i));
  uint32_t gen = 0;
  int rfd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rfd >= 0) {
    int g = 0;
    if (::ioctl(rfd, FS_IOC_GETVERSION, &g) == 0) gen = uint32_t(g);
    ::close(rfd);
  }
  for (int i = 0; i < 4; i++) id[size_t(8 + i)] = uint8_t(gen >> (8 * i));
  return id;
}

Result<uint32_t> fdFSFlags(int fd) {
  int rfd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return fail(Error::lastOS("open"));
  ssize_t r = ::fgetxattr(rfd, "system.posix_acl_access", nullptr, 0);
  int err = errno;
  ::close(rfd);
  if (r >= 0 || err == ENODATA) return kFSPersistentACLs;
  if (err == EOPNOTSUPP) return 0u;
  return fail(Error::os(err, "fgetxattr"));
}

Result<uint64_t> diskFreeBytes(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail(Error::os(EINVAL, "statvfs"));
  std::string p = path;
  if (auto mounts = readMounts())
    if (const mountEntry* m = mountOfPath(*mounts, path)) p = m->point;
  struct statvfs v{};
  if (::statvfs(p.c_str(), &v) != 0) return fail(Error::lastOS("statvfs", p));
  return uint64_t(v.f_bavail) * uint64_t(v.f_frsize);
}

}  // namespace krv
