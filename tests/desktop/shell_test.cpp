// The shell over a fake link and a fake window host: one window per burst of opens, the watcher's
// hint-or-quit rule, quitting, and ui-state.json's read-modify-write.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "desktop/shell.h"
#include "support/tmp_dir.h"
#include "support/eventually.h"

namespace krv {
namespace {

using krvtest::eventually;
using krvtest::tmpDir;

struct fakeLink : coreLink, siteBaser {
  std::atomic<int> urls{0}, quits{0};
  std::string base = "https://site.example";
  bool noURL = false;
  void Quit() override { ++quits; }
  std::string SessionURL() override {
    if (noURL) return {};
    // Slow enough that a second open arrives while the first still holds the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return "http://127.0.0.1:1/session?t=" + std::to_string(++urls);
  }
  coreStatus Status() override { return {}; }
  updateOffer UpdateOffer() override { return {"", false}; }
  std::string SiteBase() override { return base; }
};

struct fakeWin : windowHost, baseTaker {
  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<std::shared_ptr<windowEnd>> queues;
  std::atomic<int> raises{0}, closes{0};
  std::string siteBase;
  bool noQueue = false;
  bool failOpen = false;
  void Close() override { ++closes; }
  Result<std::shared_ptr<windowEnd>> Open(const std::string& url) override {
    std::lock_guard lk(mu);
    if (failOpen) return fail(Error("нет окна"));
    opened.push_back(url);
    if (noQueue) return std::shared_ptr<windowEnd>{};
    queues.push_back(std::make_shared<windowEnd>());
    return queues.back();
  }
  void Raise() override { ++raises; }
  void setSiteBase(const std::string& b) override { siteBase = b; }
  std::shared_ptr<windowEnd> last() {
    std::lock_guard lk(mu);
    return queues.empty() ? nullptr : queues.back();
  }
  size_t count() {
    std::lock_guard lk(mu);
    return opened.size();
  }
};

struct shellFixture : ::testing::Test {
  tmpDir dir{"shell"};
  std::shared_ptr<fakeLink> link = std::make_shared<fakeLink>();
  std::shared_ptr<fakeWin> win = std::make_shared<fakeWin>();
  std::atomic<int> hints{0};
  std::unique_ptr<shell> sh = std::make_unique<shell>(link, win, [this] { ++hints; }, dir.path);
};

TEST_F(shellFixture, TwoQuickOpensStartOneWindowAndRaiseIt) {
  std::thread a([&] { sh->OpenUI(); });
  std::thread b([&] { sh->OpenUI(); });
  a.join(), b.join();
  EXPECT_EQ(win->count(), 1u);
  EXPECT_EQ(win->raises.load(), 1);
  EXPECT_TRUE(sh->windowOpen());
  EXPECT_EQ(win->siteBase, "https://site.example");  // handed over before the window opened
}

TEST_F(shellFixture, FirstCloseWithTrayUpShowsTheHintOnceEver) {
  sh->trayUp = true;
  for (int i = 0; i < 3; ++i) {
    sh->OpenUI();
    ASSERT_TRUE(sh->windowOpen());
    win->last()->deliver(true);
    ASSERT_TRUE(eventually([&] { return !sh->windowOpen(); }));
  }
  EXPECT_EQ(hints.load(), 1);
  EXPECT_TRUE(uiStateBool(dir.path, "tray_hint_shown", false));
  EXPECT_EQ(link->quits.load(), 0);
  // Another shell on the same folder (the next run) shows none either.
  shell again(link, win, [this] { ++hints; }, dir.path);
  again.trayUp = true;
  again.OpenUI();
  win->last()->deliver(true);
  ASSERT_TRUE(eventually([&] { return !again.windowOpen(); }));
  EXPECT_EQ(hints.load(), 1);
}

TEST_F(shellFixture, CloseWithoutTrayQuitsTheApplication) {
  sh->OpenUI();
  win->last()->deliver(true);
  ASSERT_TRUE(eventually([&] { return link->quits.load() == 1; }));
  EXPECT_EQ(win->closes.load(), 1);
  EXPECT_EQ(hints.load(), 0);
  sh->OpenUI();  // quitting: nothing opens
  EXPECT_EQ(win->count(), 1u);
}

TEST_F(shellFixture, BrowserFallbackShowsNoHintAndKeepsRunning) {
  for (bool tray : {true, false}) {
    sh->trayUp = tray;
    sh->OpenUI();
    win->last()->deliver(false);
    ASSERT_TRUE(eventually([&] { return !sh->windowOpen(); }));
  }
  EXPECT_EQ(hints.load(), 0);
  EXPECT_EQ(link->quits.load(), 0);
  EXPECT_FALSE(uiStateBool(dir.path, "tray_hint_shown", false));
}

TEST_F(shellFixture, AfterQuitNothingOpensAndAnEndingWindowShowsNoHint) {
  sh->trayUp = true;
  sh->OpenUI();
  auto q = win->last();
  sh->Quit();
  sh->Quit();
  EXPECT_EQ(link->quits.load(), 2);  // harmless twice: the link's quit is once-guarded itself
  q->deliver(true);
  ASSERT_TRUE(eventually([&] { return !sh->windowOpen(); }));
  sh->OpenUI();
  EXPECT_EQ(win->count(), 1u);
  EXPECT_EQ(hints.load(), 0);
}

TEST_F(shellFixture, HostWithoutQueueOpensEveryTimeAndFailuresLeaveNothingOpen) {
  win->noQueue = true;
  sh->OpenUI();
  sh->OpenUI();
  EXPECT_EQ(win->count(), 2u);
  EXPECT_FALSE(sh->windowOpen());
  win->noQueue = false;
  win->failOpen = true;
  sh->OpenUI();
  EXPECT_FALSE(sh->windowOpen());
  win->failOpen = false;
  link->noURL = true;
  sh->OpenUI();
  EXPECT_EQ(win->count(), 2u);
  EXPECT_FALSE(sh->windowOpen());
}

TEST(browserHostTest, OpensEveryAddressAndReturnsNoQueue) {
  std::vector<std::string> got;
  browserHost h([&](const std::string& u) { got.push_back(u); });
  auto q = h.Open("http://127.0.0.1:1/session?t=a");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, nullptr);
  EXPECT_EQ(got, std::vector<std::string>{"http://127.0.0.1:1/session?t=a"});
}

// ---- ui-state.json ----

std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(uiState, ReadsAndWrites) {
  struct row {
    const char* name;
    const char* file;  // nullptr: no file
    bool def, want;
  };
  for (auto r : std::vector<row>{
           {"no file", nullptr, true, true},
           {"damaged", "{not json", true, true},
           {"an array", "[true]", false, false},
           {"a string member", R"({"tray_autostart":"false"})", true, true},
           {"a boolean", R"({"tray_autostart":false})", true, false},
           {"newer version still read", R"({"version":7,"tray_autostart":false})", true, false},
       }) {
    tmpDir d;
    if (r.file) {
      ASSERT_TRUE(writeFileAtomic(d.file("ui-state.json"), r.file)) << r.name;
    }
    EXPECT_EQ(uiStateBool(d.path, "tray_autostart", r.def), r.want) << r.name;
  }
}

TEST(uiState, ClearingAutostartWithoutAFileWritesExactlyTwoMembers) {
  tmpDir d;
  setUIStateBool(d.path, "tray_autostart", false);
  EXPECT_EQ(slurp(d.file("ui-state.json")), R"({"tray_autostart":false,"version":1})");
}

TEST(uiState, OtherMembersSurviveAndDamageIsReplaced) {
  tmpDir d;
  ASSERT_TRUE(writeFileAtomic(d.file("ui-state.json"), R"({"zeta":[1,2],"version":1,"alpha":"x"})"));
  setUIStateBool(d.path, "hide_hint_shown", true);
  EXPECT_EQ(slurp(d.file("ui-state.json")), R"({"alpha":"x","hide_hint_shown":true,"version":1,"zeta":[1,2]})");
  ASSERT_TRUE(writeFileAtomic(d.file("ui-state.json"), "{broken"));
  setUIStateBool(d.path, "tray_hint_shown", true);
  EXPECT_EQ(slurp(d.file("ui-state.json")), R"({"tray_hint_shown":true,"version":1})");
}

TEST(uiState, NewerVersionIsNeverWritten) {
  tmpDir d;
  const std::string v2 = R"({"version":2,"tray_autostart":true})";
  ASSERT_TRUE(writeFileAtomic(d.file("ui-state.json"), v2));
  setUIStateBool(d.path, "tray_autostart", false);
  EXPECT_EQ(slurp(d.file("ui-state.json")), v2);
}

TEST(uiState, LinkIsNotFollowed) {
  tmpDir d;
  ASSERT_TRUE(writeFileAtomic(d.file("elsewhere.json"), R"({"tray_autostart":false})"));
  ASSERT_EQ(::symlink(d.file("elsewhere.json").c_str(), d.file("ui-state.json").c_str()), 0);
  EXPECT_TRUE(uiStateBool(d.path, "tray_autostart", true));
}

TEST(uiState, TwoThreadsSettingTwoMembersKeepBoth) {
  tmpDir d;
  for (int round = 0; round < 50; ++round) {
    std::thread a([&] { setUIStateBool(d.path, "tray_hint_shown", round % 2 == 0); });
    std::thread b([&] { setUIStateBool(d.path, "hide_hint_shown", round % 2 == 0); });
    a.join(), b.join();
    ASSERT_EQ(uiStateBool(d.path, "tray_hint_shown", round % 2 != 0), round % 2 == 0) << round;
    ASSERT_EQ(uiStateBool(d.path, "hide_hint_shown", round % 2 != 0), round % 2 == 0) << round;
  }
}

}  // namespace
}  // namespace krv
