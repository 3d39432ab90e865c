// Sealed files: state files that hold secrets (the camera list with camera passwords, the cloud
// account file with the host's refresh token), encrypted for the account the process runs as.
//
// File format: the 4 ASCII bytes "KRV1", then the blob of the sealing layer
// (secretstore_linux.h) for the plaintext. Files are written whole through writeFileAtomic.
//
// openSealedFile tells three kinds of failure apart, and the stores act on each:
//   - not a sealed file of ours (errSecretFile): someone else's or damaged file;
//   - sealed, but this account can no longer open it (errUndecryptable): quarantine it, start empty;
//   - unreadable just now (errSecretTemporary, detail secretTempError): keep it, try again later.
// Every blob opens only with the fixed per-purpose label it was sealed with.
//
// Thread safety: every function may run concurrently for different files; keyStateTrack has its
// own mutex. The replaceable steps (the unprotect step, the quarantine's clock) are parameters of
// the call, so a test hands in its own without touching anything process-wide.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace krv {

inline constexpr std::string_view kSealMagic = "KRV1";
// The shortest blob the sealing layer ever makes; a sealed file is never shorter than
// kSealMagic plus this.
inline constexpr size_t kMinSealedBlob = 48;

// Fixed per-purpose labels; a blob opens only with the label it was sealed with.
inline constexpr std::string_view kCamerasLabel = "brimvale-node/roster/v2";
inline constexpr std::string_view kAccountLabel = "brimvale-node/ledger/v2";
inline constexpr std::string_view kProbeLabel = "brimvale-node/peek/v2";

inline const ErrorId errSecretFile{"файл данных не читается на этом компьютере"};
inline const ErrorId errUndecryptable{"файл данных не расшифровывается на этом компьютере"};
inline const ErrorId errSecretTemporary{"данные временно недоступны"};
inline const ErrorId errNoSecretStore{"хранилище секретов недоступно на этой платформе"};

// Detail of a temporary failure. The error made by makeSecretTempError reads
// "данные временно недоступны: <cause>", matches errSecretTemporary with `is`, and, when
// `denied` is set, keeps the cause's EACCES/EPERM visible to `isErrno`.
struct secretTempError : ErrorDetail {
  Error cause;
  bool denied = false;
};
Error makeSecretTempError(const Error& cause, bool denied);
// True when err is a temporary failure caused by a permission refusal.
bool secretDenied(const Error& err);

// Failures of the sealing layer that carry a numeric code. The codes keep the meaning the
// classification gives them (see classifyUnprotect).
inline constexpr uint32_t kCodeInvalidData = 13;          // malformed blob
inline constexpr uint32_t kCodeBadData = 0x80090005;      // wrong key or tampered blob
inline constexpr uint32_t kCodeBadKeyState = 0x8009000B;  // key present but not usable now

struct dpapiCoder : ErrorDetail {
  virtual uint32_t dpapiCode() const = 0;
};
struct dpapiError : dpapiCoder {
  uint32_t code = 0;
  Error err;
  uint32_t dpapiCode() const override { return code; }
};
// "расшифровка DPAPI: <err>", wrapping err, with a dpapiError detail.
Error makeDpapiError(uint32_t code, const Error& err);

// Counts key-state failures per file: such a failure makes the file undecryptable only once it
// has happened at least 3 times and 120 s or more have passed since the first.
class keyStateTracker {
 public:
  // true when the path is now undecryptable.
  bool hit(const std::string& path);
  void clear(const std::string& path);

  // The clock; tests replace it (before use, not concurrently with hit).
  std::function<TimePoint()> now = [] { return Clock::now(); };

 private:
  std::mutex mu;
  std::map<std::string, TimePoint> first;
  std::map<std::string, int> n;
};
// The one tracker of the process, shared by every sealed file. It is process state, not a seam:
// the key's observed state belongs to the account the process runs as, whichever store reads.
extern keyStateTracker keyStateTrack;

// The unprotect step of openSealedFile; absent means `unprotect` of the sealing layer.
using unprotectFn = std::function<Result<std::string>(std::string_view blob, std::string_view label)>;

// Seals plaintext and writes "KRV1" + blob with writeFileAtomic. A sealing failure is returned
// before anything is written.
Status sealToFile(const std::string& path, std::string_view plaintext, std::string_view label);

// Reads and opens a sealed file. Errors: the OS not-found error (ENOENT) unchanged; a temporary
// failure (errSecretTemporary + secretTempError); errUndecryptable; errSecretFile;
// errNoSecretStore passed through. The caller owns the plaintext and clears it with `zero`.
// unprotectWith replaces the sealing layer's step (tests); absent: the real one.
Result<std::string> openSealedFile(const std::string& path, std::string_view label,
                                   const unprotectFn& unprotectWith = {});

// true when the unprotect failure makes the file count as undecryptable.
bool classifyUnprotect(const std::string& path, const Error& err);

// Result of quarantineUndecryptable: the name chosen is given even when the rename failed.
struct quarantineResult {
  std::string name;
  Status status;
};
// Renames path to path + ".undecryptable-YYYYMMDD-HHMMSS" (UTC), or that name + "-2", "-3", ...
// when taken. Never replaces an existing entry. `quarantineNow` is the clock of the stamp (the
// system's wall clock when empty; tests pass their own).
quarantineResult quarantineUndecryptable(const std::string& path, const WallClock& quarantineNow = {});

// Whether sealing and opening work for this account now (a 5-byte probe round trip).
bool secretStoreAvailable();

}  // namespace krv
