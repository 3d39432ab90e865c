#include "cloud/funnel.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "support/eventually.h"
#include "support/scoped_override.h"
#include "fakes/fake_cloud.h"

namespace krv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using krvtest::eventually;

std::string slurp(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct FunnelTest : ::testing::Test {
  static inline krvtest::FakeCloud* fc = nullptr;
  static void SetUpTestSuite() { fc = new krvtest::FakeCloud(); }
  static void TearDownTestSuite() {
    delete fc;
    fc = nullptr;
  }

  std::string dir;
  std::mutex clockMu;
  TimePoint clock = TimePoint() + 1000h;

  void SetUp() override {
    ASSERT_TRUE(fc->ok()) << fc->why();
    fc->control("clear-log");
    fc->control("clear-scripts");
    fc->control("funnel-status", R"({"status":202})");
    dir = fs::temp_directory_path() / ("krv-funnel-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string statePath() const { return dir + "/funnel-state.json"; }
  void writeState(const std::string& s) const { std::ofstream(statePath()) << s; }
  void advance(Duration d) {
    std::lock_guard lk(clockMu);
    clock += d;
  }

  funnelReporter::options opts(bool withBase = true) {
    funnelReporter::options o;
    o.dataDir = dir;
    if (withBase) o.apiBase = fc->url();
    o.now = [this] {
      std::lock_guard lk(clockMu);
      return clock;
    };
    o.getenv = [](const char*) -> const char* { return nullptr; };
    return o;
  }
  std::unique_ptr<funnelReporter> make(funnelReporter::options o, const Context& ctx = Context::background()) {
    return std::make_unique<funnelReporter>(ctx, std::move(o));
  }
  std::unique_ptr<funnelReporter> make() { return make(opts()); }

  // What the receiver's log holds for the funnel path, bodies parsed.
  static std::vector<Json> posts() {
    std::vector<Json> out;
    for (auto& e : fc->requests("/api/desktop-funnel")) {
      auto j = Json::parse(e["body"].get<std::string>(), nullptr, false);
      j["_aborted"] = e.contains("aborted");
      out.push_back(j);
    }
    return out;
  }
  static std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (auto& j : posts()) out.push_back(j.value("step", "") + ":" + j.value("outcome", "") +
                                          (j.contains("detail") ? ":" + j["detail"].get<std::string>() : ""));
    return out;
  }
  // Grants consent and waits until the consent report went through.
  static void grant(funnelReporter& f) {
    ASSERT_TRUE(f.setConsent("granted", "screen"));
    ASSERT_TRUE(eventually([&] { return f.peek().consentReported; }));
  }
  // Records a sentinel and waits for it: everything recorded before has then been handled. A
  // queue still full from the test's own events would drop the sentinel, so it waits for the
  // queue to drain first.
  static void settle(funnelReporter& f) {
    ASSERT_TRUE(eventually([&] { return f.peek().queued == 0; }));
    f.record("open_plans", "ok", "billing");
    ASSERT_TRUE(eventually([] {
      for (auto& s : steps())
        if (s == "open_plans:ok:billing") return true;
      return false;
    }));
  }
};

TEST_F(FunnelTest, RecordKeepsOnlyWhatTheTablesAllow) {
  auto f = make();
  grant(*f);
  struct {
    const char *step, *outcome, *detail;
    std::optional<int64_t> count;
  } in[] = {
      {"camera_patch", "ok", "manual", {}},         // no detail allowed: dropped
      {"camera_add", "ok", "manual", 2},            // kept with its count
      {"camera_add", "ok", "manual", 3},            // same key, first still in flight
      {"auth_login", "ok", "", 5},                  // count removed
      {"camera_scan", "found", "", -5},             // clamped to 0
      {"camera_scan", "empty", "no_reply", 5000},   // clamped to 1024
      {"camera_scan", "empty", "", {}},             // no count member at all
      {"camera_add", "bogus", "", {}},              // unknown outcome
      {"nothing", "ok", "", {}},                    // unknown step
      {"lang_screen", "shown", "", {}},             // interface steps go through recordUI
      {"host_started", "ok", "service", 9},         // no count allowed
  };
  for (auto& e : in) f->record(e.step, e.outcome, e.detail, e.count);
  settle(*f);
  std::vector<Json> got;
  for (auto& j : posts())
    if (j["step"] != "stats_consent" && j["step"] != "open_plans") got.push_back(j);
  std::vector<std::string> want = {
      R"({"step":"camera_add","outcome":"ok","detail":"manual","count":2,"first_time":true})",
      R"({"step":"camera_add","outcome":"ok","detail":"manual","count":3})",
      R"({"step":"auth_login","outcome":"ok","first_time":true})",
      R"({"step":"camera_scan","outcome":"found","count":0,"first_time":true})",
      R"({"step":"camera_scan","outcome":"empty","detail":"no_reply","count":1024,"first_time":true})",
      R"({"step":"camera_scan","outcome":"empty"})",
      R"({"step":"host_started","outcome":"ok","detail":"service","first_time":true})",
  };
  ASSERT_EQ(got.size(), want.size());
  const std::string id = f->peek().funnelID;
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
  for (size_t i = 0; i < want.size(); i++) {
    Json w = Json::parse(want[i]);
    w["platform"] = "windows";
    w["app_version"] = "0.5.1";
    w["funnel_id"] = id;
    w["_aborted"] = false;
    EXPECT_EQ(got[i], w) << i;
  }
  // The members go out in the receiver's order.
  auto raw = fc->requests("/api/desktop-funnel")[1]["body"].get<std::string>();
  EXPECT_EQ(raw.rfind(R"({"step":"camera_add","outcome":"ok","detail":"manual","count":2,"first_time":true,"platform":"windows","app_version":"0.5.1","funnel_id":")", 0), 0u) << raw;
}

TEST_F(FunnelTest, ThrottleWindows) {
  auto f = make();
  grant(*f);
  f->record("ui_opened", "ok", "app");
  advance(4min + 59s);
  f->record("ui_opened", "ok", "app");  // within 5 minutes of the queued one
  advance(1s);
  f->record("ui_opened", "ok", "app");
  f->record("camera_stream_view", "live", "tile", 3);
  advance(9min);
  f->record("camera_stream_view", "live", "full", 3);  // same key, inside 10 minutes
  f->record("camera_stream_view", "error", "full");    // another key
  f->record("camera_add", "ok", "", 1);
  f->record("camera_add", "ok", "", 1);  // not throttled
  settle(*f);
  EXPECT_EQ(steps(), (std::vector<std::string>{"stats_consent:granted:fresh", "ui_opened:ok:app", "ui_opened:ok:app",
                                               "camera_stream_view:live:tile", "camera_stream_view:error:full",
                                               "camera_add:ok", "camera_add:ok", "open_plans:ok:billing"}));
}

TEST_F(FunnelTest, LanguageEventsBeforeTheAnswer) {
  auto f = make();
  for (int i = 0; i < 9; i++) f->recordUI("lang_screen", "shown", i == 8 ? "ru" : "de", 10);
  f->recordUI("add_screen", "shown", "first", std::nullopt);  // no interface event but lang_ is kept
  EXPECT_EQ(f->peek().pending, 8u);
  auto file = Json::parse(slurp(statePath()));
  EXPECT_EQ(file["pending_lang"].size(), 8u);
  EXPECT_EQ(file["pending_lang"][0], Json::parse(R"({"step":"lang_screen","outcome":"shown","detail":"de","count":10})"));
  EXPECT_TRUE(posts().empty());

  // The answer: first the consent event, then the eight kept events, then what comes after.
  grant(*f);
  f->recordUI("add_screen", "shown", "menu", std::nullopt);
  settle(*f);
  auto s = steps();
  ASSERT_EQ(s.size(), 11u);
  EXPECT_EQ(s[0], "stats_consent:granted:fresh");
  for (int i = 1; i <= 8; i++) EXPECT_EQ(s[size_t(i)], "lang_screen:shown:de") << i;
  EXPECT_EQ(s[9], "add_screen:shown:menu");
  EXPECT_EQ(posts()[1]["first_time"], true);
  EXPECT_FALSE(posts()[2].contains("first_time"));  // the key is in seen after the first
  file = Json::parse(slurp(statePath()));
  EXPECT_FALSE(file.contains("pending_lang"));
  EXPECT_EQ(file["consent_reported"], true);
}

TEST_F(FunnelTest, DenyDropsKeptEventsAndGrantAgainStartsOver) {
  auto f = make();
  f->recordUI("lang_other_open", "menu", "", std::nullopt);
  f->recordUI("lang_screen", "skipped", "", 2);
  ASSERT_EQ(f->peek().pending, 2u);
  ASSERT_TRUE(f->setConsent("denied", "screen"));
  EXPECT_EQ(f->peek().pending, 0u);
  EXPECT_FALSE(Json::parse(slurp(statePath())).contains("pending_lang"));
  f->recordUI("lang_other_open", "menu", "", std::nullopt);  // nothing is kept after "denied"
  EXPECT_EQ(f->peek().pending, 0u);

  ASSERT_TRUE(f->setConsent("granted", "status"));
  ASSERT_TRUE(eventually([&] { return f->peek().consentReported; }));
  std::string id1 = f->peek().funnelID;
  ASSERT_TRUE(f->setConsent("denied", "status"));
  EXPECT_EQ(f->peek().funnelID, "");
  EXPECT_EQ(Json::parse(slurp(statePath())).count("funnel_id"), 0u);
  ASSERT_TRUE(f->setConsent("granted", "screen"));
  ASSERT_TRUE(eventually([&] { return f->peek().consentReported; }));
  std::string id2 = f->peek().funnelID;
  EXPECT_NE(id1, id2);
  auto p = posts();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0]["outcome"], "enabled");
  EXPECT_EQ(p[0]["funnel_id"], id1);
  EXPECT_EQ(p[1]["outcome"], "granted");
  EXPECT_EQ(p[1]["funnel_id"], id2);
  EXPECT_EQ(p[1]["detail"], "fresh");
  EXPECT_EQ(p[1]["first_time"], true);  // seen was emptied with the new consent
  // Answers other than the two words and a repeated answer change nothing.
  auto gen = f->peek().gen;
  EXPECT_TRUE(f->setConsent("maybe", "screen"));
  EXPECT_TRUE(f->setConsent("granted", "status"));
  EXPECT_EQ(f->peek().gen, gen);
}

TEST_F(FunnelTest, StateFileLoadTable) {
  const std::string validID(32, 'a');
  std::string nineKept;
  for (int i = 0; i < 9; i++) nineKept += std::string(i ? "," : "") + R"({"step":"lang_other_open","outcome":"menu"})";
  struct {
    const char* name;
    std::string content;  // "" with link/dir set, or no file
    bool link = false, dirAtPath = false, noFile = false, renameFails = false;
    const char* consent;
    bool readOnly;
    const char* kind = "fresh";
    bool isTest = false;
    size_t pending = 0;
    bool untouched = false;   // the file's bytes stay as they were
    bool quarantined = false;
    bool newID = false;       // a granted state gets a fresh id
  } cases[] = {
      {"missing", "", false, false, true, false, "none", false},
      {"newer", R"({"version":3,"consent":"granted"})", false, false, false, false, "denied", true, "fresh", false, 0, true},
      {"newer fraction", R"({"version":2.5})", false, false, false, false, "denied", true, "fresh", false, 0, true},
      {"array", "[]", false, false, false, false, "none", false, "fresh", false, 0, false, true},
      {"array, rename fails", "[]", false, false, false, true, "denied", true, "fresh", false, 0, true},
      {"not json", "{\"version\":2,", false, false, false, false, "none", false, "fresh", false, 0, false, true},
      {"version 0", R"({"version":0})", false, false, false, false, "none", false, "fresh", false, 0, false, true},
      {"no version", R"({"consent":"granted"})", false, false, false, false, "none", false, "fresh", false, 0, false, true},
      {"version as text", R"({"version":"2"})", false, false, false, false, "none", false, "fresh", false, 0, false, true},
      {"seen of wrong type", R"({"version":2,"seen":[],"consent":"none"})", false, false, false, false, "none", false,
       "fresh", false, 0, false, true},
      {"version 1 test", R"({"version":1,"is_test":true,"consent":"granted"})", false, false, false, false, "none",
       false, "upgrade", true},
      {"granted, bad id", R"({"version":2,"funnel_id":"XYZ","seen":{"camera_add:ok":true},"consent":"granted","install_kind":"upgrade","consent_sent":true,"consent_reported":true})",
       false, false, false, false, "granted", false, "upgrade", false, 0, false, false, true},
      {"unknown consent", R"({"version":2,"consent":"maybe","install_kind":"odd","pending_lang":[{"step":"lang_screen","outcome":"shown"}]})",
       false, false, false, false, "denied", false},
      {"none keeps valid pending",
       R"({"version":2,"funnel_id":")" + validID + R"(","consent":"none","install_kind":"fresh","pending_lang":[{"step":"lang_screen","outcome":"shown","detail":"pt-BR","count":7},{"step":"add_screen","outcome":"shown"},{"step":"lang_screen","outcome":"chosen_same","detail":"xx"},{"step":"lang_other_open","outcome":"menu"}]})",
       false, false, false, false, "none", false, "fresh", false, 2},
      // Each member of the wrong type sends the whole file aside.
      {"id as a number", R"({"version":2,"funnel_id":7,"consent":"none"})", false, false, false, false, "none", false,
       "fresh", false, 0, false, true},
      {"flag as text", R"({"version":2,"consent":"granted","consent_sent":"yes"})", false, false, false, false, "none",
       false, "fresh", false, 0, false, true},
      {"mark not a flag", R"({"version":2,"seen":{"camera_add:ok":1},"consent":"none"})", false, false, false, false,
       "none", false, "fresh", false, 0, false, true},
      {"pending not a list", R"({"version":2,"consent":"none","pending_lang":{}})", false, false, false, false, "none",
       false, "fresh", false, 0, false, true},
      {"pending without a step", R"({"version":2,"consent":"none","pending_lang":[{"outcome":"shown"}]})", false, false,
       false, false, "none", false, "fresh", false, 0, false, true},
      {"pending count as text",
       R"({"version":2,"consent":"none","pending_lang":[{"step":"lang_screen","outcome":"shown","count":"7"}]})", false,
       false, false, false, "none", false, "fresh", false, 0, false, true},
      // Version 1 holds only the test mark: whatever else it has is not read.
      {"version 1 with other members", R"({"version":1,"funnel_id":7,"consent":"maybe","seen":[]})", false, false,
       false, false, "none", false, "upgrade"},
      {"pending past the limit", R"({"version":2,"consent":"none","install_kind":"fresh","pending_lang":[)" + nineKept +
       "]}", false, false, false, false, "none", false, "fresh", false, kFunnelPendingMax},
      {"link", "", true, false, false, false, "denied", true, "fresh", false, 0, true},
      {"folder at the path", "", false, true, false, false, "denied", true, "fresh", false, 0, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string target = dir + "/elsewhere.json";
    if (c.link) {
      std::ofstream(target) << R"({"version":2,"consent":"granted","install_kind":"fresh"})";
      fs::create_symlink(target, statePath());
    } else if (c.dirAtPath) {
      fs::create_directories(statePath());
    } else if (!c.noFile) {
      writeState(c.content);
    }
    auto o = opts(false);
    if (c.renameFails)
      o.rename = [](const char*, const char*) {
        errno = EACCES;
        return -1;
      };
    auto f = make(std::move(o));
    auto s = f->peek();
    EXPECT_EQ(s.consent, c.consent);
    EXPECT_EQ(s.readOnly, c.readOnly);
    EXPECT_EQ(s.installKind, c.kind);
    EXPECT_EQ(s.isTest, c.isTest);
    EXPECT_EQ(s.pending, c.pending);
    if (c.link) {
      EXPECT_TRUE(fs::is_symlink(statePath()));
      EXPECT_EQ(slurp(target), R"({"version":2,"consent":"granted","install_kind":"fresh"})");
    } else if (c.untouched && !c.dirAtPath) {
      EXPECT_EQ(slurp(statePath()), c.content);
    }
    std::vector<std::string> corrupt;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(".corrupt-") != std::string::npos) corrupt.push_back(e.path().filename());
    if (c.quarantined) {
      ASSERT_EQ(corrupt.size(), 1u);
      EXPECT_TRUE(std::regex_match(corrupt[0], std::regex(R"(funnel-state\.json\.corrupt-[0-9]{19})"))) << corrupt[0];
      EXPECT_EQ(slurp(dir + "/" + corrupt[0]), c.content);
    } else {
      EXPECT_TRUE(corrupt.empty());
    }
    if (!c.readOnly) {
      // Written back as version 2.
      auto j = Json::parse(slurp(statePath()), nullptr, false);
      ASSERT_TRUE(j.is_object());
      EXPECT_EQ(j["version"], 2);
      EXPECT_EQ(j["consent"], c.consent);
      EXPECT_EQ(j["install_kind"], c.kind);
      EXPECT_EQ(j.value("is_test", false), c.isTest);
      EXPECT_TRUE(j["seen"].is_object());
      if (c.newID) {
        EXPECT_TRUE(std::regex_match(j["funnel_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
        EXPECT_TRUE(j["seen"].empty());
        EXPECT_FALSE(j.contains("consent_sent"));
        EXPECT_EQ(j["consent_outcome"], "granted");
      } else {
        EXPECT_FALSE(j.contains("funnel_id"));
      }
      if (c.pending == 2) {
        EXPECT_EQ(j["pending_lang"][0], Json::parse(R"({"step":"lang_screen","outcome":"shown","detail":"pt","count":10})"));
      }
    } else {
      // A read-only reporter refuses "granted", accepts "denied" without change, records nothing.
      auto st = f->setConsent("granted", "screen");
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().is(errFunnelReadOnly));
      EXPECT_TRUE(f->setConsent("denied", "screen"));
      f->recordUI("lang_screen", "shown", "", std::nullopt);
      EXPECT_EQ(f->peek().pending, 0u);
    }
  }
}

// A consistent granted state is taken as it stands: its id, marks and consent flags survive the
// start (a lost id would count the same user again as new), and the file is not written.
TEST_F(FunnelTest, AGrantedStateIsKeptAsItWas) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string content = R"({"version":2,"funnel_id":")" + id +
                              R"(","seen":{"camera_add:ok":true,"camera_add:save_failed":false,"gone:step":true},)"
                              R"("consent":"granted","install_kind":"upgrade","consent_outcome":"enabled",)"
                              R"("consent_sent":true,"consent_reported":true})";
  writeState(content);
  auto f = make(opts(false));
  auto s = f->peek();
  EXPECT_EQ(s.consent, "granted");
  EXPECT_FALSE(s.readOnly);
  EXPECT_EQ(s.funnelID, id);
  EXPECT_EQ(s.seen, std::vector<std::string>{"camera_add:ok"});
  EXPECT_EQ(s.installKind, "upgrade");
  EXPECT_EQ(s.consentOutcome, "enabled");
  EXPECT_TRUE(s.consentSent);
  EXPECT_TRUE(s.consentReported);
  EXPECT_EQ(slurp(statePath()), content);
}

TEST_F(FunnelTest, TestMarksAndVersion) {
  struct {
    const char* env;
    const char* version;
    bool flag;
    bool isTest;
    const char* sent;
  } cases[] = {
      {" 1 \t", "0.5.1", false, true, "0.5.1"},
      {"true", "0.5.1", false, false, "0.5.1"},
      {"11", "0.5.1", false, false, "0.5.1"},
      {nullptr, "0.6.0-rc1", false, true, "0.6.0-rc1"},
      {nullptr, "0.6.0-dev+3", false, true, "0.6.0-dev+3"},
      {nullptr, "0.5.1", true, true, "0.5.1"},
      {nullptr, "a23456789012345678901234567890123", false, false, "unknown"},  // 33 characters
      {nullptr, "a2345678901234567890123456789012", false, false, "a2345678901234567890123456789012"},
      {nullptr, ".5", false, false, "unknown"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "-") + " " + c.version);
    auto o = opts(false);
    o.dataDir.clear();
    o.version = c.version;
    o.test = c.flag;
    const char* env = c.env;
    o.getenv = [env](const char* n) -> const char* { return std::string_view(n) == "KORVANE_FUNNEL_TEST" ? env : nullptr; };
    auto f = make(std::move(o));
    EXPECT_EQ(f->peek().isTest, c.isTest);
    funnelEvent ev;
    ev.key = funnelKeyID("host_started", "ok");
    ev.isTest = c.isTest;
    auto j = Json::parse(f->encodeEvent(ev));
    EXPECT_EQ(j["app_version"], c.sent);
    EXPECT_EQ(j.value("is_test", false), c.isTest);
  }
  EXPECT_FALSE(fs::exists(statePath()));  // no data folder: nothing written
}

TEST_F(FunnelTest, ConsentEventRetriedAfter503) {
  fc->control("script", R"({"path":"/api/desktop-funnel","status":503,"times":2})");
  auto f = make();
  ASSERT_TRUE(f->setConsent("granted", "screen"));
  ASSERT_TRUE(eventually([] { return fc->requests("/api/desktop-funnel").size() == 1; }));
  f->record("camera_add", "ok", "onvif", 1);  // the report fails again: dropped
  ASSERT_TRUE(eventually([&] { return f->peek().queued == 0 && f->peek().inFlight.empty(); }));
  f->record("camera_add", "ok", "rtsp_scan", 1);
  ASSERT_TRUE(eventually([] { return fc->requests("/api/desktop-funnel").size() == 4; }));
  EXPECT_EQ(steps(), (std::vector<std::string>{"stats_consent:granted:fresh", "stats_consent:granted:fresh",
                                               "stats_consent:granted:fresh", "camera_add:ok:rtsp_scan"}));
  EXPECT_TRUE(f->peek().consentReported);
  auto p = posts();
  EXPECT_EQ(p[3]["first_time"], true);  // the dropped one never took the mark
}

TEST_F(FunnelTest, ConsentEventRefusedWith400IsPassedOver) {
  std::string logDir = dir;
  ASSERT_TRUE(setupLogFile(logDir));
  auto f = make();
  f->recordUI("lang_screen", "shown", "fr", std::nullopt);
  f->recordUI("lang_other_select", "menu", "it", std::nullopt);
  fc->control("script", R"({"path":"/api/desktop-funnel","status":400})");
  ASSERT_TRUE(f->setConsent("granted", "status"));
  ASSERT_TRUE(eventually([&] { return f->peek().consentReported; }));
  f->record("camera_add", "ok", "", 1);
  settle(*f);
  closeLogFile();
  EXPECT_EQ(steps(), (std::vector<std::string>{"stats_consent:enabled:fresh", "lang_screen:shown:fr",
                                               "lang_other_select:menu:it", "camera_add:ok", "open_plans:ok:billing"}));
  auto log = slurp(logDir + "/logs/host.log");
  EXPECT_NE(log.find("воронка: приёмник отклонил stats_consent/enabled: 400"), std::string::npos) << log;
  auto seen = f->peek().seen;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "stats_consent:enabled"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "lang_screen:shown"), 1);
}

TEST_F(FunnelTest, WithdrawnConsentVoidsTheQueue) {
  auto f = make();
  grant(*f);
  fc->control("script", R"({"path":"/api/desktop-funnel","delayMs":1500})");
  f->record("camera_add", "ok", "onvif", 1);
  ASSERT_TRUE(eventually([] { return fc->requests("/api/desktop-funnel").size() == 2; }));
  // Queued while the loop waits for the receiver.
  f->record("camera_add", "ok", "manual", 1);
  f->record("camera_scan", "found", "", 1);
  EXPECT_EQ(f->peek().queued, 2u);
  ASSERT_TRUE(f->setConsent("denied", "status"));
  ASSERT_TRUE(eventually([&] { return f->peek().queued == 0 && f->peek().inFlight.empty(); }));
  f->close();
  EXPECT_EQ(steps(), (std::vector<std::string>{"stats_consent:granted:fresh", "camera_add:ok:onvif"}));
}

TEST_F(FunnelTest, FirstTimeMarkSurvivesAFailure) {
  auto f = make();
  grant(*f);
  fc->control("script", R"({"path":"/api/desktop-funnel","status":500})");
  f->record("camera_add", "ok", "manual", 1);  // fails
  ASSERT_TRUE(eventually([] { return fc->requests("/api/desktop-funnel").size() == 2; }));
  ASSERT_TRUE(eventually([&] { return f->peek().inFlight.empty(); }));
  f->record("camera_add", "ok", "manual", 1);
  ASSERT_TRUE(eventually([&] { return f->peek().seen.size() == 2; }));
  f->record("camera_add", "ok", "manual", 1);
  settle(*f);
  auto p = posts();
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[1]["first_time"], true);
  EXPECT_EQ(p[2]["first_time"], true);  // again, since the first failed
  EXPECT_FALSE(p[3].contains("first_time"));
  auto file = Json::parse(slurp(statePath()));
  EXPECT_EQ(file["seen"]["camera_add:ok"], true);
  EXPECT_EQ(file["seen"]["stats_consent:granted"], true);
}

TEST_F(FunnelTest, FullQueueDropsWithoutTouchingTheMarks) {
  auto f = make();
  grant(*f);
  fc->control("script", R"({"path":"/api/desktop-funnel","delayMs":2500})");
  f->record("camera_add", "ok", "onvif", 1);
  ASSERT_TRUE(eventually([] { return fc->requests("/api/desktop-funnel").size() == 2; }));
  for (int i = 0; i < int(kFunnelQueue); i++) f->record("camera_scan", "found", "", i);
  EXPECT_EQ(f->peek().queued, kFunnelQueue);
  f->record("ui_opened", "ok", "app");  // no room: dropped, and neither throttled nor in flight
  EXPECT_EQ(f->peek().inFlight, (std::vector<std::string>{"camera_scan:found", "camera_add:ok"}));
  ASSERT_TRUE(eventually([&] { return f->peek().queued == 0; }));
  f->record("ui_opened", "ok", "app");
  settle(*f);
  auto s = steps();
  EXPECT_EQ(std::count(s.begin(), s.end(), "ui_opened:ok:app"), 1);
  EXPECT_EQ(std::count(s.begin(), s.end(), "camera_scan:found"), int(kFunnelQueue));
  EXPECT_EQ(posts()[s.size() - 2]["first_time"], true);  // the ui_opened that got in
}

TEST_F(FunnelTest, ShutdownDrainIsCutAtTwoSeconds) {
  auto f0 = make();
  grant(*f0);
  f0.reset();
  auto [ctx, cancel] = Context::withCancel(Context::background());
  auto f = make(opts(), ctx);  // consent reported, read from the file
  fc->control("clear-log");
  fc->control("script", R"({"path":"/api/desktop-funnel","delayMs":1000})");
  fc->control("script", R"({"path":"/api/desktop-funnel","delayMs":3000,"times":10})");
  f->record("camera_add", "ok", "onvif", 1);
  ASSERT_TRUE(eventually([] { return fc->requests("/api/desktop-funnel").size() == 1; }));
  f->record("camera_add", "ok", "manual", 1);
  f->record("camera_scan", "found", "", 1);
  f->record("camera_scan", "empty", "", 1);
  cancel();
  f->close();
  auto p = posts();
  ASSERT_EQ(p.size(), 2u) << fc->log().dump();
  EXPECT_EQ(p[0]["detail"], "onvif");
  EXPECT_EQ(p[0]["_aborted"], false);
  EXPECT_EQ(p[1]["detail"], "manual");
  EXPECT_EQ(p[1]["_aborted"], true);  // cut off before the 3 s reply
  EXPECT_TRUE(f->isClosed());
  // The two left over stay unsent, and nothing more is queued.
  EXPECT_EQ(f->peek().queued, 2u);
  f->record("camera_add", "ok", "", 1);
  EXPECT_EQ(f->peek().queued, 2u);
}

TEST_F(FunnelTest, NoReceiverAddress) {
  auto f = make(opts(false));
  ASSERT_TRUE(f->setConsent("granted", "screen"));
  funnelEvent ev;
  ev.key = funnelKeyID("host_started", "ok");
  auto st = f->postFunnel(Context::background(), ev);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errFunnelNoBase));
  f->record("host_started", "ok", "app");
  ASSERT_TRUE(eventually([&] { return f->peek().queued == 0 && f->peek().inFlight.empty(); }));
  EXPECT_FALSE(f->peek().consentReported);
  EXPECT_TRUE(fc->requests("/api/desktop-funnel").empty());
}

TEST_F(FunnelTest, FailedStateWriteLeavesTheConsent) {
  auto f = make(opts(false));
  std::atomic<int> renames{0};
  auto st = [&] {
    krvtest::ScopedOverride failing{atomicWriteOps().rename, [&](const char*, const char*) {
                                      renames++;
                                      errno = EIO;
                                      return -1;
                                    }};
    return f->setConsent("granted", "screen");
  }();
  ASSERT_FALSE(st);
  EXPECT_EQ(renames.load(), 3);  // tried three times
  EXPECT_EQ(f->consentState(), "none");
  EXPECT_EQ(f->peek().gen, 0u);
  EXPECT_EQ(Json::parse(slurp(statePath()))["consent"], "none");
}

TEST_F(FunnelTest, RandomFailureRefusesTheGrant) {
  auto o = opts(false);
  o.random = [](unsigned char*, size_t) -> Status { return fail(Error("no entropy")); };
  auto f = make(std::move(o));
  EXPECT_FALSE(f->setConsent("granted", "screen"));
  EXPECT_EQ(f->consentState(), "none");
}

}  // namespace
}  // namespace krv

namespace krv {
namespace {

// Recording, interface events and consent changes from several threads while the loop delivers:
// no deadlock between the three locks, no lost wake-up, and the file stays whole.
TEST_F(FunnelTest, ConcurrentRecordingAndConsentChanges) {
  auto f = make();
  std::atomic<bool> stop{false};
  std::vector<std::thread> ths;
  for (int t = 0; t < 4; t++)
    ths.emplace_back([&, t] {
      for (int i = 0; !stop.load() && i < 20000; i++) {
        f->record("camera_add", "ok", "manual", i);
        f->record("camera_scan", i % 2 ? "found" : "empty", "", t);
        f->recordUI("lang_screen", "shown", "de", i % 1025);
        if (i % 64 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  for (int i = 0; i < 30; i++) {
    ASSERT_TRUE(f->setConsent(i % 3 == 2 ? "denied" : "granted", i % 2 ? "status" : "screen"));
    ASSERT_TRUE(f->setConsent(i % 3 == 2 ? "granted" : "denied", "status"));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(f->setConsent("granted", "screen"));
  stop = true;
  for (auto& th : ths) th.join();
  settle(*f);
  f->close();
  auto j = Json::parse(slurp(statePath()), nullptr, false);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["consent"], "granted");
  EXPECT_EQ(j["consent_reported"], true);
  // Every consent generation's report precedes its events: the first post with a new funnel id
  // is that id's consent event.
  std::set<std::string> ids;
  for (auto& p : posts()) {
    auto id = p.value("funnel_id", "");
    if (ids.insert(id).second) { EXPECT_EQ(p["step"], "stats_consent") << p.dump(); }
  }
}

}  // namespace
}  // namespace krv
