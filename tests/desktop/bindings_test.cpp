// The folder and clip bindings without a window: the start-folder rule, the picker's busy flag
// and callback, the bridges' guard, the reveal rules, and the link rule of openExternal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "desktop/bindings.h"
#include "support/tmp_dir.h"

namespace krv {
namespace {

using krvtest::tmpDir;

TEST(pickerInitialFolderTest, Rules) {
  tmpDir d;
  ::mkdir(d.file("ok").c_str(), 0700);
  { std::ofstream(d.file("file")) << "x"; }
  auto fixed = [](const std::string&) { return 3; };
  struct row {
    std::string text;
    int drive;
    bool used;
  };
  for (auto r : std::vector<row>{
           {d.file("ok"), 3, true},
           {d.file("ok"), 2, true},   // removable
           {d.file("ok"), 0, false},  // unknown
           {d.file("ok"), 1, false},  // no root
           {d.file("ok"), 4, false},  // network
           {d.file("ok"), 5, false},  // optical
           {d.file("ok"), 6, false},  // RAM disk
           {d.file("missing"), 3, false},
           {d.file("file"), 3, false},
           {"relative/ok", 3, false},
           {"", 3, false},
           {d.file("ok") + "\\x", 3, false},
           {d.file("ok") + "\x7f", 3, false},
           {d.file("ok") + "\n", 3, false},
           {"/" + std::string(520, 'a'), 3, false},
       }) {
    std::string got = pickerInitialFolder(r.text, [&](const std::string&) { return r.drive; });
    EXPECT_EQ(got, r.used ? r.text : "") << r.text.substr(0, 80) << " drive " << r.drive;
  }
  (void)fixed;
  // 520 bytes exactly is still allowed when the folder exists.
  std::string deep = d.path;
  while (deep.size() < 520 - 11) {
    deep += "/aaaaaaaaaa";
    ::mkdir(deep.c_str(), 0700);
  }
  EXPECT_LE(deep.size(), 520u);
  EXPECT_EQ(pickerInitialFolder(deep, [](const std::string&) { return 3; }), deep);
}

// A download goes under a free name in the Downloads folder: a name made safe, and a number
// before the extension while the name is taken, so no file is ever replaced.
TEST(downloadTargetTest, SafeNamesAndNeverAnExistingFile) {
  tmpDir d;
  auto onDisk = [](const std::string& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
  };
  struct row {
    std::string suggested, want;
  };
  for (const auto& r : std::vector<row>{
           {"Korvane_Двор_2026-12-15_10-59-00.mp4", "Korvane_Двор_2026-12-15_10-59-00.mp4"},
           {"../../.bashrc", "_.._.bashrc"},
           {"a/b\\c:d", "a_b_c_d"},
           {"", "download"},
           {"...", "download"},
           {"\xff\xfe", "download"},
       }) {
    EXPECT_EQ(downloadTarget(d.path, r.suggested, onDisk), d.path + "/" + r.want) << r.suggested;
  }

  // Taken names, a dangling link among them, get the next number; a name without an extension
  // gets it at its end.
  { std::ofstream(d.file("clip.mp4")) << "old"; }
  { std::ofstream(d.file("clip (2).mp4")) << "old"; }
  ASSERT_EQ(::symlink("/nonexistent", d.file("clip (3).mp4").c_str()), 0);
  EXPECT_EQ(downloadTarget(d.path, "clip.mp4", onDisk), d.file("clip (4).mp4"));
  { std::ofstream(d.file("notes")) << "old"; }
  EXPECT_EQ(downloadTarget(d.path, "notes", onDisk), d.file("notes (2)"));
  EXPECT_EQ(downloadTarget(d.path, "clip.mp4", [](const std::string&) { return true; }), "");
}

TEST(downloadTargetTest, ThePageHearsWhereOrThatItFailed) {
  EXPECT_EQ(downloadDoneScript("/home/a/Downloads/clip (2).mp4", true),
            R"(window.__kxDownloaded&&window.__kxDownloaded({"path":"/home/a/Downloads/clip (2).mp4"}))");
  EXPECT_EQ(downloadDoneScript("", false), R"(window.__kxDownloaded&&window.__kxDownloaded({"error":"DOWNLOAD_FAILED"}))");
  // A quote or a line break in a folder name cannot end the script early.
  EXPECT_EQ(downloadDoneScript("/x\"\n/y.mp4", true),
            R"(window.__kxDownloaded&&window.__kxDownloaded({"path":"/x\"\n/y.mp4"}))");
}

TEST(pickResultJSONTest, ExactlyOneMember) {
  EXPECT_EQ(pickResultJSON({.path = "/media/x"}), R"({"path":"/media/x"})");
  EXPECT_EQ(pickResultJSON({.cancel = true}), R"({"cancel":true})");
  EXPECT_EQ(pickResultJSON({.error = "PICKER_PANIC"}), R"({"error":"PICKER_PANIC"})");
  EXPECT_EQ(pickResultJSON({}), R"({"error":"PICKER_FAILED"})");
  // A folder name that is not UTF-8 cannot be carried by JSON.
  EXPECT_EQ(pickResultJSON({.path = "/media/\xff\xfe"}), R"({"error":"PICKER_FAILED"})");
}

struct fakeUI {
  std::vector<std::function<void()>> queue;
  std::vector<std::string> evals;
  void drain() {
    for (int i = 0; i < 10 && !queue.empty(); ++i) {
      auto q = std::move(queue);
      queue.clear();
      for (auto& f : q) f();
    }
  }
  pickerWindow win() {
    return {.dispatch = [this](std::function<void()> f) { queue.push_back(std::move(f)); },
            .eval = [this](const std::string& js) { evals.push_back(js); },
            .window = []() -> void* { return nullptr; }};
  }
};

TEST(folderPickerTest, BusyUntilTheDialogReturnsThenTheCallback) {
  fakeUI ui;
  int shown = 0;
  std::string started;
  folderPicker p(ui.win(), [&](void*, const std::string& s) { ++shown, started = s; return pickResult{.cancel = true}; },
                 [](const std::string&) { return 3; });
  auto a = p.pick("/nonexistent-start");
  EXPECT_EQ(a.value, true);
  EXPECT_EQ(shown, 0) << "the dialog waits for two hops";
  auto b = p.pick("");
  EXPECT_EQ(b.failure, "busy");
  ui.drain();
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(started, "") << "a missing start folder is not used";
  EXPECT_FALSE(p.busy());
  ASSERT_EQ(ui.evals.size(), 1u);
  EXPECT_EQ(ui.evals[0], R"(window.__kxFolderPicked&&window.__kxFolderPicked({"cancel":true}))");
  EXPECT_EQ(p.pick("").value, true) << "a new call works after the dialog";
}

TEST(folderPickerTest, AThrowingDialogIsPickerPanicAndNeverLeavesBusy) {
  fakeUI ui;
  folderPicker p(ui.win(), [](void*, const std::string&) -> pickResult { throw std::runtime_error("boom"); },
                 [](const std::string&) { return 3; });
  p.pick("");
  ui.drain();
  EXPECT_FALSE(p.busy());
  ASSERT_EQ(ui.evals.size(), 1u);
  EXPECT_NE(ui.evals[0].find(R"({"error":"PICKER_PANIC"})"), std::string::npos);
}

TEST(guardBridgeTest, ThrowsBecomeNoAccessAndRepliesPassThrough) {
  EXPECT_EQ(guardBridge("prepareClipsDir", []() -> clipPrepResult { throw std::runtime_error("x"); }),
            (Json{{"created", false}, {"error", "CLIPS_DIR_NO_ACCESS"}}));
  EXPECT_EQ(guardBridge("removeEmptyClipsDir", []() -> clipPrepResult { throw 42; }),
            (Json{{"created", false}, {"error", "CLIPS_DIR_NO_ACCESS"}}));
  EXPECT_EQ(guardBridge("prepareClipsDir", [] { return clipPrepResult{.Subdir = "/m/Korvane-Clips", .Created = true}; }),
            (Json{{"subdir", "/m/Korvane-Clips"}, {"created", true}}));
  auto refused = guardBridge("prepareClipsDir", [] { return prepareClipsDirBridge("relative"); });
  EXPECT_EQ(refused["created"], false);
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("CLIPS_DIR_"));
}

TEST(revealTest, PathRulesAndFileKinds) {
  tmpDir d;
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::string ok = d.file(id + ".mp4");
  { std::ofstream(ok) << "x"; }
  ::mkdir(d.file("f").c_str(), 0700);
  std::string dirClip = d.file("f/" + id + ".mp4");
  ::mkdir(dirClip.c_str(), 0700);
  std::string fifo = d.file("p/" + id + ".mp4");
  ::mkdir(d.file("p").c_str(), 0700);
  ::mkfifo(fifo.c_str(), 0600);
  std::string link = d.file("l/" + id + ".mp4");
  ::mkdir(d.file("l").c_str(), 0700);
  ::symlink(ok.c_str(), link.c_str());
  std::vector<std::string> revealed;
  auto rec = [&](const std::string& p) -> Status { revealed.push_back(p); return {}; };
  struct row {
    std::string path;
    const char* want;  // nullptr: ok
  };
  std::string upper = id;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  for (auto r : std::vector<row>{
           {ok, nullptr},
           {d.file(upper + ".mp4"), "CLIP_REVEAL_INVALID"},
           {d.path + "//" + id + ".mp4", "CLIP_REVEAL_INVALID"},
           {d.file(id + ".mp4.bak"), "CLIP_REVEAL_INVALID"},
           {d.file(id + ".MP4"), "CLIP_REVEAL_INVALID"},
           {id + ".mp4", "CLIP_REVEAL_INVALID"},
           {"/" + id + ".mp4", "CLIP_REVEAL_INVALID"},
           {"", "CLIP_REVEAL_INVALID"},
           {d.path + "/\xff/" + id + ".mp4", "CLIP_REVEAL_INVALID"},
           {std::string(d.path + "/a\0b/", 0) + id + ".mp4", "CLIP_REVEAL_INVALID"},
           {d.file("x/../" + id + ".mp4"), "CLIP_REVEAL_INVALID"},
           {dirClip, "CLIP_REVEAL_INVALID"},
           {fifo, "CLIP_REVEAL_INVALID"},
           {link, "CLIP_REVEAL_INVALID"},
           {d.file("4f8fad5b-d9cb-469f-a165-70867728950e.mp4"), "CLIP_REVEAL_NOT_FOUND"},
           {d.file("nodir/" + id + ".mp4"), "CLIP_REVEAL_NOT_FOUND"},
       }) {
    Json got = revealClipFile(r.path, rec);
    if (r.want) EXPECT_EQ(got, (Json{{"error", r.want}})) << r.path;
    else EXPECT_EQ(got, (Json{{"ok", true}})) << r.path;
  }
  EXPECT_EQ(revealed, std::vector<std::string>{ok});
  std::string withNul = d.path + std::string("/a\0b", 4) + "/" + id + ".mp4";
  EXPECT_EQ(revealClipFile(withNul, rec), (Json{{"error", "CLIP_REVEAL_INVALID"}}));
  EXPECT_EQ(revealClipFile(ok, [](const std::string&) -> Status { return fail(Error("no")); }),
            (Json{{"error", "CLIP_REVEAL_FAILED"}}));
  EXPECT_EQ(revealClipFile(ok, [](const std::string&) -> Status { throw std::runtime_error("x"); }),
            (Json{{"error", "CLIP_REVEAL_FAILED"}}));
  EXPECT_TRUE(clipDeviceErrno(ENOMEDIUM));
  EXPECT_FALSE(clipDeviceErrno(EACCES));
}

TEST(revealTest, NoAccessWhenTheFolderCannotBeSearched) {
  tmpDir d;
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ::mkdir(d.file("s").c_str(), 0700);
  std::string clip = d.file("s/" + id + ".mp4");
  { std::ofstream(clip) << "x"; }
  ::chmod(d.file("s").c_str(), 0);
  // Root passes every permission check: the check then runs in a child that became nobody.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    Json got = revealClipFile(clip, [](const std::string&) -> Status { return {}; });
    ::_exit(got == Json{{"error", "CLIP_REVEAL_NO_ACCESS"}} ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 3) GTEST_SKIP() << "cannot become nobody here";
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(openExternalTest, LinkTable) {
  const std::string site = "https://korvane.example";
  struct row {
    std::string link;
    const char* direct;  // what xdg-open gets; nullptr: refused
    bool page = false;
  };
  for (auto r : std::vector<row>{
           {"https://korvane.example/plans?a=1&b=2", "https://korvane.example/plans?a=1&b=2"},
           {"HTTPS://KORVANE.example/x", "https://korvane.example/x"},
           {"https://other.example/", "https://other.example/"},
           {"http://example.com/", nullptr},
           {"javascript:alert(1)", nullptr},
           {"file:///etc/passwd", nullptr},
           {"https://user@korvane.example/", nullptr},
           {"https://korvane.example/auto-login#t=abc", nullptr, true},
           {"https://korvane.example/auto-login?x=1#t=abc", nullptr},
       }) {
    std::vector<std::string> direct, page;
    linkOpeners op{.direct = [&](const std::string& u) -> Status { direct.push_back(u); return {}; },
                   .viaPage = [&](const std::string& u) -> Status { page.push_back(u); return {}; }};
    auto a = openExternal(site, r.link, op);
    if (r.direct) {
      EXPECT_EQ(a.value, true) << r.link;
      EXPECT_EQ(direct, std::vector<std::string>{r.direct}) << r.link;
    } else if (r.page) {
      EXPECT_EQ(a.value, true) << r.link;
      EXPECT_TRUE(direct.empty()) << r.link;
      EXPECT_EQ(page.size(), 1u) << r.link;
    } else {
      EXPECT_EQ(a.failure, "link not allowed") << r.link;
      EXPECT_TRUE(direct.empty() && page.empty()) << r.link;
    }
  }
  // No site base: every link is refused. A failed start is "cannot open link".
  linkOpeners none{.direct = [](const std::string&) -> Status { return {}; }};
  EXPECT_EQ(openExternal("", "https://korvane.example/", none).failure, "link not allowed");
  linkOpeners broken{.direct = [](const std::string&) -> Status { return fail(Error("no xdg-open")); }};
  EXPECT_EQ(openExternal(site, "https://korvane.example/", broken).failure, "cannot open link");
}

}  // namespace
}  // namespace krv
