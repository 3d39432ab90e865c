#include "detection/detect_settings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"
#include "detection/detect_json.h"
#include "detection/detect_testutil.h"
#include "support/scoped_override.h"

using namespace krv;
using detect_test::readText;
using krvtest::tmpDir;
using detect_test::writeText;
namespace fs = std::filesystem;

namespace {

// Makes the rename of the next atomic writes fail, restoring the real call afterwards.
struct FailingRename {
  krvtest::ScopedOverride rename{atomicWriteOps().rename, [](const char*, const char*) {
                                   errno = EIO;
                                   return -1;
                                 }};
};

std::vector<std::string> corruptCopies(const tmpDir& d) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(d.path))
    if (e.path().filename().string().starts_with("detection.json.corrupt-")) out.push_back(e.path().string());
  return out;
}

std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The file without the white space the writer adds (the texts of these tests hold no spaces).
std::string compact(std::string s) {
  std::erase_if(s, [](char c) { return c == ' ' || c == '\n'; });
  return s;
}

}  // namespace

TEST(DetectSettings, FirstChangeWritesDefaultsByteExact) {
  tmpDir d;
  auto s = loadDetectSettings(d.path);
  EXPECT_FALSE(s->isReadOnly());
  EXPECT_EQ(s->camera("any"), camSettings{});
  EXPECT_FALSE(fs::exists(d.file("detection.json")));
  ASSERT_TRUE(s->patchCamera("cam-1", {.Mode = "motion"}));
  EXPECT_EQ(readText(d.file("detection.json")),
            "{\n"
            "  \"alarm\": {\n"
            "    \"armed\": false\n"
            "  },\n"
            "  \"cameras\": {\n"
            "    \"cam-1\": {\n"
            "      \"clip\": false,\n"
            "      \"clip_audio\": false,\n"
            "      \"mode\": \"motion\",\n"
            "      \"sensitivity\": \"medium\",\n"
            "      \"source\": \"auto\"\n"
            "    }\n"
            "  },\n"
            "  \"clips\": {\n"
            "    \"max_bytes\": 5368709120,\n"
            "    \"retain_days\": 7\n"
            "  },\n"
            "  \"cloud_upload\": true,\n"
            "  \"version\": 1\n"
            "}");
  ASSERT_TRUE(s->deleteCamera("cam-1"));
  EXPECT_NE(readText(d.file("detection.json")).find("\"cameras\": {},"), std::string::npos);
}

// Kept values must come back token for token: their own member order, number texts such as
// 1.50 and 2.0e3, string escapes; only the indentation changes.
TEST(DetectSettings, UnknownMembersSurviveChangesVerbatim) {
  tmpDir d;
  writeText(d.file("detection.json"),
            R"({"version":1,"zeta":{"b":1.50,"a":[1,2.0e3,{},[ ]],"c":"x\u0041"},"alarm":{"armed":true,"z":0.10},)"
            R"("cameras":{"cam":{"mode":"fast","clip":"yes","extra":1.50,"sensitivity":5,"support":"camera"}},)"
            R"("clips":{"retain_days":31,"max_bytes":2147483648,"other":1},"clip_storage":{"active":{"p":"x"},"n":1.0},)"
            R"("cloud_upload":true})");
  auto s = loadDetectSettings(d.path);
  ASSERT_FALSE(s->isReadOnly());
  auto cam = s->camera("cam");
  EXPECT_EQ(cam.Mode, "motion");  // "fast" reads as motion
  EXPECT_EQ(cam.Sensitivity, "medium");
  EXPECT_EQ(cam.Support, "camera");
  EXPECT_FALSE(cam.Clip);
  EXPECT_EQ(s->clipsConfig().retainDays, 7);  // 31 is out of range
  EXPECT_EQ(s->clipsConfig().maxBytes, 2 * kGiB);
  EXPECT_EQ(s->clipStorageRaw(), R"({"active":{"p":"x"},"n":1.0})");

  ASSERT_TRUE(s->setCloudUpload(false));
  const std::string expected =
      "{\n"
      "  \"alarm\": {\n"
      "    \"armed\": true,\n"
      "    \"z\": 0.10\n"
      "  },\n"
      "  \"cameras\": {\n"
      "    \"cam\": {\n"
      "      \"clip\": \"yes\",\n"
      "      \"clip_audio\": false,\n"
      "      \"extra\": 1.50,\n"
      "      \"mode\": \"fast\",\n"
      "      \"sensitivity\": \"medium\",\n"
      "      \"source\": \"auto\",\n"
      "      \"support\": \"camera\"\n"
      "    }\n"
      "  },\n"
      "  \"clip_storage\": {\n"
      "    \"active\": {\n"
      "      \"p\": \"x\"\n"
      "    },\n"
      "    \"n\": 1.0\n"
      "  },\n"
      "  \"clips\": {\n"
      "    \"max_bytes\": 2147483648,\n"
      "    \"retain_days\": 7\n"
      "  },\n"
      "  \"cloud_upload\": false,\n"
      "  \"version\": 1,\n"
      "  \"zeta\": {\n"
      "    \"b\": 1.50,\n"
      "    \"a\": [\n"
      "      1,\n"
      "      2.0e3,\n"
      "      {},\n"
      "      []\n"
      "    ],\n"
      "    \"c\": \"x\\u0041\"\n"
      "  }\n"
      "}";
  EXPECT_EQ(readText(d.file("detection.json")), expected);

  // A second load of the written file and another save give the same bytes.
  auto again = loadDetectSettings(d.path);
  ASSERT_TRUE(again->setCloudUpload(false));
  EXPECT_EQ(readText(d.file("detection.json")), expected);

  // Patching clip replaces the kept text by the boolean.
  auto r = again->patchCamera("cam", {.Clip = true});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Clip);
  std::string text = readText(d.file("detection.json"));
  EXPECT_NE(text.find("\"clip\": true,"), std::string::npos);
  EXPECT_EQ(text.find("\"yes\""), std::string::npos);
  EXPECT_NE(text.find("\"extra\": 1.50,"), std::string::npos);
}

TEST(DetectSettings, NormalisationOfStoredTexts) {
  struct Case {
    std::string member, expMode, expSens, expSource;
  };
  const Case cases[] = {
      {R"("mode":"off")", "off", "medium", "auto"},
      {R"("mode":"Motion")", "motion", "medium", "auto"},  // case-sensitive
      {R"("mode":null)", "motion", "medium", "auto"},      // null decodes as an empty text
      {R"("mode":"")", "motion", "medium", "auto"},
      {R"("mode":7)", "off", "medium", "auto"},  // not a text: dropped, default stays
      {R"("mode":"off","sensitivity":"high")", "off", "high", "auto"},
      {R"("mode":"off","sensitivity":"HIGH")", "off", "medium", "auto"},
      {R"("mode":"off","source":"snapshot")", "off", "medium", "snapshot"},
      {R"("mode":"off","source":"onvif")", "off", "medium", "auto"},
  };
  for (const auto& c : cases) {
    tmpDir d;
    writeText(d.file("detection.json"), R"({"version":1,"cameras":{"c":{)" + c.member + "}}}");
    auto s = loadDetectSettings(d.path);
    auto cam = s->camera("c");
    EXPECT_EQ(cam.Mode, c.expMode) << c.member;
    EXPECT_EQ(cam.Sensitivity, c.expSens) << c.member;
    EXPECT_EQ(cam.Source, c.expSource) << c.member;
    EXPECT_EQ(s->all().at("c"), cam) << c.member;
  }
}

TEST(DetectSettings, NewerVersionIsReadButNeverWritten) {
  for (std::string version : {"2", "1.5", "\"3\""}) {
    tmpDir d;
    const std::string text = R"({"version":)" + version +
                             R"(,"cameras":{"c":{"mode":"motion","sensitivity":"high"}},"future":[1.50]})";
    writeText(d.file("detection.json"), text);
    auto s = loadDetectSettings(d.path);
    EXPECT_TRUE(s->isReadOnly()) << version;
    EXPECT_EQ(s->camera("c").Sensitivity, "high");
    EXPECT_TRUE(s->patchCamera("c", {.Mode = "off"}).error().is(errDetectReadOnly));
    // The value check comes before the read-only refusal.
    EXPECT_TRUE(s->patchCamera("c", {.Mode = "person"}).error().is(errDetectModeUnavailable));
    EXPECT_TRUE(s->setCloudUpload(false).error().is(errDetectReadOnly));
    EXPECT_TRUE(s->setClipsConfig(10, std::nullopt).error().is(errDetectReadOnly));
    EXPECT_TRUE(s->setSupport("c", "camera").error().is(errDetectReadOnly));
    EXPECT_TRUE(s->deleteCamera("c").error().is(errDetectReadOnly));
    EXPECT_TRUE(s->deleteCamera("none"));  // nothing to delete: no error even read-only
    EXPECT_TRUE(s->updateClipStorage([](std::string_view) -> Result<std::string> { return "{}"; })
                    .error()
                    .is(errDetectReadOnly));
    EXPECT_EQ(readText(d.file("detection.json")), text);
    EXPECT_TRUE(corruptCopies(d).empty());
  }
}

TEST(DetectSettings, CorruptFileIsMovedAsideAndDefaultsUsed) {
  const std::string cases[] = {
      "not json",
      R"({"cameras":{}})",              // no version
      R"({"version":0,"cameras":{}})",  // below 1
      R"({"version":"x"})",
      R"([1,2])",
      R"({"version":1,"cameras":{}} trailing)",
      "",
      std::string(20000, '['),  // unclosed, past the nesting limit
  };
  for (const auto& text : cases) {
    tmpDir d;
    writeText(d.file("detection.json"), text);
    auto s = loadDetectSettings(d.path);
    EXPECT_FALSE(s->isReadOnly()) << text;
    EXPECT_FALSE(fs::exists(d.file("detection.json"))) << text;
    auto copies = corruptCopies(d);
    ASSERT_EQ(copies.size(), 1u) << text;
    EXPECT_EQ(readText(copies[0]), text);
    std::string suffix = copies[0].substr(copies[0].rfind('-') + 1);
    EXPECT_FALSE(suffix.empty());
    EXPECT_EQ(suffix.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(s->camera("c"), camSettings{});
    EXPECT_TRUE(s->cloudUploadEnabled());
    ASSERT_TRUE(s->setCloudUpload(false));
    EXPECT_TRUE(fs::exists(d.file("detection.json")));
  }
}

TEST(DetectSettings, UnmovableCorruptOrUnreadableFileMakesReadOnly) {
  {
    tmpDir d;
    writeText(d.file("detection.json"), "{broken");
    auto s = loadDetectSettings(d.path, [](const char*, const char*) {
      errno = EEXIST;
      return -1;
    });
    EXPECT_TRUE(s->isReadOnly());
    EXPECT_TRUE(s->setCloudUpload(false).error().is(errDetectReadOnly));
    EXPECT_EQ(readText(d.file("detection.json")), "{broken");
  }
  {
    tmpDir d;
    fs::create_directory(d.file("detection.json"));  // reading fails with EISDIR
    auto s = loadDetectSettings(d.path);
    EXPECT_TRUE(s->isReadOnly());
    EXPECT_TRUE(fs::is_directory(d.file("detection.json")));
  }
  {
    // A planted link is not followed, and neither it nor its target is ever written.
    tmpDir d, outside;
    const std::string text = R"({"version":1,"cameras":{"c":{"mode":"motion"}}})";
    writeText(outside.file("settings.json"), text);
    fs::create_symlink(outside.file("settings.json"), d.file("detection.json"));
    auto s = loadDetectSettings(d.path);
    EXPECT_TRUE(s->isReadOnly());
    EXPECT_EQ(s->camera("c").Mode, "off");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(d.file("detection.json"))));
    EXPECT_EQ(readText(outside.file("settings.json")), text);
  }
}

// A damaged or planted file costs at most a bounded read and keeps what can be kept: only the
// member that cannot be used is lost, never the whole file, and a save writes a file no larger
// than the input's order, in valid UTF-8, that loads back to the same bytes.
TEST(DetectSettings, HostileFilesLoadWhatTheyCan) {
  const std::string tooDeep = nested(json_text::kMaxDepth + 1);
  const std::string oversized = R"({"version":1,"cameras":{"c":{"mode":"motion"}},"pad":")";
  struct Case {
    std::string name, text;
    bool readOnly;
    std::string cam, mode, support;
    std::vector<std::string> kept, gone;  // texts of the saved file without white space
  };
  const Case cases[] = {
      {"oversized", oversized + std::string(kDetectFileMax + 1 - oversized.size() - 2, 'x') + "\"}", true, "c",
       "off", "", {}, {}},
      {"9000 arrays deep in a kept member",
       R"({"version":1,"cameras":{"c":{"mode":"motion","deep":)" + nested(9000) + R"(}},"alarm":{"armed":true}})",
       false, "c", "motion", "", {R"("deep":)" + nested(9000), R"("armed":true)"}, {}},
      {"nesting past the limit beside good members",
       R"({"version":1,"toodeep":)" + tooDeep + R"(,"alarm":{"armed":true},"keep":1.50,"cameras":{"c":{"mode":"motion","sensitivity":"high","toodeep":)" + tooDeep +
           R"(,"zone":{"a":[1]}}},"clip_storage":)" + tooDeep + "}",
       false, "c", "motion", "", {R"("keep":1.50)", R"("zone":{"a":[1]})", R"("armed":true)"},
       {"toodeep", "clip_storage"}},
      {"invalid UTF-8 in a key", "{\"version\":1,\"cameras\":{\"c\xff\":{\"mode\":\"motion\"}},\"k\xc3\":1}", false,
       "c\xEF\xBF\xBD", "motion", "", {"\"k\xEF\xBF\xBD\":1"}, {}},
      {"invalid UTF-8 in a string value",
       "{\"version\":1,\"cameras\":{\"c\":{\"mode\":\"motion\",\"support\":\"cam\xfe\",\"x\":[\"a\xe2\x82\"]}}}",
       false, "c", "motion", "cam\xEF\xBF\xBD", {"\"x\":[\"a\xEF\xBF\xBD\xEF\xBF\xBD\"]"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmpDir d;
    writeText(d.file("detection.json"), c.text);
    auto s = loadDetectSettings(d.path);
    EXPECT_EQ(s->isReadOnly(), c.readOnly);
    EXPECT_TRUE(corruptCopies(d).empty());
    EXPECT_EQ(s->camera(c.cam).Mode, c.mode);
    EXPECT_EQ(s->camera(c.cam).Support, c.support);
    if (c.readOnly) {
      auto r = s->patchCamera("other", {.Mode = "motion"});
      EXPECT_TRUE(!r && r.error().is(errDetectReadOnly));
      EXPECT_TRUE(readText(d.file("detection.json")) == c.text);  // not printed: a megabyte
      continue;
    }
    if (auto r = s->patchCamera("other", {.Mode = "motion"}); !r) {
      ADD_FAILURE() << r.error().message();
      continue;
    }
    const std::string saved = readText(d.file("detection.json"));
    EXPECT_LT(saved.size(), 2 * c.text.size() + 4096);
    EXPECT_TRUE(json_text::isValidUTF8(saved));
    for (const auto& k : c.kept) EXPECT_NE(compact(saved).find(k), std::string::npos) << k.substr(0, 40);
    for (const auto& g : c.gone) EXPECT_EQ(compact(saved).find(g), std::string::npos) << g;
    auto again = loadDetectSettings(d.path);
    EXPECT_FALSE(again->isReadOnly());
    EXPECT_EQ(again->camera(c.cam), s->camera(c.cam));
    ASSERT_TRUE(again->setCloudUpload(true));
    EXPECT_TRUE(readText(d.file("detection.json")) == saved);
  }
}

// The program never writes a file it would refuse to read at the next start.
TEST(DetectSettings, FileAtTheSizeLimit) {
  const std::string head = R"({"version":1,"cameras":{"c":{"mode":"motion"}},"pad":")";
  const std::string text = head + std::string(kDetectFileMax - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(text.size(), kDetectFileMax);
  tmpDir d;
  writeText(d.file("detection.json"), text);
  auto s = loadDetectSettings(d.path);
  ASSERT_FALSE(s->isReadOnly());
  EXPECT_EQ(s->camera("c").Mode, "motion");
  // Re-indented, the same content no longer fits: the save is refused and nothing changes.
  auto r = s->patchCamera("c", {.Mode = "off"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errDataNotWritten));
  EXPECT_EQ(s->camera("c").Mode, "motion");
  EXPECT_TRUE(readText(d.file("detection.json")) == text);
}

TEST(DetectSettings, ClipsMemberDecoding) {
  struct Case {
    std::string clips;
    int64_t days, max;
  };
  const Case cases[] = {
      {R"({"retain_days":31,"max_bytes":2147483648})", 7, 2 * kGiB},
      {R"({"retain_days":30,"max_bytes":107374182400})", 30, 100 * kGiB},
      {R"({"retain_days":1,"max_bytes":1073741823})", 1, kClipsMaxDefault},
      {R"({"retain_days":"3","max_bytes":2147483648})", 7, kClipsMaxDefault},  // wrong type: both default
      {R"({"retain_days":3.0})", 7, kClipsMaxDefault},
      {R"({"retain_days":null,"max_bytes":2147483648})", 7, 2 * kGiB},
      {R"([3])", 7, kClipsMaxDefault},
  };
  for (const auto& c : cases) {
    tmpDir d;
    writeText(d.file("detection.json"), R"({"version":1,"clips":)" + c.clips + "}");
    auto s = loadDetectSettings(d.path);
    EXPECT_EQ(s->clipsConfig().retainDays, c.days) << c.clips;
    EXPECT_EQ(s->clipsConfig().maxBytes, c.max) << c.clips;
  }
}

TEST(DetectSettings, InvalidValuesAreRefusedBeforeAnything) {
  tmpDir d;
  auto s = loadDetectSettings(d.path);
  struct Case {
    camSettingsPatch patch;
    std::string text;
    const ErrorId* id;
  };
  const Case cases[] = {
      {{.Mode = "person"}, "режим \"person\": режим детекции недоступен", &errDetectModeUnavailable},
      {{.Mode = "objects"}, "режим \"objects\": режим детекции недоступен", &errDetectModeUnavailable},
      {{.Mode = "fast"}, "mode: неизвестное значение настройки детекции", &errDetectBadValue},
      {{.Mode = "", .Sensitivity = "x"}, "mode: неизвестное значение настройки детекции", &errDetectBadValue},
      {{.Sensitivity = "Low"}, "sensitivity: неизвестное значение настройки детекции", &errDetectBadValue},
      {{.Sensitivity = "low", .Source = "onvif"}, "source: неизвестное значение настройки детекции",
       &errDetectBadValue},
  };
  for (const auto& c : cases) {
    auto r = s->patchCamera("c", c.patch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_TRUE(r.error().is(*c.id)) << c.text;
  }
  auto e1 = s->setClipsConfig(31, std::nullopt);
  EXPECT_EQ(e1.error().message(), "clips_retain_days: неизвестное значение настройки детекции");
  EXPECT_TRUE(e1.error().is(errDetectBadValue));
  auto e2 = s->setClipsConfig(7, kGiB - 1);
  EXPECT_EQ(e2.error().message(), "clips_max_bytes: неизвестное значение настройки детекции");
  EXPECT_FALSE(fs::exists(d.file("detection.json")));
}

TEST(DetectSettings, FailedSaveRestoresMemory) {
  tmpDir d;
  auto s = loadDetectSettings(d.path);
  ASSERT_TRUE(s->patchCamera("c", {.Mode = "motion", .Sensitivity = "high", .Clip = true}));
  const std::string before = readText(d.file("detection.json"));
  {
    FailingRename fr;
    EXPECT_FALSE(s->patchCamera("c", {.Mode = "off", .Sensitivity = "low"}));
    EXPECT_FALSE(s->patchCamera("new", {.Mode = "motion"}));
    EXPECT_FALSE(s->setCloudAndClips(false, 3, 2 * kGiB));
    EXPECT_FALSE(s->setSupport("c", "snapshot"));
    EXPECT_FALSE(s->deleteCamera("c"));
    EXPECT_FALSE(s->updateClipStorage([](std::string_view) -> Result<std::string> { return "{\"a\":1}"; }));
  }
  auto cam = s->camera("c");
  EXPECT_EQ(cam.Mode, "motion");
  EXPECT_EQ(cam.Sensitivity, "high");
  EXPECT_TRUE(cam.Clip);
  EXPECT_TRUE(cam.Support.empty());
  EXPECT_FALSE(s->all().contains("new"));
  EXPECT_TRUE(s->cloudUploadEnabled());
  EXPECT_EQ(s->clipsConfig().retainDays, 7);
  EXPECT_EQ(s->clipsConfig().maxBytes, kClipsMaxDefault);
  EXPECT_TRUE(s->clipStorageRaw().empty());
  EXPECT_EQ(readText(d.file("detection.json")), before);
}

TEST(DetectSettings, SupportAndClipStorage) {
  tmpDir d;
  auto s = loadDetectSettings(d.path);
  ASSERT_TRUE(s->setSupport("c", "camera"));
  EXPECT_EQ(s->camera("c").Support, "camera");
  EXPECT_EQ(s->camera("c").Mode, "off");  // a default entry was created
  auto mtime = fs::last_write_time(d.file("detection.json"));
  fs::remove(d.file("detection.json"));
  ASSERT_TRUE(s->setSupport("c", "camera"));  // unchanged: nothing is written
  EXPECT_FALSE(fs::exists(d.file("detection.json")));
  (void)mtime;

  ASSERT_TRUE(s->updateClipStorage([](std::string_view cur) -> Result<std::string> {
    EXPECT_TRUE(cur.empty());
    return std::string(R"({"active":{"path":"/x","n":2.50}})");
  }));
  EXPECT_NE(readText(d.file("detection.json")).find("\"clip_storage\": {\n    \"active\": {\n      \"path\": \"/x\",\n      \"n\": 2.50\n    }\n  },"),
            std::string::npos);
  EXPECT_FALSE(s->updateClipStorage([](std::string_view) -> Result<std::string> { return std::string("{bad"); }));
  ASSERT_TRUE(s->updateClipStorage([](std::string_view) -> Result<std::string> { return std::string(); }));
  EXPECT_EQ(readText(d.file("detection.json")).find("clip_storage"), std::string::npos);
}

TEST(DetectJson, ReindentKeepsTokens) {
  struct Case {
    std::string raw, out;
    int depth = 0;
  };
  const int k = json_text::kIndentLevels;
  const auto pad = [](int level) { return std::string(size_t(level) * 2, ' '); };
  const Case cases[] = {
      {"1.50", "1.50"},
      {"-0", "-0"},
      {" \"a b\\\" \\n\" ", "\"a b\\\" \\n\""},
      {"[ ]", "[]"},
      {"{\"k\" : [1 ,{ \"z\":null}]}", "{\n  \"k\": [\n    1,\n    {\n      \"z\": null\n    }\n  ]\n}"},
      {"{\"a\":1,\"a\":2}", "{\n  \"a\": 1,\n  \"a\": 2\n}"},  // duplicates stay
      // Past the last indented level a value is written compactly, the rest as before.
      {"{\"a\" : [1, {\"b\": 2}], \"c\":[]}",
       "{\n" + pad(k) + "\"a\": [1,{\"b\":2}],\n" + pad(k) + "\"c\": []\n" + pad(k - 1) + "}", k - 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(json_text::isValid(c.raw)) << c.raw;
    std::string out;
    json_text::appendIndented(out, c.raw, c.depth);
    EXPECT_EQ(out, c.out);
  }
  // Brackets inside strings are no nesting.
  EXPECT_EQ(json_text::nesting("[\"[[{\\\"\",{\"]\":[[]]}]"), 4u);
  EXPECT_EQ(json_text::nesting("\"[\""), 0u);
  for (std::string bad : {"01", "1.", "{\"a\"}", "[1,]", "\"\x01\"", "tru", "{} {}", "\"\\x\"", "-"})
    EXPECT_FALSE(json_text::isValid(bad)) << bad;
  EXPECT_FALSE(json_text::isValid(std::string(20000, '[') + std::string(20000, ']')));
  EXPECT_TRUE(json_text::isValid(std::string(20000, '[') + std::string(20000, ']'), SIZE_MAX));
}
