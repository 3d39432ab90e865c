// Clip file names and the plain-path clip folder: only regular files, never through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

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

// The folder stays open between operations: whatever happens to the names "data", "events" and
// "clips" after it was opened, every operation works in the folder the names lead to now, and
// refuses a link at any of them, exactly as when each operation opened the folder anew.
TEST(PathFSHeld, OperationsFollowTheNamesNotTheHeldFolder) {
  krvtest::tmpDir tmp{"clipheld"};
  const std::string base = tmp.path + "/data", events = base + "/events", dir = events + "/clips";
  const std::string mp4 = kID + ".mp4", part = kID + ".mp4.part";
  auto read = [](clipFD fd) {
    char buf[32] = {};
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    return std::string(buf, size_t(std::max<ssize_t>(n, 0)));
  };
  auto put = [](const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
  struct row {
    const char* what;
    std::function<void()> change;
    std::string want;  // what Open reads; empty: refused with `err`
    int err;
  } rows[] = {
      {"nothing changed", [] {}, "held", 0},
      {"clips renamed, a new folder in its place",
       [&] {
         fs::rename(dir, events + "/old");
         fs::create_directory(dir);
         put(dir + "/" + mp4, "new");
       },
       "new", 0},
      {"clips moved, a link to it in its place",
       [&] {
         fs::rename(dir, events + "/old");
         fs::create_directory_symlink(events + "/old", dir);
       },
       "", ELOOP},
      {"events moved, a link to it in its place",
       [&] {
         fs::rename(events, base + "/old");
         fs::create_directory_symlink(base + "/old", events);
       },
       "", ELOOP},
      {"clips removed", [&] { fs::remove_all(dir); }, "", ENOENT},
      {"the data folder renamed, a new one in its place",
       [&] {
         fs::rename(base, tmp.path + "/old");
         fs::create_directories(dir);
         put(dir + "/" + mp4, "new data");
       },
       "new data", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove_all(tmp.path);
    fs::create_directories(dir);
    put(dir + "/" + mp4, "held");
    auto folder = std::make_shared<pathFS>(dir, nullptr, pathFS::createFn{}, base);
    ASSERT_EQ(read(folder->Open(mp4).value()), "held");  // the folder is held from here
    r.change();
    auto o = folder->Open(mp4);
    auto of = folder->OpenFinished(mp4, part);
    auto st = folder->Stat(mp4);
    auto list = folder->List();
    auto view = folder->checked(folder);
    if (r.want.empty()) {
      ASSERT_FALSE(o);
      EXPECT_TRUE(o.error().isErrno(r.err)) << o.error().message();
      ASSERT_FALSE(of);
      EXPECT_TRUE(of.error().isErrno(r.err)) << of.error().message();
      EXPECT_FALSE(st);
      EXPECT_FALSE(list);
      EXPECT_EQ(static_cast<bool>(folder->linked()), r.err == ELOOP);
      EXPECT_EQ(static_cast<bool>(view), r.err != ELOOP);
      EXPECT_FALSE(folder->Rename(mp4, part));
      // Nothing is made through the link (a removed folder is made again, as always).
      if (r.err == ELOOP) {
        EXPECT_FALSE(folder->Create(part));
        EXPECT_FALSE(fs::exists(events + "/old/" + part));
        EXPECT_FALSE(fs::exists(base + "/old/clips/" + part));
      }
      continue;
    }
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(read(std::move(*o)), r.want);
    ASSERT_TRUE(of) << of.error().message();
    EXPECT_EQ(read(std::move(*of)), r.want);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Size, int64_t(r.want.size()));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    ASSERT_TRUE(view);
    EXPECT_EQ(read((*view)->Open(mp4).value()), r.want);
    // A new file lands where the names lead.
    ASSERT_TRUE(folder->Create(part));
    EXPECT_TRUE(fs::exists(dir + "/" + part));
    EXPECT_FALSE(folder->linked());
  }
}

// A finished file is opened only while no unfinished file of its name stands beside it; what
// counts as one is what Stat finds (a regular file, not a link or a folder). The same for the
// plain folder and for a folder that has only Stat and Open (the interface's default).
TEST(PathFSHeld, OpenFinishedRefusesAClipStillWritten) {
  struct statOpenOnly final : clipFS {
    std::shared_ptr<clipFS> real;
    Result<std::unique_ptr<clipWritable>> Create(std::string_view n) override { return real->Create(n); }
    Status FixAccess(std::string_view n) override { return real->FixAccess(n); }
    Result<std::vector<clipEnt>> List() override { return real->List(); }
    Result<clipFD> Open(std::string_view n) override { return real->Open(n); }
    Result<clipRecovered> Recover(std::string_view n) override { return real->Recover(n); }
    Status Remove(std::string_view n) override { return real->Remove(n); }
    Status Rename(std::string_view a, std::string_view b) override { return real->Rename(a, b); }
    Result<clipEnt> Stat(std::string_view n) override { return real->Stat(n); }
  };
  const std::string mp4 = kID + ".mp4", part = kID + ".mp4.part";
  struct row {
    const char* what;
    bool finished;
    const char* beside;  // "", "file", "folder", "link"
    const char* want;    // "open", "unfinished", "missing"
  } rows[] = {
      {"finished alone", true, "", "open"},
      {"finished with its unfinished file", true, "file", "unfinished"},
      {"unfinished alone", false, "file", "unfinished"},
      {"a folder with the unfinished name", true, "folder", "open"},
      {"a link with the unfinished name", true, "link", "open"},
      {"nothing", false, "", "missing"},
  };
  for (bool viaDefault : {false, true}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.what) + (viaDefault ? " (Stat and Open)" : " (plain folder)"));
      krvtest::tmpDir tmp{"clipfin"};
      const std::string dir = tmp.path + "/events/clips";
      fs::create_directories(dir);
      if (r.finished) std::ofstream(dir + "/" + mp4) << "clip";
      std::string b = r.beside;
      if (b == "file") std::ofstream(dir + "/" + part) << "part";
      if (b == "folder") fs::create_directory(dir + "/" + part);
      if (b == "link") fs::create_symlink(dir + "/" + mp4, dir + "/" + part);
      auto plain = std::make_shared<pathFS>(dir, nullptr);
      auto wrapped = std::make_shared<statOpenOnly>();
      wrapped->real = plain;
      clipFS& f = viaDefault ? static_cast<clipFS&>(*wrapped) : static_cast<clipFS&>(*plain);
      auto o = f.OpenFinished(mp4, part);
      std::string w = r.want;
      if (w == "open") {
        EXPECT_TRUE(o) << o.error().message();
      } else {
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error().is(errClipUnfinished), w == "unfinished") << o.error().message();
        EXPECT_EQ(o.error().isErrno(ENOENT), w == "missing") << o.error().message();
      }
    }
  }
}

}  // namespace
}  // namespace krv
