#include "app/cmdline.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "service/service_query.h"
#include "support/scoped_override.h"

extern char** environ;

namespace krv {
namespace {

// Records every hand-over; each returns a distinct code so a test sees which one ran.
struct fakeModes {
  std::vector<std::string> calls;
  std::vector<std::string> lastArgs;
  std::string lastDir, lastBase;
  bool lastOpen = false, lastRestore = false;
  std::optional<appFlags> lastApp;
  bool underServiceManager = false;
  svcReport state;
  int stateQueries = 0;
  int quitCode = 0;

  modeCalls make() {
    modeCalls m;
    auto sub = [this](const char* name, int code) {
      return [this, name, code](std::span<const std::string> a) {
        calls.push_back(name);
        lastArgs.assign(a.begin(), a.end());
        return code;
      };
    };
    m.serviceCmd = sub("service", 10);
    m.updateLaunch = sub("update-launch", 11);
    m.updateWait = sub("update-wait", 12);
    m.windowOnly = [this](const std::string& d) {
      calls.push_back("window-only");
      lastDir = d;
      return 13;
    };
    m.quit = [this](const std::string& d) {
      calls.push_back("quit");
      lastDir = d;
      return quitCode;
    };
    m.windowsService = [this](const std::string& b) {
      calls.push_back("windows-service");
      lastBase = b;
      return 14;
    };
    m.agent = [this](bool o, bool r) {
      calls.push_back("agent");
      lastOpen = o;
      lastRestore = r;
      return 15;
    };
    m.app = [this](const appFlags& f) {
      calls.push_back("app");
      lastApp = f;
      return 16;
    };
    m.startedByServiceManager = [this] { return underServiceManager; };
    m.serviceState = [this] {
      ++stateQueries;
      return state;
    };
    return m;
  }
};

class CommandLine : public ::testing::Test {
 protected:
  fakeModes modes;
  std::ostringstream out, err;
  std::vector<std::string> logs;

  // The entry writes the process settings; each is as it was again after the test.
  krvtest::ScopedOverride addr{go2rtcListenAddr}, port{webrtcPort}, stun{stunURL}, sessions{maxMainSessions},
      base{updateBase};

  cmdOutcome run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    logs.clear();
    cmdIO io{out, err, [this](std::string_view l) { logs.emplace_back(l); }};
    return runCommandLine("korvane-host", args, modes.make(), io);
  }
  std::string calls() const {
    std::string s;
    for (const auto& c : modes.calls) s += (s.empty() ? "" : ",") + c;
    return s;
  }
};

TEST_F(CommandLine, ValidationTextsAndCodes) {
  struct {
    std::vector<std::string> args;
    const char* log;
  } cases[] = {
      {{"--webrtc-port=0"}, "--webrtc-port: нужен порт 1-65535"},
      {{"-webrtc-port", "65536"}, "--webrtc-port: нужен порт 1-65535"},
      {{"--webrtc-port=-1"}, "--webrtc-port: нужен порт 1-65535"},
      {{"--max-main=0"}, "--max-main: допустимо 1 или 2"},
      {{"--max-main", "3"}, "--max-main: допустимо 1 или 2"},
      {{"--stun-url=turn:turn.example:3478"}, "--stun-url: нужен адрес вида stun:host:port"},
      {{"--stun-url=STUN:x:1"}, "--stun-url: нужен адрес вида stun:host:port"},
      {{"--stun-url=stun:a b:1"}, "--stun-url: недопустимые символы в адресе"},
      {{"--stun-url=stun:a\"b"}, "--stun-url: недопустимые символы в адресе"},
      {{"--stun-url=stuns:a'b"}, "--stun-url: недопустимые символы в адресе"},
      {{"--stun-url=stun:a\\b"}, "--stun-url: недопустимые символы в адресе"},
      {{"--stun-url=stun:a\x7f"}, "--stun-url: недопустимые символы в адресе"},
      {{"--stun-url=stun:a\tb"}, "--stun-url: недопустимые символы в адресе"},
      {{"--update-base=http://localhost:8000"}, "--update-base: http допустим только для 127.0.0.1:порт"},
      {{"--update-base=http://127.0.0.1"}, "--update-base: http допустим только для 127.0.0.1:порт"},
      {{"--update-base=http://127.0.0.1:0"}, "--update-base: http допустим только для 127.0.0.1:порт"},
      {{"--update-base=http://127.0.0.1:65536"}, "--update-base: http допустим только для 127.0.0.1:порт"},
      {{"--update-base=ftp://updates.example"}, "--update-base: http допустим только для 127.0.0.1:порт"},
      {{"--update-base=https://updates.example/?x"},
       "--update-base: нужен адрес вида https://хост или http://127.0.0.1:порт"},
      {{"--update-base=https://updates.example/#x"},
       "--update-base: нужен адрес вида https://хост или http://127.0.0.1:порт"},
      {{"--update-base=https://user@updates.example"},
       "--update-base: нужен адрес вида https://хост или http://127.0.0.1:порт"},
      {{"--update-base=updates.example"}, "--update-base: нужен адрес вида https://хост или http://127.0.0.1:порт"},
      {{"--api-base=http://cloud.example"}, "--api-base: http:// разрешён только для loopback-хоста"},
      {{"--api-base=ftp://cloud.example"}, "--api-base: нужна схема https://"},
      {{"--api-base=https://cloud.example/v1"}, "--api-base: нужен адрес вида https://cloud.korvane.app"},
      {{"--open"}, "--open работает только вместе с --tray"},
      {{"--open", "--restore"}, "--open работает только вместе с --tray"},
      {{"--restore"}, "--restore работает только вместе с --tray"},
      // The order of the checks: remote flags, then the update base, then the cloud base.
      {{"--stun-url=turn:", "--max-main=3", "--webrtc-port=0"}, "--webrtc-port: нужен порт 1-65535"},
      {{"--stun-url=turn:", "--max-main=3"}, "--max-main: допустимо 1 или 2"},
      {{"--update-base=ftp://x", "--stun-url=turn:"}, "--stun-url: нужен адрес вида stun:host:port"},
      {{"--api-base=ftp://x", "--update-base=ftp://x"}, "--update-base: http допустим только для 127.0.0.1:порт"},
      {{"--open", "--api-base=ftp://x"}, "--api-base: нужна схема https://"},
  };
  for (const auto& c : cases) {
    modes.calls.clear();
    auto r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.log;
    EXPECT_EQ(r.mode, runMode::invalid) << c.log;
    EXPECT_EQ(logs, std::vector<std::string>{c.log});
    EXPECT_EQ(calls(), "") << c.log;
  }
}

TEST_F(CommandLine, ValidValuesReachTheDesktopRun) {
  const std::vector<std::vector<std::string>> cases = {
      {"--stun-url="},
      {"--stun-url=stun:"},
      {"--stun-url=stuns:stun.example:5349"},
      {"--stun-url=stun:хост:3478"},
      {"--webrtc-port=1", "--max-main=2"},
      {"--webrtc-port=65535"},
      {"--update-base=https://updates.example/some/path"},
      {"--update-base=http://127.0.0.1:8000"},
      {"--update-base="},
      {"--api-base=http://localhost:9000/"},
  };
  for (const auto& args : cases) {
    modes.calls.clear();
    auto r = run(args);
    EXPECT_EQ(r.code, 16) << args[0] << " " << (logs.empty() ? "" : logs[0]);
    EXPECT_EQ(calls(), "app") << args[0];
  }
}

TEST_F(CommandLine, ParseErrorsAndHelp) {
  struct {
    std::vector<std::string> args;
    int code;
    const char* errText;  // on stderr, before the usage text
  } cases[] = {
      {{"--bogus"}, 2, "неизвестный флаг: -bogus"},
      {{"--no"}, 2, "неизвестный флаг: -no"},  // no abbreviations of no-browser
      {{"-tra"}, 2, "неизвестный флаг: -tra"},
      {{"--web=yes"}, 2, "недопустимое значение \"yes\" для флага -web"},
      {{"--webrtc-port=abc"}, 2, "недопустимое значение \"abc\" для флага -webrtc-port"},
      {{"--max-main", "1x"}, 2, "недопустимое значение \"1x\" для флага -max-main"},
      {{"--webrtc-port=99999999999"}, 2, "недопустимое значение \"99999999999\" для флага -webrtc-port"},
      {{"--addr"}, 2, "флагу нужно значение: -addr"},
      {{"---addr=x"}, 2, "неверная запись флага: ---addr=x"},
      {{"-=x"}, 2, "неверная запись флага: -=x"},
      {{"--web", "--bogus"}, 2, "неизвестный флаг: -bogus"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.errText;
    EXPECT_EQ(r.mode, runMode::badFlags);
    EXPECT_TRUE(err.str().starts_with(std::string(c.errText) + "\n")) << err.str().substr(0, 80);
    EXPECT_NE(err.str().find("-update-base"), std::string::npos) << "usage follows the error";
    EXPECT_EQ(calls(), "");
  }
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"--help"}, {"-help"}, {"--web", "-h"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.mode, runMode::help);
    EXPECT_NE(out.str().find("-addr"), std::string::npos);
    EXPECT_EQ(calls(), "");
  }
}

TEST_F(CommandLine, UsageListsFlagsInDefinitionOrder) {
  const std::string u = usageText("korvane-host");
  const char* order[] = {"-addr ", "-web\n", "-no-browser", "-go2rtc-addr", "-dev-cameras", "-data-dir",
                         "-api-base", "-require-login", "-password-login", "-webrtc-port", "-stun-url",
                         "-max-main", "-print-session-url", "-background", "-quit", "-window-only", "-tray",
                         "-open", "-restore", "-funnel-test", "-update-base"};
  size_t pos = 0;
  for (const char* f : order) {
    size_t at = u.find(std::string("  ") + f, pos);
    ASSERT_NE(at, std::string::npos) << f;
    pos = at;
  }
  EXPECT_NE(u.find("(по умолчанию \"127.0.0.1:8080\")"), std::string::npos);
  EXPECT_NE(u.find("(по умолчанию 8555)"), std::string::npos);
  EXPECT_NE(u.find("каталог данных (по умолчанию $LOCALAPPDATA/korvane-host; вне Windows — "), std::string::npos);
  EXPECT_NE(u.find("/korvane-host)"), std::string::npos);
}

TEST_F(CommandLine, Subcommands) {
  auto r = run({"service", "install", "--update-base=x"});
  EXPECT_EQ(r.code, 10);
  EXPECT_EQ(calls(), "service");
  EXPECT_EQ(modes.lastArgs, (std::vector<std::string>{"install", "--update-base=x"}));

  modes.calls.clear();
  EXPECT_EQ(run({"update-launch", "setup.exe"}).code, 11);
  EXPECT_EQ(modes.lastArgs, std::vector<std::string>{"setup.exe"});
  EXPECT_EQ(run({"update-wait"}).code, 12);
  EXPECT_EQ(calls(), "update-launch,update-wait");

  modes.calls.clear();
  r = run({"funnel", "x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(err.str(), "funnel: подкоманда удалена в 0.5.0 (события установщика не отправляются)\n");
  EXPECT_EQ(calls(), "");

  // Only the first argument, only in lower case: "Service" is a plain argument that ends the
  // flags, so "--tray" after it is ignored and the plain launch runs.
  r = run({"Service", "--tray"});
  EXPECT_EQ(r.mode, runMode::app);
  EXPECT_EQ(calls(), "app");
  modes.calls.clear();
  r = run({"--web", "service"});
  EXPECT_EQ(r.mode, runMode::app);
  ASSERT_TRUE(modes.lastApp);
  EXPECT_TRUE(modes.lastApp->web);
}

TEST_F(CommandLine, FlagSyntax) {
  auto r = run({"-web", "--addr", "127.0.0.1:9", "-data-dir=/d", "--print-session-url=true", "--funnel-test",
                "--dev-cameras", "-x-not-a-flag-value", "--background=false"});
  ASSERT_EQ(r.mode, runMode::app) << (logs.empty() ? err.str() : logs[0]);
  const auto& a = *modes.lastApp;
  EXPECT_TRUE(a.web);
  EXPECT_EQ(a.addr, "127.0.0.1:9");
  EXPECT_EQ(a.dataDir, "/d");
  EXPECT_TRUE(a.printSessionURL);
  EXPECT_TRUE(a.funnelTest);
  EXPECT_EQ(a.dev, "-x-not-a-flag-value") << "a text flag takes the next argument as it is";
  EXPECT_FALSE(a.background);
  EXPECT_EQ(a.apiBase, "https://cloud.korvane.app");

  // A boolean never takes the next argument: "false" is the first non-flag and ends parsing.
  r = run({"--no-browser", "false", "--tray"});
  EXPECT_EQ(r.mode, runMode::app);
  EXPECT_TRUE(modes.lastApp->noBrowser);
  // "--" ends the flags too.
  r = run({"--", "--tray"});
  EXPECT_EQ(r.mode, runMode::app);
  // A lone "-" is a non-flag.
  r = run({"-", "--tray"});
  EXPECT_EQ(r.mode, runMode::app);
  // The last of repeated flags wins.
  r = run({"--addr=a", "--addr=127.0.0.1:1", "--api-base=http://127.0.0.1:5/"});
  EXPECT_EQ(modes.lastApp->addr, "127.0.0.1:1");
  EXPECT_EQ(modes.lastApp->apiBase, "http://127.0.0.1:5");
}

TEST_F(CommandLine, ProcessSettingsWritten) {
  run({"--go2rtc-addr=127.0.0.1:2000", "--webrtc-port=9000", "--stun-url=", "--max-main=2",
       "--update-base=https://u.example"});
  EXPECT_EQ(go2rtcListenAddr, "127.0.0.1:2000");
  EXPECT_EQ(webrtcPort, 9000);
  EXPECT_EQ(stunURL, "");
  EXPECT_EQ(maxMainSessions, 2);
  EXPECT_EQ(updateBase, "https://u.example");
  run({});
  EXPECT_EQ(go2rtcListenAddr, "") << "without the flag go2rtc's API is its Unix socket";
  EXPECT_EQ(webrtcPort, 8555);
  EXPECT_EQ(stunURL, defaultSTUNURL);
  EXPECT_EQ(maxMainSessions, 1);
  EXPECT_EQ(updateBase, "");
}

TEST_F(CommandLine, EarlyFlagsComeBeforeValidation) {
  const std::string here = std::filesystem::current_path().string();
  modes.quitCode = 4;
  auto r = run({"--quit", "--webrtc-port=0", "--data-dir=."});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.mode, runMode::quit);
  EXPECT_EQ(calls(), "quit");
  EXPECT_EQ(modes.lastDir, here);
  EXPECT_TRUE(logs.empty());

  modes.calls.clear();
  modes.quitCode = 0;
  r = run({"--window-only", "--quit", "--api-base=ftp://x", "--data-dir=/tmp/k/../d"});
  EXPECT_EQ(r.code, 13);
  EXPECT_EQ(calls(), "window-only") << "window-only wins and no instance is signalled";
  EXPECT_EQ(modes.lastDir, "/tmp/d");

  modes.calls.clear();
  r = run({"--quit", "--open"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(calls(), "quit");
}

TEST_F(CommandLine, EarlyFlagWithoutDataDirectory) {
  auto localAppData = krvtest::scopedEnv("LOCALAPPDATA", std::nullopt);
  auto configHome = krvtest::scopedEnv("XDG_CONFIG_HOME", std::nullopt);
  auto home = krvtest::scopedEnv("HOME", std::nullopt);
  for (const char* flag : {"--quit", "--window-only"}) {
    auto r = run({flag});
    EXPECT_EQ(r.code, 1) << flag;
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0].starts_with("--data-dir: каталог данных не определён: ")) << logs[0];
  }
  EXPECT_EQ(calls(), "");
}

TEST_F(CommandLine, ModeChoiceWithServiceState) {
  struct {
    const char* name;
    svcReport state;
    const char* wantCalls;
    runMode mode;
    bool logged;
  } cases[] = {
      {"not registered", {{false, false, 0}, {}}, "app", runMode::app, false},
      {"manager unreachable", {{false, false, 0}, Error::text("нет шины")}, "app", runMode::app, true},
      {"registered, state unreadable", {{true, false, 0}, Error::text("нет свойств")}, "agent", runMode::agentOpen,
       true},
      {"registered and running", {{true, true, 812}, {}}, "agent", runMode::agentOpen, false},
      {"registered, stopped", {{true, false, 0}, {}}, "agent", runMode::agentOpen, false},
  };
  for (const auto& c : cases) {
    modes.calls.clear();
    modes.state = c.state;
    modes.stateQueries = 0;
    auto r = run({});
    EXPECT_EQ(calls(), c.wantCalls) << c.name;
    EXPECT_EQ(r.mode, c.mode) << c.name;
    EXPECT_EQ(modes.stateQueries, 1) << c.name;
    if (c.mode == runMode::agentOpen) {
      EXPECT_TRUE(modes.lastOpen);
      EXPECT_FALSE(modes.lastRestore);
    }
    if (c.logged) {
      ASSERT_EQ(logs.size(), 1u) << c.name;
      EXPECT_EQ(logs[0], "служба KorvaneHost: состояние не прочитано: " + c.state.err.message());
    } else {
      EXPECT_TRUE(logs.empty()) << c.name;
    }
  }
}

TEST_F(CommandLine, ExplicitDesktopLaunchSkipsTheServiceQuery) {
  modes.state = {{true, true, 812}, {}};
  const std::vector<std::vector<std::string>> explicitArgs = {
      {"--web=false"}, {"--data-dir="}, {"--background"}, {"--dev-cameras="}, {"--background=false"}};
  for (const auto& args : explicitArgs) {
    modes.calls.clear();
    modes.stateQueries = 0;
    auto r = run(args);
    EXPECT_EQ(r.mode, runMode::app) << args[0];
    EXPECT_EQ(modes.stateQueries, 0) << args[0];
  }
  // Other flags do not make a launch explicit.
  modes.calls.clear();
  auto r = run({"--no-browser", "--addr=127.0.0.1:1"});
  EXPECT_EQ(r.mode, runMode::agentOpen);
}

TEST_F(CommandLine, TrayAndServiceManager) {
  auto r = run({"--tray", "--restore"});
  EXPECT_EQ(r.code, 15);
  EXPECT_EQ(r.mode, runMode::agent);
  EXPECT_FALSE(modes.lastOpen);
  EXPECT_TRUE(modes.lastRestore);
  EXPECT_EQ(modes.stateQueries, 0);

  modes.underServiceManager = true;
  modes.calls.clear();
  r = run({"--tray", "--open", "--api-base=http://127.0.0.1:7000/"});
  EXPECT_EQ(r.code, 14);
  EXPECT_EQ(calls(), "windows-service") << "tray and open are ignored under the service manager";
  EXPECT_EQ(modes.lastBase, "http://127.0.0.1:7000");

  modes.calls.clear();
  r = run({"--open"});
  EXPECT_EQ(r.mode, runMode::windowsService) << "open alone is ignored under the service manager";

  modes.calls.clear();
  r = run({"--webrtc-port=0"});
  EXPECT_EQ(r.code, 1) << "validation still comes first";
  EXPECT_EQ(calls(), "");
}

TEST(AppFlags, FromFlags) {
  cmdFlags f;
  f.addr = "127.0.0.1:1";
  f.devCameras = "default";
  f.dataDir = "d";
  f.web = f.noBrowser = f.requireLogin = f.passwordLogin = f.printSessionURL = f.background = f.funnelTest = true;
  appFlags a = toAppFlags(f, "https://x");
  EXPECT_EQ(a.addr, "127.0.0.1:1");
  EXPECT_EQ(a.dev, "default");
  EXPECT_EQ(a.dataDir, "d");
  EXPECT_EQ(a.apiBase, "https://x");
  EXPECT_TRUE(a.web && a.noBrowser && a.requireLogin && a.passwordLogin && a.printSessionURL && a.background &&
              a.funnelTest);
}

TEST(ServiceState, StartedByTheServiceManager) {
  EXPECT_TRUE(cgroupIsService("0::/system.slice/korvane-host.service\n"));
  EXPECT_TRUE(cgroupIsService("12:pids:/x\n1:name=systemd:/system.slice/korvane-host.service\n"));
  EXPECT_FALSE(cgroupIsService("0::/system.slice/other.service\n"));
  EXPECT_FALSE(cgroupIsService("0::/user.slice/user-1000.slice/user@1000.service/app.slice/korvane-host.service\n"));
  EXPECT_FALSE(cgroupIsService("0::/\n"));
  EXPECT_FALSE(cgroupIsService(""));
}

// The built program, run for real: exit codes and where the texts go.
struct procResult {
  int code = -1;
  std::string err;
};

procResult runHost(const std::vector<std::string>& args) {
  const std::string bin = std::string(KRV_BINARY_DIR) + "/src/app/korvane-host";
  const std::string errFile = testing::TempDir() + "/krv-cli-stderr";
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  procResult r;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  std::ifstream in(errFile);
  r.err.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

TEST(BuiltProgram, ExitCodes) {
  if (::access((std::string(KRV_BINARY_DIR) + "/src/app/korvane-host").c_str(), X_OK) != 0)
    GTEST_SKIP() << "korvane-host is not built";
  auto r = runHost({"funnel"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("funnel: подкоманда удалена"), std::string::npos);
  r = runHost({"--no-such-flag"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("неизвестный флаг: -no-such-flag"), std::string::npos);
  r = runHost({"--max-main=3"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("--max-main: допустимо 1 или 2"), std::string::npos);
}

}  // namespace
}  // namespace krv
