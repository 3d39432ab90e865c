// Captures what the host's log writes to standard error, into an unlinked temporary file, for
// the life of the object (or until restore). The log writes to a regular file without waiting,
// so a capture never slows or drops a line. One capture at a time per process.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace krvtest {

class logCapture {
 public:
  logCapture() {
    std::string t = (std::filesystem::temp_directory_path() / "krv-log-XXXXXX").string();
    fd_ = ::mkostemp(t.data(), O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "mkostemp " + t);
    ::unlink(t.c_str());
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~logCapture() {
    restore();
    ::close(fd_);
  }
  logCapture(const logCapture&) = delete;
  logCapture& operator=(const logCapture&) = delete;

  // Standard error goes back where it went before; what was captured stays readable.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  // restore, then everything captured.
  std::string stop() {
    restore();
    return text();
  }
  // Everything captured so far.
  std::string text() const {
    std::fflush(stderr);
    std::string s;
    char buf[8192];
    for (off_t off = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      s.append(buf, size_t(n));
      off += n;
    }
    return s;
  }
  // How often needle occurs in what was captured.
  size_t count(std::string_view needle) const {
    std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  int fd_ = -1, saved_ = -1;
};

}  // namespace krvtest
