#include "core/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/files.h"

namespace krv {

LogFileOps& logFileOps() {
  static LogFileOps ops{
      [](const char* a, const char* b) { return ::rename(a, b); },
      [](const char* p) { return ::unlink(p); },
      [](int fd, const void* b, size_t n) { return ::write(fd, b, n); },
  };
  return ops;
}

namespace {
Status makeDirs(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::os(ENOTDIR, "mkdir " + dir));
  }
  if (errno != ENOENT) return fail(Error::lastOS("stat", dir));
  std::string parent = dirName(dir);
  if (parent != dir) {
    if (auto s = makeDirs(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::lastOS("mkdir", dir));
  // The umask may only narrow 0700, but a folder we made must end up exactly owner-only.
  (void)::chmod(dir.c_str(), 0700);  // best effort: mkdir's 0700 under the umask stands
  return {};
}
}  // namespace

rotatingFile::~rotatingFile() { ignoreError(close(), "the log has no place left to say it"); }

Result<std::unique_ptr<rotatingFile>> rotatingFile::open(const std::string& path, int64_t max) {
  if (auto s = makeDirs(dirName(path)); !s) return fail(s.error());
  std::unique_ptr<rotatingFile> f(new rotatingFile(path, max));
  std::lock_guard lk(f->mu_);
  if (auto s = f->openLocked(); !s) return fail(s.error());
  return f;
}

Status rotatingFile::openLocked() {
  // Not following links and not waiting on a FIFO: the log is a plain file or nothing.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::lastOS("open", path_));
  struct stat st{};
  Error e;
  if (::fstat(fd, &st) != 0) e = Error::lastOS("stat", path_);
  else if (!S_ISREG(st.st_mode)) e = Error::os(EINVAL, "open " + path_ + ": не обычный файл");
  if (e) {
    ::close(fd);
    return fail(e);
  }
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

Status rotatingFile::rotateLocked() {
  ::close(fd_);
  fd_ = -1;
  auto& ops = logFileOps();
  const std::string rot = path_ + ".rot", one = path_ + ".1", two = path_ + ".2";
  if (ops.rename(path_.c_str(), rot.c_str()) != 0) {
    if (errno != ENOENT) return fail(Error::lastOS("rename", path_));
  } else {
    (void)ops.unlink(two.c_str());  // the oldest goes; ENOENT: none yet
    (void)ops.rename(one.c_str(), two.c_str());  // checked through .1 below
    struct stat st{};
    // When the old .1 could not be moved, the .rot file waits for the next rotation instead of
    // replacing it.
    if (::lstat(one.c_str(), &st) != 0 && errno == ENOENT)
      (void)ops.rename(rot.c_str(), one.c_str());  // else .rot waits for the next rotation
  }
  return openLocked();
}

Result<size_t> rotatingFile::write(std::string_view rec) {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return fail(Error::os(EBADF, "write " + path_));
  const auto len = int64_t(rec.size());
  if (size_ > 0 && size_ + len > max_ && size_ >= retryAt_) {
    if (rotateLocked()) {
      retryAt_ = 0;
    } else {
      if (fd_ < 0) {
        if (auto s = openLocked(); !s) return fail(s.error());
      }
      retryAt_ = size_ + kLogRotateRetry;
    }
  }
  auto& ops = logFileOps();
  size_t off = 0;
  while (off < rec.size()) {
    ssize_t n = ops.write(fd_, rec.data() + off, rec.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto e = n < 0 ? Error::lastOS("write", path_) : Error::os(EIO, "write " + path_);
      size_ += int64_t(off);
      return fail(e);
    }
    off += size_t(n);
  }
  size_ += int64_t(off);
  return off;
}

Status rotatingFile::close() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return {};
  int r = ::close(fd_);
  fd_ = -1;
  if (r != 0) return fail(Error::lastOS("close", path_));
  return {};
}

int64_t rotatingFile::size() {
  std::lock_guard lk(mu_);
  return size_;
}

}  // namespace krv
