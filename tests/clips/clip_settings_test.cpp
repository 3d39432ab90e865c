// Clip storage's stored folder list through the real detection settings: what detection.json
// holds at load, the load line for a record clip storage cannot read, read-only settings and a
// change of the list written to the file and read back after a restart.
#include "clips/clip_settings.h"

#include <gtest/gtest.h>

#include "clipstore/clip_roots.h"
#include "detection/detect_manager.h"
#include "detection/detect_testutil.h"
#include "support/log_capture.h"

namespace krv {
namespace {

using detect_test::readText;
using krvtest::tmpDir;
using detect_test::writeText;

clipRootRec oldRec() {
  clipRootRec r;
  r.Dir = "/media/usb/Clips";
  r.Vol = "\\\\?\\Volume{01020304-0506-0708-090a-0b0c0d0e0f10}\\";
  r.Vsn = 0x0102030405060708;
  r.Fid[0] = 9;
  r.By = "S-1-22-1-1000";
  r.LastSeen = std::chrono::system_clock::from_time_t(1'800'000'000);
  return r;
}

TEST(ClipSettings, StoredListThroughDetectionSettings) {
  clipStorageCfg one;
  one.Old = {oldRec()};
  const std::string wire = clipStorageWire(one);
  const std::string line = "детекция: ключ clip_storage в ";
  struct row {
    std::string file;  // empty: no detection.json
    bool readOnly, tomb, line;
  } rows[] = {
      {"", false, false, false},
      {R"({"version":1,"clip_storage":)" + wire + "}", false, false, false},
      {R"({"version":1,"clip_storage":{"dir":5}})", false, true, true},
      {R"({"version":1,"clip_storage":[1,2]})", false, true, true},
      {R"({"version":1,"clip_storage":null})", false, false, false},
      {R"({"version":9,"clip_storage":{"dir":5}})", true, true, true},
  };
  for (const auto& r : rows) {
    tmpDir d;
    const std::string file = d.file("detection.json");
    if (!r.file.empty()) writeText(file, r.file);
    krvtest::logCapture capture;
    auto s = loadDetectSettings(d.path);
    std::string log = capture.stop();
    EXPECT_EQ(log.find(line + file + " не разобран, папка для клипов недоступна до повторного выбора: ") !=
                  std::string::npos,
              r.line)
        << r.file << "\n" << log;

    detectClipSettings store(s);
    EXPECT_EQ(store.readOnlyNow().has_value(), r.readOnly) << r.file;
    EXPECT_EQ(store.clipsMaxBytes(), kClipsMaxDefault);
    clipRoots::options o;
    o.dir = d.file("events/clips");
    o.settings = &store;
    o.after = [](std::chrono::milliseconds, std::function<void()>) {};
    o.log = [](std::string_view) {};
    o.unwired = Error(errDetectCameraNotFound);
    clipRoots reg(o);
    reg.loadRoots();
    EXPECT_EQ(reg.activeRootNow()->tombBad, r.tomb) << r.file;

    const std::string before = r.file.empty() ? "" : readText(file);
    auto def = reg.applyDir("");
    if (r.readOnly) {
      auto chosen = reg.applyDir("/media/usb/Other");  // refused before the folder is looked at
      ASSERT_FALSE(chosen);
      EXPECT_TRUE(chosen.error().is(errDetectReadOnly)) << chosen.error().message();
      EXPECT_TRUE(def.error().is(errDetectReadOnly));
      EXPECT_TRUE(store.readOnly(def.error()));
      EXPECT_EQ(readText(file), before);  // never rewritten
      continue;
    }
    ASSERT_TRUE(def) << def.error().message();
    EXPECT_FALSE(reg.activeRootNow()->tombBad);
    // A new list reaches the file and comes back after a restart.
    clipStorageCfg two = one;
    two.Old.push_back(oldRec());
    two.Old[1].Dir = "/media/usb2/Clips";
    two.Old[1].Fid[0] = 10;
    ASSERT_TRUE(setClipStorage(store, two));
    auto again = loadDetectSettings(d.path);
    auto back = clipStorage(detectClipSettings(again));
    EXPECT_FALSE(back.bad);
    EXPECT_EQ(back.cfg, two) << readText(file);
    ASSERT_TRUE(setClipStorage(store, {}));
    EXPECT_EQ(readText(file).find("clip_storage"), std::string::npos);
  }
  // Without settings the choice answers as detection does without a camera.
  clipRoots::options o;
  o.after = [](std::chrono::milliseconds, std::function<void()>) {};
  o.unwired = Error(errDetectCameraNotFound);
  clipRoots bare(o);
  bare.loadRoots();
  EXPECT_TRUE(bare.applyDir("/x").error().is(errDetectCameraNotFound));
}

TEST(ClipSettings, SizeLimitFollowsTheSettings) {
  tmpDir d;
  auto s = loadDetectSettings(d.path);
  detectClipSettings store(s);
  ASSERT_TRUE(s->setClipsConfig(std::nullopt, 2 * kGiB));
  EXPECT_EQ(store.clipsMaxBytes(), 2 * kGiB);
}

}  // namespace
}  // namespace krv
