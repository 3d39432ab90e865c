// The access-list rules on entry lists, the SDDL subset, and POSIX ACLs on a real ext4 folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "clipstore/clip_acl.h"
#include "clipstore/clip_fs.h"
#include "loopfs.h"

namespace krv {
namespace {

namespace fs = std::filesystem;
using testfs::loopMount;
using testfs::getfacl;
using testfs::sh;

const std::string kSvc = "S-1-22-1-5001", kBy = "S-1-22-1-5002";

std::vector<clipACE> aces(const std::string& sddl) {
  auto sd = parseSDDL(sddl);
  EXPECT_TRUE(sd) << sddl;
  return sd ? sd->ACEs : std::vector<clipACE>{};
}

TEST(ClipACL, AcceptanceRule) {
  std::string req = clipSubdirSDDL(kSvc, kBy);
  struct {
    std::string sddl;
    std::string svc, by;
    bool ok;
    std::string reason;
  } cases[] = {
      {req, kSvc, kBy, true, "допустим"},
      {"D:" + req.substr(3), kSvc, kBy, false, "DACL не защищён"},
      {"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + kSvc + ")", kSvc, kBy, false, "нет полного наследуемого ACE для S-1-5-32-544"},
      {"D:P(A;CI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + kSvc + ")", kSvc, kBy, false, "нет полного наследуемого ACE для S-1-5-18"},
      {"D:P(A;OICIIO;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + kSvc + ")", kSvc, kBy, false, "нет полного наследуемого ACE для S-1-5-18"},
      {req + "(A;;FR;;;WD)", kSvc, kBy, false, "лишний разрешающий ACE для S-1-1-0"},
      {req + "(D;;FA;;;WD)", kSvc, kBy, true, "допустим"},
      {req + "(D;;FA;;;SY)", kSvc, kBy, false, "запрещающий ACE для S-1-5-18"},
      {clipSubdirSDDL(kSvc, "") + "(A;OICI;0x1301BF;;;" + kBy + ")", kSvc, kBy, false, "лишние права для by: больше чтения"},
      {clipSubdirSDDL(kSvc, "") + "(A;OICI;0x120089;;;" + kBy + ")", kSvc, kBy, true, "допустим"},
      {req + "(A;;FA;;;" + kSvc + ")", kSvc, kBy, true, "допустим"},  // extra service entries are fine
      {clipSubdirSDDL(kBy, kBy), kBy, kBy, true, "допустим"},
      {"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;" + kBy + ")", kBy, kBy, false, "нет полного наследуемого ACE для " + kBy},
  };
  for (const auto& c : cases) {
    auto sd = parseSDDL(c.sddl);
    ASSERT_TRUE(sd) << c.sddl;
    auto [ok, why] = clipDaclOK(sd->ACEs, sd->Protected, c.svc, c.by);
    EXPECT_EQ(ok, c.ok) << c.sddl;
    EXPECT_EQ(why, c.reason) << c.sddl;
  }
  auto unsupported = aces(req);
  unsupported.push_back({2, 0, 0, ""});
  EXPECT_EQ(clipDaclOK(unsupported, true, kSvc, kBy).second, "ACE неподдерживаемого типа");
}

TEST(ClipACL, SDDLAndComparison) {
  auto sd = parseSDDL("O:" + kBy + clipSubdirSDDL(kSvc, kBy));
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->Owner, kBy);
  EXPECT_TRUE(sd->Protected);
  ASSERT_EQ(sd->ACEs.size(), 4u);
  EXPECT_EQ(sd->ACEs[3].Mask, kMaskReadExec);
  EXPECT_EQ(sd->ACEs[1].SID, kSIDAdmins);
  for (auto bad : {"D:P(A;OICI;FA;;SY)", "D:P(X;OICI;FA;;;SY)", "D:P(A;QQ;FA;;;SY)", "D:P(A;;ZZ;;;SY)", "D:P(A;;FA;;;bogus)", "X:"})
    EXPECT_FALSE(parseSDDL(bad)) << bad;
  // Order and the inherited flag do not matter; protection does.
  auto a = parseSDDL("D:P(A;OICI;FA;;;BA)(A;OICIID;FA;;;SY)");
  auto b = parseSDDL("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  auto c = parseSDDL("D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_TRUE(sameDACL(*a, *b));
  EXPECT_FALSE(sameDACL(*b, *c));
  // Users on Linux are "other".
  EXPECT_EQ(aces("D:P(A;OICI;FRFX;;;BU)")[0].SID, kSIDEveryone);
}

TEST(ClipACL, FileInheritance) {
  auto folder = aces(clipSubdirSDDL(kSvc, kBy) + "(A;CI;FA;;;S-1-22-1-7)(A;OI;GA;;;S-1-22-1-8)");
  auto want = clipFileACEsFrom(folder);
  ASSERT_EQ(want.size(), 5u);  // the container-only entry is not passed to files
  bool generic = false;
  for (const auto& w : want) {
    EXPECT_EQ(w.Flags, 0);
    if (w.SID == "S-1-22-1-8") generic = w.Mask == kMaskFull;
  }
  EXPECT_TRUE(generic);
  EXPECT_TRUE(clipFileDaclMatches(want, want, false, false));
  auto extra = want;
  extra.push_back({0, 0, kMaskRead, "S-1-22-1-9"});
  EXPECT_FALSE(clipFileDaclMatches(want, extra, false, false));
  EXPECT_FALSE(clipFileDaclMatches(want, want, true, false));
  EXPECT_FALSE(clipFileDaclMatches(want, want, false, true));
}

TEST(ClipACL, SIDs) {
  EXPECT_EQ(sidOfUID(0), "S-1-5-18");
  EXPECT_EQ(sidOfUID(1000), "S-1-22-1-1000");
  EXPECT_EQ(uidOfSID("S-1-22-1-1000"), 1000u);
  EXPECT_EQ(uidOfSID("S-1-5-18"), 0u);
  EXPECT_EQ(uidOfSID("S-1-22-1-x"), std::nullopt);
  EXPECT_EQ(gidOfSID("S-1-22-2-5"), 5u);
  EXPECT_TRUE(sidValid("S-1-5-80-1-2-3"));
  EXPECT_FALSE(sidValid("S-1-"));
  EXPECT_FALSE(sidValid("S-1-5--1"));
}

TEST(ClipACL, PosixRoundTripAndSetfacl) {
  loopMount m("ext4", 64);
  KRV_NEED_MOUNT(m);
  std::string dir = m.point + "/Clips";
  fs::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), 5002, 5002), 0);
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  clipFD hold(fd);
  // A plain folder passes nothing on: refused.
  auto plain = readFolderSD(fd, kSvc);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(clipDaclOK(plain->ACEs, plain->Protected, kSvc, kBy).first);

  // The last pair is a desktop host run as root: its own SID is SYSTEM's.
  const std::string sys(kSIDSystem);
  for (auto [svc, by] : {std::pair{kSvc, kBy}, std::pair{kBy, kBy}, std::pair{sys, sys}}) {
    auto want = parseSDDL(clipSubdirSDDL(svc, by));
    ASSERT_TRUE(want);
    ASSERT_TRUE(writeFolderSD(fd, *want, svc));
    auto got = readFolderSD(fd, svc);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Owner, kBy);
    EXPECT_TRUE(sameDACL(*got, *want)) << svc;
    EXPECT_TRUE(clipDaclOK(got->ACEs, true, svc, by).first) << clipDaclOK(got->ACEs, true, svc, by).second;
  }
  std::string svcMode = clipSubdirSDDL(kSvc, kBy);
  ASSERT_TRUE(writeFolderSD(fd, *parseSDDL(svcMode), kSvc));
  std::string shown = getfacl(dir);
  EXPECT_NE(shown.find("user::r-x"), std::string::npos) << shown;
  EXPECT_NE(shown.find("user:5001:rwx"), std::string::npos) << shown;
  EXPECT_NE(shown.find("default:user::rwx"), std::string::npos) << shown;
  EXPECT_NE(shown.find("default:user:5002:r-x"), std::string::npos) << shown;
  EXPECT_NE(shown.find("other::---"), std::string::npos) << shown;

  // Tampering with setfacl, judged by the acceptance rule.
  struct {
    std::string cmd;
    bool ok;
    std::string reason;
  } cases[] = {
      {"setfacl -m o::rx", false, "лишний разрешающий ACE для S-1-1-0"},
      {"setfacl -m u:5003:rwx", false, "лишний разрешающий ACE для S-1-22-1-5003"},
      {"setfacl -m u::rwx", false, "лишние права для by: больше чтения"},
      {"setfacl -d -m u:5003:r", false, "лишний разрешающий ACE для S-1-22-1-5003"},
      {"setfacl -k", false, "нет полного наследуемого ACE для S-1-22-1-5001"},
      {"setfacl -m g::---", true, "допустим"},
      {"setfacl -m u::r", true, "допустим"},  // the chooser with less is fine
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(writeFolderSD(fd, *parseSDDL(svcMode), kSvc));
    ASSERT_EQ(sh(c.cmd + " " + dir), 0) << c.cmd;
    auto got = readFolderSD(fd, kSvc);
    ASSERT_TRUE(got);
    auto [ok, why] = clipDaclOK(got->ACEs, got->Protected, kSvc, kBy);
    EXPECT_EQ(ok, c.ok) << c.cmd;
    EXPECT_EQ(why, c.reason) << c.cmd;
  }
}

}  // namespace
}  // namespace krv
