#include "clipstore/clip_prepare.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "clipstore/clip_acl.h"
#include "clipstore/clip_handle.h"
#include "clipstore/clip_mount.h"
#include "clipstore/data_tree.h"

namespace krv {

std::string clipPrepJSON(const clipPrepResult& r) {
  nlohmann::ordered_json j;
  if (!r.Subdir.empty()) j["subdir"] = r.Subdir;
  j["created"] = r.Created;
  if (r.Repaired) j["repaired"] = true;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.Reason.empty()) j["reason"] = r.Reason;
  return j.dump();
}

clipPrepResult clipPrepReply(const clipPrepResult& res, const krv::Error* err) {
  if (!err || !*err) return res;
  clipPrepResult r;
  const clipDirError* d = clipDirErrorOf(*err);
  r.Error = d && !d->Code.empty() ? d->Code : "CLIPS_DIR_NO_ACCESS";
  r.Reason = d ? d->Reason : "";
  return r;
}

Result<bool> cloudSyncRootOf(const std::string&) { return false; }

namespace {

Error noAccess(std::string msg, const krv::Error* cause = nullptr) { return clipDirErr("CLIPS_DIR_NO_ACCESS", "", std::move(msg), cause); }

Result<std::string> userSIDOf(const clipPrepEnv& env) {
  if (env.userSID) return env.userSID();
  return sidOfUID(::geteuid());
}

const std::string kSub(kClipsSubdir);

// A folder that is neither a link nor a mount root.
Result<bool> plainDir(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(Error::lastOS("fstat"));
  if (!S_ISDIR(st.st_mode)) return false;
  auto root = fdIsMountRoot(fd);
  if (!root) return fail(root.error());
  return !*root;
}

Status verifyCreated(int fd, const std::string& user, const clipSD& want, std::string_view svc) {
  auto plain = plainDir(fd);
  if (!plain || !*plain) return fail(clipDirErr("CLIPS_DIR_REPARSE", "", "созданная подпапка подменена"));
  auto got = readFolderSD(fd, svc);
  if (!got) return fail(noAccess("права подпапки не прочитаны: " + got.error().message(), &got.error()));
  if (got->Owner != user) return fail(clipDirErr("CLIPS_DIR_OWNER", "", "владелец созданной подпапки — " + got->Owner));
  if (!sameDACL(*got, want)) return fail(clipDirErr("CLIPS_DIR_ACL", "", "права созданной подпапки не совпали с положенными"));
  return {};
}

Result<bool> adopt(int parent, const std::string& user, const clipSD& want, std::string_view svc) {
  struct stat st{};
  if (::fstatat(parent, kSub.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    Error e = Error::lastOS("stat");
    return fail(noAccess("подпапка не прочитана: " + e.message(), &e));
  }
  if (S_ISLNK(st.st_mode)) return fail(clipDirErr("CLIPS_DIR_REPARSE", "", "подпапка — ссылка или точка монтирования"));
  if (!S_ISDIR(st.st_mode)) return fail(clipDirErr("CLIPS_DIR_FOREIGN", "", "на месте подпапки лежит файл"));
  auto h = openBeneath(parent, kSub, O_PATH | O_DIRECTORY);
  if (!h) {
    const Error& e = h.error();
    if (e.isErrno(EACCES)) return fail(clipDirErr("CLIPS_DIR_FOREIGN", "", "подпапка принадлежит другому пользователю"));
    if (e.isErrno(ENOENT)) return fail(clipDirErr("CLIPS_DIR_NOT_FOUND", "", "подпапка исчезла"));
    if (e.isErrno(ELOOP) || e.isErrno(EXDEV)) return fail(clipDirErr("CLIPS_DIR_REPARSE", "", "подпапка подменена"));
    return fail(noAccess("подпапка не открыта: " + e.message(), &e));
  }
  auto plain = plainDir(h->get());
  if (!plain) return fail(noAccess("атрибуты не прочитаны: " + plain.error().message(), &plain.error()));
  if (!*plain) return fail(clipDirErr("CLIPS_DIR_REPARSE", "", "подпапка подменена"));
  auto got = readFolderSD(h->get(), svc);
  if (!got) return fail(noAccess("права подпапки не прочитаны: " + got.error().message(), &got.error()));
  if (got->Owner != user) return fail(clipDirErr("CLIPS_DIR_FOREIGN", "", "владелец подпапки — " + got->Owner));
  if (sameDACL(*got, want)) return false;
  // Only the owner rewrites the list (root could, but must not take over a user's folder).
  struct stat hs{};
  bool canWrite = ::fstat(h->get(), &hs) == 0 && hs.st_uid == ::geteuid();
  if (!canWrite) {
    if (clipDaclOK(got->ACEs, got->Protected, svc, user).first) return false;
    return fail(noAccess("права подпапки не восстановить: нет WRITE_DAC"));
  }
  if (auto s = writeFolderSD(h->get(), want, svc); !s)
    return fail(noAccess("права подпапки не восстановлены: " + s.error().message(), &s.error()));
  auto again = readFolderSD(h->get(), svc);
  if (!again) return fail(noAccess("права подпапки не перечитаны: " + again.error().message(), &again.error()));
  if (!sameDACL(*again, want))
    return fail(clipDirErr("CLIPS_DIR_ACL", "", "права подпапки после восстановления не равны положенным"));
  return true;
}

}  // namespace

Result<clipPrepResult> prepareClipsDir(std::string_view rawPath, std::string_view svc, const clipPrepEnv& env) {
  auto canon = canonClipDir(rawPath);
  if (!canon) return fail(canon.error());
  if (!sidValid(svc)) return fail(noAccess("SID службы недопустим"));
  auto user = userSIDOf(env);
  if (!user) return fail(noAccess("SID пользователя не определён: " + user.error().message(), &user.error()));
  auto f = env.forbidden ? env.forbidden() : clipForbiddenPlaces();
  if (!f) return fail(f.error());
  if (auto e = f->check(*canon)) return fail(*e);
  if (auto e = clipDriveTypeRule(env.driveType ? env.driveType(*canon) : clipDriveTypeOf(*canon))) return fail(*e);
  auto parent = openClipParent(*canon);
  if (!parent) return fail(parent.error());
  auto info = inspectClipHandle(parent->get(), *canon, false, *f);
  if (!info) return fail(info.error());
  auto sync = env.syncRoot ? env.syncRoot(*canon) : cloudSyncRootOf(*canon);
  if (sync && *sync) return fail(clipDirErr("CLIPS_DIR_REPARSE", "cloud_sync", "папка синхронизируется с облаком"));
  auto want = parseSDDL(clipSubdirSDDL(svc, *user));
  if (!want) return fail(noAccess("дескриптор безопасности не собран: " + want.error().message(), &want.error()));
  std::string sub = clipJoin(*canon, kClipsSubdir);

  // The inspected descriptor is O_PATH: creating and opening relative to it needs no read right.
  int rc = env.mkdirAt ? env.mkdirAt(parent->get(), kSub.c_str(), 0700) : ::mkdirat(parent->get(), kSub.c_str(), 0700);
  if (rc != 0) {
    int err = errno;
    if (err == EEXIST) {
      auto repaired = adopt(parent->get(), *user, *want, svc);
      if (!repaired) return fail(repaired.error());
      return clipPrepResult{sub, false, *repaired, "", ""};
    }
    if (err == ENOENT || err == ENOTDIR) return fail(clipDirErr("CLIPS_DIR_NOT_FOUND", "", "папка не найдена"));
    if (err == ENAMETOOLONG || err == EINVAL) return fail(clipDirErr("CLIPS_DIR_INVALID", "", "недопустимое имя"));
    return fail(noAccess("подпапка не создана: нет права создавать папки здесь"));
  }
  auto h = openBeneath(parent->get(), kSub, O_PATH | O_DIRECTORY);
  if (!h) return fail(noAccess("созданная подпапка не открылась для проверки: " + h.error().message(), &h.error()));
  if (auto s = writeFolderSD(h->get(), *want, svc); !s)
    return fail(noAccess("права созданной подпапки не записаны: " + s.error().message(), &s.error()));
  if (auto s = verifyCreated(h->get(), *user, *want, svc); !s) return fail(s.error());
  return clipPrepResult{sub, true, false, "", ""};
}

Status releaseClipsDir(const std::string& subdir, uid_t uid, gid_t gid) {
  auto fd = openClipPath(subdir, O_PATH | O_DIRECTORY);
  if (!fd) return fd.error().isErrno(ENOENT) ? Status{} : Status(fail(Error::wrap(subdir, fd.error())));
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return fail(Error::wrap(subdir, Error::lastOS("fstat")));
  // The new owner: the subfolder's, with its group (its primary group where the subfolder's
  // group is the account's); root where the account owns the subfolder.
  const uid_t toUID = st.st_uid == uid ? 0 : st.st_uid;
  gid_t toGID = toUID == 0 ? 0 : st.st_gid;
  if (toUID != 0 && st.st_gid == gid) {
    struct passwd pw{}, *res = nullptr;
    std::string buf(16384, '\0');
    toGID = ::getpwuid_r(toUID, &pw, buf.data(), buf.size(), &res) == 0 && res ? res->pw_gid : 0;
  }
  return walkOwnTree(subdir, fd->get(), kClipsReleaseMaxEntries,
                     [&](const std::string& path, int efd, const struct statx& sx, bool) -> Status {
                       const bool ownU = sx.stx_uid == uid, ownG = sx.stx_gid == gid;
                       if ((ownU || ownG) &&
                           ::fchownat(efd, "", ownU ? toUID : uid_t(-1), ownG ? toGID : gid_t(-1), AT_EMPTY_PATH) != 0)
                         return fail(Error::wrap(path, Error::lastOS("chown")));
                       if (S_ISLNK(sx.stx_mode)) return {};
                       if (auto s = dropAccountACL(efd, uid, gid); !s) return fail(Error::wrap(path, s.error()));
                       return {};
                     });
}

Status removeEmptyClipsDir(std::string_view rawPath, const clipPrepEnv& env) {
  auto canon = canonClipDir(rawPath);
  if (!canon) return fail(canon.error());
  auto user = userSIDOf(env);
  if (!user) return fail(noAccess("SID пользователя не определён: " + user.error().message(), &user.error()));
  auto parent = openClipPath(*canon, O_PATH | O_DIRECTORY);
  if (!parent) {
    if (parent.error().isErrno(ENOENT)) return {};
    if (clipDirErrorOf(parent.error())) return fail(parent.error());
    return fail(noAccess("подпапка не открыта: " + parent.error().message(), &parent.error()));
  }
  auto h = openBeneath(parent->get(), kSub, O_PATH);
  if (!h) {
    const Error& e = h.error();
    if (e.isErrno(ENOENT)) return {};
    if (e.isErrno(EACCES)) return fail(clipDirErr("CLIPS_DIR_FOREIGN", "", "подпапка принадлежит другому пользователю"));
    return fail(noAccess("подпапка не открыта: " + e.message(), &e));
  }
  auto plain = plainDir(h->get());
  if (!plain) return fail(noAccess("атрибуты не прочитаны: " + plain.error().message(), &plain.error()));
  if (!*plain) return fail(clipDirErr("CLIPS_DIR_REPARSE", "", "подпапка — ссылка или не каталог"));
  auto owner = fdOwnerSID(h->get());
  if (!owner) return fail(noAccess("владелец не прочитан: " + owner.error().message(), &owner.error()));
  if (*owner != *user) return fail(clipDirErr("CLIPS_DIR_FOREIGN", "", "подпапку создал другой пользователь"));
  if (::unlinkat(parent->get(), kSub.c_str(), AT_REMOVEDIR) != 0) {
    Error e = Error::lastOS("rmdir");
    if (e.isErrno(ENOTEMPTY) || e.isErrno(EEXIST)) return fail(clipDirErr("CLIPS_DIR_NOT_EMPTY", "", "подпапка не пуста"));
    return fail(noAccess("подпапка не удалена: " + e.message(), &e));
  }
  return {};
}

clipPrepResult prepareClipsDirBridge(std::string_view path) {
  auto r = prepareClipsDir(path, serviceSIDString("KorvaneHost"));
  if (!r) return clipPrepReply({}, &r.error());
  return *r;
}

clipPrepResult removeEmptyClipsDirBridge(std::string_view path) {
  auto s = removeEmptyClipsDir(path);
  if (!s) return clipPrepReply({}, &s.error());
  return {};
}

}  // namespace krv
