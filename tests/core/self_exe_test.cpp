// Where the executable's own read-only bytes lie in its file: the offset found reads back the
// same bytes through the descriptor given, and bytes not mapped read-only from the program's own
// file are refused rather than given a place they do not have.
#include "core/self_exe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace krv {
namespace {

const char kReadOnly[] = "bytes of the program's own read-only data, to be found again in its file";
char writable[] = "a variable the program may change";

std::string readBack(const exeBytes& at, size_t n) {
  std::string back(n, '\0');
  EXPECT_EQ(::pread(at.fd, back.data(), n, off_t(at.offset)), ssize_t(n));
  return back;
}

TEST(SelfExe, ReadOnlyBytesAreFoundInTheExecutable) {
  auto at = exeFileBytes(kReadOnly, sizeof kReadOnly);
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_EQ(readBack(*at, sizeof kReadOnly), std::string(kReadOnly, sizeof kReadOnly));
  // A part of them, through the same descriptor: the file is opened once for the run.
  auto part = exeFileBytes(kReadOnly + 9, 20);
  ASSERT_TRUE(part) << part.error().message();
  EXPECT_EQ(part->fd, at->fd);
  EXPECT_EQ(part->offset, at->offset + 9);
  EXPECT_EQ(readBack(*part, 20), std::string(kReadOnly + 9, 20));
}

TEST(SelfExe, BytesNotMappedFromTheFileAreRefused) {
  std::string heap(100, 'h');
  char stack[64];
  std::memset(stack, 's', sizeof stack);
  const struct {
    const char* what;
    const void* p;
    size_t n;
  } cases[] = {
      {"a writable variable", writable, sizeof writable},
      {"the heap", heap.data(), heap.size()},
      {"the stack", stack, sizeof stack},
      {"another library's read-only data", std::strerror(EINVAL), 8},
      {"a range running past the program's segment", kReadOnly, size_t(1) << 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto at = exeFileBytes(c.p, c.n);
    EXPECT_FALSE(at);
  }
}

}  // namespace
}  // namespace krv
