// The file system of one clip folder, by bare file name (`clipFS`), the clip and probe file
// names, and the plain-path variant `pathFS` used for the default folder.
//
// Clip recording never builds paths: it asks a clipFS for "<id>.mp4.part" and so on. Every
// operation works relative to a folder descriptor (openat style) and never follows a link at
// the last name, so a variant that holds the folder open (a chosen folder, pinned) fits behind
// the same interface. Only regular files are ever created, opened, repaired or listed.
//
// clipFS implementations are safe to call from several threads at once.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace krv {

inline const ErrorId errClipRejected{"файл клипа не прошёл проверку"};
inline const ErrorId errClipBusy{"файл клипа открыт в другой программе"};
inline const ErrorId errClipUnavailable{"папка с клипом сейчас недоступна"};
inline const ErrorId errRootACL{"права на папку с клипами изменены"};
inline const ErrorId errClipUnfinished{"файл клипа ещё пишется"};

// A file name held in place up to 47 bytes (every clip and probe name fits), so that a listing
// of thousands of clips allocates nothing per name; a longer name lives on the heap.
class clipEntName {
 public:
  clipEntName() = default;
  explicit clipEntName(std::string_view s) {
    if (s.size() <= sizeof in_) {
      std::memcpy(in_, s.data(), s.size());
      n_ = uint8_t(s.size());
    } else {
      long_.assign(s);
      isLong_ = true;
    }
  }
  std::string_view view() const { return isLong_ ? std::string_view(long_) : std::string_view(in_, n_); }
  operator std::string_view() const { return view(); }  // NOLINT: reads like the text it holds
  std::string str() const { return std::string(view()); }
  friend bool operator==(const clipEntName& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& o, const clipEntName& n) { return o << n.view(); }

 private:
  char in_[47];
  uint8_t n_ = 0;
  bool isLong_ = false;
  std::string long_;
};

// One directory entry.
struct clipEnt {
  clipEntName Name;
  int64_t Size = 0;
  std::chrono::system_clock::time_point MTime{};
  bool Rejected = false;  // a clip name whose file failed the checks (no size, no time)
};

// Result of repairing an unfinished clip file.
struct clipRecovered {
  int64_t frags = 0;  // complete moof/mdat pairs kept
  int64_t size = 0;   // resulting file size
};

// An owned file descriptor (closed on destruction). Move-only.
class clipFD {
 public:
  clipFD() = default;
  explicit clipFD(int fd) : fd_(fd) {}
  clipFD(clipFD&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  clipFD& operator=(clipFD&& o) noexcept;
  clipFD(const clipFD&) = delete;
  clipFD& operator=(const clipFD&) = delete;
  ~clipFD();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  Status close();

 private:
  int fd_ = -1;
};

// A file open for writing, as Create hands it out. Not thread-safe: one owner.
class clipWritable {
 public:
  virtual ~clipWritable() = default;
  // Writes all n bytes or fails.
  virtual Status write(const uint8_t* p, size_t n) = 0;
  // Writes the buffers in order, as one call where the file allows it, and returns how many
  // bytes went out: possibly fewer than asked, and the caller resumes from there. The default
  // writes each buffer whole with `write`.
  virtual Result<size_t> writeSome(std::span<const iovec> bufs) {
    size_t n = 0;
    for (const iovec& b : bufs) {
      if (auto s = write(static_cast<const uint8_t*>(b.iov_base), b.iov_len); !s) return fail(s.error());
      n += b.iov_len;
    }
    return n;
  }
  // Makes the written data durable (fdatasync).
  virtual Status sync() = 0;
  virtual Status close() = 0;
  // Keeps a short text with the file, outside its bytes (the extended attribute
  // "user.korvane.<name>"), for what a later start must know of a file whose journal line was
  // lost. Best effort: where the file system keeps no such attributes (FAT, exFAT, some shares)
  // nothing is kept, and that is no failure.
  virtual void label(std::string_view name, std::string_view value) {}
};

// The text `label` kept under name on the open file; empty when none is kept.
std::string clipLabel(int fd, std::string_view name);

// The writer over a plain descriptor (what both Linux variants return).
std::unique_ptr<clipWritable> clipWritableFD(clipFD fd);

class clipFS {
 public:
  virtual ~clipFS() = default;
  // A new file for writing (the plain-path variant truncates an existing regular file).
  virtual Result<std::unique_ptr<clipWritable>> Create(std::string_view name) = 0;
  // Repairs the access rights of one file; nothing to do on the default folder.
  virtual Status FixAccess(std::string_view name) = 0;
  // The clip files of the folder; a missing folder gives ENOENT.
  virtual Result<std::vector<clipEnt>> List() = 0;
  // The file for reading.
  virtual Result<clipFD> Open(std::string_view name) = 0;
  // Repairs an unfinished clip file in place.
  virtual Result<clipRecovered> Recover(std::string_view name) = 0;
  virtual Status Remove(std::string_view name) = 0;
  virtual Status Rename(std::string_view from, std::string_view to) = 0;
  virtual Result<clipEnt> Stat(std::string_view name) = 0;
  // The finished file `name` for reading, unless the unfinished file `part` stands beside it
  // (errClipUnfinished), both looked up in one reach of the folder. The default asks Stat and
  // Open in turn.
  virtual Result<clipFD> OpenFinished(std::string_view name, std::string_view part);
};

// The repair that Recover runs on an open, checked regular file (read and write). The clip
// writer supplies it (recoverClipFile); storage sits below recording and cannot call it directly.
using clipRepairFn = std::function<Result<clipRecovered>(int fd)>;

// The plain-path variant for the default folder. The folders from `base` (trusted, its own
// ancestors resolved as usual; default: the parent of `dir`) down to `dir` are opened without
// following a link, so a link planted at "events" or "clips" never redirects a write, a read or
// a removal: every operation then fails with ELOOP.
//
// The folders so opened stay open, with their identities (device and inode), and every
// operation first checks that the names still lead to them: `base` by its path, each name below
// it by an fstatat without following a link from the folder above. A folder renamed, removed,
// put behind a link, mounted over or unmounted since fails the check, and the names are opened
// again from `base` (refusing links as above). So an operation costs a stat per level instead
// of an open and a close, and never works in a folder that is no longer the one the names lead to.
class pathFS final : public clipFS {
 public:
  using createFn = std::function<Result<std::unique_ptr<clipWritable>>(const std::string& path)>;
  pathFS(std::string dir, clipRepairFn repair, createFn create = {}, std::string base = {});

  const std::string& dir() const { return dir_; }
  // None while the folder is a real folder or does not exist yet; the ELOOP error while a link
  // stands at one of the names below `base`.
  std::optional<Error> linked() const;
  // The folder for one holder: checked now as every operation checks it (the error as
  // `linked`), and handed out as a clipFS whose reads (List, Open, OpenFinished, Stat) use the
  // folder so checked without checking again, while whatever changes the folder (Create,
  // Recover, Remove, Rename) goes through this pathFS and checks again. A folder that does not
  // exist yet gives this pathFS itself.
  Result<std::shared_ptr<clipFS>> checked(const std::shared_ptr<pathFS>& self) const;

  Result<std::unique_ptr<clipWritable>> Create(std::string_view name) override;
  Status FixAccess(std::string_view name) override { return {}; }
  Result<std::vector<clipEnt>> List() override;
  Result<clipFD> Open(std::string_view name) override;
  Result<clipRecovered> Recover(std::string_view name) override;
  Status Remove(std::string_view name) override;
  Status Rename(std::string_view from, std::string_view to) override;
  Result<clipEnt> Stat(std::string_view name) override;
  Result<clipFD> OpenFinished(std::string_view name, std::string_view part) override;

 private:
  // The folders from `base` down to `dir`, open: fds[0] is `base` (O_PATH), fds.back() the
  // folder itself (O_RDONLY); ids[i] is the device and inode fds[i] had when opened.
  struct heldDir {
    std::vector<clipFD> fds;
    std::vector<std::pair<uint64_t, uint64_t>> ids;
    int fd() const { return fds.back().get(); }
  };
  class view;
  // The reads, in the folder `d`.
  Result<std::vector<clipEnt>> listIn(const heldDir& d) const;
  Result<clipFD> openFinishedIn(const heldDir& d, std::string_view name, std::string_view part) const;
  // The held folder when its names still lead to it, else the folder opened again (created
  // first with `create`); the ELOOP error while a link stands at one of the names.
  Result<std::shared_ptr<const heldDir>> folder(bool create) const;
  bool stillHeld(const heldDir& h) const;
  Result<std::shared_ptr<const heldDir>> openChain(bool create) const;
  std::string dir_, base_, rel_;
  std::vector<std::string> segs_;  // the names from `base` down to `dir`
  clipRepairFn repair_;
  createFn create_;
  mutable std::mutex heldMu_;
  mutable std::shared_ptr<const heldDir> held_;  // guarded by heldMu_; the folders stay open while a user holds them
};

// Names. A clip file is a lower-case version-4 UUID plus ".mp4", plus ".part" while written.
struct clipName {
  std::string id;
  bool part = false;
  bool ok = false;
};
clipName clipNameParts(std::string_view name);
// The same test as clipNameParts(name).ok, without building the parts.
bool clipNameValid(std::string_view name);
// The name an unfinished file found beside a finished clip of its id is set aside under: its
// name plus ".aside", then ".aside-2" up to ".aside-9" while those are taken (n = 1..9). Such
// a file is never listed, served, swept or deleted; it stays for the user to look at.
std::string clipAsideName(std::string_view partName, int n);
bool clipAsideNameValid(std::string_view name);
inline constexpr int kClipAsideMax = 9;
// A clip name, a write-probe name (".probe-" + UUID + ".tmp") or a set-aside name.
bool clipNameAllowed(std::string_view name);
// A lower-case version-4 UUID.
bool clipIDValid(std::string_view id);
// A single path component that stays inside the folder: not empty, no "/", no NUL, not "." or "..".
bool bareName(std::string_view name);

// True when the error means that the file is open in another program: errClipBusy, or EBUSY /
// ETXTBSY along the chain (a network share reports a sharing violation as EBUSY).
bool clipBusy(const Error& e);

// The openat-style file operations both Linux variants share (dfd is the folder).
namespace clipfs {
// Opens name for writing with O_NOFOLLOW; refuses anything but a regular file with one link;
// truncates when `truncate`, else requires a new file (O_EXCL).
Result<clipFD> createAt(int dfd, std::string_view name, bool truncate, unsigned mode);
// Opens an existing regular file without following a link, with the given access flags, and
// checks that it is still the file that was inspected.
Result<clipFD> openRegularAt(int dfd, std::string_view name, int accessFlags);
Result<clipEnt> statAt(int dfd, std::string_view name);
// Makes the folder's entries durable (a rename's new name): fsync of the folder, opened again
// for reading through its handle. Best effort, as a file system without it keeps them anyway.
void syncFolder(int dfd);
}  // namespace clipfs

}  // namespace krv
