#include "core/self_exe.h"

#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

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

// A read-only loadable segment of the executable: its bytes in memory and where they start in
// the file (only the part the file holds, not the zero fill past it).
struct imageSegment {
  uintptr_t from = 0, to = 0;
  uint64_t fileOffset = 0;
};

struct selfImage {
  int fd = -1;
  std::vector<imageSegment> segments;
};

// The file is opened and checked once: its program headers must be the ones the process was
// loaded by, or the file is not used at all.
const selfImage& loadSelfImage() {
  static const selfImage image = [] {
    selfImage im;
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return im;
    struct found {
      std::vector<imageSegment> segs;
      const ElfW(Phdr)* phdr = nullptr;
      size_t phnum = 0;
    } f;
    // The first object dl_iterate_phdr reports is the executable itself.
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
          auto& f = *static_cast<found*>(out);
          f.phdr = info->dlpi_phdr;
          f.phnum = info->dlpi_phnum;
          for (size_t i = 0; i < f.phnum; ++i) {
            const auto& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) || ph.p_filesz == 0) continue;
            uintptr_t from = info->dlpi_addr + ph.p_vaddr;
            f.segs.push_back({from, from + ph.p_filesz, ph.p_offset});
          }
          return 1;
        },
        &f);
    ElfW(Ehdr) eh{};
    std::vector<ElfW(Phdr)> ph(f.phnum);
    const size_t phBytes = f.phnum * sizeof(ElfW(Phdr));
    const bool same = f.phdr && ::pread(fd, &eh, sizeof eh, 0) == ssize_t(sizeof eh) &&
                      std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_phnum == f.phnum &&
                      eh.e_phentsize == sizeof(ElfW(Phdr)) &&
                      ::pread(fd, ph.data(), phBytes, off_t(eh.e_phoff)) == ssize_t(phBytes) &&
                      std::memcmp(ph.data(), f.phdr, phBytes) == 0;
    if (!same) {
      ::close(fd);
      return im;
    }
    im.fd = fd;
    im.segments = std::move(f.segs);
    return im;
  }();
  return image;
}

}  // namespace

std::optional<imageSpan> selfImageSpan(std::string_view bytes) {
  const selfImage& im = loadSelfImage();
  if (bytes.empty()) return std::nullopt;
  const auto from = reinterpret_cast<uintptr_t>(bytes.data());
  for (const auto& s : im.segments)
    if (from >= s.from && from < s.to && bytes.size() <= s.to - from)
      return imageSpan{im.fd, s.fileOffset + (from - s.from)};
  return std::nullopt;
}

}  // namespace krv
