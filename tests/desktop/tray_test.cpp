// The tray over a private session bus: the stand-in watcher with a host and the notification
// service (tests/fakes/desktop), a fake link, and the ticker and the hide wait injected. The menu
// is read and clicked from outside as a tray host would (tray_client.py).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "core/json.h"
#include "desktop/shell.h"
#include "support/tmp_dir.h"
#include "desktop/tray.h"
#include "support/eventually.h"

namespace krv {
namespace {

using krvtest::eventually;
using krvtest::tmpDir;

const std::string kFakes = std::string(KRV_SOURCE_DIR) + "/tests/fakes/desktop";

struct busEnv {
  tmpDir dir{"traybus"};
  pid_t daemon = -1, fakes = -1;
  std::string log;
  bool ok = false;

  busEnv() {
    log = dir.file("bus.log");
    int p[2];
    if (::pipe(p) != 0) return;
    daemon = ::fork();
    if (daemon == 0) {
      ::dup2(p[1], 3);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3", nullptr);
      ::_exit(127);
    }
    ::close(p[1]);
    std::string addr;
    char buf[512];
    for (int i = 0; i < 100 && addr.find('\n') == std::string::npos; ++i) {
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      addr.append(buf, size_t(n));
    }
    ::close(p[0]);
    if (addr.empty()) return;
    addr.resize(addr.find('\n'));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
    ok = startFakes();
  }
  bool startFakes() {
    size_t readies = count("ready");
    fakes = ::fork();
    if (fakes == 0) {
      std::string script = kFakes + "/bus_fakes.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), log.c_str(), "--host", nullptr);
      ::_exit(127);
    }
    return eventually([&] { return count("ready") > readies; }, std::chrono::seconds(15));
  }
  // A new watcher: the old one leaves the bus, another takes its name.
  bool restartFakes() {
    ::kill(fakes, SIGKILL);
    ::waitpid(fakes, nullptr, 0);
    return startFakes();
  }
  size_t count(const std::string& call) const { return calls(call).size(); }
  ~busEnv() {
    for (pid_t p : {fakes, daemon})
      if (p > 0) ::kill(p, SIGKILL), ::waitpid(p, nullptr, 0);
  }
  std::string read() const {
    std::ifstream f(log);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
  std::vector<Json> calls(const std::string& name) const {
    std::vector<Json> out;
    std::istringstream in(read());
    for (std::string l; std::getline(in, l);)
      if (auto j = parseJson(l); j && (*j)["call"] == name) out.push_back(*j);
    return out;
  }
};

busEnv* bus;

class trayEnv : public ::testing::Environment {
 public:
  void SetUp() override { bus = new busEnv(); }
  void TearDown() override { delete bus; }
};
const auto* const kTrayEnv = ::testing::AddGlobalTestEnvironment(new trayEnv);

std::string client(const std::string& svc, const std::string& args) {
  std::string cmd = "/usr/bin/python3 " + kFakes + "/tray_client.py '" + svc + "' " + args + " 2>/dev/null";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

struct fakeCore : coreLink {
  std::mutex mu;
  updateOffer offer{"", false};
  coreStatus st{3, remoteState::offline};
  std::atomic<int> quits{0};
  void Quit() override { ++quits; }
  std::string SessionURL() override { return "http://127.0.0.1:1/session?t=x"; }
  coreStatus Status() override { return st; }
  updateOffer UpdateOffer() override {
    std::lock_guard lk(mu);
    return offer;
  }
  void setOffer(updateOffer o) {
    std::lock_guard lk(mu);
    offer = std::move(o);
  }
};

struct fakeAgent : agentLink {
  std::atomic<int> quits{0};
  void Quit() override { ++quits; }
  std::string SessionURL() override { return "http://127.0.0.1:1/session?t=x"; }
  coreStatus Status() override { return {}; }
  updateOffer UpdateOffer() override { return {"", false}; }
  std::string SiteBase() override { return ""; }
  agentStatus AgentStatus() override { return {.Running = true, .OwnerPinned = true, .OwnerName = "ivan_p"}; }
};

struct countingWin : windowHost {
  std::atomic<int> opens{0};
  void Close() override {}
  Result<std::shared_ptr<windowEnd>> Open(const std::string&) override {
    ++opens;
    return std::shared_ptr<windowEnd>{};
  }
  void Raise() override {}
};

// The tray of one shell on its own thread; the service name it registered.
struct trayRun {
  shell& sh;
  Context quit;
  CancelFunc stop;
  std::jthread t;
  std::string svc;
  size_t before;
  trayOps ops;
  trayRun(shell& s, trayOps o) : sh(s), ops(std::move(o)) {
    std::tie(quit, stop) = Context::withCancel(Context::background());
    before = bus->calls("RegisterStatusNotifierItem").size();
    t = std::jthread([this] { runTray(sh, quit, ops); });
    eventually([&] { return sh.trayUp.load(); }, std::chrono::seconds(20));
    auto regs = bus->calls("RegisterStatusNotifierItem");
    if (regs.size() > before) svc = regs.back()["service"];
  }
  ~trayRun() {
    stop();
    if (t.joinable()) t.join();
  }
  Json menu() {
    auto j = parseJson(client(svc, "menu"));
    return j ? *j : Json::array();
  }
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (auto& i : menu()) {
      if (i.contains("visible") && i["visible"] == false) continue;
      out.push_back(i.contains("label") ? i["label"].get<std::string>() : i.value("type", std::string("?")));
    }
    return out;
  }
};

struct trayFixture : ::testing::Test {
  tmpDir dir{"tray"};
  // What each test's tray runs with: a fast ticker and English, whatever the machine's language.
  trayOps ops;
  void SetUp() override {
    if (!bus || !bus->ok) GTEST_SKIP() << "no private session bus (dbus-daemon, python3-gi)";
    ops.tick = std::chrono::milliseconds(100);
    ops.russian = [] { return false; };
  }
};

TEST_F(trayFixture, DesktopMenuUpdateItemActivateAndQuit) {
  auto link = std::make_shared<fakeCore>();
  auto win = std::make_shared<countingWin>();
  shell sh(link, win, nullptr, dir.path);
  trayRun tr(sh, ops);
  ASSERT_TRUE(sh.trayUp.load());
  ASSERT_FALSE(tr.svc.empty());
  EXPECT_EQ(tr.labels(), (std::vector<std::string>{"Open Korvane", "Cameras: 3 · Remote viewing: no connection", "separator", "Quit"}));
  auto props = parseJson(client(tr.svc, "props"));
  ASSERT_TRUE(props);
  EXPECT_EQ((*props)["ToolTip"], "Korvane — cameras");
  EXPECT_EQ((*props)["ItemIsMenu"], false);

  link->setOffer({"1.2.0", true});
  EXPECT_TRUE(eventually([&] { return tr.labels().size() == 5 && tr.labels()[3] == "Update to 1.2.0"; }, std::chrono::seconds(10)));
  link->setOffer({"1.3.0_rc", true});
  EXPECT_TRUE(eventually([&] { return tr.labels().size() == 5 && tr.labels()[3] == "Update to 1.3.0__rc"; }, std::chrono::seconds(10)))
      << "retitled, with the mnemonic mark doubled";
  link->setOffer({"", false});
  EXPECT_TRUE(eventually([&] { return tr.labels().size() == 4; }, std::chrono::seconds(10)));

  client(tr.svc, "activate");
  EXPECT_TRUE(eventually([&] { return win->opens.load() == 1; }, std::chrono::seconds(10)));
  client(tr.svc, "click 'Open Korvane'");
  EXPECT_TRUE(eventually([&] { return win->opens.load() == 2; }, std::chrono::seconds(10)));
  client(tr.svc, "click Quit");
  EXPECT_TRUE(eventually([&] { return link->quits.load() == 1; }, std::chrono::seconds(10)));
  // runTray returns by itself after the quit item.
  EXPECT_TRUE(eventually([&] { return tr.t.joinable() && bus->read().size() > 0 && link->quits.load() == 1; }));
}

TEST_F(trayFixture, AgentMenuAutostartHideAndOwner) {
  auto link = std::make_shared<fakeAgent>();
  auto win = std::make_shared<countingWin>();
  std::vector<Duration> slept;
  ops.sleep = [&](const Context&, Duration d) { slept.push_back(d); };
  for (int round = 0; round < 2; ++round) {
    shell sh(link, win, nullptr, dir.path);
    trayRun tr(sh, ops);
    ASSERT_TRUE(sh.trayUp.load());
    auto labels = tr.labels();
    ASSERT_EQ(labels.size(), 5u);
    EXPECT_EQ(labels[1], "Korvane is running, owner: ivan__p");
    EXPECT_EQ(labels[3], "Show icon at sign-in");
    EXPECT_EQ(labels[4], "Hide icon");
    EXPECT_EQ(tr.menu()[4].value("toggle-state", -1), round == 0 ? 1 : 0) << "the mark from ui-state.json";
    if (round == 0) {
      client(tr.svc, "click 'Show icon at sign-in'");
      EXPECT_TRUE(eventually([&] { return !uiStateBool(dir.path, "tray_autostart", true); }, std::chrono::seconds(10)));
    }
    size_t notes = bus->calls("Notify").size();
    client(tr.svc, "click 'Hide icon'");
    EXPECT_TRUE(eventually([&] { return link->quits.load() == round + 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(bus->calls("Notify").size(), notes + (round == 0 ? 1 : 0)) << round;
  }
  EXPECT_EQ(slept, (std::vector<Duration>{std::chrono::seconds(6)})) << "the balloon's wait, the first time only";
  EXPECT_TRUE(uiStateBool(dir.path, "hide_hint_shown", false));
  auto n = bus->calls("Notify");
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.back()["body"], trayTextEnglish().hideHint);
}

TEST_F(trayFixture, RussianLabelsAndBalloonCut) {
  ops.russian = [] { return true; };
  auto link = std::make_shared<fakeCore>();
  auto win = std::make_shared<countingWin>();
  shell sh(link, win, nullptr, dir.path);
  trayRun tr(sh, ops);
  EXPECT_EQ(tr.labels(), (std::vector<std::string>{"Открыть Korvane", "Камеры: 3 · Удалённый просмотр: нет связи", "separator", "Выйти"}));
  trayNotify(std::string(70, 'T'), std::string(100, 'x') + std::string(200, 'y'));
  auto n = bus->calls("Notify");
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.back()["summary"].get<std::string>().size(), 63u);
  EXPECT_EQ(n.back()["body"].get<std::string>().size(), 255u);
}

}  // namespace
}  // namespace krv

namespace krv {
namespace {

TEST_F(trayFixture, ReRegistersWithANewWatcher) {
  auto link = std::make_shared<fakeCore>();
  auto win = std::make_shared<countingWin>();
  shell sh(link, win, nullptr, dir.path);
  trayRun tr(sh, ops);
  ASSERT_TRUE(sh.trayUp.load());
  size_t regs = bus->count("RegisterStatusNotifierItem");
  ASSERT_TRUE(bus->restartFakes());
  EXPECT_TRUE(eventually([&] { return bus->count("RegisterStatusNotifierItem") > regs; }, std::chrono::seconds(15)));
  auto last = bus->calls("RegisterStatusNotifierItem").back();
  EXPECT_EQ(last["service"], tr.svc);
}

}  // namespace
}  // namespace krv
