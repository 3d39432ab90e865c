#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cameras/devcameras.h"
#include "core/files.h"
#include "core/log.h"
#include "support/scoped_override.h"

using namespace krv;
namespace fs = std::filesystem;

namespace {

class DevCameras : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside any git work tree: /tmp is never inside one here.
    dir = fs::temp_directory_path() / ("krv-dev-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string put(const std::string& name, const std::string& text) {
    auto p = (dir / name).string();
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  fs::path dir;
};

std::string errOf(std::string_view json) {
  auto r = parseDevCameras(json);
  return r ? std::string("ok") : r.error().message();
}

}  // namespace

TEST(DevParse, RefusalTexts) {
  struct {
    const char* json;
    const char* want;
  } cases[] = {
      {"", "файл dev-камер пуст или оборван"},
      {"{\"version\":1,\"cameras\":[{\"ip\":\"10.0.0.1\"}", "файл dev-камер пуст или оборван"},
      {"{\"version\":1,\"cameras\":[{\"ip\":\"10.0.0.1\"},]}", "файл dev-камер не разобран: ошибка JSON на байте 43"},
      {"{\"version\":1,\"cameras\":[{\"ip\":\"10.0.0.1\"}]} {}", "файл dev-камер: данные после JSON-объекта"},
      {"{\"version\":1,\"cameras\":[{\"ip\":\"10.0.0.1\",\"login\":\"x\"}]}",
       "файл dev-камер: неизвестное поле (проверьте имена полей по dev-cameras.example.json)"},
      {"{\"version\":1,\"cameras\":[{\"ip\":\"10.0.0.1\",\"port\":\"554\"}]}",
       "файл dev-камер не разобран: ошибка JSON на байте 53"},
      {"{\"version\":2,\"cameras\":[{\"ip\":\"10.0.0.1\"}]}", "файл dev-камер: version должна быть 1"},
      {"{\"version\":1,\"cameras\":[]}", "файл dev-камер: cameras — от 1 до 32 записей"},
      {"{\"version\":1,\"cameras\":[{\"ip\":\"10.0.0.1\",\"retry\":-1}]}", "файл dev-камер: запись #0: retry должен быть ≥0"},
      {"{\"version\":1,\"cameras\":[{\"ip\":\" 10.0.0.1\",\"port\":554},{\"ip\":\"10.0.0.1 \",\"port\":8554}]}",
       "файл dev-камер: записи #0 и #1 указывают на одну камеру"},
      {"\xEF\xBB\xBF{\"version\":1,\"cameras\":[{\"ip\":\"10.0.0.1\"}]}", "ok"},
      // A fault inside a string is reported at its own byte.
      {"{\"version\":1,\"cameras\":[{\"ip\":\"10.0.0.1\x01\"}]}", "файл dev-камер не разобран: ошибка JSON на байте 40"},
      {"{\"version\":1,\"cameras\":[{\"ip\":\"10.0.0.1\\q\"}]}", "файл dev-камер не разобран: ошибка JSON на байте 41"},
      {"{\"version\":1,\"cameras\":[{\"ip\":\"10.0.0.1\\u00G0\"}]}", "файл dev-камер не разобран: ошибка JSON на байте 44"},
      {"{\"version\":1,\"cameras\":[{\"ip\":\"10.0.0.1\\u00", "файл dev-камер пуст или оборван"},
  };
  for (auto& c : cases) EXPECT_EQ(errOf(c.json), c.want) << c.json;
}

// Several faults in one file: the decoding errors of the whole file (first in document order:
// an unknown member or a wrong type, wherever it stands; then data after the value) come before
// the value rules, which come in their listed order, entry by entry.
TEST(DevParse, RefusalOrder) {
  const std::string unknown = "файл dev-камер: неизвестное поле (проверьте имена полей по dev-cameras.example.json)";
  struct {
    std::string json, want;
  } cases[] = {
      {R"({"version":2,"cameras":[{"ip":"10.0.0.1","login":"x"}]})", unknown},
      {R"({"version":1,"cameras":[]} {})", "файл dev-камер: данные после JSON-объекта"},
      {R"({"version":1,"cameras":[{"ip":"10.0.0.1","port":"554"}]} {})",
       "файл dev-камер не разобран: ошибка JSON на байте 53"},
      {R"({"version":1,"cameras":[{"ip":"10.0.0.1","retry":-1},{"ip":"10.0.0.2","login":"x"}]})", unknown},
      {R"({"version":1,"cameras":[{"ip":"10.0.0.1","retry":-1},{"ip":"10.0.0.2","port":"1"}]})",
       "файл dev-камер не разобран: ошибка JSON на байте 80"},
      {R"({"version":1,"cameras":[{"ip":"10.0.0.1"},{"ip":"10.0.0.1"},{"ip":"10.0.0.2","port":true}]})",
       "файл dev-камер не разобран: ошибка JSON на байте 88"},
      // Document order: the first fault met wins, whatever its kind.
      {R"({"cameras":[{"port":"1"}],"extra":1})", "файл dev-камер не разобран: ошибка JSON на байте 23"},
      {R"({"extra":1,"cameras":[{"port":"1"}]})", unknown},
      {R"({"cameras":[{"x":1,"port":"1"}],"version":"1"})", unknown},
      {R"({"version":"1","cameras":[{"x":1}]})", "файл dev-камер не разобран: ошибка JSON на байте 14"},
      {R"({"version":2,"cameras":[]})", "файл dev-камер: version должна быть 1"},
      {R"({"version":1,"cameras":[{"ip":"10.0.0.1"},{"ip":"10.0.0.1","retry":-1}]})",
       "файл dev-камер: запись #1: retry должен быть ≥0"},
  };
  for (auto& c : cases) EXPECT_EQ(errOf(c.json), c.want) << c.json;
}

TEST(DevParse, DefaultsAndCanonicalAddress) {
  auto r = parseDevCameras(R"({"version":1,"cameras":[{"ip":" ::ffff:192.168.1.10 ","port":0,"pass":"p"}]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Port, 554);
  EXPECT_TRUE((*r)[0].Enabled);
  EXPECT_EQ(canonIP((*r)[0].IP).text, "192.168.1.10");
  EXPECT_EQ(devLabel(0, (*r)[0]), "#0 (192.168.1.10:554)");
  devCamera bad;
  bad.IP = "camera.local";
  EXPECT_EQ(devLabel(3, bad), "#3 (некорректный ip:554)");
}

TEST(DevParse, FingerprintFollowsEveryIdentifyingField) {
  devCamera a;
  a.IP = "10.0.0.2";
  a.User = "admin";
  a.Pass = "secret";
  std::string base = devFingerprint(a);
  EXPECT_EQ(base.size(), 64u);
  devCamera b = a;
  b.Name = "renamed";  // the label is not part of it
  EXPECT_EQ(devFingerprint(b), base);
  for (auto change : {+[](devCamera& c) { c.IP = "10.0.0.3"; }, +[](devCamera& c) { c.Port = 8554; },
                      +[](devCamera& c) { c.User = "root"; }, +[](devCamera& c) { c.Pass = "other"; },
                      +[](devCamera& c) { c.Retry = 1; }}) {
    devCamera c = a;
    change(c);
    EXPECT_NE(devFingerprint(c), base);
  }
}

TEST_F(DevCameras, FileRules) {
  std::string ok = R"({"version":1,"cameras":[{"ip":"10.0.0.1"}]})";
  auto good = put("cams.json", ok);
  auto r = readDevCameras(good);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->resolved, fs::canonical(good).string());

  EXPECT_NE(readDevCameras((dir / "none.json").string()).error().message().find("файл dev-камер не найден"),
            std::string::npos);
  EXPECT_EQ(readDevCameras(dir.string()).error().message(), "файл dev-камер — не обычный файл: " + dir.string());

  // Exactly 64 KiB is read (padded with spaces after the object); one byte more is refused.
  std::string exact = ok + std::string(kDevFileMax - ok.size(), ' ');
  EXPECT_TRUE(readDevCameras(put("exact.json", exact)));
  EXPECT_EQ(readDevCameras(put("big.json", exact + " ")).error().message(), "файл dev-камер больше 64 КиБ");

  // Inside a work tree, also when reached through a link from outside it.
  fs::create_directories(dir / "repo" / ".git");
  fs::create_directories(dir / "repo" / "sub");
  auto inside = put("repo/sub/cams.json", ok);
  auto want = "файл dev-камер внутри git-репозитория (" + (dir / "repo").string() + ") — перенесите его вне репозиториев";
  EXPECT_EQ(readDevCameras(inside).error().message(), want);
  fs::create_symlink(inside, dir / "link.json");
  EXPECT_EQ(readDevCameras((dir / "link.json").string()).error().message(), want);
}

TEST_F(DevCameras, ResolvePath) {
  EXPECT_EQ(*resolveDevCamerasPath(""), "");
  {
    auto localAppData = krvtest::scopedEnv("LOCALAPPDATA", std::nullopt);
    EXPECT_FALSE(resolveDevCamerasPath("default"));
  }
  {
    auto localAppData = krvtest::scopedEnv("LOCALAPPDATA", dir.string());
    EXPECT_EQ(*resolveDevCamerasPath("default"), (dir / "korvane-host" / "dev-cameras.json").string());
  }
  EXPECT_EQ(*resolveDevCamerasPath("x/cams.json"), (fs::current_path() / "x" / "cams.json").string());
}

// The loader against a scripted camera API: failures are remembered by fingerprint and skipped at
// the next start until the entry (or its retry) changes.
TEST_F(DevCameras, LoaderRemembersFailuresAcrossStarts) {
  auto cams = *parseDevCameras(R"({"version":1,"cameras":[
      {"name":"ok","ip":"10.0.0.1","pass":"a"},
      {"name":"wrong","ip":"10.0.0.2","pass":"b"},
      {"name":"off","ip":"10.0.0.3","pass":"c","enabled":false},
      {"name":"blank","ip":"10.0.0.4","pass":"ВСТАВЬТЕ_ПАРОЛЬ"},
      {"name":"public","ip":"8.8.8.8","pass":"d"}]})");
  std::string statePath = (dir / "cams.json.state.json").string();
  std::vector<std::string> tried;
  devLoaderEnv env;
  env.port = 8080;
  env.mintSession = [] { return std::string("s3ss10n"); };
  env.attempt = [&](const Context&, const std::string&, const std::string& cookie, const devCamera& c) {
    EXPECT_EQ(cookie, "krv_session_8080=s3ss10n");
    tried.push_back(c.Name);
    if (c.Name == "ok") return devResult{201, "", "cam-10-0-0-1", false};
    if (c.Name == "wrong") return devResult{422, "камера отвечает, но логин/пароль не подошли", "", false};
    return devResult{400, "нужен IPv4-адрес камеры из локальной сети", "", false};
  };
  auto sum = loadDevCameras(Context::background(), env, "http://127.0.0.1:8080", statePath, cams);
  EXPECT_EQ(tried, (std::vector<std::string>{"ok", "wrong", "public"}));
  EXPECT_EQ(sum.Added, 1);
  EXPECT_EQ(sum.Failed, 2);
  EXPECT_EQ(sum.AuthFailed, 1);
  EXPECT_EQ(sum.Skipped, 2);
  auto text = *readFile(statePath);
  EXPECT_NE(text.find("\"reason\":\"auth\""), std::string::npos);
  EXPECT_EQ(text.rfind("{\"version\":1,\"rejected\":[{\"fp\":\"", 0), 0u);

  // Next start: the refused login is skipped, the refused address is tried again.
  tried.clear();
  sum = loadDevCameras(Context::background(), env, "http://127.0.0.1:8080", statePath, cams);
  EXPECT_EQ(tried, (std::vector<std::string>{"ok", "public"}));
  // Raising retry makes the entry new.
  cams[1].Retry = 1;
  tried.clear();
  loadDevCameras(Context::background(), env, "http://127.0.0.1:8080", statePath, cams);
  EXPECT_EQ(tried, (std::vector<std::string>{"ok", "wrong", "public"}));
}

TEST_F(DevCameras, TransportFailureStopsAndStaysInterrupted) {
  auto cams = *parseDevCameras(R"({"version":1,"cameras":[{"ip":"10.0.0.1","pass":"a"},{"ip":"10.0.0.2","pass":"b"}]})");
  std::string statePath = (dir / "s.state.json").string();
  int calls = 0;
  devLoaderEnv env;
  env.attempt = [&](const Context&, const std::string&, const std::string&, const devCamera&) {
    ++calls;
    return devResult{0, "", "", true};
  };
  auto sum = loadDevCameras(Context::background(), env, "http://127.0.0.1:1", statePath, cams);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sum.Failed, 1);
  auto st = loadDevState(statePath, cams);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->reasons.at(st->fps[0]), "interrupted");
}

TEST_F(DevCameras, StateFileProblems) {
  auto cams = *parseDevCameras(R"({"version":1,"cameras":[{"ip":"10.0.0.1","pass":"a"}]})");
  struct {
    const char* text;
  } bad[] = {{"{"}, {R"({"version":2,"rejected":[]})"}, {R"({"version":1,"rejected":[{"fp":"zz","reason":"auth"}]})"},
             {R"({"version":1,"rejected":[],"extra":1})"}};
  for (auto& b : bad) {
    auto p = put("bad.state.json", b.text);
    auto st = loadDevState(p, cams);
    ASSERT_FALSE(st) << b.text;
    EXPECT_TRUE(st.error().is(errDevStateParse)) << b.text;
  }
  // An unparsable state file loads nothing and is left alone.
  auto p = put("keep.state.json", "{");
  int calls = 0;
  devLoaderEnv env;
  env.attempt = [&](const Context&, const std::string&, const std::string&, const devCamera&) {
    ++calls;
    return devResult{201, "", "x", false};
  };
  loadDevCameras(Context::background(), env, "http://127.0.0.1:1", p, cams);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(*readFile(p), "{");
}

// How a reply of the camera API is remembered: only a refused login and a camera that does not
// speak RTSP are kept (they would fail the same way at every start); everything else is tried
// again. Texts from the reply reach the log as one line.
TEST_F(DevCameras, ReplyOutcomes) {
  struct {
    devResult reply;
    std::string reason;  // "" = nothing remembered
    std::string logged;  // a fragment of the log line
  } cases[] = {
      {{201, "", "cam-10-0-0-1\nforged", false}, "", "добавлена как cam-10-0-0-1 forged"},
      {{422, "камера отвечает, но логин/пароль не подошли", "", false}, "auth", "логин/пароль не подошли — повторных"},
      {{422, "10.0.0.1:554 принимает соединение, но не отвечает по RTSP (проверьте порт RTSP)", "", false}, "noanswer",
       "камера не отвечает по RTSP — повторных"},
      // The same text with another status is no login refusal.
      {{400, "камера отвечает, но логин/пароль не подошли", "", false}, "", "#0 (10.0.0.1:554): камера отвечает"},
      {{503, "go2rtc не найден\r\nподделка\xC2\x85строки", "", false}, "", "go2rtc не найден  подделка строки"},
  };
  auto cams = *parseDevCameras(R"({"version":1,"cameras":[{"ip":"10.0.0.1","pass":"a"}]})");
  ASSERT_TRUE(setupLogFile(dir.string()));
  for (auto& c : cases) {
    std::string statePath = (dir / "r.state.json").string();
    fs::remove(statePath);
    devLoaderEnv env;
    env.attempt = [&](const Context&, const std::string&, const std::string&, const devCamera&) { return c.reply; };
    loadDevCameras(Context::background(), env, "http://127.0.0.1:1", statePath, cams);
    auto st = loadDevState(statePath, cams);
    ASSERT_TRUE(st);
    auto it = st->reasons.find(st->fps[0]);
    EXPECT_EQ(it == st->reasons.end() ? "" : it->second, c.reason) << c.reply.msg;
    auto log = readFile((dir / "logs" / "host.log").string()).value_or("");
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.logged;
  }
  closeLogFile();
}

TEST_F(DevCameras, OversizedStateFileAsksForDeletion) {
  auto cams = *parseDevCameras(R"({"version":1,"cameras":[{"ip":"10.0.0.1","pass":"a"}]})");
  auto p = put("big.state.json", std::string(kDevStateMax + 1, ' '));
  auto st = loadDevState(p, cams);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errDevStateParse));
}

// A file of nothing but brackets (the size cap allows 65,536 of them) is a plain JSON error.
TEST(DevParse, DeepNestingIsAnError) {
  std::string deep = "{\"version\":1,\"cameras\":" + std::string(65000, '[');
  EXPECT_EQ(errOf(deep).rfind("файл dev-камер не разобран: ошибка JSON на байте", 0), 0u) << errOf(deep);
  std::string closed = std::string(30000, '[') + std::string(30000, ']');
  EXPECT_EQ(errOf(closed).rfind("файл dev-камер не разобран: ошибка JSON на байте", 0), 0u);
}
