// The rotating file behind the host's log: appends records to one file, and when the next record
// would take it past its size limit, moves it to ".1" (the old ".1" to ".2", the old ".2" away)
// and starts a fresh file. A failed rotation leaves logging on the current file and is tried
// again only after another 64 KiB.
//
// A record is written with a single write(2) on an O_APPEND descriptor, so a record is never
// split, even against another process appending to the same file.
//
// Thread safety: every method takes the object's mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace krv {

inline constexpr int64_t kLogFileLimit = 5 * 1024 * 1024;  // 5,242,880 bytes
inline constexpr int64_t kLogRotateRetry = 64 * 1024;

// The file system calls of rotation. The table is process-wide on purpose: the host has one log
// file, opened by setupLogFile and written from every thread through the log's one mutex, and a
// test that makes a step fail reaches it only through that process log. Tests replace members
// only under a fixture that restores the table.
struct LogFileOps {
  std::function<int(const char* from, const char* to)> rename;
  std::function<int(const char* path)> unlink;
  std::function<ssize_t(int fd, const void* buf, size_t n)> write;
};
LogFileOps& logFileOps();

class rotatingFile {
 public:
  rotatingFile(const rotatingFile&) = delete;
  rotatingFile& operator=(const rotatingFile&) = delete;
  ~rotatingFile();

  // Creates the parent folder (0700) when missing, then opens path for appending (0600).
  static Result<std::unique_ptr<rotatingFile>> open(const std::string& path, int64_t max = kLogFileLimit);

  // Writes one record whole; returns the bytes written. Fails with EBADF once closed.
  Result<size_t> write(std::string_view rec);
  Status close();

  const std::string& path() const { return path_; }
  // The size as far as known (for tests and the benchmark).
  int64_t size();

 private:
  rotatingFile(std::string path, int64_t max) : path_(std::move(path)), max_(max) {}
  Status openLocked();
  Status rotateLocked();

  std::mutex mu_;
  std::string path_;
  int64_t max_;
  int fd_ = -1;
  int64_t size_ = 0;
  int64_t retryAt_ = 0;
};

}  // namespace krv
