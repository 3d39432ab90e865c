// Pins: a chosen folder's "Korvane-Clips" subfolder held open, and every clip file reached
// relative to that descriptor (`winPin`), plus the opens that make and verify pins.
//
// The pin descriptor is O_RDONLY|O_DIRECTORY (an O_PATH descriptor cannot be listed). Linux
// cannot stop anyone from moving or removing a held folder: writes then follow the moved folder
// or fail, and nothing above the folder can redirect them; `Place` notices such a move (an
// inotify watch and the descriptor's path) so that the root follows the folder or gives it up.
// Every open adds O_NOFOLLOW and O_CLOEXEC, reads add O_NONBLOCK (a FIFO with a clip name cannot
// block), and a file is used only when it is a regular file with one name. Rejected files are
// logged at most once an hour per name and pin, never used and never deleted.
//
// A later open by stored identity looks for the subfolder at its stored place beneath the mount
// whose file-system UUID is the stored volume, then by its identity: open_by_handle_at where
// the process may (CAP_DAC_READ_SEARCH), else a bounded search of the volume for its inode and
// generation. Whatever it finds is opened again by path and its serial and file id compared.
//
// winPin operations are safe from several threads; Close must come after the last of them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "clipstore/clip_fs.h"
#include "clipstore/clip_handle.h"

namespace krv {

inline constexpr auto kClipRejectLogEvery = std::chrono::hours(1);

struct clipPinInfo {
  std::string Parent, Dir, Vol;
  uint64_t Vsn = 0;
  clipFileID Fid{};
};

// The stored identity of one chosen folder.
struct clipRootRec {
  std::string Dir;  // the chosen folder; its subfolder is Dir + "/Korvane-Clips"
  std::string Vol;
  uint64_t Vsn = 0;
  clipFileID Fid{};
  std::string By;
  std::chrono::system_clock::time_point LastSeen{};
  bool operator==(const clipRootRec&) const = default;
};

class clipPin;

// The failure to open or recheck a root: its text is "корень клипов <State>: <Err>".
struct clipRootErrDetail : ErrorDetail {
  std::string State;
  std::shared_ptr<clipPin> Pin;  // still usable for reading when State is "acl_changed"
};
Error clipRootErr(std::string state, const Error& err, std::shared_ptr<clipPin> pin = nullptr);
const clipRootErrDetail* clipRootErrOf(const Error& e);

class clipPin : public clipFS {
 public:
  virtual void Close() = 0;
  virtual clipPinInfo Info() const = 0;
  // None, or a clipRootErr with the state the failure implies.
  virtual std::optional<Error> Recheck() = 0;
  // Where the held folder stands now. None while it is where Info() says, or after following
  // it to another allowed place of its volume (Info() then names the new place); else a
  // clipRootErr: "unavailable" for a folder deleted or moved into a trash folder, "replaced" for
  // a place the folder rules refuse. Safe while other operations run. A pin that cannot move
  // (the default) answers none.
  virtual std::optional<Error> Place() { return std::nullopt; }
};

// What a pin needs from around it; every member has a working default.
struct clipPinEnv {
  clipRepairFn repair;                                         // the clip writer's repair
  std::function<std::chrono::steady_clock::time_point()> now;  // default: steady_clock
  std::function<void(std::string_view)> log;                   // default: logLine
  // open_by_handle_at(2); tests make it refuse (EPERM) to take the search instead.
  std::function<int(int mountFD, file_handle* fh, int flags)> openByHandle;
};

// Bounds of the search of a volume for a folder that open_by_handle_at cannot reach.
inline constexpr size_t kClipSearchDirs = 20000;
inline constexpr size_t kClipSearchDepth = 32;
inline constexpr auto kClipSearchTime = std::chrono::seconds(5);

// The owner and list check of a held subfolder; a clipDirError or none.
std::optional<Error> verifyClipPinSecurity(int fd, std::string_view by, std::string_view svc);

class winPin final : public clipPin {
 public:
  winPin(clipFD h, std::string by, std::string svc, clipPinInfo info, clipPinEnv env);
  ~winPin() override;
  winPin(const winPin&) = delete;
  winPin& operator=(const winPin&) = delete;

  Result<std::unique_ptr<clipWritable>> Create(std::string_view name) override;
  Status FixAccess(std::string_view name) override;
  Result<std::vector<clipEnt>> List() override;
  Result<clipFD> Open(std::string_view name) override;
  Result<clipRecovered> Recover(std::string_view name) override;
  Status Remove(std::string_view name) override;
  Status Rename(std::string_view from, std::string_view to) override;
  Result<clipEnt> Stat(std::string_view name) override;
  void Close() override;
  clipPinInfo Info() const override;
  std::optional<Error> Recheck() override;
  std::optional<Error> Place() override;

  int fd() const { return h_.get(); }

 private:
  // Opens name O_PATH|O_NOFOLLOW and checks it; a failed check is logged and rejected.
  Result<clipFD> pathOpen(std::string_view name, struct stat* st);
  bool fileOK(const struct stat& st) const;
  void noteRejected(const std::string& name);

  clipFD h_;
  // An inotify watch of the folder itself (IN_MOVE_SELF, IN_DELETE_SELF), read by Place; a
  // move of a folder above it shows only in the folder's path, which Place reads too.
  clipFD watch_;
  std::mutex placeMu_;
  bool deleted_ = false;  // guarded by placeMu_
  const std::string by_, svc_;
  mutable std::mutex infoMu_;
  clipPinInfo info_;
  clipPinEnv env_;
  std::mutex rejMu_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> rejLog_;
};

// The first open when a folder is chosen (the folder is canonical).
Result<std::shared_ptr<clipPin>> openClipRootByPath(const std::string& canon, std::string_view by,
                                                    std::string_view svc, const clipPinEnv& env = {});
// A later open by stored identity; the error is a clipRootErr.
Result<std::shared_ptr<clipPin>> openClipRootByID(const clipRootRec& rec, std::string_view svc,
                                                  const clipPinEnv& env = {});

}  // namespace krv
