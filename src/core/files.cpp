#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>

namespace krv {

AtomicWriteOps& atomicWriteOps() {
  static AtomicWriteOps ops{
      [](int fd, const void* b, size_t n) { return ::write(fd, b, n); },
      [](int fd) { return ::fsync(fd); },
      [](int fd) { return ::close(fd); },
      [](const char* a, const char* b) { return ::rename(a, b); },
  };
  return ops;
}

namespace {

Result<std::string> readCapped(const std::string& path, size_t cap, int extraFlags) {
  // O_NONBLOCK so that a FIFO planted at a data-file path cannot hang the reader; anything but a
  // regular file is refused.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extraFlags);
  // errno is read before the message is built: an allocation may set it (ENOMEM from an mmap
  // that malloc then does without, under ulimit -v), and a missing file would read as no memory.
  if (fd < 0) {
    int err = errno;
    return fail(Error::os(err, "open " + path));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return fail(Error::os(err, "read " + path));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      auto e = Error::os(err, "read " + path);
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    if (out.size() + size_t(n) > cap) {
      // What was read may hold secrets (a camera file's passwords): clear it before dropping it.
      zero(out);
      zero(buf, sizeof buf);
      ::close(fd);
      return fail(Error::os(EFBIG, "read " + path));
    }
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> readFileCapped(const std::string& path, size_t cap) { return readCapped(path, cap, 0); }
Result<std::string> readDataFile(const std::string& path, size_t cap) { return readCapped(path, cap, O_NOFOLLOW); }
bool preadAll(int fd, char* p, size_t n, uint64_t off) {
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, off_t(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r, n -= size_t(r), off += uint64_t(r);
  }
  return true;
}

Result<std::string> readFile(const std::string& path) { return readFileCapped(path, SIZE_MAX); }

std::string dirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

Status writeFileAtomicNamed(const std::string& path, std::string_view data, std::string_view prefix,
                            const ErrorId& failError) {
  const std::string dir = dirName(path);
  std::string tmpl = joinPath(dir, std::string(prefix) + "XXXXXX.tmp");
  // mkstemps creates the file exclusively with mode 0600.
  int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return fail(Error::os(err, "open " + tmpl));
  }
  auto& ops = atomicWriteOps();
  bool ok = true;
  for (size_t off = 0; ok && off < data.size();) {
    ssize_t n = ops.write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else off += size_t(n);
  }
  // Flush before the rename: a power cut must never leave an empty file under the real name.
  if (ok && ops.fsync(fd) != 0) ok = false;
  if (ops.close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(tmpl.c_str());
    return fail(failError);
  }
  if (ops.rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;  // before the text below allocates
    auto e = Error::os(err, "rename " + tmpl + " " + path);
    ::unlink(tmpl.c_str());
    return fail(e);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void syncFolderAt(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

Status removeFileDurable(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::lastOS("remove", path));
  }
  syncFolderAt(dirName(path));
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data) {
  return writeFileAtomicNamed(path, data, ".host-", errDataNotWritten);
}

bool isAtomicLeftoverName(std::string_view name, std::string_view prefix) {
  constexpr std::string_view tail = ".tmp";
  if (name.size() != prefix.size() + 6 + tail.size() || !name.starts_with(prefix) || !name.ends_with(tail))
    return false;
  // mkostemps fills the six places from [A-Za-z0-9].
  for (char c : name.substr(prefix.size(), 6))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

int removeAtomicLeftovers(const std::string& dir, std::initializer_list<std::string_view> prefixes) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return 0;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    for (auto p : prefixes)
      if (isAtomicLeftoverName(n, p)) names.emplace_back(n);
  }
  int removed = 0;
  for (const auto& n : names) {
    struct stat st{};
    if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dfd, n.c_str(), 0) == 0) removed++;
  }
  ::closedir(d);  // closes dfd
  return removed;
}

void zero(void* p, size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}

}  // namespace krv
