#include "clipstore/clip_handle.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace krv {

Error clipRedirectErr() {
  return clipDirErr("CLIPS_DIR_REPARSE", "", "финальное имя не совпало с путём: предок — ссылка или точка монтирования");
}

Result<clipFD> openBeneath(int dfd, std::string_view rel, int flags, unsigned mode) {
  std::string r(rel.empty() ? "." : rel);
  if (r.find('\0') != std::string::npos) return fail(Error::os(EINVAL, "openat2"));
  open_how how{};
  how.flags = uint64_t(flags | O_NOFOLLOW | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  long fd;
  do fd = ::syscall(SYS_openat2, dfd, r.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::lastOS("openat2", r));
  return clipFD(int(fd));
}

Result<clipFD> openClipPath(const std::string& canon, int flags) {
  auto mounts = readMounts();
  if (!mounts) return fail(mounts.error());
  const mountEntry* m = mountOfPath(*mounts, canon);
  if (!m) return fail(Error::os(ENOENT, canon));
  int mfd = ::open(m->point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (mfd < 0) return fail(Error::lastOS(m->point));
  clipFD mount(mfd);
  // The mount point itself must still be that mount's root, not something over or under it.
  auto id = fdMountID(mfd);
  if (!id) return fail(id.error());
  if (*id != m->id) return fail(clipRedirectErr());
  std::string rel = canon.substr(std::min(canon.size(), m->point.size()));
  while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  auto fd = openBeneath(mfd, rel, flags);
  if (!fd && (fd.error().isErrno(ELOOP) || fd.error().isErrno(EXDEV))) return fail(clipRedirectErr());
  return fd;
}

Result<clipFD> openClipParent(const std::string& canon) {
  auto fd = openClipPath(canon, O_PATH);
  if (fd) return fd;
  const Error& e = fd.error();
  if (clipDirErrorOf(e)) return fd;
  if (e.isErrno(EACCES) || e.isErrno(EPERM))
    return fail(clipDirErr("CLIPS_DIR_NO_ACCESS", "", "нет доступа к папке: " + e.message(), &e));
  if (e.isErrno(ENAMETOOLONG) || e.isErrno(EINVAL)) return fail(clipDirErr("CLIPS_DIR_INVALID", "", "недопустимое имя"));
  return fail(clipDirErr("CLIPS_DIR_NOT_FOUND", "", "папка не найдена: " + e.message(), &e));
}

std::optional<Error> clipFolderMissing(const std::string& canon) {
  auto fd = openClipPath(canon, O_PATH);
  if (!fd) {
    const Error& e = fd.error();
    if (!clipDirErrorOf(e) && (e.isErrno(ENOENT) || e.isErrno(ENOTDIR)))
      return clipDirErr("CLIPS_DIR_NOT_FOUND", "", "папка не найдена");
    return std::nullopt;
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
    return clipDirErr("CLIPS_DIR_INVALID", "", "это не папка");
  return std::nullopt;
}

namespace {

struct finalFacts {
  std::string path;
  mountEntry mount;
};

Result<finalFacts> finalOf(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(256, '\0');
  ssize_t n;
  while (true) {
    n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) {
      Error e = Error::lastOS("readlink");
      return fail(clipDirErr("CLIPS_DIR_NO_ACCESS", "", "финальное имя не прочитано: " + e.message(), &e));
    }
    if (size_t(n) < buf.size()) break;
    if (buf.size() > 65536) return fail(clipDirErr("CLIPS_DIR_NO_ACCESS", "", "финальное имя не прочитано: слишком длинное"));
    buf.resize(buf.size() * 2);
  }
  buf.resize(size_t(n));
  if (buf.ends_with(" (deleted)"))
    return fail(clipDirErr("CLIPS_DIR_NO_ACCESS", "", "финальное имя не прочитано: папка удалена"));
  if (buf.empty() || buf[0] != '/' || buf.find('\\') != std::string::npos)
    return fail(clipDirErr("CLIPS_DIR_FORBIDDEN", "no_letter", "путь без буквы диска"));
  auto id = fdMountID(fd);
  if (!id) return fail(clipDirErr("CLIPS_DIR_NO_ACCESS", "", "финальное имя не прочитано: " + id.error().message(), &id.error()));
  auto mounts = readMounts();
  if (!mounts)
    return fail(clipDirErr("CLIPS_DIR_NO_ACCESS", "", "финальное имя не прочитано: " + mounts.error().message(), &mounts.error()));
  const mountEntry* m = mountByID(*mounts, *id);
  if (!m) return fail(clipDirErr("CLIPS_DIR_FORBIDDEN", "no_letter", "том без буквы диска"));
  if (driveTypeOfFS(m->fstype) == driveRemote) return fail(clipDirErr("CLIPS_DIR_NETWORK", "", "сетевой путь"));
  if (mountIsSubst(*m)) return fail(clipRedirectErr());
  return finalFacts{buf, *m};
}

}  // namespace

Result<std::string> clipFinalName(int fd) {
  auto f = finalOf(fd);
  if (!f) return fail(f.error());
  return f->path;
}

Result<std::string> clipVolumeGUIDRoot(int fd) {
  auto f = finalOf(fd);
  if (!f) return fail(f.error());
  auto u = fdVolumeUUID(fd, f->mount);
  if (!u) return fail(clipDirErr("CLIPS_DIR_NO_ACCESS", "", "том не определён: " + u.error().message(), &u.error()));
  bool zero = true;
  for (uint8_t b : *u) zero = zero && b == 0;
  if (zero) return fail(clipDirErr("CLIPS_DIR_FORBIDDEN", "no_letter", "том без идентификатора"));
  return clipVolumeString(*u);
}

Result<clipHandleInfo> inspectClipHandle(int fd, std::string_view expect, bool sub, const clipForbidden& f) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    Error e = Error::lastOS("fstat");
    return fail(clipDirErr("CLIPS_DIR_NO_ACCESS", "", "атрибуты не прочитаны: " + e.message(), &e));
  }
  auto reparse = [] { return clipDirErr("CLIPS_DIR_REPARSE", "", "папка — ссылка или точка монтирования"); };
  if (S_ISLNK(st.st_mode)) return fail(reparse());
  if (!S_ISDIR(st.st_mode)) return fail(clipDirErr("CLIPS_DIR_INVALID", "", "это не папка"));
  if (sub) {
    auto root = fdIsMountRoot(fd);
    if (root && *root) return fail(reparse());
  }
  auto facts = finalOf(fd);
  if (!facts) return fail(facts.error());
  const std::string& fin = facts->path;
  std::string place = fin;
  if (sub) {
    size_t slash = fin.rfind('/');
    if (slash == std::string::npos || slash == 0)
      return fail(clipDirErr("CLIPS_DIR_FORBIDDEN", "volume_root", "подпапка в корне тома без родителя"));
    place = fin.substr(0, slash);
  }
  if (auto e = f.check(place)) return fail(*e);
  if (!expect.empty() && !clipPathEqual(fin, expect)) return fail(clipRedirectErr());
  auto u = fdVolumeUUID(fd, facts->mount);
  if (!u) return fail(clipDirErr("CLIPS_DIR_NO_ACCESS", "", "том не определён: " + u.error().message(), &u.error()));
  bool zero = true;
  for (uint8_t b : *u) zero = zero && b == 0;
  if (zero) return fail(clipDirErr("CLIPS_DIR_FORBIDDEN", "no_letter", "том без идентификатора"));
  auto flags = fdFSFlags(fd);
  if (!flags)
    return fail(clipDirErr("CLIPS_DIR_NO_ACCESS", "", "сведения о томе не прочитаны: " + flags.error().message(), &flags.error()));
  if (auto e = decideClipVolume(driveTypeOfFS(facts->mount.fstype), *flags)) return fail(*e);
  auto id = fdFileID(fd);
  if (!id)
    return fail(clipDirErr("CLIPS_DIR_FILESYSTEM", "", "идентификатор файла не прочитан: " + id.error().message(), &id.error()));
  clipHandleInfo info;
  info.Final = fin;
  info.VolumeRoot = clipVolumeString(*u);
  info.VolumeSerial = clipVolumeSerial(*u);
  info.FileID = *id;
  info.FSFlags = *flags;
  return info;
}

}  // namespace krv
