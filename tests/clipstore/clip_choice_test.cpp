// Choosing the clips folder on test-made file systems: the order of the refusals, what is stored,
// which root becomes active, free-space limits, the write probe, service mode and the check of a
// proposed folder. The tests run as root, so in desktop mode the chooser is SYSTEM.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "clipstore/clip_acl.h"
#include "clipstore/clip_mount.h"
#include "clipstore/clip_roots.h"
#include "core/camtag.h"
#include "core/datadir.h"
#include "loopfs.h"
#include "mem_store.h"

namespace krv {
namespace {

namespace fs = std::filesystem;
using testfs::loopMount;
using testfs::memStore;
using testfs::sh;

constexpr int kBigMiB = 3700;    // about 3.2 GiB free: above the 2 GiB floor, below a 5 GiB limit
constexpr int kSmallMiB = 1700;  // about 1.5 GiB free

int openFDs() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (d && ::readdir(d)) n++;
  if (d) ::closedir(d);
  return n;
}

std::string codeOf(const Status& s) {
  if (s) return "";
  auto d = clipDirErrorOf(s.error());
  return d ? d->Code : s.error().message();
}

bool hasProbeFiles(const std::string& sub) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sub, ec))
    if (e.path().filename().string().starts_with(".probe-")) return true;
  return false;
}

// A registry over an in-memory settings store, with an injected timer and log.
struct chooser {
  memStore store;
  std::vector<std::string> lines;
  std::vector<std::function<void()>> timers;
  clipRoots::options o;
  std::unique_ptr<clipRoots> reg;

  chooser() {
    o.dataDir = "/nonexistent/korvane";
    o.dir = "/nonexistent/korvane/events/clips";
    o.settings = &store;
    o.after = [this](std::chrono::milliseconds, std::function<void()> fn) { timers.push_back(std::move(fn)); };
    o.log = [this](std::string_view l) { lines.emplace_back(l); };
  }
  clipRoots& start() {
    reg = std::make_unique<clipRoots>(o);
    reg->loadRoots();
    return *reg;
  }
  void fireTimers() {
    auto ts = std::move(timers);
    timers.clear();
    for (auto& f : ts) f();
  }
  std::string active() const {
    auto a = reg->activeRootNow();
    return a->def ? "default" : a->tombBad ? "tombstone" : a->pathOf();
  }
  clipStorageCfg stored() const {
    auto c = parseClipStorage(store.text.empty() ? "{}" : store.text);
    EXPECT_TRUE(c) << store.text;
    return c ? *c : clipStorageCfg{};
  }
};

// A test-made volume with one empty folder A on it.
struct volume {
  loopMount m;
  std::string A;
  explicit volume(int sizeMiB, const std::string& type = "ext4") : m(type, sizeMiB), A(m.point + "/A") {
    if (m.skip.empty()) fs::create_directory(A);
  }
};

// A subfolder as the window prepares it in service mode: owned by the chooser, protected list.
void windowPrepared(const std::string& dir, uid_t uid, const std::string& by, const std::string& svc) {
  std::string sub = dir + "/Korvane-Clips";
  fs::create_directories(sub);
  ASSERT_EQ(::chown(sub.c_str(), uid, uid), 0);
  int fd = ::open(sub.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  clipFD h(fd);
  ASSERT_TRUE(writeFolderSD(fd, *parseSDDL(clipSubdirSDDL(svc, by)), svc));
}

TEST(ClipChoice, ChoosingOnExt4) {
  loopMount m("ext4", kBigMiB);
  KRV_NEED_MOUNT(m);
  for (auto d : {"A/Sub", "B"}) fs::create_directories(m.point + "/" + d);
  fs::create_directory_symlink(m.point + "/A", m.point + "/L");
  std::ofstream(m.point + "/F") << "x";
  chooser c;
  auto& reg = c.start();
  int fds = openFDs();
  const std::string A = m.point + "/A", B = m.point + "/B";
  struct row {
    std::string text, code, reason, active;
    int writes;
    std::string line;
  } rows[] = {
      {m.point, "CLIPS_DIR_FORBIDDEN", "volume_root", "default", 0, ""},
      {A, "", "", A, 1, "клип: папка для клипов изменена (корень "},
      {A, "", "", A, 0, ""},  // already active and "ok": nothing written
      {A + "/Sub", "CLIPS_DIR_FORBIDDEN", "nested", A, 0, ""},
      {m.point, "CLIPS_DIR_FORBIDDEN", "nested", A, 0, ""},  // nesting is judged first
      {m.point + "/L", "CLIPS_DIR_REPARSE", "", A, 0, ""},
      {m.point + "/F", "CLIPS_DIR_INVALID", "", A, 0, ""},
      {m.point + "/Missing", "CLIPS_DIR_NOT_FOUND", "", A, 0, ""},
      {"relative/x", "CLIPS_DIR_INVALID", "", A, 0, ""},
      {m.point + "/A/../B", "CLIPS_DIR_INVALID", "", A, 0, ""},
      {B, "", "", B, 1, "клип: папка для клипов изменена (корень "},
      {m.point, "CLIPS_DIR_FORBIDDEN", "nested", B, 0, ""},
      {A, "", "", A, 1, "клип: папка для клипов изменена (корень "},  // a listed folder again
      {"", "", "", "default", 1, "клип: новые клипы пишутся в папку по умолчанию"},
      {"", "", "", "default", 0, ""},
  };
  for (const auto& r : rows) {
    int before = c.store.writes;
    size_t lines = c.lines.size();
    auto s = reg.applyDir(r.text);
    EXPECT_EQ(codeOf(s), r.code) << r.text << ": " << (s ? "" : s.error().message());
    if (!s && !r.reason.empty()) {
      EXPECT_EQ(clipDirErrorOf(s.error())->Reason, r.reason) << r.text;
    }
    EXPECT_EQ(c.active(), r.active) << r.text;
    EXPECT_EQ(c.store.writes - before, r.writes) << r.text;
    if (!r.line.empty()) {
      ASSERT_GT(c.lines.size(), lines) << r.text;
      EXPECT_TRUE(c.lines.back().starts_with(r.line)) << c.lines.back();
    }
    if (r.writes) {
      EXPECT_TRUE(reg.wake.wait({}, std::chrono::milliseconds(0))) << r.text;
    }
  }
  // Both folders are old ones now, in list order, each with its chooser and identity.
  auto st = c.stored();
  EXPECT_FALSE(st.Active);
  ASSERT_EQ(st.Old.size(), 2u);
  EXPECT_EQ(st.Old[0].Dir, A);
  EXPECT_EQ(st.Old[1].Dir, B);
  EXPECT_EQ(st.Old[0].By, std::string(kSIDSystem));
  EXPECT_NE(st.Old[0].Fid, st.Old[1].Fid);
  EXPECT_EQ(reg.rootsCopy().size(), 3u);  // choosing A again reused its root
  EXPECT_FALSE(hasProbeFiles(A + "/Korvane-Clips"));
  EXPECT_FALSE(hasProbeFiles(B + "/Korvane-Clips"));
  // A chosen root keeps its pin until 30 s of idleness; refusals keep nothing open.
  c.fireTimers();
  EXPECT_EQ(openFDs(), fds);
  reg.shutdown();
}

TEST(ClipChoice, OldFolderLimit) {
  loopMount m("ext4", kBigMiB);
  KRV_NEED_MOUNT(m);
  chooser c;
  auto& reg = c.start();
  auto dir = [&](int i) { return m.point + "/F" + std::to_string(i); };
  for (int i = 1; i <= 9; i++) fs::create_directory(dir(i));
  for (int i = 1; i <= 8; i++) ASSERT_EQ(codeOf(reg.applyDir(dir(i))), "") << i;
  struct row {
    std::string text, code, active;
    size_t old;
  } rows[] = {
      {dir(9), "CLIPS_DIR_LIMIT", dir(8), 7},  // an eighth old folder is one too many
      {dir(3), "", dir(3), 7},                 // one of the eight is still allowed
      {"", "", "default", 8},                  // the default folder takes no count
      {dir(9), "CLIPS_DIR_LIMIT", "default", 8},
      {dir(8), "", dir(8), 7},
  };
  for (const auto& r : rows) {
    int before = c.store.writes;
    auto s = reg.applyDir(r.text);
    EXPECT_EQ(codeOf(s), r.code) << r.text;
    EXPECT_EQ(c.active(), r.active) << r.text;
    EXPECT_EQ(c.stored().Old.size(), r.old) << r.text;
    if (!s) {
      EXPECT_EQ(c.store.writes, before) << r.text;
    }
  }
  reg.shutdown();
}

TEST(ClipChoice, LowSpace) {
  volume v(kSmallMiB);
  KRV_NEED_MOUNT(v.m);
  std::string A = v.A;
  chooser c;
  bool unknown = false;
  c.o.freeBytes = [&](const std::string& p) -> Result<uint64_t> {
    if (unknown) return fail(Error::text("statvfs не ответил"));
    return diskFreeBytes(p);
  };
  auto& reg = c.start();
  auto fb = diskFreeBytes(A);
  ASSERT_TRUE(fb);
  ASSERT_LT(*fb, kClipMinFree);
  struct row {
    bool unknown;
    std::string code, active;
    int writes;
  } rows[] = {
      {false, "CLIPS_DIR_LOW_SPACE", "default", 0},
      {true, "", A, 1},   // free space that cannot be read does not refuse
      {false, "", A, 0},  // already active and "ok": the short volume does not matter
  };
  for (const auto& r : rows) {
    unknown = r.unknown;
    int before = c.store.writes;
    auto s = reg.applyDir(A);
    EXPECT_EQ(codeOf(s), r.code) << r.unknown;
    EXPECT_EQ(c.active(), r.active);
    EXPECT_EQ(c.store.writes - before, r.writes);
  }
  // The subfolder that desktop preparation made for the refused choice stayed.
  EXPECT_TRUE(fs::is_directory(A + "/Korvane-Clips"));
  reg.shutdown();
}

TEST(ClipChoice, CheckWarnsBelowTheSizeLimit) {
  volume v(kBigMiB);
  KRV_NEED_MOUNT(v.m);
  auto& m = v.m;
  std::string A = v.A;
  chooser c;
  bool zero = false;
  c.o.checkDir = [&](std::string_view raw) -> Result<clipDirCheckResult> {
    auto r = checkClipDir(raw);
    if (r && zero) r->FreeBytes = 0;
    return r;
  };
  auto& reg = c.start();
  struct row {
    std::string text;
    int64_t limit;
    bool zero;
    std::string code, warn;
  } rows[] = {
      {A, int64_t(5) << 30, false, "", "LOW_FOR_QUOTA"},
      {A, int64_t(3) << 30, false, "", ""},
      {A, int64_t(5) << 30, true, "", ""},  // free space unknown
      {"Clips", int64_t(5) << 30, false, "CLIPS_DIR_INVALID", ""},
      {m.point, int64_t(5) << 30, false, "CLIPS_DIR_FORBIDDEN", ""},
  };
  for (const auto& r : rows) {
    c.store.maxBytes = r.limit;
    zero = r.zero;
    auto got = reg.checkDir(r.text);
    if (!r.code.empty()) {
      ASSERT_FALSE(got) << r.text;
      EXPECT_EQ(clipDirErrorOf(got.error())->Code, r.code);
      continue;
    }
    ASSERT_TRUE(got) << r.text << ": " << got.error().message();
    EXPECT_EQ(got->Warn, r.warn) << r.text << " " << r.limit;
    EXPECT_EQ(got->Path, r.text);
    EXPECT_EQ(got->Subdir, r.text + "/Korvane-Clips");
    if (!r.zero) {
      EXPECT_GT(got->FreeBytes, uint64_t(3) << 30);
    }
  }
  EXPECT_FALSE(fs::exists(A + "/Korvane-Clips"));  // a check creates nothing
  EXPECT_EQ(c.store.writes, 0);
}

// The check promises only a place that the choice then takes: a folder that is not there, one
// below a missing folder and a file in a folder's place fail both with the same code, the check
// creating nothing; a link passes the check (the choice names it) as before.
TEST(ClipChoice, CheckAndChoiceAgreeOnAMissingFolder) {
  volume v(kBigMiB);
  KRV_NEED_MOUNT(v.m);
  auto& m = v.m;
  std::ofstream(m.point + "/F") << "x";
  fs::create_directory_symlink(v.A, m.point + "/L");
  chooser c;
  auto& reg = c.start();
  struct row {
    std::string text, check, choice;
  } rows[] = {
      {m.point + "/Missing", "CLIPS_DIR_NOT_FOUND", "CLIPS_DIR_NOT_FOUND"},
      {m.point + "/Gone/Deeper", "CLIPS_DIR_NOT_FOUND", "CLIPS_DIR_NOT_FOUND"},
      {m.point + "/F/Below", "CLIPS_DIR_NOT_FOUND", "CLIPS_DIR_NOT_FOUND"},
      {m.point + "/F", "CLIPS_DIR_INVALID", "CLIPS_DIR_INVALID"},
      {m.point + "/L", "", "CLIPS_DIR_REPARSE"},
      {v.A, "", ""},
  };
  for (const auto& r : rows) {
    auto got = reg.checkDir(r.text);
    EXPECT_EQ(got ? std::string() : clipDirErrorOf(got.error())->Code, r.check) << r.text;
    EXPECT_FALSE(fs::exists(r.text + "/Korvane-Clips")) << r.text << ": a check creates nothing";
    auto s = reg.applyDir(r.text);
    EXPECT_EQ(codeOf(s), r.choice) << r.text << ": " << (s ? "" : s.error().message());
  }
  EXPECT_EQ(c.active(), v.A);
  reg.shutdown();
}

using testfs::fixedOwner;

TEST(ClipChoice, ServiceMode) {
  volume v(64);
  KRV_NEED_MOUNT(v.m);
  const std::string svc = "S-1-22-1-5001", by = "S-1-22-1-5002", A = v.A;
  fixedOwner owner;
  chooser c;
  c.o.owner = &owner;
  c.o.svcSIDFn = [&] { return svc; };
  c.o.freeBytes = [](const std::string&) -> Result<uint64_t> { return uint64_t(100) << 30; };
  auto& reg = c.start();
  struct row {
    std::string owner;
    bool prepared;
    std::string code;
  } rows[] = {
      {"", false, "CLIPS_DIR_OWNER"},
      {by, false, "CLIPS_DIR_NOT_PREPARED"},  // the host never prepares it in service mode
      {by, true, ""},
  };
  for (const auto& r : rows) {
    owner.sid = r.owner;
    if (r.prepared) windowPrepared(A, 5002, by, svc);
    EXPECT_EQ(codeOf(reg.applyDir(A)), r.code) << r.owner;
    EXPECT_EQ(fs::exists(A + "/Korvane-Clips"), r.prepared) << r.owner;
  }
  auto st = c.stored();
  ASSERT_TRUE(st.Active);
  EXPECT_EQ(st.Active->By, by);
  EXPECT_EQ(st.Active->Dir, A);
  EXPECT_EQ(c.active(), A);
  // The new root's pin is the one the choice opened: clips can be written through it at once.
  auto fsys = reg.activeRootNow()->acquire(true);
  ASSERT_TRUE(fsys) << fsys.error().message();
  EXPECT_TRUE(fsys->first->List());
  fsys->second();
  reg.shutdown();
}

// The real pin with a removal that fails, and the names it was asked to create.
class noRemovePin : public clipPin {
 public:
  explicit noRemovePin(std::shared_ptr<clipPin> p) : p_(std::move(p)) {}
  std::vector<std::string> created;
  bool closed = false;
  Result<std::unique_ptr<clipWritable>> Create(std::string_view n) override {
    created.emplace_back(n);
    return p_->Create(n);
  }
  Status FixAccess(std::string_view n) override { return p_->FixAccess(n); }
  Result<std::vector<clipEnt>> List() override { return p_->List(); }
  Result<clipFD> Open(std::string_view n) override { return p_->Open(n); }
  Result<clipRecovered> Recover(std::string_view n) override { return p_->Recover(n); }
  Status Remove(std::string_view) override { return fail(Error::os(EACCES, "unlinkat")); }
  Status Rename(std::string_view a, std::string_view b) override { return p_->Rename(a, b); }
  Result<clipEnt> Stat(std::string_view n) override { return p_->Stat(n); }
  void Close() override {
    closed = true;
    p_->Close();
  }
  clipPinInfo Info() const override { return p_->Info(); }
  std::optional<Error> Recheck() override { return p_->Recheck(); }

 private:
  std::shared_ptr<clipPin> p_;
};

TEST(ClipChoice, FailuresChangeNothing) {
  volume v(64);
  KRV_NEED_MOUNT(v.m);
  const std::string A = v.A, sub = A + "/Korvane-Clips";
  chooser c;
  c.o.freeBytes = [](const std::string&) -> Result<uint64_t> { return uint64_t(100) << 30; };
  bool breakRemove = false;
  std::shared_ptr<noRemovePin> wrapped;
  c.o.openByPath = [&](const std::string& canon, std::string_view by, std::string_view svc)
      -> Result<std::shared_ptr<clipPin>> {
    auto p = openClipRootByPath(canon, by, svc);
    if (!p || !breakRemove) return p;
    wrapped = std::make_shared<noRemovePin>(*p);
    return std::shared_ptr<clipPin>(wrapped);
  };
  auto& reg = c.start();
  int fds = openFDs();
  struct row {
    std::string what, msg;
    bool subdir;  // the subfolder exists afterwards
  } rows[] = {
      {"read-only", memStore::kReadOnly.data(), false},  // refused before anything is created
      {"write", "диск полон", true},                      // the prepared subfolder stays
      {"probe", "CLIPS_DIR_NO_ACCESS: пробная запись в подпапку не прошла: unlinkat: ", true},
  };
  for (const auto& r : rows) {
    c.store.ro = r.what == "read-only";
    c.store.failWrite = r.what == "write";
    breakRemove = r.what == "probe";
    auto s = reg.applyDir(A);
    ASSERT_FALSE(s) << r.what;
    EXPECT_TRUE(s.error().message().starts_with(r.msg)) << r.what << ": " << s.error().message();
    EXPECT_EQ(fs::exists(sub), r.subdir) << r.what;
    EXPECT_EQ(c.active(), "default") << r.what;
    EXPECT_EQ(c.store.writes, 0) << r.what;
    EXPECT_EQ(reg.rootsCopy().size(), 1u) << r.what;
    EXPECT_EQ(openFDs(), fds) << r.what;  // the pin opened for the choice was closed
  }
  ASSERT_TRUE(wrapped);
  EXPECT_TRUE(wrapped->closed);
  ASSERT_EQ(wrapped->created.size(), 1u);
  const std::string& probe = wrapped->created[0];
  EXPECT_TRUE(probe.starts_with(".probe-") && probe.ends_with(".tmp")) << probe;
  EXPECT_TRUE(isUUIDv4(probe.substr(7, 36))) << probe;

  clipRoots::options none;
  none.after = [](std::chrono::milliseconds, std::function<void()>) {};
  none.unwired = Error::text("камера не найдена");
  clipRoots bare(none);
  bare.loadRoots();
  EXPECT_EQ(bare.applyDir(A).error().message(), "камера не найдена");
}

TEST(ClipChoice, DefaultReplacesTheTombstone) {
  chooser c;
  c.store.text = R"({"dir":5})";
  auto& reg = c.start();
  ASSERT_EQ(c.active(), "tombstone");
  c.store.ro = true;
  EXPECT_TRUE(c.store.readOnly(reg.applyDir("").error()));
  EXPECT_EQ(c.active(), "tombstone");
  c.store.ro = false;
  ASSERT_TRUE(reg.applyDir(""));
  EXPECT_EQ(c.active(), "default");
  EXPECT_EQ(c.store.text, "");  // the kept raw value is gone with the tombstone
  EXPECT_EQ(reg.rootsCopy().size(), 1u);
}

TEST(ClipChoice, AclChangedFolderIsRepairedByChoosingItAgain) {
  volume v(64);
  KRV_NEED_MOUNT(v.m);
  const std::string A = v.A, sub = A + "/Korvane-Clips";
  chooser c;
  c.o.freeBytes = [](const std::string&) -> Result<uint64_t> { return uint64_t(100) << 30; };
  auto& reg = c.start();
  ASSERT_EQ(codeOf(reg.applyDir(A)), "");
  c.fireTimers();  // the idle pin closes
  ASSERT_EQ(sh("setfacl -m u:5003:rwx " + sub), 0);
  auto root = reg.activeRootNow();
  root->probe();
  ASSERT_EQ(root->stateNow(), "acl_changed");
  int before = c.store.writes;
  ASSERT_EQ(codeOf(reg.applyDir(A)), "");
  EXPECT_EQ(root->stateNow(), "ok");
  EXPECT_EQ(reg.activeRootNow(), root);
  EXPECT_EQ(c.store.writes, before + 1);
  EXPECT_NE(sh("getfacl -cpn " + sub + " | grep -q '^user:5003:'"), 0);  // the list is the protected one again
  reg.shutdown();
}

// A folder whose access list was changed keeps serving its clips while the status is polled:
// each probe opens and closes its pin, and the reads in between still get the folder; writes
// are refused with errRootACL. Table over the file systems.
TEST(ClipChoice, AclChangedFolderKeepsServingReadsBetweenProbes) {
  for (const char* type : {"ext4", "btrfs"}) {
    SCOPED_TRACE(type);
    volume v(128, type);
    KRV_NEED_MOUNT(v.m);
    const std::string A = v.A, sub = A + "/Korvane-Clips";
    const std::string name = "0f8fad5b-d9cb-469f-a165-70867728950e.mp4";
    chooser c;
    c.o.freeBytes = [](const std::string&) -> Result<uint64_t> { return uint64_t(100) << 30; };
    auto& reg = c.start();
    ASSERT_EQ(codeOf(reg.applyDir(A)), "");
    auto root = reg.activeRootNow();
    {
      auto w = root->acquire(true);
      ASSERT_TRUE(w);
      auto f = w->first->Create(name);
      ASSERT_TRUE(f);
      ASSERT_TRUE((*f)->close());
      w->second();
    }
    c.fireTimers();  // the idle pin closes
    ASSERT_EQ(sh("setfacl -m u:5003:rwx " + sub), 0);
    for (int poll = 0; poll < 3; poll++) {
      reg.probeRoots();  // the status view
      ASSERT_EQ(root->stateNow(), "acl_changed") << poll;
      auto r = root->acquire(false);
      ASSERT_TRUE(r) << poll << ": " << r.error().message();
      EXPECT_TRUE(r->first->Open(name)) << poll;
      r->second();
      auto w = root->acquire(true);
      ASSERT_FALSE(w) << poll;
      EXPECT_TRUE(w.error().is(errRootACL)) << poll;
      c.fireTimers();
    }
    reg.shutdown();
  }
}

// The chosen subfolder moved while a camera records into it (Linux cannot refuse the move). Moved
// to another folder of the volume, the next clip follows it and the stored list gets its new
// place; moved into the volume's trash, the folder is gone from its place: no new clip, no
// read, "unavailable" with its log line, also after the recording let go of it.
TEST(ClipChoice, FolderMovedWhileRecording) {
  for (const char* type : {"ext4", "btrfs"}) {
    SCOPED_TRACE(type);
    volume v(128, type);
    KRV_NEED_MOUNT(v.m);
    const std::string A = v.A, B = v.m.point + "/Renamed", trash = v.m.point + "/.Trash-0/files";
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    chooser c;
    c.o.freeBytes = [](const std::string&) -> Result<uint64_t> { return uint64_t(100) << 30; };
    auto& reg = c.start();
    ASSERT_EQ(codeOf(reg.applyDir(A)), "");
    auto root = reg.activeRootNow();
    auto rec = root->acquire(true);  // a clip being written
    ASSERT_TRUE(rec);
    auto part = rec->first->Create(id + ".mp4.part");
    ASSERT_TRUE(part);

    fs::rename(A, B);
    auto next = root->acquire(true);
    ASSERT_TRUE(next) << next.error().message();
    next->second();
    EXPECT_EQ(root->pathOf(), B);
    EXPECT_EQ(root->snap().subdir, B + "/Korvane-Clips");
    ASSERT_TRUE(c.stored().Active);
    EXPECT_EQ(c.stored().Active->Dir, B);
    EXPECT_EQ(c.lines.back(), "клип: папка для клипов " + camTag(root->key) + " переехала, путь обновлён");

    fs::create_directories(trash);
    fs::rename(B + "/Korvane-Clips", trash + "/Korvane-Clips");
    size_t lines = c.lines.size();
    for (bool write : {true, false}) {
      auto refused = root->acquire(write);
      ASSERT_FALSE(refused) << write;
      EXPECT_FALSE(refused.error().is(errRootACL)) << write;
    }
    EXPECT_EQ(root->stateNow(), "unavailable");
    ASSERT_GT(c.lines.size(), lines);
    EXPECT_TRUE(c.lines[lines].starts_with("клип: папка для клипов " + camTag(root->key) + ": состояние unavailable"))
        << c.lines[lines];
    reg.probeRoots();
    EXPECT_EQ(reg.dirView(root).State, "unavailable");
    // The clip under way ends where its folder went; the folder stays refused once it is let go.
    ASSERT_TRUE((*part)->close());
    rec->second();
    c.fireTimers();
    EXPECT_TRUE(fs::exists(trash + "/Korvane-Clips/" + id + ".mp4.part"));
    EXPECT_FALSE(root->acquire(true));
    EXPECT_EQ(root->stateNow(), "unavailable");
    reg.shutdown();
  }
}

// The chosen folder renamed, or moved elsewhere on its volume, while no pin was open: the next
// clip finds it by identity (by file handle as root, by a search of the volume where that is
// not permitted), the log says it moved and the stored list names its new place. Deleted, it
// is "gone"; moved into the trash, "unavailable".
TEST(ClipChoice, FolderRenamedWhilePinClosedIsFoundByIdentity) {
  struct row {
    const char* type;
    bool handles;
  } rows[] = {{"ext4", true}, {"ext4", false}, {"btrfs", true}, {"btrfs", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.type) + (r.handles ? " by handle" : " by search"));
    volume v(128, r.type);
    KRV_NEED_MOUNT(v.m);
    const std::string A = v.A, B = v.m.point + "/x/y/Renamed";
    chooser c;
    c.o.freeBytes = [](const std::string&) -> Result<uint64_t> { return uint64_t(100) << 30; };
    bool handles = r.handles;
    int handleCalls = 0;
    c.o.openByID = [&](const clipRootRec& rec, std::string_view svc) {
      clipPinEnv env;
      env.openByHandle = [&](int mfd, file_handle* fh, int flags) {
        handleCalls++;
        if (!handles) return errno = EPERM, -1;
        return ::open_by_handle_at(mfd, fh, flags);
      };
      return openClipRootByID(rec, svc, env);
    };
    auto& reg = c.start();
    ASSERT_EQ(codeOf(reg.applyDir(A)), "");
    auto root = reg.activeRootNow();
    c.fireTimers();  // the idle pin closes
    fs::create_directories(v.m.point + "/x/y");
    fs::rename(A, B);
    for (int i = 0; i < 30; i++) fs::create_directories(v.m.point + "/noise/n" + std::to_string(i));
    size_t lines = c.lines.size();
    auto next = root->acquire(true);
    ASSERT_TRUE(next) << next.error().message();
    next->second();
    EXPECT_GT(handleCalls, 0);
    EXPECT_EQ(root->stateNow(), "ok");
    EXPECT_EQ(root->pathOf(), B);
    ASSERT_TRUE(c.stored().Active);
    EXPECT_EQ(c.stored().Active->Dir, B);
    bool logged = false;
    for (size_t i = lines; i < c.lines.size(); i++)
      logged |= c.lines[i] == "клип: папка для клипов " + camTag(root->key) + " переехала, путь обновлён";
    EXPECT_TRUE(logged);

    auto rec = c.stored().Active.value();
    c.fireTimers();
    fs::create_directories(v.m.point + "/.Trash-0/files");
    fs::rename(B, v.m.point + "/.Trash-0/files/Renamed");
    auto trashed = c.o.openByID(rec, std::string(kSIDSystem));
    ASSERT_FALSE(trashed);
    EXPECT_EQ(clipRootErrOf(trashed.error())->State, "unavailable") << trashed.error().message();
    fs::remove_all(v.m.point + "/.Trash-0");
    auto deleted = c.o.openByID(rec, std::string(kSIDSystem));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(clipRootErrOf(deleted.error())->State, "gone") << deleted.error().message();
    reg.shutdown();
  }
}

TEST(ClipChoice, VfatHasNoAccessLists) {
  volume v(64, "vfat");
  KRV_NEED_MOUNT(v.m);
  chooser c;
  auto& reg = c.start();
  EXPECT_EQ(codeOf(reg.applyDir(v.A)), "CLIPS_DIR_FILESYSTEM");
  EXPECT_EQ(c.active(), "default");
}

// A folder whose writer and removal fail on demand.
class scriptedFS : public clipFS {
 public:
  bool failWrite = false, failClose = false, failRemove = false, failCreate = false;
  std::vector<std::string> created, removed;
  struct writer : clipWritable {
    scriptedFS* fs;
    Status write(const uint8_t* p, size_t n) override {
      if (fs->failWrite) return fail(Error::text("запись: нет места"));
      fs->bytes.append(reinterpret_cast<const char*>(p), n);
      return {};
    }
    Status sync() override { return {}; }
    Status close() override { return fs->failClose ? fail(Error::text("закрытие: ошибка")) : Status{}; }
  };
  std::string bytes;
  Result<std::unique_ptr<clipWritable>> Create(std::string_view n) override {
    if (failCreate) return fail(Error::text("создание: нет прав"));
    created.emplace_back(n);
    auto w = std::make_unique<writer>();
    w->fs = this;
    return std::unique_ptr<clipWritable>(std::move(w));
  }
  Status FixAccess(std::string_view) override { return {}; }
  Result<std::vector<clipEnt>> List() override { return std::vector<clipEnt>{}; }
  Result<clipFD> Open(std::string_view) override { return fail(Error::text("x")); }
  Result<clipRecovered> Recover(std::string_view) override { return fail(Error::text("x")); }
  Status Remove(std::string_view n) override {
    removed.emplace_back(n);
    return failRemove ? fail(Error::text("удаление: нет прав")) : Status{};
  }
  Status Rename(std::string_view, std::string_view) override { return {}; }
  Result<clipEnt> Stat(std::string_view) override { return fail(Error::text("x")); }
};

TEST(ClipChoice, ProbeReportsEveryFailureInOrder) {
  struct row {
    bool create, write, close, remove;
    std::string want;
  } rows[] = {
      {false, false, false, false, ""},
      {true, false, false, false, "создание: нет прав"},
      {false, false, false, true, "удаление: нет прав"},
      {false, true, false, true, "запись: нет места\nудаление: нет прав"},
      {false, true, true, true, "запись: нет места\nзакрытие: ошибка\nудаление: нет прав"},
  };
  for (const auto& r : rows) {
    scriptedFS f;
    f.failCreate = r.create;
    f.failWrite = r.write;
    f.failClose = r.close;
    f.failRemove = r.remove;
    auto s = probeClipPin(f);
    EXPECT_EQ(s ? "" : s.error().message(), r.want);
    if (r.create) continue;
    ASSERT_EQ(f.created.size(), 1u);
    EXPECT_EQ(f.removed, f.created);  // removed even after a failed write
    if (!r.write) {
      EXPECT_EQ(f.bytes, std::string(1, '\0'));
    }
  }
}

}  // namespace
}  // namespace krv
