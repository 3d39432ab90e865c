// The clip manager on a hand-set clock: which cameras record, the refusals at clip start, a
// clip from event to index to deletion, results stored once the event exists, the clip views,
// and bounded stops that leave late tasks working in the right folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "clip_rig.h"
#include "clips/clip_manager.h"
#include "core/reaper.h"
#include "clipstore/clip_acl.h"
#include "core/camtag.h"
#include "clipstore/clip_mount.h"
#include "clipstore/clip_pin.h"
#include "clipstore/clip_storage_cfg.h"
#include "clipstore/loopfs.h"
#include "detection/detect_manager.h"
#include "support/eventually.h"
#include "support/tmp_dir.h"

namespace cliptest {
namespace {

namespace fs = std::filesystem;
using krvtest::eventually;

constexpr const char* kID2 = "1b0c7d6e-8f9a-4b1c-9d2e-3f4a5b6c7d8e";
constexpr const char* kVol = "\\\\?\\Volume{0b0c7d6e-0000-4000-8000-000000000001}\\";
constexpr const char* kID3 = "2b0c7d6e-8f9a-4b1c-9d2e-3f4a5b6c7d8e";

struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  bool entered = false;
  void close() {
    std::lock_guard lk(mu);
    open = false;
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  void pass() {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  bool waitEntered() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return entered; });
  }
};

// A chosen folder held open by descriptor, as a real pin holds it: every operation works
// relative to that descriptor. Create can be held on a gate.
class dirPin final : public clipPin {
 public:
  dirPin(std::string path, std::shared_ptr<gate> g) : path_(std::move(path)), g_(std::move(g)) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~dirPin() override { Close(); }
  Result<std::unique_ptr<clipWritable>> Create(std::string_view name) override {
    if (g_) g_->pass();
    auto f = clipfs::createAt(fd_, name, true, 0600);
    if (!f) return fail(f.error());
    return clipWritableFD(std::move(*f));
  }
  Status FixAccess(std::string_view) override { return {}; }
  Result<std::vector<clipEnt>> List() override { return std::vector<clipEnt>{}; }
  Result<clipFD> Open(std::string_view name) override { return clipfs::openRegularAt(fd_, name, O_RDONLY); }
  Result<clipRecovered> Recover(std::string_view) override { return fail(Error::os(ENOSYS)); }
  Status Remove(std::string_view name) override {
    if (::unlinkat(fd_, std::string(name).c_str(), 0) != 0) return fail(Error::lastOS("unlinkat"));
    return {};
  }
  Status Rename(std::string_view a, std::string_view b) override {
    if (::renameat(fd_, std::string(a).c_str(), fd_, std::string(b).c_str()) != 0) return fail(Error::lastOS("renameat"));
    return {};
  }
  Result<clipEnt> Stat(std::string_view name) override { return clipfs::statAt(fd_, name); }
  void Close() override {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  clipPinInfo Info() const override { return {"", path_, kVol, 1, fid()}; }
  std::optional<Error> Recheck() override {
    if (down && *down) return clipRootErr("unavailable", Error(errClipUnavailable));
    if (aclChanged) return clipRootErr("acl_changed", Error(errRootACL));  // it stays so on every recheck
    return std::nullopt;
  }
  // The held folder as the user moved it: into a trash folder.
  std::optional<Error> Place() override {
    if (trashed && *trashed) return clipRootErr("unavailable", Error::text("подпапка перенесена в корзину"));
    return std::nullopt;
  }
  std::shared_ptr<std::atomic<bool>> down, trashed;
  bool aclChanged = false;
  static clipFileID fid() {
    clipFileID f{};
    f[0] = 7;
    return f;
  }

 private:
  std::string path_;
  std::shared_ptr<gate> g_;
  int fd_ = -1;
};

// The manager over a temporary data folder, cameras the test lists, recorders whose
// connections are pipes, a free-space value the test sets and captured log lines.
struct mgrRig {
  std::optional<krvtest::tmpDir> tmp;  // unless the test gives the folder (and removes it itself)
  std::string dir;
  std::shared_ptr<testClock> clk = std::make_shared<testClock>(true);
  std::shared_ptr<detectSettings> settings;
  std::shared_ptr<eventStore> store;
  std::mutex mu;
  std::vector<camRecord> cams;
  std::map<std::string, std::vector<std::shared_ptr<pipeState>>> pipes;
  std::vector<std::string> lines;
  std::atomic<uint64_t> free{uint64_t(100) << 30};
  std::atomic<bool> freeFails{false};
  // The journal's fdatasync calls (the rig runs no sync loop: only what asks for one syncs).
  std::shared_ptr<std::atomic<int>> journalSyncs = std::make_shared<std::atomic<int>>(0);
  std::function<void(clipRoots::options&)> rootsOpts;
  bool realFree = false;  // the system's free-space query instead of `free`
  std::shared_ptr<clipMgr> m;

  explicit mgrRig(std::string at = "") {
    if (at.empty()) tmp.emplace("mgr");
    dir = tmp ? tmp->path : at;
    settings = loadDetectSettings(dir);
    journal(kJournalMaxEvents);
  }
  // A journal that keeps at most n events in memory (before build).
  void journal(size_t n) {
    eventStoreOps ops;
    ops.maxEvents = n;
    ops.sync.fdatasync = [syncs = journalSyncs](int fd) {
      ++*syncs;
      return ::fdatasync(fd);
    };
    store = std::make_shared<eventStore>(dir, [c = clk] { return c->wall(); }, ops);
    (void)store->load();
  }
  ~mgrRig() {
    if (m) {
      m->stop();
      eventually([&] { return m->tasksRunning() == 0; }, 10s);
    }
    // A task's thread lives on briefly after its count drops (its captures, perhaps the last
    // references to the manager and the journal, go with it): let it end before the test does,
    // so the leak check at exit never looks at a thread halfway through a teardown.
    m.reset();
    eventually([] { return reapedPending() == 0; }, 10s);
  }
  mgrRig(const mgrRig&) = delete;

  void camera(const std::string& name, bool clip, const std::string& mode = "motion") {
    {
      std::lock_guard lk(mu);
      bool have = false;
      for (auto& c : cams) have |= c.name == name;
      if (!have) cams.push_back(camRecord{.name = name, .order = int64_t(cams.size())});
    }
    camSettingsPatch p;
    p.Clip = clip;
    p.Mode = mode;
    ASSERT_TRUE(settings->patchCamera(name, p));
  }

  pipeState& pipe(const std::string& cam, size_t conn = 0) {
    std::lock_guard lk(mu);
    auto& v = pipes[cam];
    while (v.size() <= conn) v.push_back(std::make_shared<pipeState>());
    return *v[conn];
  }

  void build() {
    clipManagerDeps d;
    d.settings = settings;
    d.store = store;
    d.clock = clk;
    d.records = [this] {
      std::lock_guard lk(mu);
      return cams;
    };
    d.go2rtcFn = [g = runningGo2rtc()] { return g; };
    d.dataDir = dir;
    if (!realFree)
      d.freeFn = [this](const std::string&) -> Result<uint64_t> {
        if (freeFails) return fail(Error::os(EIO));
        return free.load();
      };
    d.log = [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    };
    d.rootsOpts = rootsOpts;
    d.recorderSetup = [this](clipRecorder& r) {
      r.tickEvery = std::chrono::hours(1);
      r.sleep = [](const Context& ctx, Duration, const signalChan*) { return ctx.sleepFor(5ms); };
      std::string cam = r.camera();
      auto next = std::make_shared<std::atomic<size_t>>(0);
      r.open = [this, cam, next](const Context& ctx, const go2rtcProc&,
                                 const std::string&) -> Result<std::unique_ptr<clipByteStream>> {
        size_t i = (*next)++;
        if (i > 16) return fail(errClipStreamEnd);
        std::shared_ptr<pipeState> p;
        {
          std::lock_guard lk(mu);
          auto& v = pipes[cam];
          while (v.size() <= i) v.push_back(std::make_shared<pipeState>());
          p = v[i];
        }
        p->opened++;
        return std::unique_ptr<clipByteStream>(std::make_unique<pipeStream>(p, ctx));
      };
    };
    m = newClipManager(std::move(d));
  }
  void start() {
    m->start(Context::background());
    std::vector<camRecord> list;
    {
      std::lock_guard lk(mu);
      list = cams;
    }
    for (auto& c : list) m->reconcile(c.name);
  }
  void at(double sec) { clk->set(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(sec))); }
  // The camera's recorder reads its first connection and gets the init: status "ready".
  void ready(const std::string& cam) {
    ASSERT_TRUE(pipe(cam).reading());
    pipe(cam).feed(testInit());
    ASSERT_TRUE(pipe(cam).drained());
    ASSERT_TRUE(eventually([&] {
      auto rec = m->recorderOf(cam);
      return rec && rec->stateCopy().status == "ready";
    }));
  }
  void feed(const std::string& cam, double sec, const bytes& b) {
    at(sec);
    pipe(cam).feed(b);
    ASSERT_TRUE(pipe(cam).drained());
  }
  detectEvent event(const std::string& cam, double startSec, std::string id = kID) {
    detectEvent ev;
    ev.ID = std::move(id);
    ev.Camera = cam;
    ev.Kind = "motion";
    ev.Source = "camera";
    ev.Cloud = "local";
    ev.StartedAt = clk->at(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(startSec)));
    return ev;
  }
  // What the detection manager does for a new event: the clip first, then the journal.
  std::shared_ptr<const clipInfo> open(detectEvent ev) {
    auto c = m->onOpen(ev);
    ev.Clip = c;
    EXPECT_TRUE(store->create(ev));
    return c;
  }
  size_t count(std::string_view part) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  bool waitLine(std::string_view part, std::chrono::milliseconds d = 20s) {
    return eventually([&] { return count(part) > 0; }, d);
  }
  std::string clipsDir() const { return dir + "/events/clips"; }
  std::shared_ptr<const clipInfo> storedClip(const std::string& id) {
    auto ev = store->get(id);
    return ev ? ev->Clip : nullptr;
  }
};

// A chosen folder as the active root, opened through `open`.
void chooseFolder(mgrRig& r, std::function<Result<std::shared_ptr<clipPin>>()> open) {
  detectClipSettings cs(r.settings);
  clipStorageCfg cfg;
  clipRootRec rec;
  rec.Dir = r.dir + "/chosen";
  rec.Vol = kVol;
  rec.Vsn = 1;
  rec.Fid = dirPin::fid();
  rec.By = sidOfUID(::geteuid());
  cfg.Active = rec;
  ASSERT_TRUE(setClipStorage(cs, cfg));
  r.rootsOpts = [open](clipRoots::options& o) {
    o.openByID = [open](const clipRootRec&, std::string_view) { return open(); };
    o.after = [](std::chrono::milliseconds, std::function<void()>) {};
  };
}

// ---- which cameras record ----

TEST(ClipManager, FirstEightCandidatesRecordTheNinthIsLimit) {
  mgrRig r;
  for (int i = 0; i < 9; i++) r.camera(fmt::format("cam-{}", i), true);
  r.camera("no-clip", false);
  r.camera("det-off", true, "off");
  r.build();
  r.start();

  auto names = r.m->recorderNames();
  std::sort(names.begin(), names.end());
  std::vector<std::string> want;
  for (int i = 0; i < 8; i++) want.push_back(fmt::format("cam-{}", i));
  EXPECT_EQ(names, want);
  EXPECT_EQ(r.m->clipRank("cam-8"), 8);
  EXPECT_EQ(r.m->clipRank("no-clip"), -1);
  EXPECT_EQ(r.m->clipRank("det-off"), -1);

  struct row {
    std::string cam, status, reason;
  } rows[] = {{"cam-8", "limit", ""}, {"no-clip", "off", ""}, {"det-off", "off", "DETECTION_OFF"}, {"cam-0", "connecting", ""}};
  for (const auto& w : rows) {
    auto st = r.m->state(w.cam);
    EXPECT_EQ(st.status, w.status) << w.cam;
    EXPECT_EQ(st.reason, w.reason) << w.cam;
  }

  // An event on the ninth camera: a failed clip; clips off: no clip at all.
  auto c = r.m->onOpen(r.event("cam-8", 1));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->State, "failed");
  EXPECT_EQ(c->Reason, "LIMIT");
  EXPECT_FALSE(r.m->onOpen(r.event("no-clip", 1, kID2)));
  EXPECT_FALSE(r.m->onOpen(r.event("det-off", 1, kID3)));

  // Detection off on the second camera stops its recorder at once; the ninth gets one at its
  // next reconcile.
  r.camera("cam-1", true, "off");
  r.m->reconcile("cam-1");
  EXPECT_FALSE(r.m->recorderOf("cam-1"));
  EXPECT_EQ(r.m->clipRank("cam-8"), 7);
  r.m->reconcile("cam-8");
  EXPECT_TRUE(r.m->recorderOf("cam-8"));
  EXPECT_EQ(r.m->recorderNames().size(), 8u);
}

TEST(ClipManager, NothingRecordsBeforeStartOrAfterStop) {
  mgrRig r;
  r.camera("cam-1", true);
  r.build();
  r.m->reconcile("cam-1");
  EXPECT_TRUE(r.m->recorderNames().empty());
  EXPECT_FALSE(r.m->onOpen(r.event("cam-1", 1)));
  r.start();
  EXPECT_EQ(r.m->recorderNames().size(), 1u);
  r.m->stop();
  EXPECT_FALSE(r.m->running());
  EXPECT_TRUE(r.m->recorderNames().empty());
  EXPECT_FALSE(r.m->onOpen(r.event("cam-1", 1)));
  EXPECT_TRUE(eventually([&] { return r.m->tasksRunning() == 0; }));
}

// Health counts the ready recorders on every request, without the manager's lock: the count
// follows each recorder's state as it changes, and recorders that leave.
TEST(ClipManager, ReadyCountFollowsEachRecorder) {
  mgrRig r;
  r.camera("cam-a", true);
  r.camera("cam-b", true);
  r.build();
  EXPECT_EQ(r.m->recordersReady(), 0);
  r.start();
  EXPECT_EQ(r.m->recordersReady(), 0);  // both connecting
  r.ready("cam-a");
  EXPECT_EQ(r.m->recordersReady(), 1);
  r.ready("cam-b");
  EXPECT_EQ(r.m->recordersReady(), 2);
  // cam-a's stream ends: reconnecting, then connecting again on its next stream.
  r.pipe("cam-a").close();
  EXPECT_TRUE(eventually([&] { return r.m->recordersReady() == 1; }));
  ASSERT_TRUE(r.pipe("cam-a", 1).reading());
  EXPECT_EQ(r.m->recordersReady(), 1);
  r.pipe("cam-a", 1).feed(testInit());
  EXPECT_TRUE(eventually([&] { return r.m->recordersReady() == 2; }));
  // Detection off on cam-b: its recorder leaves the count at once, though it was ready.
  r.camera("cam-b", true, "off");
  r.m->reconcile("cam-b");
  EXPECT_EQ(r.m->recordersReady(), 1);
  r.m->stop();
  EXPECT_EQ(r.m->recordersReady(), 0);
}

// The camera state names the audio a camera's record says it sends when its ready stream holds
// none and clip audio is on: go2rtc's stream.mp4 of a G.711 camera has only video.
TEST(ClipManager, StateNamesTheCamerasAudioTheClipsGoWithout) {
  mgrRig r;
  r.camera("cam-g711", true);
  r.camera("cam-aac", true);
  {
    std::lock_guard lk(r.mu);
    r.cams[0].audioCodec = "PCMA";
    r.cams[1].audioCodec = "AAC";
  }
  camSettingsPatch audio;
  audio.ClipAudio = true;
  ASSERT_TRUE(r.settings->patchCamera("cam-g711", audio));
  ASSERT_TRUE(r.settings->patchCamera("cam-aac", audio));
  r.build();
  r.start();
  trackSpec v;
  v.config = {1, 0x64, 0, 0x1f};
  ASSERT_TRUE(r.pipe("cam-g711").reading());
  r.pipe("cam-g711").feed(initOf({v}, {trex(1, 0, 0, 0)}));
  ASSERT_TRUE(r.pipe("cam-g711").drained());
  r.ready("cam-aac");  // video and AAC
  ASSERT_TRUE(eventually([&] { return r.m->state("cam-g711").status == "ready"; }));
  EXPECT_EQ(r.m->state("cam-g711").audioLost, "PCMA");
  EXPECT_EQ(r.m->state("cam-aac").audioLost, "");
  camSettingsPatch noAudio;
  noAudio.ClipAudio = false;
  ASSERT_TRUE(r.settings->patchCamera("cam-g711", noAudio));
  EXPECT_EQ(r.m->state("cam-g711").audioLost, "");
}

// ---- refusals ----

TEST(ClipManager, FreeSpaceFloorIsTwoGiBExactly) {
  struct row {
    uint64_t free;
    bool fails;
    std::string state, reason;
  } rows[] = {
      {2147483647, false, "failed", "DISK_FULL"},
      {2147483648, false, "recording", ""},
      {0, true, "recording", ""},  // a failed query does not refuse
  };
  for (const auto& w : rows) {
    mgrRig r;
    r.camera("cam-1", true);
    r.build();
    r.start();
    r.ready("cam-1");
    r.free = w.free;
    r.freeFails = w.fails;
    auto c = r.m->onOpen(r.event("cam-1", 1));
    ASSERT_TRUE(c) << w.free;
    EXPECT_EQ(c->State, w.state) << w.free;
    EXPECT_EQ(c->Reason, w.reason) << w.free;
    EXPECT_EQ(r.m->state("cam-1").status, w.reason == "DISK_FULL" ? "disk_full" : "ready") << w.free;
    EXPECT_EQ(r.count("меньше 2 ГиБ"), w.reason == "DISK_FULL" ? 1u : 0u);
    auto u = r.m->usage();
    EXPECT_EQ(u["free_bytes"].get<int64_t>(), w.fails ? 0 : int64_t(w.free));
  }
}

// The camera's "disk_full" follows the free space both ways without waiting for the hourly
// sweep: a clip that ends with DISK_ERROR wakes the sweep, whose free-space test finds the disk
// full (not "ready" until the next clip is refused); once space is back, the next clip start
// clears it (not "disk_full" for up to an hour). A folder in the place of the clip's ".part"
// makes the writer's open fail.
TEST(ClipManager, DiskFullFollowsTheFreeSpaceAtOnce) {
  mgrRig r;
  r.camera("cam-1", true);
  r.build();
  r.start();
  r.ready("cam-1");
  fs::create_directories(r.clipsDir() + "/" + kID + ".mp4.part");
  for (int s = 0; s <= 6; s++) r.feed("cam-1", s, video(s, true));
  auto c = r.open(r.event("cam-1", 6.5));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->State, "recording");
  r.free = uint64_t(1) << 30;  // the disk fills while the clip runs
  r.m->onClose(kID, r.clk->at(7s));
  for (int s = 7; s <= 18; s++) r.feed("cam-1", s, video(s, true));
  ASSERT_TRUE(r.waitLine("итог failed DISK_ERROR"));
  EXPECT_TRUE(eventually([&] { return r.m->state("cam-1").status == "disk_full"; }, 5s))
      << "after a DISK_ERROR on a full disk the camera reads " << r.m->state("cam-1").status;

  c = r.open(r.event("cam-1", 19, kID2));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Reason, "DISK_FULL");
  EXPECT_EQ(r.m->state("cam-1").status, "disk_full");
  r.free = uint64_t(100) << 30;  // space is back
  c = r.open(r.event("cam-1", 20, kID3));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->State, "recording");
  EXPECT_EQ(r.m->state("cam-1").status, "ready") << "the clip start found enough space";
}

TEST(ClipManager, QuotaRefusesOnlyWhenNothingCanBeSwept) {
  const int64_t quota = int64_t(1) << 30;
  struct row {
    const char* name;
    bool openOwnsAll;
    std::string state, reason;
  } rows[] = {{"every clip belongs to an open event", true, "failed", "QUOTA"},
              {"old clips can go", false, "recording", ""}};
  for (const auto& w : rows) {
    mgrRig r;
    r.camera("cam-1", true);
    ASSERT_TRUE(r.settings->setClipsConfig(std::nullopt, quota));
    r.build();
    r.start();
    r.ready("cam-1");
    // On disk too, so the sweep that the quota rule wakes keeps it (sparse: no blocks).
    fs::create_directories(r.dir + "/events/clips");
    {
      int fd = ::open((r.dir + "/events/clips/" + kID2 + ".mp4").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, quota), 0);
      ::close(fd);
    }
    {
      std::lock_guard lk(r.m->mu);
      r.m->indexPutLocked(kID2, clipFileInfo{quota, {}, ""});
      if (w.openOwnsAll) r.m->open.insert(kID2);
    }
    auto c = r.m->onOpen(r.event("cam-1", 1));
    ASSERT_TRUE(c) << w.name;
    EXPECT_EQ(c->State, w.state) << w.name;
    EXPECT_EQ(c->Reason, w.reason) << w.name;
    EXPECT_EQ(r.m->usage()["used_bytes"].get<int64_t>(), quota) << w.name;
  }
}

TEST(ClipManager, UnusableChosenFolderRefusesWithItsReason) {
  struct row {
    std::string state;
    std::string reason;
  } rows[] = {{"acl_changed", "DIR_ACL"}, {"unavailable", "DIR_UNAVAILABLE"}};
  for (const auto& w : rows) {
    mgrRig r;
    fs::create_directories(r.dir + "/chosen/Korvane-Clips");
    std::string sub = r.dir + "/chosen/Korvane-Clips";
    std::string st = w.state;
    chooseFolder(r, [st, sub]() -> Result<std::shared_ptr<clipPin>> {
      if (st == "acl_changed") {
        auto p = std::make_shared<dirPin>(sub, nullptr);
        p->aclChanged = true;
        return fail(clipRootErr(st, Error(errRootACL), p));
      }
      return fail(clipRootErr(st, Error(errClipUnavailable)));
    });
    r.camera("cam-1", true);
    r.build();
    r.start();
    r.ready("cam-1");
    auto c = r.m->onOpen(r.event("cam-1", 1));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->State, "failed") << w.state;
    EXPECT_EQ(c->Reason, w.reason) << w.state;
    auto s = r.m->state("cam-1");
    EXPECT_EQ(s.status, "dir_unavailable") << w.state;
    EXPECT_EQ(s.reason, w.reason) << w.state;
    EXPECT_EQ(r.count("папка для клипов недоступна или права на неё изменены (" + w.reason + ")"), 1u);
    // The limited line stays at one.
    r.m->onOpen(r.event("cam-1", 2, kID2));
    EXPECT_EQ(r.count("папка для клипов недоступна"), 1u);
  }
}

// ---- a clip from event to deletion ----

TEST(ClipManager, ClipRunsToReadyIsIndexedServedAndDeleted) {
  mgrRig r;
  r.camera("cam-1", true);
  r.build();
  r.start();
  r.ready("cam-1");
  for (int s = 0; s <= 6; s++) r.feed("cam-1", s, video(s, true));
  auto c = r.open(r.event("cam-1", 6.5));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->State, "recording");
  EXPECT_FALSE(c->ShortPreroll);
  EXPECT_EQ(c->PreMS, 5500);
  EXPECT_TRUE(r.m->isRecording(kID));
  EXPECT_EQ(r.m->openForRead(kID).error().message(), "клип ещё записывается");
  EXPECT_TRUE(r.m->remove(kID).error().is(errClipRecording));
  EXPECT_EQ(r.m->viewClip(kID, r.storedClip(kID))->State, "recording");

  r.m->onClose(kID, r.clk->at(7s));
  for (int s = 7; s <= 18; s++) r.feed("cam-1", s, video(s, true));
  ASSERT_TRUE(r.waitLine("итог ready"));
  ASSERT_TRUE(eventually([&] { return !r.m->isRecording(kID); }));

  auto stored = r.storedClip(kID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->State, "ready");
  EXPECT_EQ(stored->PreMS, 5500);
  EXPECT_FALSE(stored->ShortPreroll);
  EXPECT_EQ(stored->Root, "");
  struct stat sb{};
  ASSERT_EQ(::stat((r.clipsDir() + "/" + kID + ".mp4").c_str(), &sb), 0);
  EXPECT_EQ(stored->Bytes, sb.st_size);
  auto u = r.m->usage();
  EXPECT_EQ(u["used_bytes"].get<int64_t>(), sb.st_size);
  EXPECT_EQ(u["count"].get<int64_t>(), 1);
  EXPECT_EQ(u["roots"][0]["count"].get<int64_t>(), 1);
  EXPECT_EQ(r.count("клип: камера " + camTag("cam-1") + ": итог ready, "), 1u);

  auto info = r.m->infoFor({kID, kID2, "bad"});
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[kID], (clipMgr::dcClipInfo{"ready", stored->Codec, stored->DurationMS, sb.st_size}));

  {
    auto o = r.m->openForRead(kID);
    ASSERT_TRUE(o);
    struct stat ob{};
    ASSERT_EQ(::fstat(o->fd(), &ob), 0);
    EXPECT_EQ(ob.st_size, sb.st_size);
  }
  EXPECT_EQ(r.m->storedPreMS(kID), 5500);

  // A deletion while a sweep runs is remembered for the sweep's commit.
  {
    std::lock_guard lk(r.m->mu);
    r.m->idx.sweeping = true;
  }
  const int syncsBefore = r.journalSyncs->load();
  ASSERT_TRUE(r.m->remove(kID));
  // The user is told the clip is gone only once its "deleted" line is on the disk.
  EXPECT_GT(r.journalSyncs->load(), syncsBefore) << "the deletion's line was not synced before the reply";
  {
    std::lock_guard lk(r.m->mu);
    EXPECT_EQ(r.m->idx.removedDuring.count(kID), 1u);
    EXPECT_EQ(r.m->idx.used, 0);
    EXPECT_TRUE(r.m->idx.files.empty());
  }
  auto del = r.storedClip(kID);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->State, "deleted");
  EXPECT_EQ(del->DurationMS, stored->DurationMS);
  EXPECT_EQ(del->Codec, stored->Codec);
  EXPECT_FALSE(fs::exists(r.clipsDir() + "/" + kID + ".mp4"));
  EXPECT_TRUE(r.m->remove(kID).error().is(errClipNotFound));
  EXPECT_TRUE(r.m->openForRead(kID).error().is(errClipNotFound));
}

// The journal holds only its newest events in memory; a clip whose event left it is still on
// disk and in the index, so it is served and deleted by its id until retention takes it.
TEST(ClipManager, ClipOfAnEventTheJournalLetGoIsServedAndDeleted) {
  mgrRig r;
  r.journal(2);
  r.camera("cam-1", true);
  r.build();
  r.start();
  r.ready("cam-1");
  for (int s = 0; s <= 6; s++) r.feed("cam-1", s, video(s, true));
  ASSERT_TRUE(r.open(r.event("cam-1", 6.5)));
  r.m->onClose(kID, r.clk->at(7s));
  for (int s = 7; s <= 18; s++) r.feed("cam-1", s, video(s, true));
  ASSERT_TRUE(r.waitLine("итог ready"));
  ASSERT_TRUE(eventually([&] { return r.storedClip(kID) && r.storedClip(kID)->State == "ready"; }));
  // Two newer events push it out of memory.
  for (const char* id : {kID2, kID3}) {
    detectEvent ev = r.event("cam-2", 20);
    ev.ID = id;
    ASSERT_TRUE(r.store->create(ev));
  }
  ASSERT_FALSE(r.store->get(kID));
  const std::string file = r.clipsDir() + "/" + kID + ".mp4";
  ASSERT_TRUE(fs::exists(file));

  {
    auto o = r.m->openForRead(kID);
    ASSERT_TRUE(o) << o.error().message();
    struct stat ob{};
    ASSERT_EQ(::fstat(o->fd(), &ob), 0);
    EXPECT_EQ(ob.st_size, int64_t(fs::file_size(file)));
  }
  ASSERT_TRUE(r.m->remove(kID));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(r.m->usage()["count"].get<int64_t>(), 0);
  EXPECT_EQ(r.count("удаление клипа не записано"), 0u);
  EXPECT_TRUE(r.m->remove(kID).error().is(errClipNotFound));
  EXPECT_TRUE(r.m->openForRead(kID).error().is(errClipNotFound));
  // Neither in the journal nor in the index: not found, whatever the folder holds.
  EXPECT_TRUE(r.m->openForRead("3b0c7d6e-8f9a-4b1c-9d2e-3f4a5b6c7d8e").error().is(errClipNotFound));
}

// The default folder stays open between requests, yet a request is answered from the folder
// its names lead to now: a clip with its ".part" beside is still being written, a folder put
// behind a link is unavailable until the link goes, and a folder replaced by another serves the
// other's file, never the one still held.
TEST(ClipManager, ClipIsServedFromTheFolderItsNamesLeadToNow) {
  mgrRig r;
  fs::create_directories(r.clipsDir());
  const std::string file = r.clipsDir() + "/" + kID + ".mp4", part = file + ".part";
  std::ofstream(file) << "first";
  r.build();
  r.start();  // the sweep indexes the clip
  auto body = [&]() -> std::string {
    auto o = r.m->openForRead(kID);
    if (!o) return "error: " + o.error().message();
    char buf[32] = {};
    ssize_t n = ::pread(o->fd(), buf, sizeof buf, 0);
    return std::string(buf, size_t(std::max<ssize_t>(n, 0)));
  };
  auto dirState = [&] { return r.m->usage()["dir_state"].get<std::string>(); };
  ASSERT_EQ(body(), "first");

  std::ofstream(part) << "x";
  EXPECT_TRUE(r.m->openForRead(kID).error().is(errClipRecording));
  EXPECT_TRUE(r.m->remove(kID).error().is(errClipRecording));
  fs::remove(part);
  fs::create_directory(part);  // a folder of that name is no clip being written
  EXPECT_EQ(body(), "first");
  fs::remove(part);

  const std::string moved = r.dir + "/events/moved";
  fs::rename(r.clipsDir(), moved);
  fs::create_directory_symlink(moved, r.clipsDir());
  EXPECT_TRUE(r.m->openForRead(kID).error().is(errClipUnavailable));
  EXPECT_EQ(dirState(), "unavailable");
  fs::remove(r.clipsDir());
  fs::rename(moved, r.clipsDir());
  EXPECT_EQ(body(), "first");
  EXPECT_EQ(dirState(), "ok");

  fs::rename(r.clipsDir(), moved);
  fs::create_directory(r.clipsDir());
  std::ofstream(file) << "second";
  EXPECT_EQ(body(), "second");
  fs::remove_all(r.clipsDir());
  EXPECT_TRUE(r.m->openForRead(kID).error().is(errClipNotFound));
  EXPECT_EQ(dirState(), "ok");
}

TEST(ClipManager, IdsAreCheckedBeforeAnyLookup) {
  mgrRig r;
  r.build();
  r.start();
  for (std::string id : std::vector<std::string>{"0B0C7D6E-8F9A-4B1C-9D2E-3F4A5B6C7D8E", std::string(kID) + "\n", "../x", ""}) {
    auto e = r.m->openForRead(id).error();
    EXPECT_TRUE(e.is(errDetectBadValue)) << id;
    EXPECT_EQ(e.message().rfind("id: ", 0), 0u) << id;
    EXPECT_TRUE(r.m->remove(id).error().is(errDetectBadValue)) << id;
  }
  // A well-formed id without an event.
  EXPECT_TRUE(r.m->openForRead(kID).error().is(errClipNotFound));
}

TEST(ClipManager, StoppedRecorderLeavesPartialAndAFailedStartIsNotStored) {
  mgrRig r;
  r.camera("cam-1", true);
  r.build();
  r.start();
  r.ready("cam-1");
  for (int s = 0; s <= 3; s++) r.feed("cam-1", s, video(s, true));
  auto c = r.open(r.event("cam-1", 3));
  ASSERT_EQ(c->State, "recording");
  EXPECT_TRUE(c->ShortPreroll);  // no key frame 5 s before the start
  r.feed("cam-1", 4, video(4, true));
  r.m->stop();
  ASSERT_TRUE(r.waitLine("итог partial STOPPED"));
  EXPECT_EQ(r.storedClip(kID)->State, "partial");
  EXPECT_EQ(r.storedClip(kID)->Reason, "STOPPED");
}

// ---- results and the journal ----

TEST(ClipManager, ResultWaitsForItsEventToBeJournalled) {
  mgrRig r;
  r.build();
  clipInfo info;
  info.State = "failed";
  info.Reason = "STREAM_DOWN";
  std::thread later([&] {
    std::this_thread::sleep_for(350ms);
    EXPECT_TRUE(r.store->create(r.event("cam-1", 1)));
  });
  r.m->recordClip(kID, info);
  later.join();
  auto stored = r.storedClip(kID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, info);

  // Never journalled: five tries, then silence.
  auto t0 = std::chrono::steady_clock::now();
  r.m->recordClip(kID2, info);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 750ms);
  EXPECT_EQ(r.count("не записан"), 0u);
}

TEST(ClipManager, AbortEndsTheStartedClipAsStore) {
  mgrRig r;
  r.camera("cam-1", true);
  r.build();
  r.start();
  r.ready("cam-1");
  r.feed("cam-1", 0, video(0, true));
  auto c = r.m->onOpen(r.event("cam-1", 1));  // the journal refused it: no create
  ASSERT_EQ(c->State, "recording");
  r.m->abort(kID);
  ASSERT_TRUE(r.waitLine("итог failed STORE"));
  EXPECT_TRUE(eventually([&] { return !r.m->isRecording(kID); }));
  std::lock_guard lk(r.m->mu);
  EXPECT_FALSE(r.m->open.count(kID));
}

// ---- the views ----

TEST(ClipManager, ViewClipTable) {
  mgrRig r;
  std::string sub = r.dir + "/chosen/Korvane-Clips";
  fs::create_directories(sub);
  auto down = std::make_shared<std::atomic<bool>>(false);
  chooseFolder(r, [down, sub]() -> Result<std::shared_ptr<clipPin>> {
    if (*down) return fail(clipRootErr("unavailable", Error(errClipUnavailable)));
    auto p = std::make_shared<dirPin>(sub, nullptr);
    p->down = down;
    return std::shared_ptr<clipPin>(p);
  });
  r.build();
  std::string key = clipRootKey(kVol, dirPin::fid());
  auto root = r.m->rootOf(key);

  ASSERT_TRUE(root);
  {
    std::lock_guard lk(r.m->mu);
    r.m->indexPutLocked(kID, clipFileInfo{100, {}, ""});
    r.m->indexPutLocked(kID2, clipFileInfo{200, {}, key});
    r.m->active[kID3] = nullptr;
  }
  auto mk = [](std::string state, std::string root = "") {
    auto c = std::make_shared<clipInfo>();
    c->State = std::move(state);
    c->Root = std::move(root);
    c->Codec = "avc1.64001f";
    return std::shared_ptr<const clipInfo>(c);
  };
  const char* kGone = "3b0c7d6e-8f9a-4b1c-9d2e-3f4a5b6c7d8e";
  struct row {
    const char* what;
    std::string id;
    std::shared_ptr<const clipInfo> stored;
    std::string state, reason;
    bool unavailable;
  } rows[] = {
      {"ready and indexed", kID, mk("ready"), "ready", "", false},
      {"ready, file gone", kGone, mk("ready"), "deleted", "", false},
      {"recording, writer gone, file there", kID, mk("recording"), "partial", "", false},
      {"recording, writer gone, no file", kGone, mk("recording"), "failed", "CRASH", false},
      {"recording with a writer", kID3, mk("recording"), "recording", "", false},
      {"no stored result, file there", kID, nullptr, "ready", "", false},
      {"no stored result, nothing", kGone, nullptr, "", "", false},
      {"failed stays failed", kGone, mk("failed"), "failed", "", false},
      {"chosen folder up", kID2, mk("ready", key), "ready", "", false},
  };
  {
    auto a = root->acquire(false);  // the folder opens: "ok"
    ASSERT_TRUE(a);
    a->second();
  }
  for (const auto& w : rows) {
    auto v = r.m->viewClip(w.id, w.stored);
    if (w.state.empty()) {
      EXPECT_FALSE(v) << w.what;
      continue;
    }
    ASSERT_TRUE(v) << w.what;
    EXPECT_EQ(v->State, w.state) << w.what;
    EXPECT_EQ(v->Reason, w.reason) << w.what;
    EXPECT_EQ(v->Unavailable, w.unavailable) << w.what;
  }

  // The chosen folder goes away: its clip shows unavailable, GET and DELETE answer so.
  *down = true;
  root->probe();
  ASSERT_EQ(root->stateNow(), "unavailable");
  auto v = r.m->viewClip(kID2, mk("ready", key));
  EXPECT_EQ(v->State, "ready");
  EXPECT_TRUE(v->Unavailable);
  auto ev = r.event("cam-1", 1, kID2);
  ev.Clip = mk("ready", key);
  ASSERT_TRUE(r.store->create(ev));
  EXPECT_TRUE(r.m->openForRead(kID2).error().is(errClipUnavailable));
  EXPECT_TRUE(r.m->remove(kID2).error().is(errClipUnavailable));
  EXPECT_EQ(r.m->infoFor({kID2})[kID2].state, "unavailable");
  // Gone for good: deleted.
  root->setState("gone", "test");
  EXPECT_EQ(r.m->viewClip(kID2, mk("ready", key))->State, "deleted");
  EXPECT_TRUE(r.m->infoFor({kID2}).empty());
}

// ---- real volumes ----

// A tmpfs of the given size mounted on a new folder, unmounted (lazily) at the end; skipped
// where this process may not mount.
struct tmpMount {
  std::string path;
  bool ok = false;
  explicit tmpMount(const std::string& at, const char* size) : path(at) {
    fs::create_directories(path);
    ok = ::geteuid() == 0 && run(fmt::format("mount -t tmpfs -o size={},mode=0700 tmpfs '{}' 2>&1", size, path)).status == 0;
  }
  ~tmpMount() {
    if (ok) run(fmt::format("umount -l '{}' 2>&1", path));
  }
};

TEST(ClipManagerVolume, DataFolderOnOneGiBVolumeRefusesDiskFull) {
  krvtest::tmpDir base{"mgr"};
  {
    tmpMount mnt(base.path + "/data", "1g");
    if (!mnt.ok) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): DISK_FULL on a real volume not checked";
    mgrRig r(mnt.path);
    r.realFree = true;
    r.camera("cam-1", true);
    r.build();
    r.start();
    r.ready("cam-1");
    auto c = r.m->onOpen(r.event("cam-1", 1));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->State, "failed");
    EXPECT_EQ(c->Reason, "DISK_FULL");
    EXPECT_EQ(r.m->state("cam-1").status, "disk_full");
    auto fb = r.m->usage()["free_bytes"].get<int64_t>();
    EXPECT_GT(fb, 0);
    EXPECT_LE(fb, int64_t(1) << 30);
    r.m->stop();
    eventually([&] { return r.m->tasksRunning() == 0; }, 10s);
    r.m.reset();
  }
}

TEST(ClipManagerVolume, ClipFolderFilledMidClipEndsPartialDiskError) {
  mgrRig r;
  tmpMount mnt(r.clipsDir(), "64m");
  if (!mnt.ok) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): DISK_ERROR on a full volume not checked";
  r.camera("cam-1", true);
  r.build();
  r.start();
  auto file = split(readAll(fx().h264));
  ASSERT_GE(file.frags.size(), 12u);
  ASSERT_TRUE(r.pipe("cam-1").reading());
  r.pipe("cam-1").feed(file.init);
  ASSERT_TRUE(r.pipe("cam-1").drained());
  r.feed("cam-1", 0, cat({file.frags[0].moof, file.frags[0].mdat}));
  auto c = r.open(r.event("cam-1", 0.5));
  ASSERT_EQ(c->State, "recording");
  r.m->onClose(kID, r.clk->at(500ms));
  std::string part = r.clipsDir() + "/" + kID + ".mp4.part";
  bool filled = false;
  for (size_t i = 1; i < 12; i++) {
    r.feed("cam-1", double(i), cat({file.frags[i].moof, file.frags[i].mdat}));
    std::error_code ec;
    if (!filled && eventually([&] { return fs::file_size(part, ec) > 0 && !ec; }, 300ms)) {
      // The volume fills up under the writer: every later write fails.
      run(fmt::format("dd if=/dev/zero of='{}/filler' bs=1M 2>/dev/null", r.clipsDir()));
      filled = true;
    }
  }
  ASSERT_TRUE(filled) << "the writer never flushed before the clip's end";
  ASSERT_TRUE(r.waitLine("итог partial DISK_ERROR")) << r.lines.back();
  auto stored = r.storedClip(kID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->State, "partial");
  EXPECT_EQ(stored->Reason, "DISK_ERROR");
  std::string mp4 = r.clipsDir() + "/" + kID + ".mp4";
  ASSERT_TRUE(fs::exists(mp4));
  EXPECT_EQ(int64_t(fs::file_size(mp4)), stored->Bytes);
  auto dec = run(fmt::format("ffmpeg -v error -xerror -i '{}' -f null - 2>&1", mp4));
  EXPECT_EQ(dec.status, 0) << dec.out;
  EXPECT_EQ(dec.out, "");
  fs::remove(r.clipsDir() + "/filler");
}

// "events/clips" a link to another folder of the volume: the default folder is unavailable, so
// neither a new clip nor the sweep reaches the link's target; a real folder there works again.
TEST(ClipManagerVolume, DefaultFolderBehindALinkIsNeverUsed) {
  testfs::loopMount lm{"ext4", 64};
  KRV_NEED_MOUNT(lm);
  const std::string data = lm.point + "/data", target = lm.point + "/elsewhere";
  fs::create_directories(data + "/events");
  fs::create_directories(target);
  const std::string foreign = target + "/" + kID2 + ".mp4";
  std::ofstream(foreign) << "not ours";
  auto old = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::hours(24 * 19600)).count();
  timespec ts[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, foreign.c_str(), ts, 0), 0);
  fs::create_directory_symlink(target, data + "/events/clips");
  {
    mgrRig r(data);
    r.camera("cam-1", true);
    r.build();
    r.start();  // its sweep finds the old file old enough to delete
    r.ready("cam-1");
    r.feed("cam-1", 0, video(0, true));
    auto c = r.open(r.event("cam-1", 0.5));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->State, "failed");
    EXPECT_EQ(c->Reason, "DIR_UNAVAILABLE");
    EXPECT_EQ(r.count("папка для клипов недоступна или права на неё изменены (DIR_UNAVAILABLE)"), 1u);
    EXPECT_EQ(r.count("клип: папка для клипов " + camTag("default") + ": состояние unavailable"), 1u);
    EXPECT_EQ(r.m->state("cam-1").reason, "DIR_UNAVAILABLE");
    EXPECT_EQ(r.m->usage()["dir_state"].get<std::string>(), "unavailable");
    r.m->sweepClips();
    EXPECT_TRUE(fs::exists(foreign));
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(target)) n += !e.path().empty();
    EXPECT_EQ(n, 1u) << "nothing was written into the link's target";

    fs::remove(data + "/events/clips");
    auto again = r.open(r.event("cam-1", 1, kID3));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->State, "recording");
    EXPECT_EQ(r.m->usage()["dir_state"].get<std::string>(), "ok");
  }
}

// The chosen folder goes to the trash while a clip is written into it: the clip under way ends
// partial with the folder's reason (the file stays whole in the trash), and the next clip is
// refused at once.
TEST(ClipManager, ClipUnderWayWhenItsFolderGoesToTheTrashEndsPartial) {
  mgrRig r;
  std::string sub = r.dir + "/chosen/Korvane-Clips";
  fs::create_directories(sub);
  auto trashed = std::make_shared<std::atomic<bool>>(false);
  chooseFolder(r, [sub, trashed]() -> Result<std::shared_ptr<clipPin>> {
    auto p = std::make_shared<dirPin>(sub, nullptr);
    p->trashed = trashed;
    return std::shared_ptr<clipPin>(p);
  });
  r.camera("cam-1", true);
  r.build();
  r.start();
  r.ready("cam-1");
  for (int s = 0; s <= 6; s++) r.feed("cam-1", s, video(s, true));
  auto c = r.open(r.event("cam-1", 6.5));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->State, "recording");
  r.feed("cam-1", 7, video(7, true));
  *trashed = true;
  r.m->onClose(kID, r.clk->at(7s));
  for (int s = 8; s <= 18; s++) r.feed("cam-1", s, video(s, true));
  ASSERT_TRUE(r.waitLine("итог partial DIR_UNAVAILABLE"));
  ASSERT_TRUE(eventually([&] { return r.storedClip(kID) && r.storedClip(kID)->State != "recording"; }));
  auto stored = r.storedClip(kID);
  EXPECT_EQ(stored->State, "partial");
  EXPECT_EQ(stored->Reason, "DIR_UNAVAILABLE");
  EXPECT_EQ(r.count("итог ready"), 0u);
  EXPECT_TRUE(fs::exists(sub + "/" + kID + ".mp4"));
  auto next = r.m->onOpen(r.event("cam-1", 19, kID2));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->State, "failed");
  EXPECT_EQ(next->Reason, "DIR_UNAVAILABLE");
}

// ---- bounded stops ----

TEST(ClipManagerLifetime, LateWriterInAChosenFolderStaysInThatFolder) {
  mgrRig r;
  std::string sub = r.dir + "/chosen/Korvane-Clips";
  fs::create_directories(sub);
  auto g = std::make_shared<gate>();
  g->close();
  chooseFolder(r, [g, sub]() -> Result<std::shared_ptr<clipPin>> {
    return std::shared_ptr<clipPin>(std::make_shared<dirPin>(sub, g));
  });
  r.camera("cam-1", true);
  r.build();
  r.start();
  r.ready("cam-1");
  r.feed("cam-1", 0, video(0, true));
  auto c = r.open(r.event("cam-1", 1));
  ASSERT_EQ(c->State, "recording");
  r.feed("cam-1", 1, video(1, true));
  ASSERT_TRUE(g->waitEntered());

  auto t0 = std::chrono::steady_clock::now();
  r.m->stop();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 3500ms);
  EXPECT_EQ(r.count("клип: рекордеры не остановились за 2s, незавершённые клипы восстановятся при следующем запуске"), 1u);
  EXPECT_GT(r.m->tasksRunning(), 0u);

  // Descriptors the writer's folder number could go to if the folder had been closed.
  std::string other = r.dir + "/other";
  fs::create_directories(other);
  std::vector<int> fds;
  for (int i = 0; i < 64; i++) fds.push_back(::open(other.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  g->release();
  ASSERT_TRUE(eventually([&] { return r.m->tasksRunning() == 0; }));
  for (int fd : fds) ::close(fd);

  EXPECT_TRUE(fs::is_empty(other));
  bool inFolder = fs::exists(sub + "/" + kID + ".mp4") || fs::exists(sub + "/" + kID + ".mp4.part");
  EXPECT_TRUE(inFolder);
  auto stored = r.storedClip(kID);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->State, "recording");
}

TEST(ClipManagerLifetime, RecorderWhoseReadIgnoresCancellation) {
  mgrRig r;
  r.camera("cam-1", true);
  r.build();
  r.start();
  r.ready("cam-1");
  {
    std::lock_guard lk(r.pipe("cam-1").mu);
    r.pipe("cam-1").ignoreCancel = true;
  }
  auto t0 = std::chrono::steady_clock::now();
  r.m->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3500ms);
  EXPECT_EQ(r.count("не остановились за 2s"), 1u);
  EXPECT_GT(r.m->tasksRunning(), 0u);
  {
    std::lock_guard lk(r.pipe("cam-1").mu);
    r.pipe("cam-1").release = true;
    r.pipe("cam-1").cv.notify_all();
  }
  EXPECT_TRUE(eventually([&] { return r.m->tasksRunning() == 0; }));
}

}  // namespace
}  // namespace cliptest
