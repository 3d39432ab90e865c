// The updater against the fake update server (a real HTTP peer on 127.0.0.1), with its clock,
// jitter and timers injected.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/files.h"
#include "core/log.h"
#include "support/eventually.h"
#include "fakes/ready_child.h"
#include "update/update_keys.h"
#include "update/updater.h"
#include "update/updater_routes.h"

using namespace krv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fake server's installer bytes for a size.
std::string fakeInstaller(size_t n) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 31 + 7) & 255);
  return b;
}

Json with(Json a, const Json& b) {
  a.update(b);
  return a;
}

WallTime at(const char* rfc) { return *parsePublishedString(rfc); }

struct fakeTimer {
  Duration d;
  std::function<void()> fn;
  std::shared_ptr<bool> alive;
};

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("krv-upd-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "updates");
    dir = (root / "updates").string();
    ASSERT_TRUE(setupLogFile(root.string()));
    ASSERT_TRUE(k1.writePem((root / "k1.pem").string()));
    auto line = server.start({"node", std::string(KRV_SOURCE_DIR) + "/tests/fakes/update-server/server.mjs", "--key",
                              "k1=" + (root / "k1.pem").string()},
                             true);
    ASSERT_TRUE(line && line->rfind("LISTEN ", 0) == 0) << (line ? *line : "not started");
    port = std::stoi(line->substr(7));
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override {
    u.reset();
    server.stop();
    closeLogFile();
    fs::remove_all(root);
  }

  updater::options opts(std::string current = "1.0.0") {
    updater::options o;
    o.dir = dir;
    o.base = base;
    o.keys = {{"k1", k1.pub()}, {"k2", k2.pub()}};
    o.current = current;
    o.views = [this] { return views.load(); };
    o.now = [this] { return now; };
    o.jitter = [](Duration) { return Duration::zero(); };
    o.launchAfter = [this](Duration d, std::function<void()> fn) {
      auto alive = std::make_shared<bool>(true);
      std::lock_guard lk(tmu);
      timers.push_back({d, std::move(fn), alive});
      return std::function<void()>([alive] { *alive = false; });
    };
    o.installer.launchInstallerFn = [this](const heldInstaller& h, const std::string& path, bool background) -> Status {
      launches.push_back({path, background});
      launchedSha = h.sha256;
      return launchResult;
    };
    return o;
  }
  std::shared_ptr<updater> make(std::string current = "1.0.0") {
    u = updater::create(opts(current));
    return u;
  }
  void ctl(const Json& j) {
    HttpClient c;
    httpReq rq;
    rq.method = "POST";
    rq.url = base + "/_ctl";
    rq.body = j.dump();
    ASSERT_TRUE(c.send(Context::background(), rq));
  }
  Json stats() {
    HttpClient c;
    httpReq rq;
    rq.url = base + "/_stats";
    auto r = c.send(Context::background(), rq);
    return r ? Json::parse(r->body) : Json();
  }
  int count(const std::string& path) { return stats()["counts"].value(path, 0); }
  std::string log() { return slurp((root / "logs" / "host.log").string()); }
  size_t logCount(const std::string& text) {
    auto l = log();
    size_t n = 0;
    for (auto p = l.find(text); p != std::string::npos; p = l.find(text, p + 1)) ++n;
    return n;
  }
  bool has(const std::string& name) { return fs::exists(fs::path(dir) / name); }
  std::string state() { return u->status().state; }
  // Checks and downloads the server's release until "ready".
  void makeReady(const std::string& version) {
    ctl({{"version", version}});
    u->check(Context::background());
    ASSERT_EQ(u->status().latest, version);
    auto d = u->download();
    ASSERT_TRUE(d);
    ASSERT_TRUE(krvtest::eventually([&] { return state() != "downloading"; }));
    ASSERT_EQ(state(), "ready") << u->status().errorCode;
  }
  // Fires the timers that are still live, oldest first.
  void fireTimers() {
    std::vector<fakeTimer> ts;
    {
      std::lock_guard lk(tmu);
      ts.swap(timers);
    }
    for (auto& t : ts)
      if (*t.alive) t.fn();
  }

  fs::path root;
  std::string dir, base;
  int port = 0;
  krvtest::testKey k1, k2;
  krvtest::ReadyChild server{std::chrono::milliseconds(2000)};
  std::shared_ptr<updater> u;
  std::atomic<int64_t> views{0};
  WallTime now = at("2026-05-02T00:00:00Z");
  std::mutex tmu;
  std::vector<fakeTimer> timers;
  std::vector<std::pair<std::string, bool>> launches;
  std::string launchedSha;
  Status launchResult;
};

}  // namespace

TEST_F(Updater, RefusedWithoutKeysOrVersion) {
  auto o = opts();
  o.keys.clear();
  EXPECT_FALSE(updater::create(o));
  EXPECT_NE(log().find("обновления выключены: ключи подписи не заданы"), std::string::npos);
  EXPECT_FALSE(updater::create(opts("v1")));
  EXPECT_NE(log().find("обновления выключены: версия приложения не разобрана"), std::string::npos);
  o = opts();
  o.dir.clear();
  EXPECT_FALSE(updater::create(o));
}

TEST_F(Updater, FetchFailuresKeepTheStateAndLogOnce) {
  struct tc {
    Json ctl;
    std::string text;
  };
  std::vector<tc> cases = {
      {{{"descStatus", 404}}, "сервер обновлений ответил 404"},
      {{{"descStatus", 500}}, "сервер обновлений ответил 500"},
      {{{"sigStatus", 302}}, "сервер обновлений ответил 302"},
  };
  make();
  for (const auto& c : cases) {
    ctl(with({{"reset", true}}, c.ctl));
    EXPECT_EQ(u->check(Context::background()), 6h) << c.text;
    u->check(Context::background());
    EXPECT_EQ(state(), "idle") << c.text;
    EXPECT_EQ(logCount("обновления: " + c.text), 1u) << c.text;
  }
  // No answer at all.
  auto o = opts();
  o.base = "http://127.0.0.1:9";
  u = updater::create(o);
  u->check(Context::background());
  u->check(Context::background());
  EXPECT_EQ(logCount("обновления: сервер обновлений недоступен"), 1u);
  // Every request carried exactly the product's User-Agent.
  auto seen = stats();
  ASSERT_FALSE(seen["agents"].empty());
  for (const auto& a : seen["agents"]) EXPECT_EQ(a, "korvane-host/1.0.0");
}

TEST_F(Updater, RefusedDescriptorsRetrySoonThenError) {
  for (Json c : {Json{{"kid", "k3"}}, Json{{"oversizeDesc", true}}, Json{{"oversizeSig", true}},
                 Json{{"changedDesc", true}}, Json{{"signWith", "none"}}}) {
    SCOPED_TRACE(c.dump());
    make();
    ctl(with({{"reset", true}, {"version", "2.0.0"}}, c));
    EXPECT_EQ(u->check(Context::background()), 60s);
    EXPECT_EQ(state(), "idle");
    EXPECT_EQ(u->check(Context::background()), 6h);
    EXPECT_EQ(state(), "error");
    EXPECT_EQ(u->status().errorCode, "UPDATE_VERIFY_FAILED");
    EXPECT_EQ(u->status().latest, "");
    // A later good descriptor ends the error.
    ctl({{"reset", true}, {"version", "2.0.0"}});
    u->check(Context::background());
    EXPECT_EQ(state(), "idle");
    EXPECT_EQ(u->status().latest, "2.0.0");
  }
  EXPECT_GE(logCount("обновления: дескриптор не принят"), 1u);
}

TEST_F(Updater, HTTPInstallerAddressOnlyOnTheBasesOwnHost) {
  make();
  ctl({{"version", "2.0.0"}, {"urlBase", "http://127.0.0.1:" + std::to_string(port + 1)}});
  u->check(Context::background());
  EXPECT_EQ(u->status().latest, "");
  ctl({{"urlBase", "http://localhost:" + std::to_string(port)}});
  u->check(Context::background());
  EXPECT_EQ(u->status().latest, "");
  ctl({{"urlBase", nullptr}});
  u->check(Context::background());
  EXPECT_EQ(u->status().latest, "2.0.0");
  EXPECT_EQ(u->status().notesURL, "https://example.invalid/notes");
}

TEST_F(Updater, DownloadVerifiesAndSavesTheRelease) {
  make();
  EXPECT_EQ(u->download().error().code, "UPDATE_NONE");
  makeReady("2.0.0");
  auto s = u->status();
  EXPECT_TRUE(s.available);
  EXPECT_EQ(slurp(dir + "/KorvaneSetup-2.0.0.exe"), fakeInstaller(4096));
  EXPECT_TRUE(has("latest.json") && has("latest.json.sig"));
  EXPECT_FALSE(has("KorvaneSetup-2.0.0.exe.part"));
  EXPECT_EQ(u->offer(), (std::pair<std::string, bool>{"2.0.0", true}));
  auto again = u->download();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::pair<int, std::string>{200, "ready"}));
  // A requested check in "ready" answers without asking the server.
  int before = count("/stable/latest.json");
  auto cn = u->checkNow(Context::background());
  ASSERT_TRUE(cn);
  EXPECT_EQ(cn->state, "ready");
  EXPECT_EQ(count("/stable/latest.json"), before);
  auto seen = stats();
  ASSERT_FALSE(seen["agents"].empty());
  for (const auto& a : seen["agents"]) EXPECT_EQ(a, "korvane-host/1.0.0");
  EXPECT_NE(log().find("обновления: версия 2.0.0 загружена и проверена"), std::string::npos);
}

TEST_F(Updater, DownloadFailuresLeaveNoPartFile) {
  struct tc {
    Json ctl;
    std::string code;
  };
  std::vector<tc> cases = {
      {{{"extraByte", true}}, "UPDATE_VERIFY_FAILED"},
      {{{"changedByte", true}}, "UPDATE_VERIFY_FAILED"},
      {{{"fileStatus", 404}}, "UPDATE_DOWNLOAD_FAILED"},
      {{{"fileStatus", 302}}, "UPDATE_DOWNLOAD_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ctl.dump());
    make();
    ctl(Json{{"reset", true}, {"version", "2.0.0"}});
    u->check(Context::background());
    ctl(c.ctl);
    ASSERT_TRUE(u->download());
    ASSERT_TRUE(krvtest::eventually([&] { return state() != "downloading"; }));
    EXPECT_EQ(state(), "error");
    EXPECT_EQ(u->status().errorCode, c.code);
    EXPECT_FALSE(has("KorvaneSetup-2.0.0.exe.part"));
    EXPECT_FALSE(has("KorvaneSetup-2.0.0.exe"));
    EXPECT_FALSE(has("latest.json"));
  }
  // A leftover ".part" (even a planted link) never redirects the new download.
  make();
  ctl(Json{{"reset", true}, {"version", "2.0.0"}});
  u->check(Context::background());
  fs::create_symlink(root / "elsewhere", fs::path(dir) / "KorvaneSetup-2.0.0.exe.part");
  ASSERT_TRUE(u->download());
  ASSERT_TRUE(krvtest::eventually([&] { return state() != "downloading"; }));
  EXPECT_EQ(u->status().errorCode, "UPDATE_DOWNLOAD_FAILED");
  EXPECT_FALSE(fs::exists(root / "elsewhere"));
}

TEST_F(Updater, PresentInstallerIsReusedWithoutARequest) {
  make();
  ctl({{"version", "2.0.0"}});
  u->check(Context::background());
  {
    std::ofstream(dir + "/KorvaneSetup-2.0.0.exe", std::ios::binary) << fakeInstaller(4096);
    std::ofstream(dir + "/KorvaneSetup-1.5.0.exe") << "older";
  }
  ASSERT_TRUE(u->download());
  ASSERT_TRUE(krvtest::eventually([&] { return state() != "downloading"; }));
  EXPECT_EQ(state(), "ready");
  EXPECT_EQ(count("/files/KorvaneSetup-2.0.0.exe"), 0);
  EXPECT_FALSE(has("KorvaneSetup-1.5.0.exe"));  // every other installer goes
}

TEST_F(Updater, ReadyReleaseAndWhatTheServerDescribesNext) {
  make();
  makeReady("2.0.0");
  u->check(Context::background());
  EXPECT_EQ(state(), "ready");
  EXPECT_TRUE(has("KorvaneSetup-2.0.0.exe"));
  ctl({{"version", "3.0.0"}});
  u->check(Context::background());
  EXPECT_EQ(state(), "idle");
  EXPECT_EQ(u->status().latest, "3.0.0");
  EXPECT_FALSE(has("KorvaneSetup-2.0.0.exe"));
  EXPECT_FALSE(has("latest.json"));
  EXPECT_FALSE(has("latest.json.sig"));
  // A check is skipped while downloading.
  ctl({{"fileDelayMs", 1500}});
  ASSERT_TRUE(u->download());
  int before = count("/stable/latest.json");
  EXPECT_EQ(u->checkNow(Context::background()).error().code, "UPDATE_BUSY");
  u->check(Context::background());
  EXPECT_EQ(count("/stable/latest.json"), before);
  ASSERT_TRUE(krvtest::eventually([&] { return state() != "downloading"; }));
  EXPECT_EQ(state(), "ready");
}

TEST_F(Updater, RestoreAtStart) {
  make();
  makeReady("2.0.0");
  u.reset();
  std::ofstream(dir + "/old.PART") << "x";
  std::ofstream(dir + "/notes.txt") << "x";
  // A verified saved release comes back as ready without a request.
  make();
  int before = count("/stable/latest.json");
  u->restoreDir();
  EXPECT_EQ(state(), "ready");
  EXPECT_EQ(u->status().latest, "2.0.0");
  EXPECT_EQ(count("/stable/latest.json"), before);
  EXPECT_FALSE(has("old.PART"));
  EXPECT_TRUE(has("notes.txt"));
  EXPECT_NE(log().find("обновления: найдена загруженная версия 2.0.0"), std::string::npos);

  // A saved descriptor that cannot be read keeps every file.
  fs::rename(fs::path(dir) / "latest.json", root / "saved.json");
  fs::create_symlink(root / "saved.json", fs::path(dir) / "latest.json");
  make();
  u->restoreDir();
  EXPECT_EQ(state(), "idle");
  EXPECT_TRUE(has("KorvaneSetup-2.0.0.exe") && has("latest.json.sig"));
  EXPECT_NE(log().find("обновления: загруженная версия не прочитана при старте, файлы оставлены"), std::string::npos);
  fs::remove(fs::path(dir) / "latest.json");
  fs::rename(root / "saved.json", fs::path(dir) / "latest.json");

  // The running version already is the saved one: the release and its installer go; the
  // freshness file and foreign files stay.
  make("2.0.0");
  u->restoreDir();
  EXPECT_EQ(state(), "idle");
  EXPECT_FALSE(has("KorvaneSetup-2.0.0.exe") || has("latest.json") || has("latest.json.sig"));
  EXPECT_TRUE(has("freshness.json") && has("notes.txt"));
}

TEST_F(Updater, FreshnessFloor) {
  make();
  auto floorFile = dir + "/freshness.json";
  auto writeFloor = [&](const char* t) { std::ofstream(floorFile) << Json{{"published_at", t}}.dump(); };
  struct tc {
    const char* name;
    Json published;      // null: member left out
    const char* clock;
    bool adopted;
    const char* floorAfter;
    const char* logText;
  };
  std::vector<tc> cases = {
      {"older than the floor", "2026-04-30T00:00:00Z", "2026-05-02T00:00:00Z", false, "2026-05-01T00:00:00Z",
       "дескриптор старее уже принятого (время публикации 2026-04-30T00:00:00Z, принято 2026-05-01T00:00:00Z), не принят"},
      {"no publication time", nullptr, "2026-05-02T00:00:00Z", false, "2026-05-01T00:00:00Z",
       "(время публикации нет, принято 2026-05-01T00:00:00Z)"},
      {"a week ahead of the clock", "2026-05-09T00:00:00Z", "2026-05-02T00:00:00Z", true, "2026-05-01T00:00:00Z",
       "время публикации дескриптора 2026-05-09T00:00:00Z впереди часов компьютера, отметка свежести не меняется"},
      {"an hour ago", "2026-05-01T23:00:00Z", "2026-05-02T00:00:00Z", true, "2026-05-01T23:00:00Z", ""},
      // Dropped, the descriptor is judged without it and sets the new floor.
      {"floor three days ahead", "2026-04-01T00:00:00Z", "2026-04-28T00:00:00Z", true, "2026-04-01T00:00:00Z",
       "сохранённое время публикации 2026-05-01T00:00:00Z впереди часов компьютера, отметка не учитывается"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFloor("2026-05-01T00:00:00Z");
    now = at(c.clock);
    make();
    ctl({{"reset", true}, {"version", "2.0.0"}, {"published_at", c.published}});
    u->check(Context::background());
    EXPECT_EQ(u->status().latest, c.adopted ? "2.0.0" : "");
    auto f = parseJson(slurp(floorFile));
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["published_at"], c.floorAfter);
    if (*c.logText) {
      EXPECT_NE(log().find(c.logText), std::string::npos);
    }
  }
  // An unreadable floor counts as none.
  std::ofstream(floorFile) << "{";
  make();
  ctl({{"reset", true}, {"version", "2.0.0"}, {"published_at", "2020-01-01T00:00:00Z"}});
  u->check(Context::background());
  EXPECT_EQ(u->status().latest, "2.0.0");
  EXPECT_NE(log().find("обновления: файл свежести дескриптора не прочитан, отметка сброшена"), std::string::npos);
}

TEST_F(Updater, DesktopApply) {
  make();
  EXPECT_EQ(u->apply(false).error().code, "UPDATE_NONE");
  ctl({{"version", "2.0.0"}});
  u->check(Context::background());
  EXPECT_EQ(u->apply(false).error().code, "UPDATE_NOT_READY");
  ASSERT_TRUE(u->download());
  ASSERT_TRUE(krvtest::eventually([&] { return state() == "ready"; }));

  views = 2;
  auto r = u->apply(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "UPDATE_SESSIONS_ACTIVE");
  EXPECT_EQ(r.error().active, 2);
  EXPECT_EQ(updateFailJson(r.error()).dump(),
            R"({"error":"Идут просмотры: при обновлении они прервутся.","code":"UPDATE_SESSIONS_ACTIVE","active_sessions":2})");
  EXPECT_EQ(state(), "ready");

  // Refused elevation: ready again with its reason.
  launchResult = fail(errUACDenied);
  EXPECT_EQ(u->apply(true).error().code, "UPDATE_UAC_DENIED");
  EXPECT_EQ(state(), "ready");
  EXPECT_EQ(u->status().reason, "uac_denied");

  // Window closed (no hook): background; the bytes launched are the verified ones.
  launchResult = {};
  r = u->apply(true);
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(*r, "launching");
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_TRUE(launches.back().second);
  EXPECT_EQ(launches.back().first, fs::canonical(dir + "/KorvaneSetup-2.0.0.exe").string());
  EXPECT_EQ(u->status().reason, "");
  EXPECT_EQ(state(), "launching");
  EXPECT_EQ(u->apply(true).error().code, "UPDATE_BUSY");
}

TEST_F(Updater, DesktopApplyFailures) {
  // Window open: the installer keeps its own interface.
  make();
  makeReady("2.0.0");
  u->setHooks([] { return true; }, [] {});
  launchResult = failf("exec failed");
  EXPECT_EQ(u->apply(false).error().code, "UPDATE_LAUNCH_FAILED");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_FALSE(launches[0].second);
  EXPECT_EQ(state(), "error");
  EXPECT_EQ(u->status().errorCode, "UPDATE_LAUNCH_FAILED");
  EXPECT_NE(log().find("обновления: установщик не запущен: exec failed"), std::string::npos);

  // Altered on disk after its verification: refused and deleted.
  launchResult = {};
  ASSERT_TRUE(u->download());
  ASSERT_TRUE(krvtest::eventually([&] { return state() == "ready"; }));
  {
    std::ofstream f(dir + "/KorvaneSetup-2.0.0.exe", std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(10);
    f.put('X');
  }
  auto r = u->apply(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 502);
  EXPECT_EQ(r.error().code, "UPDATE_VERIFY_FAILED");
  EXPECT_EQ(state(), "error");
  EXPECT_FALSE(has("KorvaneSetup-2.0.0.exe"));
  EXPECT_EQ(launches.size(), 1u);
}

TEST_F(Updater, QuitComesAfterTheDelayOrWhenTheHookArrives) {
  make();
  std::atomic<int> quits{0};
  u->scheduleQuit();
  EXPECT_NE(log().find("обновления: выход хоста не задан, хост завершится, когда его зададут"), std::string::npos);
  EXPECT_TRUE(timers.empty());
  u->setHooks(nullptr, [&] { ++quits; });
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].d, 500ms);
  EXPECT_EQ(quits, 0);
  fireTimers();
  EXPECT_EQ(quits, 1);
  u->scheduleQuit();
  ASSERT_EQ(timers.size(), 1u);
  fireTimers();
  EXPECT_EQ(quits, 2);
}

// The refusals are shown on Linux: none sends the user to a Windows place or names Windows.
TEST(UpdateFailTexts, NameNoWindowsPlace) {
  EXPECT_EQ(updateFailOf("UPDATE_NO_AGENT").msg, "В вашем сеансе нет значка Korvane: запустите Korvane из меню приложений.");
  for (const char* code : {"UPDATE_NONE", "UPDATE_BUSY", "UPDATE_NOT_READY", "UPDATE_SESSIONS_ACTIVE", "UPDATE_NO_AGENT",
                           "UPDATE_UAC_DENIED", "UPDATE_VERIFY_FAILED", "UPDATE_LAUNCH_FAILED"})
    for (const char* windowsWord : {"Windows", "Пуск", "UAC"})
      EXPECT_EQ(updateFailOf(code).msg.find(windowsWord), std::string::npos) << code;
}

TEST_F(Updater, ServiceApplyThroughTheAgent) {
  make();
  makeReady("2.0.0");
  EXPECT_EQ(u->applyViaAgent(false, "s1", nullptr).error().code, "UPDATE_NO_AGENT");
  EXPECT_EQ(state(), "ready");

  std::vector<std::pair<std::string, std::string>> sent;
  updateNotifier n = [&](const std::string& s, const std::string& name) {
    sent.push_back({s, name});
    return s == "s1";
  };
  EXPECT_EQ(u->applyViaAgent(false, "s2", &n).error().code, "UPDATE_NO_AGENT");
  EXPECT_EQ(state(), "ready");
  timers.clear();

  auto r = u->applyViaAgent(false, "s1", &n);
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(*r, "ready_to_launch");
  EXPECT_EQ(sent.back(), (std::pair<std::string, std::string>{"s1", "KorvaneSetup-2.0.0.exe"}));
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].d, 180s);
  EXPECT_EQ(u->applyViaAgent(false, "s1", &n).error().code, "UPDATE_BUSY");

  // Another session's report is ignored; "launched" starts a new wait and the old timer is stale.
  u->applyResult("s2", "launched");
  EXPECT_NE(log().find("обновления: результат запуска от агента проигнорирован (состояние ready_to_launch)"),
            std::string::npos);
  u->applyResult("s1", "launched");
  EXPECT_EQ(state(), "ready_to_launch");
  ASSERT_EQ(timers.size(), 2u);
  timers[0].fn();  // the stale wait
  EXPECT_EQ(state(), "ready_to_launch");
  fireTimers();
  EXPECT_EQ(state(), "ready");
  EXPECT_NE(log().find("обновления: результат запуска от агента не пришёл за 3m0s, обновление снова готово"),
            std::string::npos);

  ASSERT_TRUE(u->applyViaAgent(false, "s1", &n));
  u->applyResult("s1", "uac_denied");
  EXPECT_EQ(state(), "ready");
  EXPECT_EQ(u->status().reason, "uac_denied");
  ASSERT_TRUE(u->applyViaAgent(false, "s1", &n));
  EXPECT_EQ(u->status().reason, "");
  u->applyResult("s1", "whatever");
  EXPECT_EQ(state(), "ready_to_launch");
  u->applyResult("s1", "failed");
  EXPECT_EQ(state(), "error");
  EXPECT_EQ(u->status().errorCode, "UPDATE_LAUNCH_FAILED");
  u->applyResult("s1", "launched");  // after the wait: ignored
  EXPECT_EQ(state(), "error");
}

TEST_F(Updater, ServiceApplyWithAnAlteredInstaller) {
  make();
  makeReady("2.0.0");
  std::ofstream(dir + "/KorvaneSetup-2.0.0.exe", std::ios::binary | std::ios::app) << "x";
  updateNotifier n = [](const std::string&, const std::string&) { return true; };
  EXPECT_EQ(u->applyViaAgent(false, "s1", &n).error().code, "UPDATE_VERIFY_FAILED");
  EXPECT_EQ(state(), "error");
  EXPECT_EQ(u->status().errorCode, "UPDATE_VERIFY_FAILED");
  EXPECT_FALSE(has("KorvaneSetup-2.0.0.exe"));
}

TEST_F(Updater, ScheduleRunsFirstAfterTheFirstDelay) {
  auto o = opts();
  o.timings.firstDelay = 50ms;
  o.timings.every = 1h;
  u = updater::create(o);
  ctl({{"version", "2.0.0"}});
  auto [ctx, cancel] = Context::withCancel(Context::background());
  u->start(ctx);
  EXPECT_EQ(count("/stable/latest.json"), 0);
  ASSERT_TRUE(krvtest::eventually([&] { return u->status().latest == "2.0.0"; }));
  cancel();
  u->stop();
  EXPECT_EQ(count("/stable/latest.json"), 1);
}

TEST(UpdateJitter, DrawsStayWithinHalfAnHourEitherSide) {
  // The default draw, through the schedule's delay: every + jitter in [5h30m, 6h30m).
  updater::options o;
  o.dir = "/nonexistent";
  o.base = "http://127.0.0.1:9";
  o.keys = {{"k1", std::string(32, 'x')}};
  o.current = "1.0.0";
  o.timings.fileBound = 1ms;
  auto u = updater::create(o);
  ASSERT_TRUE(u);
  Duration lo = 24h, hi = Duration::zero();
  for (int i = 0; i < 200; ++i) {
    auto d = u->check(Context::background());
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  EXPECT_GE(lo, 5h + 30min);
  EXPECT_LT(hi, 6h + 30min);
  EXPECT_LT(lo, 6h);
  EXPECT_GT(hi, 6h);
}

TEST(UpdateRoutes, WithoutAnUpdater) {
  updateRouteHooks h;
  h.current = "1.0.0";
  h.required = [] { return true; };
  HttpRequest req;
  HttpResponse res;
  updateStatusRoute(h)(req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"({"enabled":false,"current":"1.0.0","latest":"","available":false,"required":true,"notes_url":"","state":"idle","error_code":"","reason":""})"
            "\n");
  for (auto route : {updateCheckRoute(h), updateDownloadRoute(h), updateApplyRoute(h)}) {
    HttpResponse r;
    route(req, r);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"error":"Обновлений нет.","code":"UPDATE_NONE"})" "\n");
  }
  struct tc {
    std::string body;
    int status;
  };
  for (const auto& c : std::vector<tc>{{std::string(2000, ' '), 400},
                                       {"{", 400},
                                       {"[]", 400},
                                       {R"({"confirm":"yes"})", 400},
                                       {"", 409},
                                       {R"({"confirm":true,"other":1})", 409}}) {
    HttpRequest rq;
    rq.body = c.body;
    HttpResponse r;
    updateApplyRoute(h)(rq, r);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status == 400) {
      EXPECT_NE(r.body.find("BAD_REQUEST"), std::string::npos);
    }
  }
}

TEST_F(Updater, RoutesScheduleTheQuitAfterTheReply) {
  make();
  makeReady("2.0.0");
  std::atomic<int> quits{0};
  u->setHooks([] { return false; }, [&] { ++quits; });
  updateRouteHooks h;
  h.upd = u;
  h.current = "1.0.0";
  HttpRequest req;
  req.body = R"({"confirm":false})";
  HttpResponse res;
  updateApplyRoute(h)(req, res);
  EXPECT_EQ(res.status, 202);
  EXPECT_EQ(res.body, R"({"state":"launching"})" "\n");
  EXPECT_TRUE(timers.empty());  // nothing before the reply is out
  ASSERT_TRUE(res.afterWrite);
  res.afterWrite();
  ASSERT_EQ(timers.size(), 1u);
  fireTimers();
  EXPECT_EQ(quits, 1);
}
