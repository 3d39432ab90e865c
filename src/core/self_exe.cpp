#include "core/self_exe.h"

#include <unistd.h>

#include <cerrno>

namespace krv {

Result<std::string> selfExePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return fail(Error::lastOS("/proc/self/exe"));
  if (size_t(n) >= sizeof buf - 1) return fail(Error::os(ENAMETOOLONG, "/proc/self/exe"));
  std::string path(buf, size_t(n));
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

Result<std::string> selfExeDir() {
  auto path = selfExePath();
  if (!path) return fail(path.error());
  auto slash = path->rfind('/');
  if (slash == std::string::npos) return failf("/proc/self/exe: путь без каталога: {}", *path);
  return path->substr(0, slash == 0 ? 1 : slash);
}

}  // namespace krv
