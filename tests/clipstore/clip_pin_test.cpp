// Pins on real, test-made file systems: the confined file operations, rejections, exclusivity,
// moves, and the later open by stored identity (umount, remount elsewhere, mkfs, ACL, owner).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "clipstore/clip_acl.h"
#include "clipstore/clip_pin.h"
#include "loopfs.h"

namespace krv {
namespace {

namespace fs = std::filesystem;
using testfs::loopMount;
using testfs::sh;

const std::string kID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kID2 = "1f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kBy = "S-1-22-1-5002";
const std::string kSvc = std::string(kSIDSystem);  // the tests run as root

// A prepared subfolder owned by the chooser with the required list.
void prepare(const std::string& dir) {
  std::string sub = dir + "/Korvane-Clips";
  fs::create_directories(sub);
  ASSERT_EQ(::chown(sub.c_str(), 5002, 5002), 0);
  int fd = ::open(sub.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  clipFD h(fd);
  ASSERT_TRUE(writeFolderSD(fd, *parseSDDL(clipSubdirSDDL(kSvc, kBy)), kSvc));
}

struct logSink {
  std::vector<std::string> lines;
  std::chrono::steady_clock::time_point t{std::chrono::hours(1000)};
  clipPinEnv env() {
    clipPinEnv e;
    e.now = [this] { return t; };
    e.log = [this](std::string_view l) { lines.emplace_back(l); };
    e.repair = [](int fd) -> Result<clipRecovered> {
      struct stat st{};
      ::fstat(fd, &st);
      return clipRecovered{1, int64_t(st.st_size)};
    };
    return e;
  }
};

// A prepared subfolder on its own ext4 image, pinned for the chooser; each test gets a fresh one.
class ClipPinned : public ::testing::Test {
 protected:
  void SetUp() override {
    KRV_NEED_MOUNT(m);
    prepare(dir);
    ASSERT_FALSE(HasFatalFailure());
    pin = openClipRootByPath(dir, kBy, kSvc, sink.env());
    ASSERT_TRUE(pin) << pin.error().message();
  }
  loopMount m{"ext4", 64};
  std::string dir = m.point + "/Clips", sub = dir + "/Korvane-Clips";
  logSink sink;
  Result<std::shared_ptr<clipPin>> pin;
};

Status writeClip(clipFS& fs, const std::string& name, const std::string& data) {
  auto w = fs.Create(name);
  if (!w) return fail(w.error());
  if (auto s = (*w)->write(reinterpret_cast<const uint8_t*>(data.data()), data.size()); !s) return s;
  return (*w)->close();
}

TEST_F(ClipPinned, FilesThroughThePin) {
  auto info = (*pin)->Info();
  EXPECT_EQ(info.Dir, sub);
  EXPECT_EQ(info.Parent, dir);
  EXPECT_TRUE(info.Vol.starts_with("\\\\?\\Volume{"));

  ASSERT_TRUE(writeClip(**pin, kID + ".mp4", "hello"));
  EXPECT_FALSE((*pin)->Create(kID + ".mp4"));  // create-new only
  EXPECT_TRUE((*pin)->Create("notes.txt").error().is(errClipRejected));
  EXPECT_TRUE((*pin)->Create("../" + kID + ".mp4").error().is(errClipRejected));
  struct stat st{};
  ASSERT_EQ(::stat((sub + "/" + kID + ".mp4").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The chooser's inherited read entry survives the creation mode.
  EXPECT_EQ(sh("getfacl -cpn " + sub + "/" + kID + ".mp4 | grep -q '^user:5002:r.*effective:r--'"), 0);

  auto e = (*pin)->Stat(kID + ".mp4");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Size, 5);
  auto r = (*pin)->Open(kID + ".mp4");
  ASSERT_TRUE(r);
  // Rename never replaces; Remove works under an open reader.
  ASSERT_TRUE(writeClip(**pin, kID2 + ".mp4.part", "x"));
  EXPECT_FALSE((*pin)->Rename(kID2 + ".mp4.part", kID + ".mp4"));
  EXPECT_TRUE(fs::exists(sub + "/" + kID2 + ".mp4.part"));
  EXPECT_TRUE((*pin)->Rename(kID2 + ".mp4.part", kID2 + ".mp4"));
  EXPECT_TRUE((*pin)->Rename(kID2 + ".mp4", "x.mp4").error().is(errClipRejected));
  EXPECT_TRUE((*pin)->Remove(kID + ".mp4"));
  EXPECT_FALSE(fs::exists(sub + "/" + kID + ".mp4"));
  char c;
  EXPECT_EQ(::read(r->get(), &c, 1), 1);  // the reader keeps its data

  // After a move outside, writes follow the folder.
  ASSERT_EQ(::rename(dir.c_str(), (m.point + "/Moved").c_str()), 0);
  ASSERT_TRUE(writeClip(**pin, kID + ".mp4", "y"));
  EXPECT_TRUE(fs::exists(m.point + "/Moved/Korvane-Clips/" + kID + ".mp4"));
  (*pin)->Close();
}

TEST_F(ClipPinned, RejectedEntries) {
  std::string ids[] = {"10000000-0000-4000-8000-000000000001", "10000000-0000-4000-8000-000000000002",
                       "10000000-0000-4000-8000-000000000003", "10000000-0000-4000-8000-000000000004",
                       "10000000-0000-4000-8000-000000000005", "10000000-0000-4000-8000-000000000007",
                       "10000000-0000-4000-8000-000000000006"};
  std::ofstream(m.point + "/outside") << "secret";
  fs::create_symlink(m.point + "/outside", sub + "/" + ids[0] + ".mp4");
  std::ofstream(sub + "/" + ids[1] + ".mp4") << "x";
  fs::create_hard_link(sub + "/" + ids[1] + ".mp4", m.point + "/second-name");
  ASSERT_EQ(::mkfifo((sub + "/" + ids[2] + ".mp4").c_str(), 0600), 0);
  ASSERT_EQ(::mknod((sub + "/" + ids[3] + ".mp4").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  fs::create_directory(sub + "/" + ids[4] + ".mp4");
  // A clip-named file of another account.
  std::ofstream(sub + "/" + ids[5] + ".mp4") << "theirs";
  ASSERT_EQ(::chown((sub + "/" + ids[5] + ".mp4").c_str(), 5003, 5003), 0);
  std::ofstream(sub + "/" + ids[6] + ".mp4") << "good";
  std::ofstream(sub + "/other.txt") << "ignored";

  auto list = (*pin)->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 7u);
  size_t rejectedN = 0;
  for (const auto& e : *list) rejectedN += e.Rejected;
  EXPECT_EQ(rejectedN, 6u);
  size_t logged = sink.lines.size();
  EXPECT_EQ(logged, 5u);  // the folder is refused without a line
  for (int i = 0; i < 6; i++) {
    EXPECT_TRUE((*pin)->Stat(ids[i] + ".mp4").error().is(errClipRejected)) << i;
    EXPECT_TRUE((*pin)->Open(ids[i] + ".mp4").error().is(errClipRejected)) << i;
    EXPECT_TRUE((*pin)->Remove(ids[i] + ".mp4").error().is(errClipRejected)) << i;
  }
  EXPECT_EQ(sink.lines.size(), logged);  // once an hour per name
  sink.t += std::chrono::minutes(59);
  (void)(*pin)->Stat(ids[0] + ".mp4");
  EXPECT_EQ(sink.lines.size(), logged);
  sink.t += std::chrono::minutes(2);
  (void)(*pin)->Stat(ids[0] + ".mp4");
  EXPECT_EQ(sink.lines.size(), logged + 1);
  EXPECT_TRUE(fs::exists(sub + "/" + ids[0] + ".mp4"));  // never deleted
  EXPECT_TRUE(fs::exists(sub + "/" + ids[5] + ".mp4"));
  EXPECT_EQ(std::ifstream(m.point + "/outside").get(), 's');
}

TEST_F(ClipPinned, RecoverIsExclusive) {
  ASSERT_TRUE(writeClip(**pin, kID + ".mp4.part", "data"));
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open((sub + "/" + kID + ".mp4.part").c_str(), O_RDONLY);
    char b = fd >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &b, 1);
    (void)!::read(done[0], &b, 1);
    ::_exit(0);
  }
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ASSERT_EQ(b, 'y');
  auto r = (*pin)->Recover(kID + ".mp4.part");
  EXPECT_FALSE(r);
  if (!r) {
    EXPECT_TRUE(clipBusy(r.error())) << r.error().message();
  }
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  auto ok = (*pin)->Recover(kID + ".mp4.part");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size, 4);
}

TEST_F(ClipPinned, FixAccess) {
  ASSERT_TRUE(writeClip(**pin, kID + ".mp4", "x"));
  std::string f = sub + "/" + kID + ".mp4";
  ASSERT_TRUE((*pin)->FixAccess(kID + ".mp4"));
  EXPECT_TRUE(sink.lines.empty());  // as created: nothing to write
  ASSERT_EQ(sh("setfacl -m u:5003:rw " + f), 0);
  ASSERT_TRUE((*pin)->FixAccess(kID + ".mp4"));
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0], "клип: права файла клипа приведены к унаследованным от папки");
  EXPECT_NE(sh("getfacl -cpn " + f + " | grep -q 5003"), 0);
  // Missing files and files of other owners: no error, no change.
  EXPECT_TRUE((*pin)->FixAccess(kID2 + ".mp4"));
  ASSERT_EQ(::chown(f.c_str(), 5003, 5003), 0);
  ASSERT_EQ(sh("setfacl -m u:5004:rw " + f), 0);
  EXPECT_TRUE((*pin)->FixAccess(kID + ".mp4"));
  EXPECT_EQ(sh("getfacl -cpn " + f + " | grep -q 5004"), 0);
  // A widened folder: errRootACL.
  ASSERT_EQ(::chown(f.c_str(), 0, 0), 0);
  ASSERT_EQ(sh("setfacl -m o::rx " + sub), 0);
  EXPECT_TRUE((*pin)->FixAccess(kID + ".mp4").error().is(errRootACL));
}

std::string stateOf(const Result<std::shared_ptr<clipPin>>& r) {
  if (r) return "ok";
  auto d = clipRootErrOf(r.error());
  return d ? d->State : "(" + r.error().message() + ")";
}

TEST(ClipPin, OpenByPathRefusals) {
  loopMount m("ext4", 64);
  KRV_NEED_MOUNT(m);
  fs::create_directory(m.point + "/Empty");
  fs::create_directories(m.point + "/Filed");
  std::ofstream(m.point + "/Filed/Korvane-Clips") << "";
  fs::create_directories(m.point + "/Linked/real");
  fs::create_directory_symlink(m.point + "/Linked/real", m.point + "/Linked/Korvane-Clips");
  fs::create_directories(m.point + "/Open/Korvane-Clips");  // root's, not protected
  fs::create_directories(m.point + "/Foreign/Korvane-Clips");
  ASSERT_EQ(::chown((m.point + "/Foreign/Korvane-Clips").c_str(), 5003, 5003), 0);
  struct {
    std::string dir, code;
  } cases[] = {
      {m.point + "/Empty", "CLIPS_DIR_NOT_PREPARED"},
      {m.point + "/Missing", "CLIPS_DIR_NOT_FOUND"},
      {m.point + "/Filed", "CLIPS_DIR_INVALID"},
      {m.point + "/Linked", "CLIPS_DIR_REPARSE"},
      {m.point + "/Open", "CLIPS_DIR_ACL"},
      {m.point + "/Foreign", "CLIPS_DIR_OWNER"},
      {m.point, "CLIPS_DIR_FORBIDDEN"},
  };
  for (const auto& c : cases) {
    auto r = openClipRootByPath(c.dir, kBy, kSvc);
    ASSERT_FALSE(r) << c.dir;
    auto d = clipDirErrorOf(r.error());
    EXPECT_EQ(d ? d->Code : r.error().message(), c.code) << c.dir;
  }
}

TEST(ClipPin, OpenByStoredIdentity) {
  loopMount m("ext4", 64);
  KRV_NEED_MOUNT(m);
  std::string dir = m.point + "/Clips", sub = dir + "/Korvane-Clips";
  prepare(dir);
  auto first = openClipRootByPath(dir, kBy, kSvc);
  ASSERT_TRUE(first);
  auto info = (*first)->Info();
  (*first)->Close();
  clipRootRec rec{dir, info.Vol, info.Vsn, info.Fid, kBy, {}};
  EXPECT_EQ(stateOf(openClipRootByID(rec, kSvc)), "ok");

  // Access list widened: acl_changed with a pin still usable for reading.
  ASSERT_EQ(sh("setfacl -m o::rx " + sub), 0);
  {
    auto acl = openClipRootByID(rec, kSvc);
    ASSERT_EQ(stateOf(acl), "acl_changed");
    ASSERT_TRUE(clipRootErrOf(acl.error())->Pin);
    EXPECT_TRUE(clipRootErrOf(acl.error())->Pin->List());
  }
  ASSERT_EQ(sh("setfacl -m o::- " + sub), 0);
  // Given to another user: replaced.
  ASSERT_EQ(::chown(sub.c_str(), 5003, 5003), 0);
  EXPECT_EQ(stateOf(openClipRootByID(rec, kSvc)), "replaced");
  ASSERT_EQ(::chown(sub.c_str(), 5002, 5002), 0);
  // Same name, another folder: replaced.
  fs::rename(sub, dir + "/old");
  prepare(dir);
  EXPECT_EQ(stateOf(openClipRootByID(rec, kSvc)), "replaced");
  fs::remove_all(sub);
  fs::rename(dir + "/old", sub);
  // Moved: found by its identity at the new place.
  fs::rename(dir, m.point + "/Elsewhere");
  {
    auto there = openClipRootByID(rec, kSvc);
    ASSERT_EQ(stateOf(there), "ok");
    EXPECT_EQ((*there)->Info().Parent, m.point + "/Elsewhere");
    (*there)->Close();
  }
  fs::rename(m.point + "/Elsewhere", dir);
  // A held pin sees the recheck fail once its list is widened.
  auto held = openClipRootByID(rec, kSvc);
  ASSERT_TRUE(held);
  ASSERT_EQ(sh("setfacl -m u:5003:rwx " + sub), 0);
  auto re = (*held)->Recheck();
  ASSERT_TRUE(re);
  EXPECT_EQ(clipRootErrOf(*re)->State, "acl_changed");
  ASSERT_EQ(sh("setfacl -x u:5003 " + sub), 0);
  EXPECT_FALSE((*held)->Recheck());
  (*held)->Close();

  // Unmounted: unavailable; mounted elsewhere: found, with the new place.
  ASSERT_TRUE(m.umount());
  EXPECT_EQ(stateOf(openClipRootByID(rec, kSvc)), "unavailable");
  std::string other = m.base + "/other";
  fs::create_directory(other);
  ASSERT_TRUE(m.remount(other));
  auto moved = openClipRootByID(rec, kSvc);
  ASSERT_EQ(stateOf(moved), "ok");
  EXPECT_EQ((*moved)->Info().Parent, other + "/Clips");
  (*moved)->Close();
  // Formatted again: a new volume, unavailable.
  ASSERT_TRUE(m.umount());
  ASSERT_EQ(sh("mkfs.ext4 -q -F " + m.image), 0);
  ASSERT_TRUE(m.remount(other));
  EXPECT_EQ(stateOf(openClipRootByID(rec, kSvc)), "unavailable");
  // A stored volume of the wrong form: replaced.
  rec.Vol = "C:\\";
  EXPECT_EQ(stateOf(openClipRootByID(rec, kSvc)), "replaced");
}

}  // namespace
}  // namespace krv
