// The host owner of service mode: the one user account whose interface sessions the local API
// admits, who may ask for the update offer and report update launches over the service channel,
// and whose chosen clip folder stays in use. The first user account that asks for an interface
// ticket becomes the owner; the choice is the file "owner.json" in the service data directory,
// written exactly as {"sid":"S-1-22-1-<uid>","version":1} (keys in that order, no spaces, no final
// line feed). It changes only when the file is removed ("service reset-owner") or replaced from
// outside; every call notices that by the file's change key.
//
// The change key is the file's device, inode, size and nanosecond modification and change times:
// a same-size file renamed over within one clock tick has another inode, so a key of time and
// size alone would miss it and the old owner would stay. An unchanged file costs one statx per
// call and is never read again.
//
// The file is opened without following links and must be a regular file; a link, a folder or any
// other kind of entry at the name makes the store broken (no owner, pinning refused) until the
// entry is removed or replaced.
//
// Thread safety: every method may be called from any thread. `mu_` guards every field; refresh,
// pinning (with its file write) and reading happen under it. `Describe` looks the account name up
// with `mu_` released.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "service/file_stamp.h"

namespace krv {

inline constexpr std::string_view kOwnerFile = "owner.json";
// Any SID ("^S-1-\d+(-\d+)+$"): the `sid` of a valid owner.json.
inline constexpr std::string_view sidRe = R"(^S-1-\d+(-\d+)+$)";
// The text form of a user account's SID on this host; the uid must also be a login account's
// (isUserAccountSID).
inline constexpr std::string_view userSIDRe = R"(^S-1-22-1-\d{1,10}$)";

inline const ErrorId errOwnerNotUser{"владельцем может стать только учётка пользователя"};
inline const ErrorId errOwnerBroken{"owner.json не читается: сбросьте владельца командой service reset-owner"};
inline const ErrorId errOwnerNotPinned{"владелец не закреплён"};
inline const ErrorId errOwnerNotReadBack{"владелец не подтвердился после записи: owner.json не перечитался"};
inline const ErrorId errOwnerNotRegular{"owner.json не обычный файл"};
inline const ErrorId errAccountUnknown{"учётная запись не найдена"};

// Whether the text matches `sidRe`.
bool matchesSIDRe(std::string_view sid);
// Whether the text matches `userSIDRe` (the form alone).
bool matchesUserSIDRe(std::string_view sid);

// The uids of login accounts: UID_MIN..UID_MAX of /etc/login.defs (1000..60000 where unset).
struct uidRange {
  uid_t min = 1000;
  uid_t max = 60000;
};
// The range a login.defs text gives; malformed or missing values keep their defaults.
uidRange parseLoginDefsUIDRange(std::string_view text);
// The range of this machine, read once per process from kLoginDefsPath. It is machine state, the
// same for the owner store and the channel's peer checks, so it has no per-object replacement:
// tests judge ranges of their own through parseLoginDefsUIDRange and isUserAccountUID.
uidRange loginUIDRange();
inline constexpr const char* kLoginDefsPath = "/etc/login.defs";

// A user account: the form of `userSIDRe`, and a uid within the login range that is neither
// nobody (65534) nor in systemd's dynamic-user range (61184..65519). Root ("S-1-5-18"), system
// users and transient accounts never own the host.
bool isUserAccountSID(std::string_view sid);
bool isUserAccountUID(uid_t uid, const uidRange& range);

// The account name of a SID ("S-1-22-1-<uid>" through getpwuid_r, "S-1-5-18" is uid 0);
// errAccountUnknown when no account has it.
Result<std::string> lookupAccountSID(std::string_view sid);

// What identifies one version of the owner file.
struct ownerFileKey {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtimeSec = 0;
  uint32_t mtimeNsec = 0;
  int64_t ctimeSec = 0;
  uint32_t ctimeNsec = 0;
  bool regular = true;
  bool operator==(const ownerFileKey&) const = default;
};

// One read of the file: its bytes and the key of the file that was actually read.
struct ownerFileRead {
  std::string data;
  ownerFileKey key;
};

// Reads owner.json without following a link: O_NOFOLLOW open, fstat of the open file, at most
// 64 KiB (more is EFBIG); a non-regular file is errOwnerNotRegular.
Result<ownerFileRead> readOwnerFileNoFollow(const std::string& path);
// The key of the entry at path, links not followed (statx); ENOENT when there is none.
Result<ownerFileKey> statOwnerFile(const std::string& path);

// The bytes of owner.json for a SID: {"sid":"<sid>","version":1}.
std::string ownerFileBytes(std::string_view sid);
// The SID of a valid owner.json (an object, `version` an integer above 0, `sid` matching sidRe);
// none otherwise.
std::optional<std::string> parseOwnerFile(std::string_view data);

class ownerStore {
 public:
  explicit ownerStore(std::string path);
  ownerStore(const ownerStore&) = delete;
  ownerStore& operator=(const ownerStore&) = delete;

  // The pinned owner SID; empty when there is none or the file is unusable.
  std::string Owner();
  // True only for a non-empty SID equal to Owner().
  bool IsOwner(std::string_view sid);
  // Makes the SID the owner when there is none and returns the owner that holds afterwards
  // (whoever it is). Refusals: errOwnerNotUser, errOwnerBroken, "владелец не закреплён: %w" on a
  // write failure, errOwnerNotReadBack.
  Result<std::string> PinIfNone(const std::string& sid);

  struct description {
    std::string name;      // the account name; the SID itself when unknown; empty: no owner
    bool unknown = false;  // the account name could not be found
  };
  // The owner's current SID each time; its account name is looked up again when the owner
  // changes, when the file at `passwdPath` changes (device, inode, size, nanosecond time) or cannot be
  // examined, and once `nameMaxAge` has passed (the user database may have other sources).
  description Describe();
  // The same for an owner SID just read with Owner() (one status query instead of two).
  description DescribeOwner(const std::string& sid);

  // Whether the file is unusable now (refreshes first).
  bool Broken();
  const std::string& path() const { return path_; }

  // Replaceable before first use (tests): the status query, the read, the account lookup, and the
  // user database's file whose changes renew the owner's name.
  std::function<Result<ownerFileKey>(const std::string& path)> statFile = statOwnerFile;
  std::function<Result<ownerFileRead>(const std::string& path)> readOwnerFile = readOwnerFileNoFollow;
  std::function<Result<std::string>(std::string_view sid)> lookupAccount = lookupAccountSID;
  std::string passwdPath = "/etc/passwd";
  std::chrono::milliseconds nameMaxAge{5000};

 private:
  void refreshLocked();

  const std::string path_;
  std::mutex mu_;
  std::string sid_;
  bool broken_ = false;
  ownerFileKey key_;
  bool present_ = false;

  // The last account name lookup, under nameMu_ (never held during a lookup).
  std::mutex nameMu_;
  std::string nameSID_;
  std::optional<fileStamp> nameKey_;
  std::chrono::steady_clock::time_point nameAt_;
  description name_;
};

// Removes owner.json from the data directory; a missing file is no error.
Status resetOwner(const std::string& dataDir);

}  // namespace krv
