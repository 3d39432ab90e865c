// The camera file and its store states, over prepared files.
#include "cameras/camstore.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/sealed.h"
#include "core/secretstore_linux.h"
#include "support/eventually.h"
#include "support/scoped_override.h"
#include "support/tmp_dir.h"

using namespace krv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char* kCam1 =
    R"({"name":"cam-1","label":"Двор","ip":"192.168.1.10","port":554,"path":"/s1","rtsp_url":"rtsp://u:p@192.168.1.10:554/s1","order":3})";
const char* kCam2 =
    R"({"name":"cam-2","label":"","ip":"192.168.1.11","port":554,"path":"/s1","rtsp_url":"rtsp://192.168.1.11:554/s1","order":7,"sub_path":"/s2","sub_rtsp_url":"rtsp://192.168.1.11:554/s2"})";

struct CamStore : ::testing::Test {
  krvtest::tmpDir tmp{"camstore"};
  std::string dir = tmp.path, file;
  unprotectFn unprotectWith;  // the unprotect step of the stores newTable builds; empty: the real one
  // The process's key path, key A of the test's folder until the test ends.
  krvtest::ScopedOverride keyPath{sealKeyPath, setSealKeyPath, dir + "/key-a/key"};
  void SetUp() override {
    file = dir + "/cameras.dat";
    forgetSealKeys();
  }
  void sealed(const std::string& json) { ASSERT_TRUE(sealToFile(file, json, kCamerasLabel)); }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind("cameras.dat", 0) == 0) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  struct table {
    camTable t;
    dataHealth& health = t.dataState;
  };
  std::unique_ptr<table> newTable() {
    auto tb = std::make_unique<table>();
    tb->t.store = std::make_shared<camStore>(file);
    tb->t.store->unprotect = unprotectWith;
    tb->t.store->unixNow = [] { return int64_t{1700000000}; };
    tb->t.retrySleep = [](const Context&, Duration) { return false; };
    return tb;
  }
};

}  // namespace

TEST_F(CamStore, FileStatesOverPreparedFiles) {
  struct tc {
    const char* name;
    std::function<void(CamStore&)> prepare;
    size_t cams;
    std::string notice;
    uint32_t gone;
    bool readOnly, unreadable, blocksSync;
    std::vector<std::string> files;  // cameras.dat* left in the folder
    int persist;                     // persistCams after the load
  };
  auto v1 = std::string(R"({"version":1,"cameras":[)") + kCam1 + "," + kCam2 + "]}";
  std::vector<tc> cases = {
      {"missing", [](CamStore&) {}, 0, "", 0, false, false, false, {"cameras.dat"}, 3},
      {"normal", [&](CamStore& f) { f.sealed(v1); }, 2, "", 0, false, false, false, {"cameras.dat"}, 3},
      {"not sealed", [](CamStore& f) { ASSERT_TRUE(writeFileAtomic(f.file, "{\"version\":1}")); }, 0,
       std::string(kNoticeCorrupt), 0, false, false, false, {"cameras.dat", "cameras.dat.corrupt-1700000000"}, 3},
      {"broken json", [](CamStore& f) { f.sealed("{\"version\":1,"); }, 0, std::string(kNoticeCorrupt), 0, false,
       false, false, {"cameras.dat", "cameras.dat.corrupt-1700000000"}, 3},
      {"version 0", [](CamStore& f) { f.sealed(R"({"version":0,"cameras":[]})"); }, 0, std::string(kNoticeCorrupt),
       0, false, false, false, {"cameras.dat", "cameras.dat.corrupt-1700000000"}, 3},
      {"no version", [](CamStore& f) { f.sealed(R"({"cameras":[]})"); }, 0, std::string(kNoticeCorrupt), 0, false,
       false, false, {"cameras.dat", "cameras.dat.corrupt-1700000000"}, 3},
      {"other account",
       [&](CamStore& f) {
         f.sealed(v1);
         setSealKeyPath(f.dir + "/key-b/key");
         forgetSealKeys();
       },
       0, std::string(kNoticeLost), kDataCameras, false, false, false, {"cameras.dat", "cameras.dat.undecryptable-"}, 3},
      {"newer, decodes",
       [&](CamStore& f) { f.sealed(std::string(R"({"version":2,"extra":true,"cameras":[)") + kCam1 + "]}"); }, 1, "", 0,
       true, false, false, {"cameras.dat"}, 1},
      {"newer, does not decode", [](CamStore& f) { f.sealed(R"({"version":"3","cameras":"elsewhere"})"); }, 0,
       std::string(kNoticeNewer), 0, true, true, true, {"cameras.dat"}, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind("cameras.dat", 0) == 0) fs::remove(e.path());
    setSealKeyPath(dir + "/key-a/key");
    forgetSealKeys();
    c.prepare(*this);
    std::string before = readFile(file).value_or("");
    auto tb = newTable();
    tb->t.loadStoredCameras();
    EXPECT_EQ(tb->t.cams.size(), c.cams);
    EXPECT_EQ(tb->t.notice(), c.notice);
    EXPECT_EQ(tb->health.gone.load(), c.gone);
    EXPECT_EQ(tb->health.temp.load(), 0u);
    EXPECT_EQ(tb->t.store->readOnly.load(), c.readOnly);
    EXPECT_EQ(tb->t.store->unreadable.load(), c.unreadable);
    EXPECT_EQ(tb->t.store->blocksSync(), c.blocksSync);
    EXPECT_EQ(tb->t.persistCams(), c.persist);
    auto got = entries();
    ASSERT_EQ(got.size(), c.files.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(c.files[i], 0), 0u) << got[i];
    if (c.readOnly) { EXPECT_EQ(readFile(file).value_or("?"), before) << "a newer version's file was rewritten"; }
    if (c.persist == 3) {
      auto reread = openSealedFile(file, kCamerasLabel);
      ASSERT_TRUE(reread) << reread.error().message();
      auto doc = decodeCamFile(*reread);
      ASSERT_TRUE(doc);
      EXPECT_EQ(doc->version, 1);
      EXPECT_EQ(doc->cameras.size(), c.cams);
    }
  }
}

TEST_F(CamStore, RecordsAreCheckedAndOrderFollowsTheFile) {
  std::string recs = std::string(kCam1) + "," + kCam2 + "," + kCam1 +  // a duplicate name
                     R"(,{"name":"cam-3","ip":"192.168.1.12","port":0,"rtsp_url":"rtsp://192.168.1.12/"})" +
                     R"(,{"name":"cam-4","ip":"fe80::1","port":554,"rtsp_url":"rtsp://x/"})" +
                     R"(,{"name":"Cam-5","ip":"192.168.1.13","port":554,"rtsp_url":"rtsp://x/"})" +
                     R"(,{"name":"cam-6","ip":"192.168.1.14","port":554,"rtsp_url":"http://x/"})" +
                     R"(,{"name":"cam-7","ip":"::ffff:192.168.1.15","port":554,"rtsp_url":"RTSP://x/"})";
  sealed(std::string(R"({"version":1,"unknown":{"a":1},"cameras":[)") + recs + "]}");
  auto tb = newTable();
  auto n = tb->t.loadStoredCameras();
  EXPECT_EQ(n.loaded, 3);
  EXPECT_EQ(n.skipped, 5);
  EXPECT_EQ(n.unregistered, 3) << "go2rtc is not running, nothing registered, all still loaded";
  EXPECT_EQ(tb->t.nextOrder, 8);
  auto c2 = tb->t.find("cam-2");
  ASSERT_TRUE(c2);
  EXPECT_FALSE(c2->hasSub) << "a sub-stream that was not registered is stored but not shown";
  EXPECT_EQ(c2->subRtspURL, "rtsp://192.168.1.11:554/s2");
  // The stored sub-stream survives a save even though it is not registered.
  ASSERT_EQ(tb->t.persistCams(), 3);
  auto doc = decodeCamFile(*openSealedFile(file, kCamerasLabel));
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->cameras.size(), 3u);
  EXPECT_EQ(doc->cameras[2].subRtspURL, "rtsp://192.168.1.11:554/s2");
}

TEST_F(CamStore, EncodedFileHasExactShape) {
  camRecord r{"cam-1", "a", "10.0.0.1", 554, "/p", "rtsp://10.0.0.1/p", 2, "", ""};
  EXPECT_EQ(encodeCamFile({r}),
            R"({"version":1,"cameras":[{"name":"cam-1","label":"a","ip":"10.0.0.1","port":554,"path":"/p","rtsp_url":"rtsp://10.0.0.1/p","order":2}]})");
  EXPECT_EQ(encodeCamFile({}), R"({"version":1,"cameras":[]})");
}

// The main stream's codecs, as last found, are kept for the next start (the camera's screen
// says "H.265" before any player ran, the clip state names the audio its clips go without); a
// camera they were never found for writes nothing.
TEST_F(CamStore, VideoCodecIsKeptThroughTheFile) {
  sealed(std::string(R"({"version":1,"cameras":[)") + kCam1 + "," +
         R"({"name":"cam-9","label":"","ip":"192.168.1.19","port":554,"path":"/p","rtsp_url":"rtsp://192.168.1.19/p","order":9,"video_codec":"H265","audio_codec":"PCMA"}]})");
  auto tb = newTable();
  EXPECT_EQ(tb->t.loadStoredCameras().loaded, 2);
  ASSERT_TRUE(tb->t.find("cam-9"));
  EXPECT_EQ(tb->t.find("cam-9")->videoCodec, "H265");
  EXPECT_EQ(tb->t.find("cam-9")->audioCodec, "PCMA");
  EXPECT_EQ(tb->t.find("cam-1")->videoCodec, "");
  ASSERT_EQ(tb->t.persistCams(), 3);
  auto doc = decodeCamFile(*openSealedFile(file, kCamerasLabel));
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->cameras.size(), 2u);
  EXPECT_EQ(doc->cameras[0].videoCodec, "");
  EXPECT_EQ(doc->cameras[1].videoCodec, "H265");
  EXPECT_EQ(doc->cameras[1].audioCodec, "PCMA");
  EXPECT_NE(recordJson(doc->cameras[1]).dump().find(R"("order":9,"video_codec":"H265","audio_codec":"PCMA"})"),
            std::string::npos);
  EXPECT_FALSE(recordJson(doc->cameras[0]).contains("video_codec"));
  EXPECT_FALSE(recordJson(doc->cameras[0]).contains("audio_codec"));
}

TEST_F(CamStore, SnapshotSortsByOrderThenName) {
  camTable t;
  for (auto [n, o] : {std::pair{"b", 2}, {"c", 1}, {"a", 1}}) {
    auto c = std::make_shared<camera>();
    c->name = n;
    c->order = o;
    c->subRtspURL = "rtsp://x/sub";  // copied whatever hasSub says
    t.cams[n] = c;
  }
  auto s = t.snapshotRecords();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].name, "a");
  EXPECT_EQ(s[1].name, "c");
  EXPECT_EQ(s[2].name, "b");
  EXPECT_EQ(s[0].subRtspURL, "rtsp://x/sub");
}

TEST_F(CamStore, FailedQuarantineKeepsTheOriginalUntouched) {
  ASSERT_TRUE(writeFileAtomic(file, "not sealed at all"));
  auto tb = newTable();
  tb->t.store->renameFn = [](const char*, const char*) {
    errno = EBUSY;
    return -1;
  };
  tb->t.loadStoredCameras();
  EXPECT_EQ(tb->t.notice(), kNoticeCorruptKept);
  EXPECT_EQ(tb->t.notice().find("переименован в"), std::string::npos) << "the notice claims a rename";
  EXPECT_EQ(tb->t.persistCams(), 1) << "the only copy would be overwritten";
  EXPECT_EQ(readFile(file).value_or(""), "not sealed at all");

  // The same for a file of another account.
  sealed(R"({"version":1,"cameras":[]})");
  setSealKeyPath(dir + "/key-b/key");
  forgetSealKeys();
  std::string before = *readFile(file);
  auto tb2 = newTable();
  tb2->t.store->lostRenameFn = [](const std::string& p) {
    return quarantineResult{p + ".undecryptable-x", fail(Error::os(EBUSY, "rename"))};
  };
  tb2->t.loadStoredCameras();
  EXPECT_EQ(tb2->t.notice(), kNoticeLostKept);
  EXPECT_EQ(tb2->health.gone.load(), kDataCameras);
  EXPECT_EQ(tb2->t.persistCams(), 1);
  EXPECT_EQ(*readFile(file), before);
}

TEST_F(CamStore, NoSecretStoreTurnsOffWithAWarningNotice) {
  sealed(std::string(R"({"version":1,"cameras":[)") + kCam1 + "]}");
  unprotectWith = [](std::string_view, std::string_view) -> Result<std::string> { return fail(errNoSecretStore); };
  auto tb = newTable();
  tb->t.setCamsNotice("старое");
  tb->t.loadStoredCameras();
  EXPECT_TRUE(tb->t.store->off);
  EXPECT_FALSE(tb->t.store->locked);
  EXPECT_EQ(tb->t.notice(), kNoticeOff);
  EXPECT_EQ(tb->t.persistCams(), 1);
  EXPECT_FALSE(tb->t.store->blocksSync());
  // Off lasts: a later load attempt does nothing.
  tb->t.store->unprotect = {};
  tb->t.loadStoredCameras();
  EXPECT_TRUE(tb->t.cams.empty());
}

TEST_F(CamStore, TemporaryFailureLocksThenRetryLoadsWithGrowingWaits) {
  sealed(std::string(R"({"version":1,"cameras":[)") + kCam1 + "]}");
  std::atomic<int> failsLeft{3};
  unprotectWith = [&](std::string_view b, std::string_view l) -> Result<std::string> {
    if (failsLeft.fetch_sub(1) > 0) return fail(Error("ключ занят"));
    return unprotect(b, l);
  };
  auto tb = newTable();
  std::mutex mu;
  std::vector<Duration> waits;
  std::atomic<bool> done{false};
  tb->t.retrySleep = [&](const Context& ctx, Duration d) {
    std::lock_guard lk(mu);
    waits.push_back(d);
    return !ctx.done();
  };
  tb->t.loadStoredCameras();
  EXPECT_TRUE(tb->t.store->locked || tb->t.cams.size() == 1);
  // The retry task runs on its own; wait (bounded) for it to finish.
  krvtest::eventually([&] { return !tb->t.retrying && !tb->t.cams.empty(); }, 5s);
  done = true;
  EXPECT_EQ(tb->t.cams.size(), 1u);
  EXPECT_FALSE(tb->t.store->locked);
  EXPECT_EQ(tb->health.temp.load(), 0u);
  EXPECT_EQ(tb->t.notice(), "");
  std::lock_guard lk(mu);
  EXPECT_EQ(waits, (std::vector<Duration>{30s, 60s, 120s}));
}

TEST_F(CamStore, LockedStateShowsNoticeAndFlag) {
  sealed(R"({"version":1,"cameras":[]})");
  unprotectWith = [](std::string_view, std::string_view) -> Result<std::string> { return fail(Error("занято")); };
  auto tb = newTable();
  std::atomic<int> sleeps{0};
  tb->t.retrySleep = [&](const Context&, Duration) {
    ++sleeps;
    return false;  // the core stops before the first retry
  };
  tb->t.loadStoredCameras();
  EXPECT_TRUE(tb->t.store->locked);
  EXPECT_TRUE(tb->t.store->blocksSync());
  EXPECT_EQ(tb->health.temp.load(), kDataCameras);
  EXPECT_EQ(tb->t.notice(), kNoticeLocked);
  EXPECT_EQ(tb->t.persistCams(), 1);
  tb->t.stopRetry();
  EXPECT_FALSE(tb->t.retrying);
}

TEST_F(CamStore, AliasClashUsesTheDecodedPath) {
  camTable t;
  auto c = std::make_shared<camera>();
  c->name = "cam-192-168-1-10";
  t.cams[c->name] = c;
  t.pending["cam-9"] = true;
  struct tc {
    const char* url;
    bool clash;
  };
  for (const tc& k : {tc{"rtsp://10.0.0.1/cam-192-168-1-10", true}, tc{"rtsp://10.0.0.1/cam%2D192-168-1-10", true},
                      tc{"rtsp://10.0.0.1/cam-192-168-1-10_sub", true}, tc{"rtsp://h/cam-9", true},
                      tc{"rtsp://h/cam-9_sub", true}, tc{"rtsp://h/cam-1", false}, tc{"rtsp://h/", false},
                      tc{"rtsp://h", false}, tc{"http://h/cam-9", false}, tc{"RTSP://h/cam-9", true},
                      tc{"rtsp://h/a\x01", true}}) {
    EXPECT_EQ(t.streamAliasClash(k.url), k.clash) << k.url;
  }
}

TEST_F(CamStore, ReplaceCameraOnlySwapsTheSameEntry) {
  camTable t;
  auto a = std::make_shared<camera>();
  a->name = "cam-1";
  t.cams["cam-1"] = a;
  auto b = std::make_shared<camera>(*a);
  b->label = "new";
  auto stale = std::make_shared<camera>(*a);
  EXPECT_FALSE(t.replaceCamera(stale, b));
  EXPECT_TRUE(t.replaceCamera(a, b));
  EXPECT_EQ(t.find("cam-1")->label, "new");
  EXPECT_FALSE(t.replaceCamera(a, b));
}
