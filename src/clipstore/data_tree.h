// The service data tree made trustworthy before the service uses it: the root gets an exact,
// protected access list (full access for root and the service account only), every entry
// below must have a trusted owner or is given to root with the root's passed-on list, links,
// mount roots, hard-linked files and trees of more than 50,000 entries stop the start, and the
// "updates" folder also grants read and execute to every local account.
//
// Linux has no per-service SID: the service SID is that of the `korvane` system user. Changing
// an owner needs CAP_CHOWN; running as the service user that step fails with its text, which
// stops the start (as it must: a foreign entry cannot be fixed). These functions run once at
// installation or service start, before anything else uses the tree; they take no locks.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace krv {

inline constexpr size_t kDataTreeMaxEntries = 50000;
inline constexpr std::string_view kServiceUser = "korvane";

// The SID of the account a service runs as ("KorvaneHost" runs as `korvane`); empty when that
// account does not exist.
std::string serviceSIDString(std::string_view serviceName);
// The SID of the effective user.
std::string tokenOwnerSID();

std::string dataRootSDDL(std::string_view svcSID);
std::string dataUpdatesSDDL(std::string_view svcSID);

// Symlinks and mount roots are refused; a file with two or more names too. True for a folder.
// The data root itself may be a mount root (`isRoot`): the service's sandbox bind-mounts its
// state directory onto itself, and a data root on a disk of its own is the administrator's choice.
Result<bool> entryKind(const std::string& path, int fd, bool isRoot = false);

// visit(path, descriptor (O_PATH), isRoot).
using dataVisitFn = std::function<Status(const std::string&, int, bool)>;
Status walkDataTree(const std::string& root, bool write, const dataVisitFn& visit);

// Seams for tests: the directory creation and the owner change.
struct dataTreeOps {
  std::function<int(int dfd, const char* name, mode_t mode)> mkdirat;  // default: mkdirat(2)
  std::function<int(int fd, uid_t uid, gid_t gid)> chownFD;  // default: fchownat(AT_EMPTY_PATH)
  std::function<void(const std::string&)> beforeFix;          // called with each re-owned entry's path
};

Status ensureDataDir(const std::string& dir, std::string_view svcSID, bool create,
                     const std::vector<std::string>& extraOwners, const dataTreeOps& ops = {});
Status checkDataRoot(const std::string& dir, std::string_view svcSID);
// Every entry of a tree, from its top folder's descriptor (O_PATH) down, to `act` with its own
// O_PATH descriptor and statx: links are given as themselves (never followed), a file system
// mounted below is left out with all under it; more than `limit` entries stop the walk.
using ownTreeFn = std::function<Status(const std::string& path, int fd, const struct statx& sx, bool isRoot)>;
Status walkOwnTree(const std::string& path, int fd, size_t limit, const ownTreeFn& act);
// A data tree an uninstall keeps, made safe from the accounts that come after the service's: the
// folder and every entry below it owned by root:root with no access list, the folder 0700. Links
// are re-owned, not followed; another file system mounted below is left alone. Root's ownership
// is the installer's own mark on a data root, so a later install takes the tree back. A missing
// folder is fine. Needs CAP_CHOWN; stops at the first entry it cannot change.
Status handTreeToRoot(const std::string& dir);
// mkdir 0700 with the list of `sddl`, owner root when permitted. An existing directory gives
// an error with errno EEXIST.
Status createDirProtected(const std::string& dir, std::string_view sddl, const dataTreeOps& ops = {});

}  // namespace krv
