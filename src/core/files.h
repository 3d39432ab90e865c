// File helpers every store uses: whole-file reads, atomic whole-file writes through a
// ".host-*.tmp" temporary in the target's folder, and zeroing of secret buffers.
//
// The OS calls of the atomic write go through `atomicWriteOps`, replaceable by tests to inject
// a failing write, close or rename. The table is process-wide on purpose: writeFileAtomic is the
// one way every store of every module writes a file, and its callers carry no options of it; a
// test replaces members only under a fixture that restores the table.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"

namespace krv {

inline const ErrorId errDataNotWritten{"файл данных не записан"};

// Reads the whole file. Failures are OS errors carrying errno (ENOENT for a missing file).
Result<std::string> readFile(const std::string& path);
// Reads at most `cap` bytes; more gives EFBIG.
Result<std::string> readFileCapped(const std::string& path, size_t cap);
// As readFileCapped, but a link at `path` is refused (ELOOP) rather than followed: for the state
// files of the data folder, where a planted link must never redirect a read.
Result<std::string> readDataFile(const std::string& path, size_t cap);

// Reads exactly n bytes at off into p, again after EINTR and short reads; false on a read error
// or an early end of the file.
bool preadAll(int fd, char* p, size_t n, uint64_t off);

struct AtomicWriteOps {
  std::function<ssize_t(int fd, const void* buf, size_t n)> write;
  std::function<int(int fd)> fsync;
  std::function<int(int fd)> close;
  std::function<int(const char* from, const char* to)> rename;
};
// The real calls; tests swap members under a fixture that restores them.
AtomicWriteOps& atomicWriteOps();

// Writes data as the whole new content of path: exclusive owner-only temporary
// ".host-XXXXXX.tmp" in path's folder, write, fsync, close, rename over path, fsync of the folder.
// A failed write/fsync/close removes the temporary and gives errDataNotWritten; a failed rename
// removes it and gives the rename's error. `prefix` and `failText` serve stores with their own
// temporary names (".dev-state-" and "state-файл не записан").
Status writeFileAtomic(const std::string& path, std::string_view data);
Status writeFileAtomicNamed(const std::string& path, std::string_view data, std::string_view prefix,
                            const ErrorId& failError);

// Removes what atomic writes cut short (a crash or a power cut between the temporary's creation
// and its rename) left in one folder: regular files named as writeFileAtomicNamed names its
// temporaries, with one of `prefixes` (".host-" by default), six characters and ".tmp". Worked
// relative to the folder opened without following a link; links and other kinds are left. Run
// at start while the folder's one writer (the instance holding the data folder) is this one.
// Gives the number removed; a folder that is missing removes nothing.
int removeAtomicLeftovers(const std::string& dir,
                          std::initializer_list<std::string_view> prefixes = {".host-"});
bool isAtomicLeftoverName(std::string_view name, std::string_view prefix);

// Removes a file and makes the removal durable (fsync of its folder), for a removal the user is
// told of: a power cut must not bring the file back. A missing file is no error.
Status removeFileDurable(const std::string& path);
// fsync of the folder, opened without following a link; best effort (a file system without it
// keeps its entries anyway).
void syncFolderAt(const std::string& dir);

// Overwrites the buffer with zeros in a way the compiler keeps.
void zero(void* p, size_t n);
inline void zero(std::string& s) { zero(s.data(), s.size()); }

// Path helpers.
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace krv
