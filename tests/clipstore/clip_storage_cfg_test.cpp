// The stored folder list: wire form, entry acceptance, root keys and the settings operations.
#include <gtest/gtest.h>

#include "clipstore/clip_storage_cfg.h"
#include "mem_store.h"

namespace krv {
namespace {

const std::string kVol = R"(\\\\?\\Volume{01020304-0506-0708-090a-0b0c0d0e0f10}\\)";  // JSON-escaped
const std::string kVolRaw = "\\\\?\\Volume{01020304-0506-0708-090a-0b0c0d0e0f10}\\";

std::string entry(const std::string& dir, const std::string& vsn = "00000000000000ff",
                  const std::string& fid = "000102030405060708090a0b0c0d0e0f", const std::string& extra = "") {
  return R"({"dir":")" + dir + R"(","vol":")" + kVol + R"(","vsn":")" + vsn + R"(","fid":")" + fid + "\"" + extra + "}";
}

TEST(ClipStorageCfg, Entries) {
  struct {
    std::string json;
    bool ok;
  } cases[] = {
      {entry("/a"), true},
      {entry("/a", "00000000000000FF"), true},
      {entry("/a", "0000000000000ff"), false},
      {entry("/a", "00000000000000ff", "000102030405060708090a0b0c0d0e"), false},
      {entry("/a", "zz000000000000ff"), false},
      {entry(""), false},
      {R"({"dir":"/a","vol":"C:\\","vsn":"00000000000000ff","fid":"000102030405060708090a0b0c0d0e0f"})", false},
      {entry("/a", "00000000000000ff", "000102030405060708090a0b0c0d0e0f", R"(,"last_seen":"garbage")"), true},
  };
  for (const auto& c : cases) {
    auto r = parseClipRootWire(c.json);
    EXPECT_EQ(bool(r), c.ok) << c.json;
    if (!c.ok) {
      EXPECT_TRUE(r.error().is(errClipStorageBad));
    }
  }
  auto r = parseClipRootWire(entry("/a", "00000000000000ff", "000102030405060708090a0b0c0d0e0f", R"(,"last_seen":"2026-01-02T03:04:05+01:00","by":"S-1-22-1-7")"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Vsn, 0xffu);
  EXPECT_EQ(r->Fid[15], 0x0f);
  EXPECT_EQ(r->By, "S-1-22-1-7");
  EXPECT_EQ(std::chrono::system_clock::to_time_t(r->LastSeen), 1767319445);
  EXPECT_EQ(parseClipRootWire(entry("/a", "00000000000000ff", "000102030405060708090a0b0c0d0e0f", R"(,"last_seen":"x")"))->LastSeen.time_since_epoch().count(), 0);
}

TEST(ClipStorageCfg, Record) {
  // Only old entries: the default folder is active; a bad old entry is dropped.
  auto only = parseClipStorage(R"({"old":[)" + entry("/a") + "," + entry("") + "," + entry("/b") + "]}");
  ASSERT_TRUE(only);
  EXPECT_FALSE(only->Active);
  ASSERT_EQ(only->Old.size(), 2u);
  EXPECT_EQ(only->Old[1].Dir, "/b");
  // A bad active entry fails the whole record.
  std::string badActive = R"({"dir":"/x","vol":"nope","vsn":"00000000000000ff","fid":"000102030405060708090a0b0c0d0e0f","old":[)" + entry("/a") + "]}";
  EXPECT_FALSE(parseClipStorage(badActive));
  EXPECT_FALSE(parseClipStorage("[1]"));
  EXPECT_FALSE(parseClipStorage(R"({"dir":5})"));
  auto byOnly = parseClipStorage(R"({"by":"S-1-22-1-7"})");
  ASSERT_TRUE(byOnly);
  EXPECT_FALSE(byOnly->Active);

  // Round trip and member order; last_seen only for old entries and only when known.
  clipStorageCfg cfg;
  clipRootRec a{"/media/usb/Clips", kVolRaw, 0x0102030405060708ull, {}, "S-1-22-1-7", std::chrono::system_clock::from_time_t(100)};
  a.Fid[0] = 0xab;
  clipRootRec b = a;
  b.Dir = "/old";
  clipRootRec c = a;
  c.Dir = "/older";
  c.LastSeen = {};
  cfg.Active = a;
  cfg.Old = {b, c};
  std::string w = clipStorageWire(cfg);
  EXPECT_TRUE(w.starts_with(R"({"dir":"/media/usb/Clips","vol":)")) << w;
  EXPECT_NE(w.find(R"("vsn":"0102030405060708","fid":"ab000000000000000000000000000000","by":"S-1-22-1-7","old":[)"), std::string::npos) << w;
  EXPECT_NE(w.find(R"("by":"S-1-22-1-7","last_seen":"1970-01-01T00:01:40Z"})"), std::string::npos) << w;
  EXPECT_EQ(w.find("last_seen"), w.rfind("last_seen"));  // once: b only
  auto back = parseClipStorage(w);
  ASSERT_TRUE(back);
  cfg.Active->LastSeen = {};
  EXPECT_EQ(*back, cfg);
  EXPECT_EQ(clipStorageWire({}), "");
}

TEST(ClipStorageCfg, Keys) {
  clipFileID f{};
  f[0] = 1;
  std::string k = clipRootKey(kVolRaw, f);
  EXPECT_EQ(k.size(), 13u);
  EXPECT_EQ(k[0], 'r');
  EXPECT_EQ(clipRootKey("\\\\?\\VOLUME{01020304-0506-0708-090A-0B0C0D0E0F10}\\", f), k);
  f[1] = 1;
  EXPECT_NE(clipRootKey(kVolRaw, f), k);
}

using fakeStore = testfs::memStore;

TEST(ClipStorageCfg, Settings) {
  fakeStore s;
  EXPECT_FALSE(clipStorage(s).bad);
  EXPECT_TRUE(clipStorage(s).cfg.empty());
  s.text = "{\"dir\":1}";
  EXPECT_TRUE(clipStorage(s).bad);
  auto note = clipStorageLoadNote(s.text, "/d/detection.json");
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->starts_with("детекция: ключ clip_storage в /d/detection.json не разобран, папка для клипов недоступна до повторного выбора: "));
  clipStorageCfg cfg;
  cfg.Old.push_back(*parseClipRootWire(entry("/a")));
  ASSERT_TRUE(setClipStorage(s, cfg));
  EXPECT_FALSE(clipStorage(s).bad);
  EXPECT_EQ(clipStorage(s).cfg.Old.size(), 1u);
  s.ro = true;
  auto r = setClipStorage(s, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(s.readOnly(r.error()));
  EXPECT_EQ(clipStorage(s).cfg.Old.size(), 1u);
}

}  // namespace
}  // namespace krv
