// Fuzz entry point: crash repair of a clip file. The input is the file's content (in a memfd).
// The repair may only shorten the file, must report the size it leaves, and must be idempotent.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "clips/clip_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("clip", MFD_CLOEXEC);
  if (fd < 0) return 0;
  krv::clipFD f(fd);
  for (size_t off = 0; off < size;) {
    ssize_t w = ::write(fd, data + off, size - off);
    if (w <= 0) return 0;
    off += size_t(w);
  }
  auto r = krv::recoverClipFile(fd);
  if (!r) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) std::abort();
  if (r->size != st.st_size || uint64_t(r->size) > size || r->frags < 0) std::abort();
  auto again = krv::recoverClipFile(fd);
  if (!again || again->frags != r->frags || again->size != r->size) std::abort();
  return 0;
}
