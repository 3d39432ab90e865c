// Access lists of clip folders and of the service data tree, in the Windows form the rules are
// written in (SIDs, access masks, inheritance flags, a small SDDL subset), and their POSIX ACL
// counterpart.
//
// SIDs: uid 0 is SYSTEM "S-1-5-18", another uid "S-1-22-1-<uid>", a group "S-1-22-2-<gid>",
// POSIX "other" Everyone "S-1-1-0". Linux has no Administrators group: "S-1-5-32-544", like
// SYSTEM, is granted full access implicitly (root bypasses the checks) and never written.
//
// A folder's POSIX ACLs read as one `clipACE` list: the rights on the folder come from its
// access ACL, the rights passed on to new entries from its default ACL (whose `user::` entry is
// the creator, i.e. the service account), both after the mask. Equal rights give one entry with
// object and container inherit; different ones give a plain entry and an inherit-only one. rwx
// reads as full, r-x as read and execute. The list is always protected: POSIX ACLs are copied
// at creation and never inherited later. Writing a list produces ACLs that read back as it.
// Pure functions are safe from any thread; the ACL calls act on one descriptor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace krv {

inline constexpr std::string_view kSIDSystem = "S-1-5-18";
inline constexpr std::string_view kSIDAdmins = "S-1-5-32-544";
inline constexpr std::string_view kSIDEveryone = "S-1-1-0";

inline constexpr uint32_t kMaskFull = 0x001F01FF;
inline constexpr uint32_t kMaskReadExec = 0x001200A9;
inline constexpr uint32_t kMaskBeyondReadExec = 0xFFEDFF56;
inline constexpr uint32_t kMaskRead = 0x00120089, kMaskWrite = 0x00120116, kMaskExec = 0x001200A0;
inline constexpr uint8_t kAceOI = 0x1, kAceCI = 0x2, kAceNP = 0x4, kAceIO = 0x8, kAceInherited = 0x10;

struct clipACE {
  uint8_t Type = 0;  // 0 allow, 1 deny
  uint8_t Flags = 0;
  uint32_t Mask = 0;
  std::string SID;
  bool operator==(const clipACE&) const = default;
};

// A security descriptor as the rules see it.
struct clipSD {
  std::string Owner;  // empty: none
  bool HasDACL = false;
  bool Protected = false;
  std::vector<clipACE> ACEs;  // in list order
};

std::string sidOfUID(uid_t uid);
std::string sidOfGID(gid_t gid);
std::optional<uid_t> uidOfSID(std::string_view sid);
std::optional<gid_t> gidOfSID(std::string_view sid);
// True for a SID string of the S-1-... form.
bool sidValid(std::string_view sid);

// "O:<sid>D:P(A;OICI;FA;;;SY)...": owner, protection and entries. SY, BA, WD and literal SIDs;
// BU (Users) reads as Everyone, since every local account is "other" to a POSIX ACL.
Result<clipSD> parseSDDL(std::string_view sddl);
// The required list of a clips subfolder (without owner).
std::string clipSubdirSDDL(std::string_view svcSID, std::string_view userSID);

// The entries sorted by SID, mask, flags, with the inherited flag cleared.
std::vector<clipACE> sortedACEs(std::vector<clipACE> aces);
// Same protection and the same sorted entries.
bool sameDACL(const clipSD& got, const clipSD& want);

// The acceptance rule: (ok, reason).
std::pair<bool, std::string> clipDaclOK(const std::vector<clipACE>& aces, bool prot, std::string_view svcSID,
                                        std::string_view bySID);
// What a folder passes on to files (object-inherit entries, generic rights mapped, flags 0).
std::vector<clipACE> clipFileACEsFrom(const std::vector<clipACE>& folder);
bool clipFileDaclMatches(const std::vector<clipACE>& want, const std::vector<clipACE>& got, bool prot,
                         bool hasExplicit);

// ---- POSIX ACLs on a descriptor (O_PATH descriptors work: the calls go through /proc) ----

// Owner and entries of a folder, read as described above. `creatorSID` is who `user::` of the
// default ACL stands for.
Result<clipSD> readFolderSD(int fd, std::string_view creatorSID);
// Writes the entries of `sd` as the folder's access and default ACLs (owner not changed).
Status writeFolderSD(int fd, const clipSD& sd, std::string_view creatorSID);
// The owner SID of a descriptor.
Result<std::string> fdOwnerSID(int fd);
// Takes the named entries of `uid` and `gid` out of the access list and, for a folder, out of
// its default list; the mask is computed again, every other entry stays as it is. A file system
// without access lists has none to drop.
Status dropAccountACL(int fd, uid_t uid, gid_t gid);

}  // namespace krv
