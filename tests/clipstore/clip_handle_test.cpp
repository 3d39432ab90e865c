// Folder descriptors on real, test-made file systems: what the inspection accepts and refuses.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "clipstore/clip_handle.h"
#include "loopfs.h"

namespace krv {
namespace {

namespace fs = std::filesystem;
using testfs::loopMount;
using testfs::sh;

std::string codeOf(const Error& e) {
  auto d = clipDirErrorOf(e);
  return d ? d->Code : "(" + e.message() + ")";
}

Result<clipHandleInfo> inspectPath(const std::string& p, bool sub = false) {
  auto f = clipForbiddenPlaces();
  if (!f) return fail(f.error());
  auto fd = openClipParent(p);
  if (!fd) return fail(fd.error());
  return inspectClipHandle(fd->get(), p, sub, *f);
}

TEST(ClipHandle, Ext4FolderPasses) {
  loopMount m("ext4", 64);
  KRV_NEED_MOUNT(m);
  std::string dir = m.point + "/Clips";
  fs::create_directory(dir);
  auto info = inspectPath(dir);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Final, dir);
  EXPECT_TRUE(info->VolumeRoot.starts_with("\\\\?\\Volume{")) << info->VolumeRoot;
  EXPECT_TRUE(info->VolumeRoot.ends_with("}\\"));
  EXPECT_EQ(info->FSFlags, kFSPersistentACLs);
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  uint64_t ino = 0;
  for (int i = 7; i >= 0; i--) ino = (ino << 8) | info->FileID[size_t(i)];
  EXPECT_EQ(ino, st.st_ino);
  EXPECT_NE(info->VolumeSerial, 0u);
  // The same folder keeps its identity; a new file system gets a new volume.
  auto again = inspectPath(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->FileID, info->FileID);
  EXPECT_EQ(again->VolumeRoot, info->VolumeRoot);
  // Its volume root is refused; the subfolder form needs a parent below the root.
  EXPECT_EQ(clipDirErrorOf(inspectPath(m.point).error())->Reason, "volume_root");
  fs::create_directory(m.point + "/Korvane-Clips");
  EXPECT_EQ(clipDirErrorOf(inspectPath(m.point + "/Korvane-Clips", true).error())->Reason, "volume_root");
  fs::create_directory(dir + "/Korvane-Clips");
  EXPECT_TRUE(inspectPath(dir + "/Korvane-Clips", true));
  // A free-space answer for the drive.
  auto free = diskFreeBytes(dir);
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
}

TEST(ClipHandle, RedirectsAreRefused) {
  loopMount m("ext4", 64);
  KRV_NEED_MOUNT(m);
  fs::create_directories(m.point + "/real/Clips");
  fs::create_directory(m.point + "/bound");
  fs::create_directory_symlink(m.point + "/real", m.point + "/link");
  fs::create_directory_symlink("real", m.point + "/rel");
  fs::create_directory(m.point + "/plain");
  std::ofstream(m.point + "/file") << "x";
  ASSERT_EQ(sh("mount --bind " + m.point + "/real " + m.point + "/bound"), 0);
  struct {
    std::string path, code, msg;
  } cases[] = {
      {m.point + "/link/Clips", "CLIPS_DIR_REPARSE", "финальное имя не совпало с путём: предок — ссылка или точка монтирования"},
      {m.point + "/link", "CLIPS_DIR_REPARSE", "папка — ссылка или точка монтирования"},
      {m.point + "/rel", "CLIPS_DIR_REPARSE", "папка — ссылка или точка монтирования"},
      {m.point + "/bound", "CLIPS_DIR_REPARSE", "финальное имя не совпало с путём: предок — ссылка или точка монтирования"},
      {m.point + "/bound/Clips", "CLIPS_DIR_REPARSE", "финальное имя не совпало с путём: предок — ссылка или точка монтирования"},
      {m.point + "/file", "CLIPS_DIR_INVALID", "это не папка"},
      {m.point + "/missing", "CLIPS_DIR_NOT_FOUND", ""},
      {m.point + "/plain", "", ""},
  };
  for (const auto& c : cases) {
    auto r = inspectPath(c.path);
    if (c.code.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(codeOf(r.error()), c.code) << c.path << ": " << r.error().message();
    if (!c.msg.empty()) {
      EXPECT_EQ(clipDirErrorOf(r.error())->Msg, c.msg) << c.path;
    }
  }
  sh("umount " + m.point + "/bound");
}

TEST(ClipHandle, VolumeKinds) {
  {
    loopMount t("tmpfs", 0);
    KRV_NEED_MOUNT(t);
    fs::create_directory(t.point + "/Clips");
    auto r = checkClipDir(t.point + "/Clips");
    ASSERT_FALSE(r);
    EXPECT_EQ(clipDirErrorOf(r.error())->Reason, "drive_type");
    auto i = inspectPath(t.point + "/Clips");
    ASSERT_FALSE(i);
    EXPECT_EQ(codeOf(i.error()), "CLIPS_DIR_FORBIDDEN");
  }
  {
    loopMount b("btrfs", 128, "noacl");
    KRV_NEED_MOUNT(b);
    fs::create_directory(b.point + "/Clips");
    EXPECT_TRUE(checkClipDir(b.point + "/Clips"));  // the file-system rule waits for a descriptor
    auto i = inspectPath(b.point + "/Clips");
    ASSERT_FALSE(i);
    EXPECT_EQ(codeOf(i.error()), "CLIPS_DIR_FILESYSTEM") << i.error().message();
  }
  {
    loopMount b("btrfs", 128);
    KRV_NEED_MOUNT(b);
    fs::create_directory(b.point + "/Clips");
    auto i = inspectPath(b.point + "/Clips");
    ASSERT_TRUE(i) << i.error().message();
    EXPECT_TRUE(i->VolumeRoot.starts_with("\\\\?\\Volume{"));
  }
}

TEST(ClipHandle, DeletedFolderIsNotAPath) {
  loopMount m("ext4", 64);
  KRV_NEED_MOUNT(m);
  fs::create_directory(m.point + "/Clips");
  auto fd = openClipParent(m.point + "/Clips");
  ASSERT_TRUE(fd);
  fs::remove(m.point + "/Clips");
  auto f = clipForbiddenPlaces();
  ASSERT_TRUE(f);
  auto r = inspectClipHandle(fd->get(), "", false, *f);
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "CLIPS_DIR_NO_ACCESS");
}

}  // namespace
}  // namespace krv
