// Preparing and removing the protected subfolder, run as test users in forked children (the
// window process runs as the user who chooses the folder), on test-made ext4 volumes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "clipstore/clip_acl.h"
#include "clipstore/clip_pin.h"
#include "clipstore/clip_prepare.h"
#include "loopfs.h"

namespace krv {
namespace {

namespace fs = std::filesystem;
using testfs::loopMount;
using testfs::sh;

const uid_t kSvcUID = 5001, kUserUID = 5002, kOtherUID = 5003;
const std::string kSvc = "S-1-22-1-5001", kUser = "S-1-22-1-5002";

// Runs fn as uid (and the same gid) in a child; returns what fn returned.
std::string runAs(uid_t uid, const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string out = "setuid";
    if (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0) out = fn();
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return out;
}

std::string prepJSON(const std::string& dir, const std::string& svc, const clipPrepEnv& env = {}) {
  auto r = prepareClipsDir(dir, svc, env);
  if (!r) return clipPrepJSON(clipPrepReply({}, &r.error())) + " " + r.error().message();
  return clipPrepJSON(*r);
}

std::string removeJSON(const std::string& dir) {
  auto s = removeEmptyClipsDir(dir);
  if (!s) return clipPrepJSON(clipPrepReply({}, &s.error())) + " " + s.error().message();
  return clipPrepJSON({});
}

TEST(ClipPrepare, CreateAgainAndRepair) {
  loopMount m("ext4", 64);
  KRV_NEED_MOUNT(m);
  std::string dir = m.point + "/Clips", sub = dir + "/Korvane-Clips";
  fs::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), kUserUID, kUserUID), 0);
  EXPECT_EQ(runAs(kUserUID, [&] { return prepJSON(dir, kSvc); }),
            R"({"subdir":")" + sub + R"(","created":true})");
  struct stat st{};
  ASSERT_EQ(::stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUserUID);
  EXPECT_EQ(sh("getfacl -cpn " + sub + " | grep -q '^user:5001:rwx'"), 0);
  EXPECT_EQ(sh("getfacl -cpn " + sub + " | grep -q '^default:user:5002:r-x'"), 0);
  EXPECT_EQ(runAs(kUserUID, [&] { return prepJSON(dir, kSvc); }), R"({"subdir":")" + sub + R"(","created":false})");
  ASSERT_EQ(sh("setfacl -m o::rwx " + sub), 0);
  EXPECT_EQ(runAs(kUserUID, [&] { return prepJSON(dir, kSvc); }),
            R"({"subdir":")" + sub + R"(","created":false,"repaired":true})");
  EXPECT_EQ(sh("getfacl -cpn " + sub + " | grep -q '^other::---'"), 0);
  // The service can pin what the user prepared; the user cannot write into it.
  std::string pinned = runAs(kSvcUID, [&]() -> std::string {
    auto p = openClipRootByPath(dir, kUser, kSvc);
    return p ? "ok" : p.error().message();
  });
  EXPECT_EQ(pinned, "ok");
  EXPECT_NE(runAs(kUserUID, [&] { return std::to_string(::open((sub + "/x").c_str(), O_CREAT | O_WRONLY, 0600)); }).at(0), '3');
  // Desktop mode: the user is the service.
  std::string dir2 = m.point + "/Desk";
  fs::create_directory(dir2);
  ASSERT_EQ(::chown(dir2.c_str(), kUserUID, kUserUID), 0);
  EXPECT_EQ(runAs(kUserUID, [&] { return prepJSON(dir2, kUser); }),
            R"({"subdir":")" + dir2 + R"(/Korvane-Clips","created":true})");
  EXPECT_EQ(runAs(kUserUID, [&]() -> std::string {
              auto p = openClipRootByPath(dir2, kUser, kUser);
              return p ? "ok" : p.error().message();
            }),
            "ok");
}

// Uninstall gives the subfolder up: what the service account made there becomes the user's, and
// no access list names the account, so a later account with its freed uid gets nothing.
TEST(ClipPrepare, ReleaseGivesTheServicesEntriesToTheOwner) {
  loopMount m("ext4", 64);
  KRV_NEED_MOUNT(m);
  std::string dir = m.point + "/Clips", sub = dir + "/Korvane-Clips", outside = m.point + "/outside";
  fs::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), kUserUID, kUserUID), 0);
  ASSERT_EQ(runAs(kUserUID, [&] { return prepJSON(dir, kSvc); }), R"({"subdir":")" + sub + R"(","created":true})");
  std::ofstream(outside) << "not ours";
  ASSERT_EQ(::chown(outside.c_str(), kOtherUID, kOtherUID), 0);
  // What the service writes there: clips, a folder of them, a link.
  ASSERT_EQ(runAs(kSvcUID, [&]() -> std::string {
              std::ofstream(sub + "/a.mp4") << "clip";
              fs::create_directory(sub + "/day");
              std::ofstream(sub + "/day/b.mp4") << "clip";
              fs::create_symlink(outside, sub + "/day/link");
              return "ok";
            }),
            "ok");
  ASSERT_EQ(sh("getfacl -cpnR " + sub + " | grep -q ':5001:'"), 0) << "the service's entries are there before";
  ASSERT_TRUE(releaseClipsDir(sub, kSvcUID, kSvcUID));
  for (const std::string& p : {sub, sub + "/a.mp4", sub + "/day", sub + "/day/b.mp4", sub + "/day/link"}) {
    struct stat st{};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, kUserUID) << p;
    EXPECT_EQ(st.st_gid, kUserUID) << p;
  }
  EXPECT_NE(sh("getfacl -cpnR " + sub + " | grep -q ':5001:'"), 0) << "no list names the account";
  EXPECT_EQ(sh("getfacl -cpn " + sub + " | grep -q '^default:user:5002:r-x'"), 0) << "the user's own entries stay";
  struct stat os{};
  ASSERT_EQ(::stat(outside.c_str(), &os), 0);
  EXPECT_EQ(os.st_uid, kOtherUID) << "a link is not followed";

  // A subfolder the account owns itself goes to root; a path through a link is refused and
  // changes nothing; a subfolder that is gone is fine.
  std::string own = m.point + "/Own/Korvane-Clips";
  fs::create_directories(own);
  std::ofstream(own + "/c.mp4") << "clip";
  for (const std::string& p : {own, own + "/c.mp4"}) ASSERT_EQ(::chown(p.c_str(), kSvcUID, kSvcUID), 0);
  ASSERT_TRUE(releaseClipsDir(own, kSvcUID, kSvcUID));
  struct stat cs{};
  ASSERT_EQ(::stat((own + "/c.mp4").c_str(), &cs), 0);
  EXPECT_EQ(cs.st_uid, 0u);
  fs::create_directory_symlink(m.point + "/Own", m.point + "/Via");
  ASSERT_EQ(::chown((own + "/c.mp4").c_str(), kSvcUID, kSvcUID), 0);
  EXPECT_FALSE(releaseClipsDir(m.point + "/Via/Korvane-Clips", kSvcUID, kSvcUID));
  ASSERT_EQ(::stat((own + "/c.mp4").c_str(), &cs), 0);
  EXPECT_EQ(cs.st_uid, kSvcUID);
  EXPECT_TRUE(releaseClipsDir(m.point + "/None/Korvane-Clips", kSvcUID, kSvcUID));
}

TEST(ClipPrepare, Refusals) {
  loopMount m("ext4", 64);
  KRV_NEED_MOUNT(m);
  auto mk = [&](const std::string& name) {
    std::string d = m.point + "/" + name;
    fs::create_directory(d);
    ::chown(d.c_str(), kUserUID, kUserUID);
    return d;
  };
  std::string foreign = mk("Foreign");
  fs::create_directory(foreign + "/Korvane-Clips");
  ::chown((foreign + "/Korvane-Clips").c_str(), kOtherUID, kOtherUID);
  std::string filed = mk("Filed");
  std::ofstream(filed + "/Korvane-Clips") << "";
  std::string linked = mk("Linked");
  fs::create_directory_symlink("/tmp", linked + "/Korvane-Clips");
  std::string rootOwned = m.point + "/RootOwned";
  fs::create_directory(rootOwned);
  struct {
    std::string dir, svc, want;
  } cases[] = {
      {foreign, kSvc, R"({"created":false,"error":"CLIPS_DIR_FOREIGN"})"},
      {filed, kSvc, R"({"created":false,"error":"CLIPS_DIR_FOREIGN"})"},
      {linked, kSvc, R"({"created":false,"error":"CLIPS_DIR_REPARSE"})"},
      {m.point + "/Missing", kSvc, R"({"created":false,"error":"CLIPS_DIR_NOT_FOUND"})"},
      {rootOwned, kSvc, R"({"created":false,"error":"CLIPS_DIR_NO_ACCESS"})"},
      {"Clips", kSvc, R"({"created":false,"error":"CLIPS_DIR_INVALID"})"},
      {m.point, kSvc, R"({"created":false,"error":"CLIPS_DIR_FORBIDDEN","reason":"volume_root"})"},
      {filed, "bogus", R"({"created":false,"error":"CLIPS_DIR_NO_ACCESS"})"},
  };
  for (const auto& c : cases) {
    std::string got = runAs(kUserUID, [&] { return prepJSON(c.dir, c.svc); });
    EXPECT_TRUE(got.starts_with(c.want)) << c.dir << ": " << got;
  }
  EXPECT_NE(runAs(kUserUID, [&] { return prepJSON(filed, kSvc); }).find("на месте подпапки лежит файл"), std::string::npos);
  EXPECT_NE(runAs(kUserUID, [&] { return prepJSON(rootOwned, kSvc); }).find("подпапка не создана: нет права создавать папки здесь"),
            std::string::npos);
  EXPECT_EQ(clipPrepJSON(prepareClipsDirBridge("relative")), R"({"created":false,"error":"CLIPS_DIR_INVALID"})");
}

TEST(ClipPrepare, SwappedFolderGetsNoSubfolder) {
  loopMount m("ext4", 64);
  KRV_NEED_MOUNT(m);
  std::string dir = m.point + "/Clips";
  fs::create_directory(dir);
  fs::create_directory(m.point + "/Decoy");
  // Between the inspection and the creation the checked folder is moved away and another one
  // takes its path: the subfolder must land in the inspected folder, not at the path.
  clipPrepEnv env;
  env.userSID = [] { return Result<std::string>(sidOfUID(0)); };
  env.mkdirAt = [&](int dfd, const char* name, mode_t mode) {
    fs::rename(dir, m.point + "/Inspected");
    fs::rename(m.point + "/Decoy", dir);
    return ::mkdirat(dfd, name, mode);
  };
  (void)prepareClipsDir(dir, kSvc, env);
  EXPECT_FALSE(fs::exists(dir + "/Korvane-Clips"));
  EXPECT_TRUE(fs::exists(m.point + "/Inspected/Korvane-Clips"));
}

TEST(ClipPrepare, Remove) {
  loopMount m("ext4", 64);
  KRV_NEED_MOUNT(m);
  std::string dir = m.point + "/Clips", sub = dir + "/Korvane-Clips";
  fs::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), kUserUID, kUserUID), 0);
  EXPECT_EQ(runAs(kUserUID, [&] { return removeJSON(dir); }), R"({"created":false})");  // nothing there
  ASSERT_TRUE(runAs(kUserUID, [&] { return prepJSON(dir, kUser); }).find("\"created\":true") != std::string::npos);
  std::ofstream(sub + "/0f8fad5b-d9cb-469f-a165-70867728950e.mp4") << "x";
  EXPECT_TRUE(runAs(kUserUID, [&] { return removeJSON(dir); }).starts_with(R"({"created":false,"error":"CLIPS_DIR_NOT_EMPTY"})"));
  fs::remove(sub + "/0f8fad5b-d9cb-469f-a165-70867728950e.mp4");
  EXPECT_TRUE(runAs(kOtherUID, [&] { return removeJSON(dir); }).starts_with(R"({"created":false,"error":"CLIPS_DIR_FOREIGN"})"));
  EXPECT_EQ(runAs(kUserUID, [&] { return removeJSON(dir); }), R"({"created":false})");
  EXPECT_FALSE(fs::exists(sub));
  fs::create_directory_symlink("/tmp", sub);
  EXPECT_TRUE(runAs(kUserUID, [&] { return removeJSON(dir); }).starts_with(R"({"created":false,"error":"CLIPS_DIR_REPARSE"})"));
  EXPECT_TRUE(fs::exists("/tmp"));
}

TEST(ClipPrepare, PrivateHomeIsNoAccessForTheService) {
  loopMount m("ext4", 64);
  KRV_NEED_MOUNT(m);
  std::string home = m.point + "/bob", dir = home + "/Videos";
  fs::create_directories(dir);
  ASSERT_EQ(sh("chown -R 5002:5002 " + home + " && chmod 0700 " + home), 0);
  ASSERT_TRUE(runAs(kUserUID, [&] { return prepJSON(dir, kSvc); }).find("\"created\":true") != std::string::npos);
  std::string got = runAs(kSvcUID, [&]() -> std::string {
    auto p = openClipRootByPath(dir, kUser, kSvc);
    if (p) return "ok";
    auto d = clipDirErrorOf(p.error());
    return d ? d->Code : p.error().message();
  });
  EXPECT_EQ(got, "CLIPS_DIR_NO_ACCESS");
}

}  // namespace
}  // namespace krv
