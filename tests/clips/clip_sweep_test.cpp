// The clip manager's retention sweep and crash recovery on real folders: the default folder
// (plain paths) and a chosen folder whose pin is a fault-injecting clip folder, a hand-set clock,
// sparse files for the quota, and latches that hold the sweep inside a listing or a lookup.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/xattr.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "clip_rig.h"
#include "clip_sweep_fs.h"
#include "clips/clip_manager.h"
#include "clipstore/clip_acl.h"
#include "clipstore/clip_storage_cfg.h"
#include "clipstore/loopfs.h"
#include "clips/clip_origin.h"
#include "core/camtag.h"
#include "support/eventually.h"
#include "support/tmp_dir.h"

namespace {

using namespace krv;
using namespace cliptest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int64_t GiB = 1073741824;

std::string idN(int n) {
  char b[37];
  std::snprintf(b, sizeof b, "%08x-0000-4000-8000-000000000000", n);
  return b;
}

// The size of a file, -1 when there is none.
int64_t sizeOf(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? -1 : int64_t(n);
}

void writeFile(const std::string& path, const bytes& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// A file of `size` bytes with no data blocks, modified at t.
void sparse(const std::string& path, int64_t size, std::chrono::system_clock::time_point t) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::futimens(fd, ts), 0);
  ::close(fd);
}

// A chosen folder's subfolder as the window prepares it (owned by the chooser uid 5002, the
// protected list), pinned with the clip writer's repair.
void pinPrepared(const std::string& dir, const std::string& by, const std::string& svc,
                 Result<std::shared_ptr<clipPin>>& pin) {
  const std::string sub = dir + "/Korvane-Clips";
  fs::create_directories(sub);
  ASSERT_EQ(::chown(sub.c_str(), 5002, 5002), 0);
  {
    int fd = ::open(sub.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    clipFD h(fd);
    ASSERT_TRUE(writeFolderSD(fd, *parseSDDL(clipSubdirSDDL(svc, by)), svc));
  }
  pin = openClipRootByPath(dir, by, svc, clipPinEnv{.repair = recoverClipFile});
  ASSERT_TRUE(pin) << pin.error().message();
}

clipRootRec chosenRec(const std::string& dir, uint8_t n) {
  clipRootRec r;
  r.Dir = dir;
  r.Vol = "\\\\?\\Volume{0a0b0c0d-0000-4000-8000-00000000000" + std::to_string(n) + "}\\";
  r.Vsn = 7;
  r.Fid[0] = n;
  r.By = "S-1-22-1-0";
  return r;
}

// A manager over a temporary data directory on a hand-set clock (UTC), with up to two chosen
// folders whose pins are fault folders over their own directories.
struct sweepRig {
  krvtest::tmpDir tmp{"sweep"};
  std::string data = tmp.path, def;
  std::shared_ptr<testClock> clk = std::make_shared<testClock>(true);
  std::shared_ptr<detectSettings> settings;
  std::shared_ptr<eventStore> store;
  std::vector<std::shared_ptr<sweepFaultFS>> pins;
  std::vector<clipRootRec> recs;
  // A chosen folder with a real pin (made by the test), tried before the fault folders.
  std::optional<std::pair<clipRootRec, std::shared_ptr<clipPin>>> real;
  std::mutex logMu;
  std::vector<std::string> lines;
  std::atomic<uint64_t> freeBytes{uint64_t(100) * GiB};
  std::shared_ptr<clipMgr> m;
  std::string oldTZ;
  std::atomic<bool> synced{false};  // what the age clock's kernel says of its clock

  explicit sweepRig(int chosen = 0) {
    const char* tz = std::getenv("TZ");
    oldTZ = tz ? tz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    def = data + "/events/clips";
    fs::create_directories(def);
    settings = loadDetectSettings(data);
    store = std::make_shared<eventStore>(data, [c = clk] { return c->wall(); });
    EXPECT_TRUE(store->load());
    clipStorageCfg sc;
    for (int i = 0; i < chosen; i++) {
      std::string d = data + "/chosen" + std::to_string(i);
      fs::create_directories(d + "/Korvane-Clips");
      pins.push_back(std::make_shared<sweepFaultFS>(d + "/Korvane-Clips"));
      recs.push_back(chosenRec(d, uint8_t(i + 1)));
      if (i == 0) sc.Active = recs.back();
      else sc.Old.push_back(recs.back());
    }
    if (!sc.empty()) {
      EXPECT_TRUE(settings->updateClipStorage([&](std::string_view) -> Result<std::string> { return clipStorageWire(sc); }));
    }
  }
  ~sweepRig() {
    if (m) m->stop();
    if (oldTZ.empty()) ::unsetenv("TZ");
    else ::setenv("TZ", oldTZ.c_str(), 1);
    ::tzset();
  }

  void make() {
    clipManagerDeps d;
    d.settings = settings;
    d.store = store;
    d.clock = clk;
    d.ages = std::make_shared<ageClock>(clk, [this] { return synced.load(); });
    d.dataDir = data;
    d.freeFn = [this](const std::string&) -> Result<uint64_t> { return freeBytes.load(); };
    d.log = [this](std::string_view l) {
      std::lock_guard lk(logMu);
      lines.emplace_back(l);
    };
    d.rootsOpts = [this](clipRoots::options& o) {
      o.openByID = [this](const clipRootRec& r, std::string_view) -> Result<std::shared_ptr<clipPin>> {
        if (real && real->first.Fid == r.Fid) return real->second;
        for (size_t i = 0; i < recs.size(); i++)
          if (recs[i].Fid == r.Fid) return std::shared_ptr<clipPin>(pins[i]);
        return fail(Error::text("no such folder"));
      };
    };
    m = newClipManager(std::move(d));
  }

  // Makes the real pin's folder the active one (before make).
  void useReal(clipRootRec rec, std::shared_ptr<clipPin> pin) {
    real.emplace(rec, std::move(pin));
    clipStorageCfg sc;
    sc.Active = rec;
    EXPECT_TRUE(settings->updateClipStorage([&](std::string_view) -> Result<std::string> { return clipStorageWire(sc); }));
  }

  std::chrono::system_clock::time_point now() const { return m->now(); }
  std::string keyOf(size_t chosen) const { return clipRootKey(recs.at(chosen).Vol, recs.at(chosen).Fid); }
  std::string dirOf(size_t chosen) const { return pins.at(chosen)->dir(); }

  std::set<std::string> indexed() {
    std::lock_guard lk(m->mu);
    std::set<std::string> s;
    for (const auto& [id, f] : m->idx.files) s.insert(id);
    return s;
  }
  clipIndex index() {
    std::lock_guard lk(m->mu);
    return m->idx;
  }
  int count(std::string_view part) {
    std::lock_guard lk(logMu);
    int n = 0;
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) n++;
    return n;
  }
  std::string log() {
    std::lock_guard lk(logMu);
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
  void openEvent(const std::string& id, clipInfo clip) {
    detectEvent ev;
    ev.ID = id;
    ev.Camera = "cam-1";
    ev.Kind = "motion";
    ev.Source = "camera";
    ev.Cloud = "local";
    ev.StartedAt = clk->wall();
    ASSERT_TRUE(store->create(ev));
    ASSERT_TRUE(store->setClip(id, clip));
  }
};

TEST(ClipSweep, RetentionByAgeKeepsOpenEventsClips) {
  sweepRig g;
  g.make();
  ASSERT_TRUE(g.settings->setClipsConfig(7, std::nullopt));
  const auto t = g.now();
  sparse(g.def + "/" + idN(1) + ".mp4", 1000, t - 7 * 24h - 1s);
  sparse(g.def + "/" + idN(2) + ".mp4", 2000, t - (6 * 24h + 23h));
  sparse(g.def + "/" + idN(3) + ".mp4", 3000, t - 30 * 24h);  // its event is still open
  sparse(g.def + "/" + idN(4) + ".mp4.part", 4000, t - 30 * 24h);
  // Clip-named, long expired, but another account's: not the host's to delete (or count).
  sparse(g.def + "/" + idN(5) + ".mp4", 5000, t - 30 * 24h);
  ASSERT_EQ(::chown((g.def + "/" + idN(5) + ".mp4").c_str(), 5003, 5003), 0);
  {
    std::lock_guard lk(g.m->mu);
    g.m->open.insert(idN(3));
  }
  g.m->sweepClips();
  EXPECT_TRUE(fs::exists(g.def + "/" + idN(5) + ".mp4"));
  EXPECT_FALSE(fs::exists(g.def + "/" + idN(1) + ".mp4"));
  EXPECT_TRUE(fs::exists(g.def + "/" + idN(2) + ".mp4"));
  EXPECT_TRUE(fs::exists(g.def + "/" + idN(3) + ".mp4"));
  EXPECT_TRUE(fs::exists(g.def + "/" + idN(4) + ".mp4.part"));  // never deleted by the sweep
  EXPECT_EQ(g.indexed(), (std::set<std::string>{idN(2), idN(3)}));
  auto ix = g.index();
  EXPECT_EQ(ix.used, 5000);
  EXPECT_EQ(ix.partUsed, 4000);
  EXPECT_FALSE(ix.sweeping);
  EXPECT_EQ(g.count("клип: очистка: удалено 1 файлов, 0 МБ"), 1) << g.log();
  EXPECT_EQ(g.count("клип: незавершённых клипов не восстановлено: 1, 0 МБ (в сумме квоты; разберёт следующий старт)"), 1)
      << g.log();
}

TEST(ClipSweep, QuotaDownToTheTargetWithSparseFiles) {
  sweepRig g;
  g.make();
  const auto t = g.now();
  // 6 GiB of finished clips against the default 5 GiB quota; the oldest belongs to an open event.
  const int64_t sizes[] = {GiB, GiB, GiB, GiB, GiB - 200000000, GiB + 200000000};
  for (int i = 0; i < 6; i++) sparse(g.def + "/" + idN(i + 1) + ".mp4", sizes[i], t - std::chrono::hours(10 - i));
  sparse(g.def + "/" + idN(9) + ".mp4.part", 100000000, t - 1h);  // counts, is never deleted
  {
    std::lock_guard lk(g.m->mu);
    g.m->open.insert(idN(1));
  }
  g.m->sweepClips();
  // total = 6 GiB + 1e8 part; the walk skips 1 and deletes 2 and 3: 4 GiB + 1e8 <= 4831838190.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(g.def)) left.insert(e.path().filename().string().substr(0, 8));
  EXPECT_EQ(left, (std::set<std::string>{"00000001", "00000004", "00000005", "00000006", "00000009"}));
  auto ix = g.index();
  EXPECT_EQ(ix.used, 4 * GiB);
  EXPECT_LE(ix.used + ix.partUsed, 4831838190);
  EXPECT_EQ(ix.partUsed, 100000000);
  EXPECT_EQ(g.count("клип: очистка: удалено 2 файлов, 2048 МБ"), 1) << g.log();
}

TEST(ClipSweep, DefaultFolderMissingOrUnreadable) {
  {
    sweepRig g;
    fs::remove_all(g.def);
    g.make();
    {
      std::lock_guard lk(g.m->mu);
      g.m->indexPutLocked(idN(1), {10, g.now(), ""});
    }
    g.m->sweepClips();
    EXPECT_TRUE(g.indexed().empty()) << "a missing folder is empty";
    EXPECT_EQ(g.index().used, 0);
    EXPECT_EQ(g.count("не прочитан"), 0) << g.log();
  }
  {
    sweepRig g;
    fs::remove_all(g.def);
    writeFile(g.def, {1});  // not a folder: the listing fails
    g.make();
    {
      std::lock_guard lk(g.m->mu);
      g.m->indexPutLocked(idN(1), {10, g.now(), ""});
      g.m->idx.partUsed = 5;
      g.m->idx.diskFull = true;
    }
    g.freeBytes = 1;
    g.m->sweepClips();
    g.m->sweepClips();
    auto ix = g.index();
    EXPECT_EQ(g.indexed(), (std::set<std::string>{idN(1)})) << "the index stays as it was";
    EXPECT_EQ(ix.used, 10);
    EXPECT_EQ(ix.partUsed, 5);
    EXPECT_TRUE(ix.diskFull);
    EXPECT_FALSE(ix.sweeping);
    EXPECT_TRUE(ix.removedDuring.empty());
    EXPECT_EQ(g.count("клип: каталог клипов не прочитан: "), 1) << "once an hour: " << g.log();
  }
}

TEST(ClipSweep, UnreadableChosenFolderIsSkippedItsClipsStayUncounted) {
  sweepRig g(2);
  g.make();
  const auto t = g.now();
  sparse(g.dirOf(0) + "/" + idN(1) + ".mp4", 100, t);
  sparse(g.dirOf(1) + "/" + idN(2) + ".mp4", 200, t);
  g.m->sweepClips();
  ASSERT_EQ(g.indexed(), (std::set<std::string>{idN(1), idN(2)})) << g.log();
  EXPECT_EQ(g.index().used, 300);

  g.pins[1]->listFails(Error::os(EIO, "getdents"));
  fs::remove(g.dirOf(1) + "/" + idN(2) + ".mp4");
  g.m->sweepClips();
  EXPECT_EQ(g.indexed(), (std::set<std::string>{idN(1), idN(2)})) << "kept unchecked";
  EXPECT_EQ(g.index().used, 100) << "not counted";
  EXPECT_EQ(g.count("клип: папка клипов " + camTag(g.keyOf(1)) + " не прочитана: "), 1) << g.log();
}

TEST(ClipSweep, BusyAndFailingRemovalsWaitForTheNextSweep) {
  sweepRig g(1);
  g.make();
  ASSERT_TRUE(g.settings->setClipsConfig(1, std::nullopt));
  const auto t = g.now();
  sparse(g.dirOf(0) + "/" + idN(1) + ".mp4", 100, t - 48h);
  sparse(g.dirOf(0) + "/" + idN(2) + ".mp4", 100, t - 48h);
  sparse(g.dirOf(0) + "/" + idN(3) + ".mp4", 100, t - 48h);
  sparse(g.dirOf(0) + "/" + idN(4) + ".mp4", 100, t);
  g.pins[0]->busyOn("Remove", idN(1) + ".mp4");
  g.pins[0]->failOn("Remove", idN(3) + ".mp4", Error::os(EACCES, "unlinkat"));
  g.pins[0]->failOn("FixAccess", idN(4) + ".mp4", Error::os(EPERM, "fchmod"));
  g.m->sweepClips();
  g.m->sweepClips();
  EXPECT_TRUE(fs::exists(g.dirOf(0) + "/" + idN(1) + ".mp4"));
  EXPECT_FALSE(fs::exists(g.dirOf(0) + "/" + idN(2) + ".mp4"));
  EXPECT_TRUE(fs::exists(g.dirOf(0) + "/" + idN(3) + ".mp4"));
  EXPECT_EQ(g.indexed(), (std::set<std::string>{idN(1), idN(3), idN(4)}));
  EXPECT_EQ(g.count("клип: файл клипа не удалён: unlinkat: "), 1) << g.log();
  EXPECT_EQ(g.count("клип: права файла клипа не приведены в порядок: fchmod: "), 1) << g.log();
  EXPECT_EQ(g.count("клип: очистка: удалено 1 файлов, 0 МБ"), 1) << g.log();
  EXPECT_EQ(g.count("клип: файл клипа в папке " + camTag(g.keyOf(0)) +
                    " открыт в другой программе, удаление повторится при следующем обходе"),
            1)
      << g.log();
  g.pins[0]->clearBusy();
  g.m->sweepClips();
  EXPECT_FALSE(fs::exists(g.dirOf(0) + "/" + idN(1) + ".mp4"));
  EXPECT_FALSE(fs::exists(g.dirOf(0) + "/" + idN(3) + ".mp4"));
  EXPECT_EQ(g.indexed(), (std::set<std::string>{idN(4)}));
}

// A sweep held inside its listing of the chosen folder: a clip deleted through the API meanwhile
// does not come back, a clip that finished meanwhile is indexed. Held again in the commit's
// single-file lookup, it leaves `mu` free.
TEST(ClipSweep, DeleteAndFinishWhileTheSweepIsHeld) {
  sweepRig g(1);
  g.make();
  const auto t = g.now();
  const std::string dir = g.dirOf(0), key = g.keyOf(0);
  writeFile(dir + "/" + idN(1) + ".mp4", bytes(100, 1));  // deleted through the API mid-sweep
  g.openEvent(idN(1), clipInfo{.State = "ready", .Bytes = 100, .Root = key});
  writeFile(dir + "/" + idN(2) + ".mp4", bytes(200, 2));  // stays
  g.m->sweepClips();
  ASSERT_EQ(g.indexed(), (std::set<std::string>{idN(1), idN(2)})) << g.log();

  g.pins[0]->pause("List");
  std::thread sw([&] { g.m->sweepClips(); });
  ASSERT_TRUE(g.pins[0]->waitHeld("List"));
  ASSERT_TRUE(g.m->remove(idN(1)));
  EXPECT_FALSE(fs::exists(dir + "/" + idN(1) + ".mp4"));
  writeFile(dir + "/" + idN(3) + ".mp4", bytes(300, 3));  // a clip finishing now
  {
    std::lock_guard lk(g.m->mu);
    g.m->indexPutLocked(idN(3), {300, t, key});
  }
  g.pins[0]->pause("Stat");
  g.pins[0]->resume("List");
  // The commit looks "<id3>.mp4" up without the lock.
  ASSERT_TRUE(g.pins[0]->waitHeld("Stat"));
  std::atomic<bool> locked{false};
  std::thread probe([&] {
    std::lock_guard lk(g.m->mu);
    locked = true;
  });
  krvtest::eventually([&] { return locked.load(); }, 2s);
  EXPECT_TRUE(locked) << "the lookup ran under mu";
  g.pins[0]->resume("Stat");
  probe.join();
  sw.join();
  EXPECT_EQ(g.indexed(), (std::set<std::string>{idN(2), idN(3)}));
  EXPECT_EQ(g.index().used, 500);
  EXPECT_TRUE(g.index().removedDuring.empty());
}

// "<id>.mp4.part" of an init, `pairs` complete moof+mdat pairs and a torn one.
bytes partFile(int pairs) {
  bytes f = testInit();
  for (int i = 0; i < pairs; i++) {
    auto p = video(i, i == 0, 500);
    f.insert(f.end(), p.begin(), p.end());
  }
  auto torn = video(pairs, false, 500);
  f.insert(f.end(), torn.begin(), torn.begin() + long(torn.size() / 2));
  return f;
}

int64_t completeBytes(int pairs) {
  int64_t n = int64_t(testInit().size());
  for (int i = 0; i < pairs; i++) n += int64_t(video(i, i == 0, 500).size());
  return n;
}

TEST(ClipSweep, RecoveryAtStart) {
  sweepRig g(1);
  const std::string a = idN(1), b = idN(2), c = idN(3), d = idN(4);
  writeFile(g.def + "/" + a + ".mp4.part", partFile(3));  // event stored as "recording"
  writeFile(g.def + "/" + b + ".mp4.part", partFile(0));  // nothing complete: removed
  writeFile(g.dirOf(0) + "/" + c + ".mp4.part", partFile(2));  // no event
  writeFile(g.def + "/" + d + ".mp4.part", partFile(1));  // its final file exists: kept
  writeFile(g.def + "/" + d + ".mp4", bytes(77, 7));
  g.make();
  g.openEvent(a, clipInfo{.State = "recording", .PreMS = 5000, .Codec = "avc1.64001f"});
  g.m->recoverParts();

  EXPECT_EQ(fs::file_size(g.def + "/" + a + ".mp4"), uint64_t(completeBytes(3)));
  EXPECT_FALSE(fs::exists(g.def + "/" + a + ".mp4.part"));
  EXPECT_FALSE(fs::exists(g.def + "/" + b + ".mp4.part"));
  EXPECT_FALSE(fs::exists(g.def + "/" + b + ".mp4"));
  EXPECT_EQ(fs::file_size(g.dirOf(0) + "/" + c + ".mp4"), uint64_t(completeBytes(2)));
  EXPECT_EQ(fs::file_size(g.def + "/" + d + ".mp4"), 77u) << "a finished clip is never replaced";
  EXPECT_FALSE(fs::exists(g.def + "/" + d + ".mp4.part"));
  EXPECT_EQ(sizeOf(g.def + "/" + d + ".mp4.part.aside"), int64_t(partFile(1).size())) << "set aside unrepaired";

  auto ev = g.store->get(a);
  ASSERT_TRUE(ev && ev->Clip);
  EXPECT_EQ(*ev->Clip, (clipInfo{.State = "partial", .PreMS = 5000, .Bytes = completeBytes(3),
                                 .Codec = "avc1.64001f", .Reason = "CRASH"}));
  EXPECT_EQ(g.count("клип: незавершённый клип восстановлен после сбоя, фрагментов: 3"), 1) << g.log();
  EXPECT_EQ(g.count("клип: незавершённый клип восстановлен после сбоя, фрагментов: 2"), 1) << g.log();
  EXPECT_EQ(g.count("клип: незавершённый клип не восстановлен: "), 0) << g.log();
  EXPECT_EQ(g.count("клип: незавершённый клип отложен в сторону (" + d + ".mp4.part.aside)"), 1) << g.log();
}

// A ".part" copied in beside a finished clip of the same id, on a chosen folder of each file
// system: start sets it aside without touching the finished clip, which is then served and
// deletable (a ".part" of the id would keep it "recording" for good); a second stray copy gets
// the next free name.
TEST(ClipSweep, StrayPartBesideAFinishedClipIsSetAside) {
  for (const char* type : {"ext4", "btrfs"}) {
    SCOPED_TRACE(type);
    testfs::loopMount lm{type, 128};
    KRV_NEED_MOUNT(lm);
    const std::string by = "S-1-22-1-5002", svc = std::string(kSIDSystem);
    const std::string dir = lm.point + "/Clips", sub = dir + "/Korvane-Clips";
    Result<std::shared_ptr<clipPin>> pin = fail(errClipUnavailable);
    ASSERT_NO_FATAL_FAILURE(pinPrepared(dir, by, svc, pin));
    const std::string id = idN(1), id2 = idN(2);
    for (const auto& [name, data] : {std::pair{id + ".mp4", bytes(77, 7)}, std::pair{id2 + ".mp4", bytes(5, 5)}}) {
      auto w = (*pin)->Create(name);
      ASSERT_TRUE(w) << w.error().message();
      ASSERT_TRUE((*w)->write(data.data(), data.size()));
      ASSERT_TRUE((*w)->close());
    }
    writeFile(sub + "/" + id + ".mp4.part", partFile(2));
    writeFile(sub + "/" + id2 + ".mp4.part", partFile(1));
    writeFile(sub + "/" + id2 + ".mp4.part.aside", bytes(3, 3));  // an earlier stray copy

    sweepRig g;
    auto rec = chosenRec(dir, 9);
    rec.By = by;
    g.useReal(rec, *pin);
    const std::string key = clipRootKey(rec.Vol, rec.Fid);
    g.make();
    g.openEvent(id, clipInfo{.State = "ready", .Bytes = 77, .Root = key});
    g.m->recoverParts();
    g.m->sweepClips();

    EXPECT_FALSE(fs::exists(sub + "/" + id + ".mp4.part"));
    EXPECT_EQ(sizeOf(sub + "/" + id + ".mp4.part.aside"), int64_t(partFile(2).size())) << g.log();
    EXPECT_EQ(sizeOf(sub + "/" + id2 + ".mp4.part.aside"), 3);
    EXPECT_EQ(sizeOf(sub + "/" + id2 + ".mp4.part.aside-2"), int64_t(partFile(1).size())) << g.log();
    EXPECT_EQ(g.indexed(), (std::set<std::string>{id, id2}));
    EXPECT_EQ(g.index().partUsed, 0);
    {
      auto o = g.m->openForRead(id);
      ASSERT_TRUE(o) << o.error().message();
      struct stat st{};
      ASSERT_EQ(::fstat(o->fd(), &st), 0);
      EXPECT_EQ(st.st_size, 77);
    }
    EXPECT_TRUE(g.m->remove(id)) << g.log();
    EXPECT_FALSE(fs::exists(sub + "/" + id + ".mp4"));
    EXPECT_TRUE(fs::exists(sub + "/" + id + ".mp4.part.aside")) << "a set-aside file is never deleted";
    g.m.reset();  // the pin's folder goes before the mount
  }
}

TEST(ClipSweep, BusyRepairIsRetriedAtEachSweep) {
  sweepRig g(1);
  const std::string a = idN(1), name = a + ".mp4.part";
  writeFile(g.dirOf(0) + "/" + name, partFile(3));
  g.make();
  g.pins[0]->busyOn("Recover", name);
  g.m->recoverParts();
  EXPECT_TRUE(fs::exists(g.dirOf(0) + "/" + name));
  {
    auto ix = g.index();
    EXPECT_EQ(ix.recoverRetry.count({g.keyOf(0), name}), 1u);
  }
  const std::string busyLine =
      "клип: незавершённый клип в папке " + camTag(g.keyOf(0)) + " открыт в другой программе, восстановление повторится";
  EXPECT_EQ(g.count(busyLine), 1) << g.log();

  g.m->sweepClips();  // still held: tried again, remembered again, counted in partUsed
  EXPECT_EQ(g.pins[0]->calls("Recover"), 2);
  EXPECT_EQ(g.index().recoverRetry.size(), 1u);
  EXPECT_EQ(g.index().partUsed, int64_t(partFile(3).size()));

  g.pins[0]->clearBusy();
  g.m->sweepClips();  // let go: repaired at the start of this sweep and indexed by it
  EXPECT_EQ(g.pins[0]->calls("Recover"), 3);
  EXPECT_TRUE(fs::exists(g.dirOf(0) + "/" + a + ".mp4"));
  EXPECT_TRUE(g.index().recoverRetry.empty());
  EXPECT_EQ(g.indexed(), (std::set<std::string>{a}));
  EXPECT_EQ(g.index().partUsed, 0);
  EXPECT_EQ(g.count("клип: незавершённый клип восстановлен после сбоя, фрагментов: 3"), 1) << g.log();

  // A file being recorded again is not retried.
  writeFile(g.dirOf(0) + "/" + idN(2) + ".mp4.part", partFile(1));
  g.pins[0]->busyOn("Recover", idN(2) + ".mp4.part");
  g.m->recoverParts();
  g.pins[0]->clearBusy();
  {
    std::lock_guard lk(g.m->mu);
    g.m->active[idN(2)] = nullptr;
  }
  int before = g.pins[0]->calls("Recover");
  g.m->sweepClips();
  EXPECT_EQ(g.pins[0]->calls("Recover"), before);
  EXPECT_TRUE(g.index().recoverRetry.empty());
  {
    std::lock_guard lk(g.m->mu);
    g.m->active.erase(idN(2));
  }
}

TEST(ClipSweep, BusyRenameAndRemoveOfARepairAreRetried) {
  sweepRig g(1);
  const std::string a = idN(1), b = idN(2);
  writeFile(g.dirOf(0) + "/" + a + ".mp4.part", partFile(2));
  writeFile(g.dirOf(0) + "/" + b + ".mp4.part", partFile(0));
  g.make();
  g.pins[0]->busyOn("Rename", a + ".mp4.part");
  g.pins[0]->busyOn("Remove", b + ".mp4.part");
  g.m->recoverParts();
  EXPECT_EQ(g.index().recoverRetry.size(), 2u);
  g.pins[0]->clearBusy();
  g.m->sweepClips();
  EXPECT_TRUE(fs::exists(g.dirOf(0) + "/" + a + ".mp4"));
  EXPECT_FALSE(fs::exists(g.dirOf(0) + "/" + b + ".mp4.part"));
  EXPECT_TRUE(g.index().recoverRetry.empty());
}

TEST(ClipSweep, DiskFullFromTheActiveRootsFreeSpace) {
  sweepRig g;
  g.make();
  g.freeBytes = 2147483647;
  g.m->sweepClips();
  EXPECT_TRUE(g.index().diskFull);
  EXPECT_EQ(g.count("клип: на диске меньше 2 ГиБ свободного места, новые клипы не пишутся"), 1) << g.log();
  g.freeBytes = 2147483648;
  g.m->sweepClips();
  EXPECT_FALSE(g.index().diskFull);
}

// A repair on a chosen folder takes a write lease on the file: while another process has the file
// open, the repair reports it busy and waits for the following sweeps; once the reader is gone
// the next sweep repairs it.
TEST(ClipSweep, RepairWaitsForAnotherProcessReadingTheFile) {
  testfs::loopMount lm{"ext4", 64};
  KRV_NEED_MOUNT(lm);
  const std::string by = "S-1-22-1-5002", svc = std::string(kSIDSystem);
  const std::string dir = lm.point + "/Clips", sub = dir + "/Korvane-Clips";
  Result<std::shared_ptr<clipPin>> pin = fail(errClipUnavailable);
  ASSERT_NO_FATAL_FAILURE(pinPrepared(dir, by, svc, pin));
  const std::string id = idN(1), name = id + ".mp4.part";
  {
    auto w = (*pin)->Create(name);
    ASSERT_TRUE(w) << w.error().message();
    auto b = partFile(3);
    ASSERT_TRUE((*w)->write(b.data(), b.size()));
    ASSERT_TRUE((*w)->close());
  }

  sweepRig g;
  auto rec = chosenRec(dir, 9);
  rec.By = by;
  g.useReal(rec, *pin);
  const std::string key = clipRootKey(rec.Vol, rec.Fid);

  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t reader = ::fork();
  if (reader == 0) {
    int fd = ::open((sub + "/" + name).c_str(), O_RDONLY);
    char b = fd >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &b, 1);
    (void)!::read(done[0], &b, 1);
    ::_exit(0);
  }
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ASSERT_EQ(b, 'y');

  g.make();
  g.m->recoverParts();
  g.m->sweepClips();
  g.m->sweepClips();
  EXPECT_TRUE(fs::exists(sub + "/" + name)) << g.log();
  EXPECT_FALSE(fs::exists(sub + "/" + id + ".mp4"));
  EXPECT_EQ(g.index().recoverRetry.count({key, name}), 1u) << g.log();
  EXPECT_EQ(g.count("клип: незавершённый клип в папке " + camTag(key) +
                    " открыт в другой программе, восстановление повторится"),
            1)
      << g.log();

  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(reader, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  g.m->sweepClips();
  EXPECT_FALSE(fs::exists(sub + "/" + name));
  ASSERT_TRUE(fs::exists(sub + "/" + id + ".mp4")) << g.log();
  EXPECT_EQ(fs::file_size(sub + "/" + id + ".mp4"), uint64_t(completeBytes(3)));
  EXPECT_TRUE(g.index().recoverRetry.empty());
  EXPECT_EQ(g.indexed(), (std::set<std::string>{id}));
  EXPECT_EQ(g.count("клип: незавершённый клип восстановлен после сбоя, фрагментов: 3"), 1) << g.log();
  g.m.reset();  // the pin's folder goes before the mount
}

// The retention task: start sweeps once itself and once on the task; a wake (a changed retention
// here) sweeps again at once; the stop ends the task within the stop's bound.
TEST(ClipSweep, RetentionTaskSweepsOnWakeAndEndsWithTheStop) {
  sweepRig g;
  g.make();
  const auto t = g.now();
  sparse(g.def + "/" + idN(1) + ".mp4", 100, t - 48h);
  g.m->start(Context::background());
  ASSERT_TRUE(krvtest::eventually([&] { return g.indexed().count(idN(1)) > 0; }, 5s));
  ASSERT_TRUE(g.settings->setClipsConfig(1, std::nullopt));
  g.m->wake();
  EXPECT_TRUE(krvtest::eventually([&] { return !fs::exists(g.def + "/" + idN(1) + ".mp4"); }, 5s)) << g.log();
  g.m->stop();
  EXPECT_EQ(g.count("рекордеры не остановились"), 0) << g.log();
  g.m.reset();
}

}  // namespace

namespace {

void touchAt(const std::string& path, WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

}  // namespace

// After a power cut the journal may have lost the lines of an event whose clip is on disk (the
// clip was synced before its rename; the journal's last second was not), or the journal was
// removed by hand. At start such a clip gets its event again: from the label its writer kept
// when the file system keeps labels, else from the file; "partial" "CRASH", listed, and entered
// once: a clip whose event is known is left as it is, a later start enters nothing again, and a
// clip older than the journal's days stays for retention alone.
TEST(ClipSweep, ClipsWithoutTheirEventAreEnteredAtStart) {
  const std::string lost = idN(1), labelled = idN(2), known = idN(3), old = idN(4), deleted = idN(5);
  const WallTime t0 = testClock(true).wall();
  sweepRig g;
  {
    // A repaired part of a clip whose event's lines were lost, and a finished one.
    writeFile(g.def + "/" + lost + ".mp4.part", partFile(2));  // its repair writes it again
    writeFile(g.def + "/" + labelled + ".mp4", partFile(1));
    writeFile(g.def + "/" + known + ".mp4", partFile(1));
    writeFile(g.def + "/" + old + ".mp4", partFile(1));
    writeFile(g.def + "/" + deleted + ".mp4", partFile(1));  // its removal did not reach the disk
    detectEvent from;
    from.Camera = "cam-7";
    from.Kind = "person";
    from.Source = "snapshot";
    from.StartedAt = t0 - 10min;
    const std::string label = encodeClipOrigin(from);
    const bool labels = ::setxattr((g.def + "/" + labelled + ".mp4").c_str(), "user.korvane.event", label.data(),
                                   label.size(), 0) == 0;
    touchAt(g.def + "/" + labelled + ".mp4", t0 - 9min);
    touchAt(g.def + "/" + known + ".mp4", t0 - 5min);
    touchAt(g.def + "/" + old + ".mp4", t0 - std::chrono::days{29} - 12h);
    g.make();
    g.openEvent(known, clipInfo{.State = "ready", .Bytes = 5});
    g.openEvent(deleted, clipInfo{.State = "deleted", .Bytes = 5});
    ASSERT_TRUE(g.settings->setClipsConfig(30, std::nullopt));
    g.m->recoverParts();
    g.m->sweepClips();
    g.m->adoptOrphans();

    auto lostEv = g.store->get(lost);
    ASSERT_TRUE(lostEv && lostEv->Clip) << g.log();
    EXPECT_EQ(lostEv->Clip->State, "partial");
    EXPECT_EQ(lostEv->Clip->Reason, "CRASH");
    EXPECT_EQ(lostEv->Clip->Bytes, completeBytes(2));
    EXPECT_GT(lostEv->Clip->DurationMS, 0);
    EXPECT_EQ(lostEv->Kind, "motion");
    EXPECT_EQ(lostEv->Cloud, "local");
    ASSERT_TRUE(lostEv->EndedAt);
    struct stat st{};
    ASSERT_EQ(::stat((g.def + "/" + lost + ".mp4").c_str(), &st), 0);
    EXPECT_EQ(*lostEv->EndedAt, WallTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)))
        << "without a label: it ends when its file was last written";
    EXPECT_EQ(*lostEv->EndedAt - lostEv->StartedAt, std::chrono::milliseconds(lostEv->Clip->DurationMS));

    auto labelledEv = g.store->get(labelled);
    ASSERT_TRUE(labelledEv);
    if (labels) {
      EXPECT_EQ(labelledEv->Camera, "cam-7");
      EXPECT_EQ(labelledEv->Kind, "person");
      EXPECT_EQ(labelledEv->Source, "snapshot");
      EXPECT_EQ(labelledEv->StartedAt, t0 - 10min);
    }
    auto knownEv = g.store->get(known);
    ASSERT_TRUE(knownEv && knownEv->Clip);
    EXPECT_EQ(knownEv->Clip->State, "ready") << "an event the journal has is not entered again";
    EXPECT_EQ(knownEv->Rev, 2);
    EXPECT_FALSE(g.store->get(old)) << "older than the journal's days";
    EXPECT_FALSE(fs::exists(g.def + "/" + deleted + ".mp4")) << "a clip deleted on request stays deleted";
    EXPECT_EQ(g.count("клип: клипов без события внесено в журнал: 2"), 1) << g.log();
    auto page = g.store->list(eventQuery{.Limit = 10});
    EXPECT_EQ(page.items.size(), 4u);
  }
  // The next start finds every clip's event in the journal: nothing is entered twice.
  g.m->stop();
  g.store = std::make_shared<eventStore>(g.data, [c = g.clk] { return c->wall(); });
  ASSERT_TRUE(g.store->load());
  g.make();
  g.m->recoverParts();
  g.m->sweepClips();
  g.m->adoptOrphans();
  EXPECT_EQ(g.count("клип: клипов без события внесено в журнал"), 1) << g.log();
  EXPECT_EQ(g.store->list(eventQuery{.Limit = 10}).items.size(), 4u);
}

// Retention 2 days. A step of the wall clock while the host runs (+3 days, as `date -s` makes
// it) deletes no clip: ages are the age clock's, which a step does not move. A clip finished
// while the clock was ahead is aged on the boot clock once the clock is back, and its file gets
// its true time, so that the next start ages it right too. In doubt (a start under a clock far
// from the journal) nothing goes by age, yet the quota still holds.
TEST(ClipSweep, AStepOfTheWallClockAgesNoClip) {
  sweepRig g;
  g.make();
  ASSERT_TRUE(g.settings->setClipsConfig(2, std::nullopt));
  const auto t = g.now();
  const std::string before = idN(1), ahead = idN(2);
  sparse(g.def + "/" + before + ".mp4", 1000, t - 1min);
  g.m->sweepClips();
  ASSERT_EQ(g.indexed(), (std::set<std::string>{before}));

  g.clk->stepWall(std::chrono::days{3});
  g.m->sweepClips();
  EXPECT_TRUE(fs::exists(g.def + "/" + before + ".mp4")) << "a minute old, whatever the wall clock says";

  // Finished while the clock is ahead: its file's time is three days in the future.
  sparse(g.def + "/" + ahead + ".mp4", 2000, g.now());
  {
    std::lock_guard lk(g.m->mu);
    g.m->bootOf_[ahead] = g.clk->boot();
  }
  g.clk->stepWall(-std::chrono::days{3});
  g.m->sweepClips();
  struct stat st{};
  ASSERT_EQ(::stat((g.def + "/" + ahead + ".mp4").c_str(), &st), 0);
  const auto fileTime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  EXPECT_LT(std::chrono::abs(fileTime - g.now()), 2min) << "the file has its true time again";
  g.clk->advance(std::chrono::days{2} + 1h);
  g.m->sweepClips();
  EXPECT_FALSE(fs::exists(g.def + "/" + ahead + ".mp4")) << "two days old on the boot clock";
  EXPECT_FALSE(fs::exists(g.def + "/" + before + ".mp4"));
}

TEST(ClipSweep, InDoubtOnlyTheQuotaDeletes) {
  sweepRig g;
  g.make();
  ASSERT_TRUE(g.settings->setClipsConfig(2, int64_t(3) * GiB));
  const auto t = g.now();
  // The start's check found the clock forty days past the journal's last line.
  ASSERT_FALSE(g.m->ages()->check(WallTime(t.time_since_epoch()) - std::chrono::days{40}, std::chrono::days{2}).empty());
  sparse(g.def + "/" + idN(1) + ".mp4", 2 * GiB, t - std::chrono::days{35});
  sparse(g.def + "/" + idN(2) + ".mp4", 2 * GiB, t - std::chrono::days{34});
  g.m->sweepClips();
  EXPECT_FALSE(fs::exists(g.def + "/" + idN(1) + ".mp4")) << "over the quota: the oldest goes";
  EXPECT_TRUE(fs::exists(g.def + "/" + idN(2) + ".mp4")) << "within the quota nothing goes by age in doubt";
  g.synced = true;  // NTP vouches for the clock
  g.m->sweepClips();
  EXPECT_FALSE(fs::exists(g.def + "/" + idN(2) + ".mp4"));
}
