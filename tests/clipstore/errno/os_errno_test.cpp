// A failed call's errno survives the building of its error text.
//
// Callers branch on the errno an error keeps (a missing clip is skipped, a link is refused), so
// the errno must be the failed call's own. Building the text ("stat " + name) allocates, and under
// a memory limit an allocation that succeeds after a retry or fails leaves errno at ENOMEM. This
// binary replaces the global allocation functions so that, while `gClobber` is set, every
// allocation leaves errno at ENOMEM as such an allocation does; the opener's errors must still
// say ENOENT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "clipstore/clip_fs.h"
#include "support/tmp_dir.h"

// The replacements below pair malloc with free throughout; GCC, seeing a replaced operator
// delete call free on what operator new returned, takes it for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
thread_local bool gClobber = false;

void* allocate(std::size_t n, std::size_t align) {
  if (n == 0) n = 1;
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                             : std::malloc(n);
  if (!p) throw std::bad_alloc();
  if (gClobber) errno = ENOMEM;
  return p;
}
}  // namespace

// Every form, so that no allocation reaches the sanitizer's own operator new and is then freed
// here (or the other way round).
void* operator new(std::size_t n) { return allocate(n, 0); }
void* operator new[](std::size_t n) { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, std::size_t(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try { return allocate(n, 0); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try { return allocate(n, 0); } catch (...) { return nullptr; }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace krv {
namespace {

TEST(OsErrno, AFailedCallKeepsItsErrnoWhileItsTextIsBuilt) {
  krvtest::tmpDir dir("errno");
  int dfd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dfd, 0);
  // Long enough that "<verb> <name>" does not fit a string's inline buffer.
  const std::string missing = "0f8fad5b-d9cb-469f-a165-70867728950e.mp4";

  struct {
    const char* what;
    Error (*call)(int dfd, const std::string& name);
  } cases[] = {
      {"stat", [](int d, const std::string& n) { return clipfs::statAt(d, n).error(); }},
      {"open", [](int d, const std::string& n) { return clipfs::openRegularAt(d, n, O_RDONLY).error(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gClobber = true;
    Error e = c.call(dfd, missing);
    gClobber = false;
    EXPECT_TRUE(e.isErrno(ENOENT)) << e.message() << " (errno " << e.sysErrno() << ")";
    EXPECT_NE(e.message().find(missing), std::string::npos) << e.message();
  }
  ::close(dfd);
}

TEST(OsErrno, TheVerbAndObjectFormSaysWhatTheJoinedFormSaid) {
  errno = ENOENT;
  Error joined = Error::lastOS("stat /a/b");
  errno = ENOENT;
  Error parts = Error::lastOS("stat", "/a/b");
  EXPECT_EQ(parts.message(), joined.message());
  EXPECT_TRUE(parts.isErrno(ENOENT));
}

}  // namespace
}  // namespace krv
