// Clip file names and the plain-path clip folder: only regular files, never through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "clipstore/clip_fs.h"
#include "support/tmp_dir.h"

namespace krv {
namespace {

namespace fs = std::filesystem;

const std::string kID = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(ClipNames, Parts) {
  struct {
    std::string name;
    bool ok, part;
  } cases[] = {
      {kID + ".mp4", true, false},
      {kID + ".mp4.part", true, true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E.mp4", false, false},  // upper-case hex
      {"0f8fad5b-d9cb-369f-a165-70867728950e.mp4", false, false},  // version 3
      {"0f8fad5b-d9cb-469f-c165-70867728950e.mp4", false, false},  // variant c
      {"0f8fad5b-d9cb-469f-7165-70867728950e.mp4", false, false},  // variant 7
      {kID + ".MP4", false, false},
      {kID + ".mp4.PART", false, false},
      {kID + ".mp4.part.x", false, false},
      {kID + ".mp4x", false, false},
      {kID, false, false},
      {".probe-" + kID + ".tmp", false, false},
      {"0f8fad5b-d9cb-469f-a165-70867728950.mp4", false, false},  // one digit short
      {"0f8fad5bxd9cb-469f-a165-70867728950e.mp4", false, false},
      {"../" + kID + ".mp4", false, false},
  };
  for (const auto& c : cases) {
    auto p = clipNameParts(c.name);
    EXPECT_EQ(p.ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(p.id, kID);
      EXPECT_EQ(p.part, c.part) << c.name;
    }
  }
  EXPECT_TRUE(clipNameAllowed(kID + ".mp4"));
  EXPECT_TRUE(clipNameAllowed(".probe-" + kID + ".tmp"));
  EXPECT_FALSE(clipNameAllowed(".probe-" + kID + ".tmpx"));
  EXPECT_FALSE(clipNameAllowed("probe-" + kID + ".tmp"));
  EXPECT_FALSE(clipNameAllowed("."));
  EXPECT_FALSE(clipNameAllowed(".."));
}

TEST(ClipNames, Busy) {
  EXPECT_TRUE(clipBusy(Error(errClipBusy)));
  EXPECT_TRUE(clipBusy(Error::wrap("rename", Error::os(EBUSY, "x"))));
  EXPECT_TRUE(clipBusy(Error::os(ETXTBSY)));
  EXPECT_FALSE(clipBusy(Error::os(ENOENT)));
  EXPECT_FALSE(clipBusy(Error()));
}

class PathFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = root + "/events/clips";  // does not exist yet
    folder = std::make_unique<pathFS>(dir, [this](int fd) -> Result<clipRecovered> {
      repaired++;
      struct stat st{};
      ::fstat(fd, &st);
      return clipRecovered{1, int64_t(st.st_size)};
    });
  }
  void put(const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
  }
  std::string get(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  Status create(const std::string& name, const std::string& text) {
    auto w = folder->Create(name);
    if (!w) return fail(w.error());
    if (auto s = (*w)->write(reinterpret_cast<const uint8_t*>(text.data()), text.size()); !s) return s;
    if (auto s = (*w)->sync(); !s) return s;
    return (*w)->close();
  }

  krvtest::tmpDir tmp{"clipfs"};
  std::string root = tmp.path, dir;
  std::unique_ptr<pathFS> folder;
  int repaired = 0;
};

TEST_F(PathFSTest, CreateMakesFolderAndTruncates) {
  ASSERT_TRUE(create(kID + ".mp4.part", "long content here"));
  ASSERT_TRUE(create(kID + ".mp4.part", "short"));
  EXPECT_EQ(get(dir + "/" + kID + ".mp4.part"), "short");
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/" + kID + ".mp4.part").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PathFSTest, LinksAndOtherFilesAreRefused) {
  fs::create_directories(dir);
  const std::string victim = root + "/precious";
  std::ofstream(victim) << "keep me";
  const std::string part = kID + ".mp4.part";
  const std::string hard = "1f8fad5b-d9cb-469f-a165-70867728950e.mp4.part";
  const std::string sub = "2f8fad5b-d9cb-469f-a165-70867728950e.mp4";
  fs::create_symlink(victim, dir + "/" + part);
  fs::create_hard_link(victim, dir + "/" + hard);
  fs::create_directory(dir + "/" + sub);
  ASSERT_EQ(::mkfifo((dir + "/" + kID + ".mp4").c_str(), 0600), 0);

  for (const std::string& n : {part, hard, sub, kID + ".mp4"}) {
    auto c = folder->Create(n);
    ASSERT_FALSE(c) << n;
    EXPECT_TRUE(c.error().is(errClipRejected)) << n << ": " << c.error().message();
    auto r = folder->Recover(n);
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(r.error().is(errClipRejected)) << n;
    // Reading is harmless through a second hard link; anything but a regular file is refused.
    auto o = folder->Open(n);
    auto st = folder->Stat(n);
    if (n == hard) {
      EXPECT_TRUE(o);
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(o) << n;
      EXPECT_TRUE(o.error().is(errClipRejected)) << n;
      ASSERT_FALSE(st) << n;
      EXPECT_TRUE(st.error().is(errClipRejected)) << n;
    }
  }
  EXPECT_EQ(get(victim), "keep me") << "nothing written or truncated through a link";
  EXPECT_EQ(repaired, 0);

  auto list = folder->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u) << "only regular files with clip names";
  EXPECT_EQ((*list)[0].Name, hard);
}

TEST_F(PathFSTest, NamesStayInTheFolder) {
  for (std::string n : {std::string(), std::string("."), std::string(".."), std::string("../escape"), std::string("a/b"), std::string("x\0y", 3)}) {
    auto c = folder->Create(n);
    ASSERT_FALSE(c) << n;
    EXPECT_TRUE(c.error().is(errClipRejected)) << n;
    EXPECT_FALSE(folder->Remove(n));
    EXPECT_FALSE(folder->Rename(kID + ".mp4", n));
    EXPECT_FALSE(folder->Stat(n));
  }
  EXPECT_FALSE(fs::exists(root + "/events/escape"));
}

TEST_F(PathFSTest, ListStatOpenRenameRemove) {
  auto missing = folder->List();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isErrno(ENOENT));

  ASSERT_TRUE(create(kID + ".mp4.part", "new clip"));
  fs::create_directories(dir);
  put(kID + ".mp4", "old clip");
  put("notes.txt", "x");
  put(".probe-" + kID + ".tmp", "");
  auto list = folder->List();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  for (const auto& e : *list) EXPECT_FALSE(e.Rejected);

  auto st = folder->Stat(kID + ".mp4.part");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Size, 8);
  EXPECT_NEAR(double(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - st->MTime).count()),
              0, 60);
  auto gone = folder->Stat("3f8fad5b-d9cb-469f-a165-70867728950e.mp4");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().isErrno(ENOENT));

  // The plain-path rename replaces an existing target.
  ASSERT_TRUE(folder->Rename(kID + ".mp4.part", kID + ".mp4"));
  EXPECT_EQ(get(dir + "/" + kID + ".mp4"), "new clip");
  auto fd = folder->Open(kID + ".mp4");
  ASSERT_TRUE(fd);
  char buf[16] = {};
  EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 8);

  put(kID + ".mp4.part", "cut");
  auto r = folder->Recover(kID + ".mp4.part");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size, 3);
  EXPECT_EQ(repaired, 1);

  ASSERT_TRUE(folder->Remove(kID + ".mp4"));
  EXPECT_FALSE(fs::exists(dir + "/" + kID + ".mp4"));
  EXPECT_TRUE(folder->Remove(kID + ".mp4").error().isErrno(ENOENT));
  EXPECT_TRUE(folder->FixAccess(kID + ".mp4.part"));
}

}  // namespace
}  // namespace krv
