#include "core/self_exe.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

namespace {

// The running executable, opened at the first call; -1 (with its errno) when that failed.
struct exeFile {
  int fd = -1;
  int err = 0;
};
const exeFile& runningExe() {
  static const exeFile f = [] {
    exeFile e;
    e.fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (e.fd < 0) e.err = errno;
    return e;
  }();
  return f;
}

// The offset in the executable's file of [p, p + n), when a read-only segment of the program
// (the first object dl_iterate_phdr reports) maps it from the file.
struct segmentLookup {
  uintptr_t p = 0;
  size_t n = 0;
  bool found = false;
  uint64_t offset = 0;
};
int findSegment(dl_phdr_info* info, size_t, void* arg) {
  auto& q = *static_cast<segmentLookup*>(arg);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W)) continue;
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    // Past p_filesz a segment is zero-filled memory, not the file's bytes.
    if (q.p >= start && q.p - start <= ph.p_filesz && q.n <= ph.p_filesz - (q.p - start)) {
      q.found = true;
      q.offset = ph.p_offset + (q.p - start);
    }
  }
  return 1;  // only the program itself: its libraries are other files
}

bool sameAsFile(int fd, const unsigned char* p, size_t n, uint64_t offset) {
  unsigned char buf[64];
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, off_t(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  return std::memcmp(buf, p, n) == 0;
}

}  // namespace

Result<exeBytes> exeFileBytes(const void* data, size_t size) {
  segmentLookup q{.p = reinterpret_cast<uintptr_t>(data), .n = size};
  dl_iterate_phdr(findSegment, &q);
  if (!q.found) return failf("байты по адресу {} не лежат в файле программы", data);
  const exeFile& exe = runningExe();
  if (exe.fd < 0) return fail(Error::os(exe.err, "/proc/self/exe"));
  const auto* p = static_cast<const unsigned char*>(data);
  const size_t sample = std::min<size_t>(size, 64);
  if (!sameAsFile(exe.fd, p, sample, q.offset) || !sameAsFile(exe.fd, p + size - sample, sample, q.offset + size - sample))
    return failf("файл программы не совпадает с её памятью по смещению {}", q.offset);
  return exeBytes{exe.fd, q.offset};
}

}  // namespace krv
