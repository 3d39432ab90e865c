#include "clipstore/data_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "clipstore/clip_acl.h"
#include "clipstore/clip_fs.h"
#include "clipstore/clip_mount.h"

namespace krv {

std::string serviceSIDString(std::string_view serviceName) {
  std::string user = serviceName == "KorvaneHost" ? std::string(kServiceUser) : std::string(serviceName);
  struct passwd pw{}, *res = nullptr;
  std::string buf(16384, '\0');
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res) return "";
  return sidOfUID(pw.pw_uid);
}

std::string tokenOwnerSID() { return sidOfUID(::geteuid()); }

std::string dataRootSDDL(std::string_view svc) {
  return "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + std::string(svc) + ")";
}
std::string dataUpdatesSDDL(std::string_view svc) { return dataRootSDDL(svc) + "(A;OICI;FRFX;;;BU)"; }

namespace {

constexpr std::string_view kStopTail = ": служба не стартует, разберитесь с каталогом вручную";

// The names in a folder (its O_PATH descriptor), "." and ".." left out, sorted.
Result<std::vector<std::string>> entryNames(const std::string& path, int fd) {
  int lfd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lfd < 0) return fail(Error::wrap(path, Error::lastOS("open")));
  DIR* d = ::fdopendir(lfd);
  if (!d) {
    ::close(lfd);
    return fail(Error::wrap(path, Error::lastOS("fdopendir")));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err) return fail(Error::wrap(path, Error::os(err, "readdir")));
  std::sort(names.begin(), names.end());
  return names;
}

// The SID that `user::` of a default ACL stands for: the list's own account, not SYSTEM,
// Administrators or Everyone.
std::string creatorOf(const clipSD& sd) {
  for (const auto& a : sd.ACEs)
    if (a.SID != kSIDSystem && a.SID != kSIDAdmins && a.SID != kSIDEveryone) return a.SID;
  return std::string(kSIDSystem);
}

int chownDefault(int fd, uid_t u, gid_t g) { return ::fchownat(fd, "", u, g, AT_EMPTY_PATH); }

struct walker {
  bool write;
  const dataVisitFn& visit;
  size_t count = 0;

  Status entry(const std::string& path, int parent, const std::string& name, bool isRoot) {
    if (++count > kDataTreeMaxEntries) return failf("в каталоге данных слишком много записей для проверки");
    int fd = isRoot ? ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)
                    : ::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(Error::wrap(path, Error::lastOS("open")));
    clipFD h(fd);
    auto dir = entryKind(path, fd, isRoot);
    if (!dir) return fail(dir.error());
    if (visit)
      if (auto s = visit(path, fd, isRoot); !s) return s;
    if (!*dir) return {};
    auto names = entryNames(path, fd);
    if (!names) return fail(names.error());
    for (const auto& n : *names)
      if (auto s = entry(path + "/" + n, fd, n, false); !s) return s;
    return {};
  }
};

struct ownTreeWalk {
  const ownTreeFn& act;
  size_t limit;
  size_t count = 0;

  Status entry(const std::string& path, int fd, bool isRoot) {
    if (++count > limit) return failf("{}: больше {} записей", path, limit);
    struct statx sx{};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0)
      return fail(Error::wrap(path, Error::lastOS("statx")));
    const bool mountRoot = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    if (mountRoot && !isRoot) return {};
    if (auto s = act(path, fd, sx, isRoot); !s) return s;
    if (!S_ISDIR(sx.stx_mode)) return {};
    auto names = entryNames(path, fd);
    if (!names) return fail(names.error());
    for (const auto& n : *names) {
      int cfd = ::openat(fd, n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (cfd < 0) {
        if (errno == ENOENT) continue;
        return fail(Error::wrap(path + "/" + n, Error::lastOS("open")));
      }
      clipFD h(cfd);
      if (auto s = entry(path + "/" + n, cfd, false); !s) return s;
    }
    return {};
  }
};

std::string rootOwnerText(const std::string& dir, const std::string& owner) {
  return "каталог " + dir + " создан не установщиком Korvane (владелец " + owner +
         "): его содержимое могло быть подложено. Администратору: переименуйте или удалите каталог и повторите установку";
}

}  // namespace

Result<bool> entryKind(const std::string& path, int fd, bool isRoot) {
  struct statx sx{};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0)
    return fail(Error::wrap(path, Error::lastOS("statx")));
  bool mountRoot = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  if (S_ISLNK(sx.stx_mode)) return failf("{} — ссылка{}", path, kStopTail);
  if (mountRoot && !isRoot) return failf("{} — точка монтирования{}", path, kStopTail);
  if (S_ISDIR(sx.stx_mode)) return true;
  if (sx.stx_nlink < 2) return false;
  return failf("{} — жёсткая ссылка (имён у файла: {}){}", path, sx.stx_nlink, kStopTail);
}

Status walkDataTree(const std::string& root, bool write, const dataVisitFn& visit) {
  walker w{write, visit};
  return w.entry(root, -1, "", true);
}

Status walkOwnTree(const std::string& path, int fd, size_t limit, const ownTreeFn& act) {
  return ownTreeWalk{act, limit}.entry(path, fd, true);
}

Status handTreeToRoot(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return fail(Error::wrap(dir, Error::lastOS("open")));
  }
  clipFD h(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(Error::wrap(dir, Error::lastOS("stat")));
  if (!S_ISDIR(st.st_mode)) return failf("{} не каталог", dir);
  // Each entry root's with no access list; links re-owned themselves.
  return walkOwnTree(dir, fd, kDataTreeMaxEntries, [](const std::string& path, int efd, const struct statx& sx, bool isRoot) -> Status {
    if (::fchownat(efd, "", 0, 0, AT_EMPTY_PATH) != 0) return fail(Error::wrap(path, Error::lastOS("chown")));
    if (S_ISLNK(sx.stx_mode)) return {};
    // Through the descriptor's /proc name: an O_PATH descriptor takes no f*xattr call.
    const std::string self = "/proc/self/fd/" + std::to_string(efd);
    for (const char* acl : {"system.posix_acl_access", "system.posix_acl_default"})
      if (::removexattr(self.c_str(), acl) != 0 && errno != ENODATA && errno != EOPNOTSUPP)
        return fail(Error::wrap(path, Error::lastOS("removexattr")));
    if (isRoot && ::chmod(self.c_str(), 0700) != 0) return fail(Error::wrap(path, Error::lastOS("chmod")));
    return {};
  });
}

Status createDirProtected(const std::string& dir, std::string_view sddl, const dataTreeOps& ops) {
  auto sd = parseSDDL(sddl);
  if (!sd) return fail(sd.error());
  std::string parent = dir.substr(0, dir.find_last_of('/'));
  std::string base = dir.substr(dir.find_last_of('/') + 1);
  if (parent.empty()) parent = "/";
  int pfd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) return fail(Error::lastOS(parent));
  clipFD p(pfd);
  if ((ops.mkdirat ? ops.mkdirat(pfd, base.c_str(), 0700) : ::mkdirat(pfd, base.c_str(), 0700)) != 0) return fail(Error::lastOS(dir));
  int fd = ::openat(pfd, base.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error::lastOS(dir));
  clipFD h(fd);
  // Owner root where we may (installation runs as root); otherwise the creator stays owner.
  auto chownFn = ops.chownFD ? ops.chownFD : chownDefault;
  if (chownFn(fd, 0, 0) != 0 && errno != EPERM) return fail(Error::lastOS("chown", dir));
  if (auto s = writeFolderSD(fd, *sd, creatorOf(*sd)); !s) return fail(Error::wrap(dir, s.error()));
  return {};
}

Status checkDataRoot(const std::string& dir, std::string_view svc) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::lastOS(dir));
  }
  int fd = ::open(dir.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error::wrap(dir, Error::lastOS("open")));
  clipFD h(fd);
  if (auto k = entryKind(dir, fd, true); !k) return fail(k.error());
  auto owner = fdOwnerSID(fd);
  if (!owner) return failf("владелец {} не прочитан: {}", dir, owner.error().message());
  if (*owner != kSIDSystem && *owner != kSIDAdmins && *owner != svc) return fail(Error(rootOwnerText(dir, *owner)));
  return {};
}

Status ensureDataDir(const std::string& dir, std::string_view svc, bool create,
                     const std::vector<std::string>& extraOwners, const dataTreeOps& ops) {
  auto rootSD = parseSDDL(dataRootSDDL(svc));
  if (!rootSD) return fail(Error::wrap("разбор SDDL", rootSD.error()));
  auto updSD = parseSDDL(dataUpdatesSDDL(svc));
  if (!updSD) return fail(Error::wrap("разбор SDDL", updSD.error()));
  std::string creator(svc);
  if (create)
    if (auto s = createDirProtected(dir, dataRootSDDL(svc), ops); !s && !s.error().isErrno(EEXIST))
      return fail(Error::wrap("каталог данных не создан", s.error()));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(Error::wrap("каталог данных", Error::lastOS(dir)));
  if (!S_ISDIR(st.st_mode)) return failf("каталог данных {} не каталог", dir);

  std::set<std::string> trusted{std::string(kSIDSystem), std::string(kSIDAdmins), std::string(svc)};
  for (const auto& o : extraOwners)
    if (!o.empty()) trusted.insert(o);

  if (auto s = walkDataTree(dir, false, {}); !s) return s;

  auto chownFn = ops.chownFD ? ops.chownFD : chownDefault;
  auto lockRoot = [&](const std::string& path, int fd) -> Status {
    auto owner = fdOwnerSID(fd);
    if (!owner) return failf("владелец {} не прочитан: {}", path, owner.error().message());
    if (!trusted.count(*owner)) return fail(Error(rootOwnerText(path, *owner)));
    auto got = readFolderSD(fd, creator);
    if (!got) return fail(Error::wrap("чтение ACL " + path, got.error()));
    if (sameDACL(*got, *rootSD)) return {};
    if (auto s = writeFolderSD(fd, *rootSD, creator); !s)
      return fail(Error::wrap("ACL " + path + " шире положенного и не исправлен", s.error()));
    auto again = readFolderSD(fd, creator);
    if (!again) return failf("ACL {} после исправления: {}", path, again.error().message());
    if (!sameDACL(*again, *rootSD)) return failf("ACL {} после исправления: не совпал с ожидаемым", path);
    return {};
  };
  auto fixOwner = [&](const std::string& path, int fd) -> Status {
    auto owner = fdOwnerSID(fd);
    if (!owner) return failf("владелец {} не прочитан: {}", path, owner.error().message());
    if (trusted.count(*owner)) return {};
    if (ops.beforeFix) ops.beforeFix(path);
    // Root takes the entry, which then carries only what the root's list passes on.
    Status s{};
    if (chownFn(fd, 0, 0) != 0) s = fail(Error::lastOS("chown"));
    if (s) s = writeFolderSD(fd, *rootSD, creator);
    if (!s) return fail(Error::wrap("владелец " + path + " — " + *owner + ", сменить не удалось", s.error()));
    auto now = fdOwnerSID(fd);
    if (!now || !trusted.count(*now)) return failf("владелец {} после смены остался {}", path, now ? *now : *owner);
    return {};
  };
  auto visit = [&](const std::string& path, int fd, bool isRoot) { return isRoot ? lockRoot(path, fd) : fixOwner(path, fd); };
  if (auto s = walkDataTree(dir, true, visit); !s) return s;

  std::string upd = dir + "/updates";
  int ufd = ::open(upd.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (ufd < 0) return {};
  clipFD u(ufd);
  auto got = readFolderSD(ufd, creator);
  if (!got) return fail(Error::wrap("чтение ACL " + upd, got.error()));
  if (sameDACL(*got, *updSD)) return {};
  if (auto s = writeFolderSD(ufd, *updSD, creator); !s)
    return fail(Error::wrap("ACL " + upd + " шире положенного и не исправлен", s.error()));
  auto again = readFolderSD(ufd, creator);
  if (!again || !sameDACL(*again, *updSD)) return failf("ACL {} после исправления не совпал с ожидаемым", upd);
  return {};
}

}  // namespace krv
