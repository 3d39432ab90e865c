#pragma once
// What tells one version of a system database file (/etc/group, /etc/passwd) from the next, for
// caches of lookups that read it: a file replaced or rewritten changes its inode, size or
// nanosecond time.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace krv {

struct fileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const fileStamp&) const = default;
};

// The stamp of the file at path, links followed (these files may be links); none when it cannot
// be examined, which callers take as "look up again".
inline std::optional<fileStamp> stampOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return fileStamp{st.st_dev, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace krv
