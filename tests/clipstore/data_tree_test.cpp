// The service data tree: trusted owners, the root's list, links, hard links and the size limit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "clipstore/clip_acl.h"
#include "clipstore/data_tree.h"
#include "loopfs.h"
#include "support/tmp_dir.h"

namespace krv {
namespace {

namespace fs = std::filesystem;
using testfs::loopMount;
using testfs::getfacl;
using testfs::sh;

const std::string kSvc = "S-1-22-1-5001";

uid_t ownerOf(const std::string& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_uid;
}

// The data root may be a mount root (the service's sandbox bind-mounts its state directory onto
// itself); a mount anywhere below it is still refused.
TEST(DataTree, AMountedRootPassesAMountBelowItDoesNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  krvtest::tmpDir tmp{"dtmount"};
  const std::string root = tmp.file("Korvane");
  fs::create_directories(root + "/cameras");
  pid_t pid = ::fork();
  if (pid == 0) {
    // A mount namespace of its own, so that nothing is left mounted on the machine.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(10);
    if (::mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(11);
    if (!walkDataTree(root, false, {}) || !checkDataRoot(root, tokenOwnerSID())) ::_exit(1);
    const std::string below = root + "/cameras";
    if (::mount(below.c_str(), below.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(12);
    auto st = walkDataTree(root, false, {});
    if (st || st.error().message() != below + " — точка монтирования: служба не стартует, разберитесь с каталогом вручную")
      ::_exit(2);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) >= 10) GTEST_SKIP() << "no mount namespace here (step " << WEXITSTATUS(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the mounted root refused; 2: the mount below it passed";
}

TEST(DataTree, CreateLockAndFixOwners) {
  loopMount m("ext4", 64);
  KRV_NEED_MOUNT(m);
  std::string dir = m.point + "/Korvane";
  ASSERT_TRUE(ensureDataDir(dir, kSvc, true, {}));
  std::string shown = getfacl(dir);
  EXPECT_NE(shown.find("user:5001:rwx"), std::string::npos) << shown;
  EXPECT_NE(shown.find("default:user:5001:rwx"), std::string::npos) << shown;
  EXPECT_NE(shown.find("other::---"), std::string::npos) << shown;
  EXPECT_EQ(ownerOf(dir), 0u);
  // Again: the directory exists, which is fine.
  ASSERT_TRUE(ensureDataDir(dir, kSvc, true, {}));

  // A widened root is reset; a user's file is given to root; the service's file stays.
  ASSERT_EQ(sh("setfacl -m o::rx " + dir), 0);
  std::ofstream(dir + "/user.json") << "{}";
  std::ofstream(dir + "/svc.json") << "{}";
  fs::create_directory(dir + "/updates");
  ASSERT_EQ(::chown((dir + "/user.json").c_str(), 5003, 5003), 0);
  ASSERT_EQ(::chown((dir + "/svc.json").c_str(), 5001, 5001), 0);
  ASSERT_EQ(sh("chmod 0666 " + dir + "/user.json"), 0);
  std::vector<std::string> fixed;
  dataTreeOps ops;
  ops.beforeFix = [&](const std::string& p) { fixed.push_back(p); };
  ASSERT_TRUE(ensureDataDir(dir, kSvc, false, {tokenOwnerSID()}, ops));
  EXPECT_EQ(fixed, std::vector<std::string>{dir + "/user.json"});
  EXPECT_EQ(ownerOf(dir + "/user.json"), 0u);
  EXPECT_EQ(ownerOf(dir + "/svc.json"), 5001u);
  EXPECT_NE(getfacl(dir + "/user.json").find("other::---"), std::string::npos);
  EXPECT_EQ(getfacl(dir).find("other::r-x"), std::string::npos);
  EXPECT_NE(getfacl(dir + "/updates").find("other::r-x"), std::string::npos) << getfacl(dir + "/updates");

  // As the service user the owner change is refused, which stops the start.
  ASSERT_EQ(::chown((dir + "/user.json").c_str(), 5003, 5003), 0);
  dataTreeOps noCap;
  noCap.chownFD = [](int, uid_t, gid_t) {
    errno = EPERM;
    return -1;
  };
  auto s = ensureDataDir(dir, kSvc, false, {}, noCap);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("владелец " + dir + "/user.json — S-1-22-1-5003, сменить не удалось: "))
      << s.error().message();
}

TEST(DataTree, RefusalsChangeNothing) {
  loopMount m("ext4", 64);
  KRV_NEED_MOUNT(m);
  std::string dir = m.point + "/Korvane";
  ASSERT_TRUE(ensureDataDir(dir, kSvc, true, {}));
  std::ofstream(dir + "/foreign") << "x";
  ASSERT_EQ(::chown((dir + "/foreign").c_str(), 5003, 5003), 0);
  fs::create_directory(dir + "/sub");

  fs::create_symlink("/etc/passwd", dir + "/sub/link");
  auto s = ensureDataDir(dir, kSvc, false, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            dir + "/sub/link — ссылка: служба не стартует, разберитесь с каталогом вручную");
  EXPECT_EQ(ownerOf(dir + "/foreign"), 5003u);  // the first walk found it before anything changed
  fs::remove(dir + "/sub/link");

  std::ofstream(dir + "/a") << "x";
  fs::create_hard_link(dir + "/a", dir + "/sub/b");
  s = ensureDataDir(dir, kSvc, false, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            dir + "/a — жёсткая ссылка (имён у файла: 2): служба не стартует, разберитесь с каталогом вручную");
  EXPECT_EQ(ownerOf(dir + "/foreign"), 5003u);
  fs::remove(dir + "/sub/b");

  // A mount inside the tree is refused as well.
  fs::create_directory(dir + "/sub/mnt");
  ASSERT_EQ(sh("mount -t tmpfs -o size=1m tmpfs " + dir + "/sub/mnt"), 0);
  s = ensureDataDir(dir, kSvc, false, {});
  sh("umount " + dir + "/sub/mnt");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("/sub/mnt — точка монтирования: служба"), std::string::npos);

  // A root created by an ordinary user is refused and left as it is.
  ASSERT_EQ(::chown(dir.c_str(), 5003, 5003), 0);
  std::string before = getfacl(dir);
  s = ensureDataDir(dir, kSvc, false, {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("каталог " + dir + " создан не установщиком Korvane (владелец S-1-22-1-5003)"));
  EXPECT_EQ(getfacl(dir), before);
  EXPECT_FALSE(checkDataRoot(dir, kSvc));
  ASSERT_EQ(::chown(dir.c_str(), 5001, 5001), 0);
  EXPECT_TRUE(checkDataRoot(dir, kSvc));
  EXPECT_TRUE(checkDataRoot(m.point + "/missing", kSvc));
  fs::create_directory_symlink(dir, m.point + "/lnk");
  EXPECT_FALSE(checkDataRoot(m.point + "/lnk", kSvc));
}

TEST(DataTree, EntryLimit) {
  loopMount m("tmpfs", 0, "size=64m,nr_inodes=60000");
  KRV_NEED_MOUNT(m);
  std::string dir = m.point + "/Korvane";
  fs::create_directory(dir);
  for (size_t i = 1; i < kDataTreeMaxEntries; i++) {
    int fd = ::open((dir + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_TRUE(walkDataTree(dir, false, {}));  // 50,000 with the root
  std::ofstream(dir + "/one-more") << "";
  auto s = walkDataTree(dir, false, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "в каталоге данных слишком много записей для проверки");
}

// What an uninstall keeps goes to root whole: no entry stays the freed account's, no access list
// names it; links are re-owned, never followed; another file system below is left alone.
TEST(DataTree, AKeptTreeGoesToRoot) {
  loopMount m("ext4", 64);
  KRV_NEED_MOUNT(m);
  const std::string dir = m.point + "/Korvane", outside = m.point + "/outside";
  fs::create_directories(dir + "/logs/old");
  std::ofstream(dir + "/cameras.dat") << "sealed";
  std::ofstream(dir + "/logs/host.log") << "log";
  std::ofstream(outside) << "not ours";
  fs::create_symlink(outside, dir + "/logs/link");
  ASSERT_EQ(::chown(outside.c_str(), 5005, 5005), 0);
  for (const char* p : {"", "/cameras.dat", "/logs", "/logs/old", "/logs/host.log"})
    ASSERT_EQ(::chown((dir + p).c_str(), 987, 987), 0) << p;
  ASSERT_EQ(::lchown((dir + "/logs/link").c_str(), 987, 987), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  fs::create_directory(dir + "/mnt");
  ASSERT_EQ(sh("setfacl -m u:987:rwx,g:987:rx,d:u:987:rwx " + dir + " && setfacl -m u:987:rw " + dir + "/cameras.dat"), 0);
  // Another file system mounted below, whose files are not the tree's to change.
  ASSERT_EQ(sh("mount -t tmpfs -o size=1m tmpfs " + dir + "/mnt && touch " + dir + "/mnt/f && chown 987:987 " + dir + "/mnt/f"), 0);
  auto st = handTreeToRoot(dir);
  const uid_t mntOwner = ownerOf(dir + "/mnt/f");
  sh("umount " + dir + "/mnt");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(mntOwner, 987u) << "another file system is left alone";

  struct stat rs{};
  ASSERT_EQ(::stat(dir.c_str(), &rs), 0);
  EXPECT_EQ(rs.st_mode & 07777, 0700u);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat es{};
    ASSERT_EQ(::lstat(e.path().c_str(), &es), 0);
    EXPECT_EQ(es.st_uid, 0u) << e.path();
    EXPECT_EQ(es.st_gid, 0u) << e.path();
    if (!S_ISLNK(es.st_mode)) {
      EXPECT_EQ(getfacl(e.path()).find(":987:"), std::string::npos) << e.path() << getfacl(e.path());
    }
  }
  const std::string acl = getfacl(dir);
  EXPECT_EQ(acl.find(":987:"), std::string::npos) << acl;
  EXPECT_EQ(acl.find("default:"), std::string::npos) << acl;
  EXPECT_EQ(ownerOf(outside), 5005u) << "a link is not followed";
  // The installer's mark: a later install's check takes the tree back for its new account.
  EXPECT_TRUE(checkDataRoot(dir, "S-1-22-1-986"));
  fs::remove(dir + "/logs/link");  // which the service's own check refuses
  auto again = ensureDataDir(dir, "S-1-22-1-986", false, {});
  EXPECT_TRUE(again) << again.error().message();

  // A link in the data root's place is refused and its target left as it is; no tree is fine.
  fs::create_symlink(outside, m.point + "/Planted");
  st = handTreeToRoot(m.point + "/Planted");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), m.point + "/Planted не каталог");
  EXPECT_EQ(ownerOf(outside), 5005u);
  EXPECT_TRUE(handTreeToRoot(m.point + "/none"));
}

TEST(DataTree, SIDs) {
  EXPECT_EQ(serviceSIDString("root"), "S-1-5-18");
  EXPECT_EQ(serviceSIDString("no-such-account-krv"), "");
  EXPECT_EQ(tokenOwnerSID(), sidOfUID(::geteuid()));
  auto root = parseSDDL(dataRootSDDL(kSvc));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->ACEs.size(), 3u);
  EXPECT_EQ(parseSDDL(dataUpdatesSDDL(kSvc))->ACEs.back().SID, kSIDEveryone);
}

}  // namespace
}  // namespace krv
