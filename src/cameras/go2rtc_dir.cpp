// The configuration folders of go2rtc: a fresh one made and locked for a launch, its removal at
// the record's stop, and the removal at start of the folders that hosts which died left behind.
//
// Called by the launcher, by a record's stop and by the core at start; each call works on its
// own descriptors. Nothing here follows a link.
#include "cameras/go2rtc_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cameras/go2rtc.h"
#include "core/files.h"

namespace krv {

namespace {

int removeEntry(const char* p, const struct stat*, int flag, struct FTW*) {
  if (flag == FTW_DP || flag == FTW_D)
    ::rmdir(p);
  else
    ::unlink(p);
  return 0;
}

}  // namespace

void removeTree(const std::string& dir) {
  if (dir.empty()) return;
  ::nftw(dir.c_str(), removeEntry, 16, FTW_PHYS | FTW_DEPTH | FTW_MOUNT);
}

namespace {

// Removes a folder's content through descriptors, never following a link (a few levels deep).
void removeContentAt(int d, int depth) {
  DIR* dir = ::fdopendir(::dup(d));
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  for (auto& n : names) {
    if (::unlinkat(d, n.c_str(), 0) == 0 || errno != EISDIR || depth <= 0) continue;
    int sub = ::openat(d, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    removeContentAt(sub, depth - 1);
    ::close(sub);
    ::unlinkat(d, n.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

void cleanOrphanGo2rtcDirs(const std::string& root) {
  if (root.empty()) return;
  int rfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return;
  DIR* d = ::fdopendir(::dup(rfd));
  if (!d) {
    ::close(rfd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(kGo2rtcDirPrefix) || name.starts_with(std::string(".") + std::string(kGo2rtcDirPrefix)))
      names.emplace_back(name);
  }
  ::closedir(d);
  for (auto& name : names) {
    // Only our own folders, never through a link, and only those no live host holds locked.
    struct stat st, fst;
    if (::fstatat(rfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    int fd = ::openat(rfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::fstat(fd, &fst) != 0 || fst.st_dev != st.st_dev || fst.st_ino != st.st_ino ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    removeContentAt(fd, 4);
    ::unlinkat(rfd, name.c_str(), AT_REMOVEDIR);
    ::close(fd);
  }
  ::close(rfd);
}

Result<std::pair<std::string, int>> makeLockedGo2rtcDir(const std::string& root) {
  std::string name = ".";  // built piece by piece: GCC 12 reports a false overlap in "." + s + "X"
  name += kGo2rtcDirPrefix;
  name += "XXXXXX";
  std::string tmpl = joinPath(root, name);
  if (!::mkdtemp(tmpl.data())) return fail(Error::lastOS(tmpl));
  int fd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    auto e = Error::lastOS(tmpl);
    if (fd >= 0) ::close(fd);
    ::rmdir(tmpl.c_str());
    return fail(e);
  }
  std::string final = joinPath(root, std::string(kGo2rtcDirPrefix) + tmpl.substr(tmpl.size() - 6));
  if (::renameat2(AT_FDCWD, tmpl.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0) {
    auto e = Error::lastOS(final);
    ::close(fd);
    ::rmdir(tmpl.c_str());
    return fail(e);
  }
  return std::pair{final, fd};
}

}  // namespace krv
