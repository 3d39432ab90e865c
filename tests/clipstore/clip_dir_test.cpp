// Path grammar, comparison, forbidden places and the folder check, on injected system facts.
#include <gtest/gtest.h>

#include "clipstore/clip_dir.h"
#include "clipstore/clip_mount.h"

namespace krv {
namespace {

std::string codeOf(const Error& e) {
  auto d = clipDirErrorOf(e);
  return d ? d->Code : "";
}

TEST(ClipDirParse, Grammar) {
  struct {
    std::string raw, want, msg;
  } cases[] = {
      {"/Clips/", "/Clips", ""},
      {"/", "/", ""},
      {"/a/..b", "/a/..b", ""},
      {"", "", "путь пуст"},
      {"\xff/x", "", "путь не в UTF-8"},
      {"/a\xc0\xaf", "", "путь не в UTF-8"},  // overlong "/"
      {"C:\\Clips", "", "ожидается полный путь вида /папка"},
      {"Clips", "", "ожидается полный путь вида /папка"},
      {"//", "", "пустой компонент пути"},
      {"/a//b", "", "пустой компонент пути"},
      {"/a//", "", "пустой компонент пути"},
      {"/a/./b", "", "компоненты . и .. не допускаются"},
      {"/a/..", "", "компоненты . и .. не допускаются"},
      {"/a./b", "", "имя не может кончаться точкой или пробелом"},
      {"/a /b", "", "имя не может кончаться точкой или пробелом"},
      {"/a\\b", "", "недопустимый символ в имени"},
      {"/a\tb", "", "недопустимый символ в имени"},
      {std::string("/a\0b", 4), "", "недопустимый символ в имени"},
      {"/a:b", "", "недопустимый символ в имени"},
      {"/x/aux.mp4", "", "зарезервированное имя устройства"},
      {"/x/nul", "", "зарезервированное имя устройства"},
      {"/x/COM\u00B9", "", "зарезервированное имя устройства"},
      {"/x/LPT9 ", "", "имя не может кончаться точкой или пробелом"},
      {"/x/COM10", "/x/COM10", ""},
      {"/x/auxiliary", "/x/auxiliary", ""},
      {"/" + std::string(199, 'a'), "/" + std::string(199, 'a'), ""},
      {"/" + std::string(200, 'a'), "", "путь длиннее 200 знаков"},
      {"/" + std::string(198, 'a') + "\U0001F600", "", "путь длиннее 200 знаков"},  // 2 units
      {"/" + std::string(197, 'a') + "\U0001F600", "/" + std::string(197, 'a') + "\U0001F600", ""},
      {"/" + std::string(197, 'a') + "\u00e9\u00e9", "/" + std::string(197, 'a') + "\u00e9\u00e9", ""},
  };
  for (const auto& c : cases) {
    auto r = parseClipDir(c.raw);
    if (c.msg.empty()) {
      ASSERT_TRUE(r) << c.raw << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.raw;
      EXPECT_EQ(r.error().message(), "CLIPS_DIR_INVALID: " + c.msg) << c.raw;
      EXPECT_EQ(codeOf(r.error()), "CLIPS_DIR_INVALID");
      EXPECT_EQ(clipDirErrorOf(r.error())->Reason, "");
    }
  }
}

TEST(ClipDirParse, ReservedNames) {
  for (auto s : {"CON", "con.txt", "Com1 .log", "LPT\u00B2", "conin$", "nul.tar.gz", "AUX  "})
    EXPECT_TRUE(clipReservedName(s)) << s;
  for (auto s : {"COM10", "console", "COM", "LPT0x", "auxiliary", "COMa"}) EXPECT_FALSE(clipReservedName(s)) << s;
}

TEST(ClipDirCompare, Segments) {
  EXPECT_EQ(clipSegs("/"), std::vector<std::string>{"/"});
  EXPECT_EQ(clipSegs("/a//b/"), (std::vector<std::string>{"/", "a", "b"}));
  EXPECT_TRUE(clipPathWithin("/Home/Bob/x", "/home/bob"));
  EXPECT_TRUE(clipPathWithin("/STRASSE", "/straße") == false);  // simple folding keeps ß
  EXPECT_TRUE(clipPathWithin("/ПАПКА/x", "/папка"));
  EXPECT_TRUE(clipPathWithin("/a", "/a"));
  EXPECT_FALSE(clipPathWithin("/ab", "/a"));
  EXPECT_FALSE(clipPathWithin("/a", "/a/b"));
  EXPECT_FALSE(clipPathWithin("/a", ""));
  EXPECT_TRUE(clipPathEqual("/A/b", "/a/B"));
  EXPECT_FALSE(clipPathEqual("/a", "/a/b"));
  std::vector<std::string> others{"/x/Clips", "/data/a/b", "/data"};
  EXPECT_EQ(clipDirNested("/X/clips", {"/x/Clips"}), std::nullopt);
  EXPECT_EQ(clipDirNested("/data/a", others), "/data/a/b");
  EXPECT_EQ(clipDirNested("/x/Clips/sub", others), "/x/Clips");
  EXPECT_EQ(clipDirNested("/y", others), std::nullopt);
}

clipForbidden sample() {
  clipForbidden f;
  f.Tree = {"/usr", "/opt", "/var", "/etc"};
  f.DataDir = "/var/lib/Korvane";
  f.ProfilesRoot = "/home";
  f.Mounts = {"/mnt/usb", "/home", "/boot/efi"};
  return f;
}

TEST(ClipDirForbidden, Places) {
  struct {
    std::string place, reason, msg;
  } cases[] = {
      {"", "system", "пустой путь"},
      {"/", "volume_root", "корень тома"},
      {"/mnt/USB", "volume_root", "корень тома"},
      {"/var/lib/Korvane/x", "data_dir", "каталог данных программы: используйте «По умолчанию»"},
      {"/var/lib/korvane", "data_dir", "каталог данных программы: используйте «По умолчанию»"},
      {"/USR/share", "system", "системный каталог"},
      {"/etc", "system", "системный каталог"},
      {"/lost+found", "system", "системный каталог тома"},
      {"/mnt/usb/$RECYCLE.BIN/x", "system", "системный каталог тома"},
      {"/mnt/usb/System Volume Information", "system", "системный каталог тома"},
      {"/home/lost+found", "system", "системный каталог тома"},
      {"/home/bob", "profile", "корень профиля пользователя"},
      {"/home/public", "", ""},
      {"/home/bob/Videos", "", ""},
      {"/mnt/usb/Clips", "", ""},
      {"/Recovery/x", "system", "системный каталог тома"},
      {"/mnt/Recovery", "", ""},  // below /mnt, not below a mount point
      {"/srv2/Clips", "", ""},
  };
  auto f = sample();
  for (const auto& c : cases) {
    auto e = f.check(c.place);
    if (c.reason.empty()) {
      EXPECT_FALSE(e) << c.place << ": " << e->message();
      continue;
    }
    ASSERT_TRUE(e) << c.place;
    EXPECT_EQ(codeOf(*e), "CLIPS_DIR_FORBIDDEN") << c.place;
    EXPECT_EQ(clipDirErrorOf(*e)->Reason, c.reason) << c.place;
    EXPECT_EQ(clipDirErrorOf(*e)->Msg, c.msg) << c.place;
  }
  // The profiles folder itself: /home is a mount in the sample, so a copy without it.
  f.Mounts.clear();
  auto e = f.check("/home");
  ASSERT_TRUE(e);
  EXPECT_EQ(clipDirErrorOf(*e)->Msg, "каталог профилей");
}

TEST(ClipDirForbidden, SystemPlacesOfThisMachine) {
  auto f = clipForbiddenPlaces();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(clipDirErrorOf(*f->check("/var/lib/Korvane/a"))->Reason, "data_dir");
  EXPECT_EQ(clipDirErrorOf(*f->check("/proc/1"))->Reason, "system");
  EXPECT_EQ(clipDirErrorOf(*f->check("/home"))->Reason, "profile");
}

TEST(ClipDirRules, DriveAndVolume) {
  struct {
    int type;
    uint32_t flags;
    std::string code, reason;
  } cases[] = {
      {driveUnknown, 8, "CLIPS_DIR_FORBIDDEN", "drive_type"},
      {driveOptical, 8, "CLIPS_DIR_FORBIDDEN", "drive_type"},
      {driveRAM, 8, "CLIPS_DIR_FORBIDDEN", "drive_type"},
      {driveNoRoot, 8, "CLIPS_DIR_NOT_FOUND", ""},
      {driveRemote, 8, "CLIPS_DIR_NETWORK", ""},
      {driveFixed, 8, "", ""},
      {driveRemovable, 8, "", ""},
      {driveFixed, 0, "CLIPS_DIR_FILESYSTEM", ""},
  };
  for (const auto& c : cases) {
    auto e = decideClipVolume(c.type, c.flags);
    EXPECT_EQ(e ? codeOf(*e) : "", c.code) << c.type;
    if (e) {
      EXPECT_EQ(clipDirErrorOf(*e)->Reason, c.reason);
    }
  }
  EXPECT_EQ(driveTypeOfFS("ext4"), driveFixed);
  EXPECT_EQ(driveTypeOfFS("btrfs"), driveFixed);
  EXPECT_EQ(driveTypeOfFS("tmpfs"), driveRAM);
  EXPECT_EQ(driveTypeOfFS("nfs4"), driveRemote);
  EXPECT_EQ(driveTypeOfFS("fuse.sshfs"), driveRemote);
  EXPECT_EQ(driveTypeOfFS("fuse.fusefat"), driveUnknown);
  EXPECT_EQ(driveTypeOfFS("overlay"), driveUnknown);
  EXPECT_EQ(driveTypeOfFS("iso9660"), driveOptical);
}

TEST(ClipDirCheck, InjectedFacts) {
  int drive = driveFixed;
  bool placesFail = false;
  clipDirEnv env{
      [&]() -> Result<clipForbidden> {
        if (placesFail) return fail(clipDirErr("CLIPS_DIR_FORBIDDEN", "places", "список запрещённых мест не построен"));
        return sample();
      },
      [&](const std::string&) { return drive; },
      [&](const std::string& p) -> Result<uint64_t> {
        if (p == "/nofree/x") return fail(Error::text("statvfs"));
        return uint64_t(12345);
      },
      [&](const std::string& p) -> std::optional<Error> {
        if (p == "/mnt/usb/Gone") return clipDirErr("CLIPS_DIR_NOT_FOUND", "", "папка не найдена");
        return std::nullopt;
      }};
  auto r = checkClipDir("/mnt/usb/Clips/", env);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Path, "/mnt/usb/Clips");
  EXPECT_EQ(r->Subdir, "/mnt/usb/Clips/Korvane-Clips");
  EXPECT_EQ(r->FreeBytes, 12345u);
  auto nf = checkClipDir("/nofree/x", env);
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->FreeBytes, 0u);  // a free-space failure is no error
  EXPECT_EQ(clipDirErrorOf(checkClipDir("/mnt/usb", env).error())->Reason, "volume_root");
  EXPECT_EQ(codeOf(checkClipDir("rel", env).error()), "CLIPS_DIR_INVALID");
  EXPECT_EQ(codeOf(checkClipDir("/mnt/usb/Gone/", env).error()), "CLIPS_DIR_NOT_FOUND");  // no promised place
  drive = driveRemote;
  EXPECT_EQ(codeOf(checkClipDir("/mnt/usb/Gone", env).error()), "CLIPS_DIR_NETWORK");  // the drive rule first
  EXPECT_EQ(codeOf(checkClipDir("/mnt/usb/Clips", env).error()), "CLIPS_DIR_NETWORK");
  drive = driveRAM;
  EXPECT_EQ(clipDirErrorOf(checkClipDir("/mnt/usb/Clips", env).error())->Reason, "drive_type");
  placesFail = true;
  EXPECT_EQ(clipDirErrorOf(checkClipDir("/mnt/usb/Clips", env).error())->Reason, "places");
}

TEST(ClipMount, ParseMountInfo) {
  std::string text =
      "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
      "30 22 0:27 /@home /home rw shared:9 - btrfs /dev/sda2 rw,space_cache,subvol=/@home\n"
      "31 22 7:0 /bindsrc /mnt/my\\040dir rw - ext4 /dev/loop0 rw\n"
      "garbage line\n"
      "32 22 0:40 / /run/x rw - tmpfs tmpfs rw,size=10k\n";
  auto m = parseMountInfo(text);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].fstype, "ext4");
  EXPECT_EQ(m[1].major, 0u);
  EXPECT_EQ(m[1].minor, 27u);
  EXPECT_EQ(m[2].point, "/mnt/my dir");
  EXPECT_EQ(m[2].root, "/bindsrc");
  EXPECT_FALSE(mountIsSubst(m[0]));
  EXPECT_FALSE(mountIsSubst(m[1]));  // a whole btrfs subvolume
  EXPECT_TRUE(mountIsSubst(m[2]));
  EXPECT_EQ(mountOfPath(m, "/mnt/my dir/a")->id, 31u);
  EXPECT_EQ(mountOfPath(m, "/mnt/my")->id, 22u);
  EXPECT_EQ(mountOfPath(m, "/home")->id, 30u);
  EXPECT_EQ(mountByID(m, 32)->point, "/run/x");
  std::array<uint8_t, 16> u{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(clipVolumeString(u), "\\\\?\\Volume{01020304-0506-0708-090a-0b0c0d0e0f10}\\");
  EXPECT_EQ(clipVolumeSerial(u), 0x0807060504030201ull);
}

}  // namespace
}  // namespace krv
