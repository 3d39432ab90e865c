// The service host against a notify socket the test binds: what systemd is told in each phase,
// the exit statuses, the stop bound, and the preparation of the data directory.
#include "service/service_host.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "clipstore/data_tree.h"
#include "core/log.h"
#include "service/service_cmd.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/scoped_override.h"
#include "support/tmp_dir.h"

namespace krv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The manager's end of NOTIFY_SOCKET: a datagram socket in a temporary folder.
struct notifyPeer {
  krvtest::tmpDir tmp{"notify"};
  std::string dir = tmp.path;
  std::string path = dir + "/notify";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<std::string> got;

  notifyPeer() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~notifyPeer() {
    ::close(fd);
    ::unsetenv("NOTIFY_SOCKET");
  }
  // Reads messages until `want` arrives or the time is up; true when it arrived.
  bool waitFor(const std::string& want, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (const auto& m : got)
      if (m == want) return true;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      char buf[512];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      got.emplace_back(buf, size_t(n));
      if (got.back() == want) return true;
    }
    return false;
  }
  void drainFor(std::chrono::milliseconds d) { waitFor("\x01never", d); }
  int count(const std::string& m, size_t from = 0, size_t to = SIZE_MAX) const {
    int n = 0;
    for (size_t i = from; i < got.size() && i < to; ++i) n += got[i] == m;
    return n;
  }
  size_t index(const std::string& m) const {
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i] == m) return i;
    return SIZE_MAX;
  }
};

const std::string kStartExtend = "EXTEND_TIMEOUT_USEC=30000000";
const std::string kStopExtend = "EXTEND_TIMEOUT_USEC=15000000";

// A core whose start and stop the test drives.
struct coreScript {
  std::atomic<bool> goReady{false};
  std::atomic<bool> ignoreStop{false};  // keeps running after the stop until `release`
  std::atomic<bool> release{false};
  std::atomic<bool> failBeforeReady{false};
  std::atomic<bool> endAfterReady{false};
  std::atomic<bool> ran{false}, ended{false};
  std::atomic<bool> cleanedAfterEnd{false}, cleaned{false};
};

serviceHandler handlerFor(std::shared_ptr<coreScript> s, bool prepareFails = false) {
  serviceHandler h;
  h.prepare = [s, prepareFails]() -> Result<std::function<void()>> {
    if (prepareFails) return failf("каталог данных /x не прошёл проверку: нет такого каталога");
    return std::function<void()>([s] {
      s->cleanedAfterEnd = s->ended.load();
      s->cleaned = true;
    });
  };
  h.run = [s](const Context& ctx, std::function<void()> ready) -> Status {
    s->ran = true;
    auto cap = std::chrono::steady_clock::now() + 20s;
    auto endNow = [&] { return std::chrono::steady_clock::now() > cap; };
    while (!s->goReady && !endNow()) {
      if (s->failBeforeReady) {
        s->ended = true;
        return failf("данные хоста: install.json: это каталог");
      }
      if (ctx.done() && !s->ignoreStop) {
        s->ended = true;
        return {};
      }
      std::this_thread::sleep_for(5ms);
    }
    ready();
    while (!endNow()) {
      if (s->endAfterReady) {
        s->ended = true;
        return failf("go2rtc не поднимается");
      }
      if (ctx.done() && (!s->ignoreStop || s->release)) break;
      std::this_thread::sleep_for(5ms);
    }
    s->ended = true;
    return {};
  };
  return h;
}

struct hostRun {
  int stopFd = ::eventfd(0, EFD_CLOEXEC);
  serviceHostTimes times;
  std::future<int> code;
  std::atomic<int> stuckCalls{0};

  hostRun() {
    times.pending = 30ms;
    times.stopBound = 2s;
    times.stopFd = stopFd;
    times.stuck = [this] { ++stuckCalls; };
  }
  ~hostRun() { ::close(stopFd); }
  void start(const serviceHandler& h) {
    code = std::async(std::launch::async, [this, h] { return runServiceHost(h, times); });
  }
  void stop() { ::eventfd_write(stopFd, 1); }
  int wait() {
    if (code.wait_for(30s) != std::future_status::ready) return -100;
    return code.get();
  }
};

TEST(ServiceHost, ExtendsTheStartUntilReadyThenStopsOnRequest) {
  notifyPeer peer;
  auto s = std::make_shared<coreScript>();
  hostRun run;
  run.start(handlerFor(s));
  peer.drainFor(250ms);
  // Held start: several extensions, no ready yet.
  EXPECT_GE(peer.count(kStartExtend), 4);
  EXPECT_EQ(peer.index("READY=1"), SIZE_MAX);
  s->goReady = true;
  ASSERT_TRUE(peer.waitFor("READY=1"));
  peer.drainFor(150ms);
  size_t ready = peer.index("READY=1");
  // Running: no more start extensions.
  EXPECT_EQ(peer.count(kStartExtend, ready), 0);
  run.stop();
  ASSERT_TRUE(peer.waitFor("STOPPING=1"));
  EXPECT_EQ(run.wait(), 0);
  peer.drainFor(50ms);
  EXPECT_TRUE(s->ended);
  // The log closes only after the core has ended.
  EXPECT_TRUE(s->cleaned);
  EXPECT_TRUE(s->cleanedAfterEnd);
  EXPECT_GE(peer.count(kStopExtend, peer.index("STOPPING=1")), 1);
  EXPECT_EQ(peer.count("READY=1"), 1);
}

TEST(ServiceHost, StopDuringTheStartEndsWithZero) {
  notifyPeer peer;
  auto s = std::make_shared<coreScript>();
  hostRun run;
  run.start(handlerFor(s));
  ASSERT_TRUE(peer.waitFor(kStartExtend));
  run.stop();
  EXPECT_EQ(run.wait(), 0);
  peer.drainFor(50ms);
  EXPECT_NE(peer.index("STOPPING=1"), SIZE_MAX);
  EXPECT_EQ(peer.index("READY=1"), SIZE_MAX);
  EXPECT_TRUE(s->ended && s->cleanedAfterEnd);
}

TEST(ServiceHost, FailuresGiveTheirExitStatus) {
  struct {
    const char* name;
    bool prepareFails, failBeforeReady, endAfterReady;
    int code;
    const char* line;
    bool ready;
  } cases[] = {
      {"preparation fails", true, false, false, 2, "служба: каталог данных /x не прошёл проверку", false},
      {"core fails before ready", false, true, false, 1, "служба: ядро не поднялось: данные хоста", false},
      {"core ends while running", false, false, true, 1, "служба: ядро остановилось: go2rtc не поднимается", true},
  };
  for (const auto& c : cases) {
    notifyPeer peer;
    auto s = std::make_shared<coreScript>();
    s->failBeforeReady = c.failBeforeReady;
    if (c.endAfterReady) s->goReady = true;
    hostRun run;
    krvtest::logCapture capture;
    run.start(handlerFor(s, c.prepareFails));
    if (c.endAfterReady) {
      ASSERT_TRUE(peer.waitFor("READY=1")) << c.name;
      s->endAfterReady = true;
    }
    int code = run.wait();
    std::string err = capture.stop();
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ": " << err;
    peer.drainFor(50ms);
    EXPECT_EQ(peer.index("READY=1") != SIZE_MAX, c.ready) << c.name;
    EXPECT_EQ(peer.index("STOPPING=1"), SIZE_MAX) << c.name;
    EXPECT_EQ(s->ran.load(), !c.prepareFails) << c.name;
    EXPECT_EQ(s->cleaned.load(), !c.prepareFails) << c.name;
  }
}

TEST(ServiceHost, AStuckStopEndsAtTheBound) {
  notifyPeer peer;
  auto s = std::make_shared<coreScript>();
  s->goReady = true;
  s->ignoreStop = true;
  hostRun run;
  run.times.stopBound = 300ms;
  krvtest::logCapture capture;
  run.start(handlerFor(s));
  ASSERT_TRUE(peer.waitFor("READY=1"));
  auto t0 = std::chrono::steady_clock::now();
  run.stop();
  int code = run.wait();
  auto took = std::chrono::steady_clock::now() - t0;
  std::string err = capture.stop();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(run.stuckCalls.load(), 1);
  EXPECT_GE(took, 300ms);
  EXPECT_NE(err.find("служба: ядро не остановилось за 300ms"), std::string::npos) << err;
  peer.drainFor(50ms);
  // Extensions kept coming while it waited.
  EXPECT_GE(peer.count(kStopExtend), 3);
  EXPECT_FALSE(s->ended);
  // The core's task owns what it uses and ends on its own later.
  s->release = true;
  EXPECT_TRUE(krvtest::eventually([&] { return s->ended.load(); }, 2s));
}

TEST(ServiceHost, WithoutANotifySocketItRefusesToRun) {
  ::unsetenv("NOTIFY_SOCKET");
  auto s = std::make_shared<coreScript>();
  hostRun run;
  krvtest::logCapture capture;
  run.start(handlerFor(s));
  int code = run.wait();
  std::string err = capture.stop();
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(err.starts_with("служба: NOTIFY_SOCKET")) << err;
  EXPECT_FALSE(s->ran);
}

// The preparation: check first, then the log, "go2rtc" and "updates".
struct prepDir {
  krvtest::tmpDir tmp{"svcprep"};
  std::string dir = tmp.path;
  ~prepDir() { closeLogFile(); }
};

Status passes(const std::string&) { return {}; }

TEST(ServicePrepare, MakesTheFoldersOfTheServiceOptions) {
  prepDir d;
  auto p = prepareServiceAt(d.dir, passes, tokenOwnerSID());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->dataDir, d.dir);
  EXPECT_EQ(p->go2rtcDir, d.dir + "/go2rtc");
  EXPECT_EQ(p->updateDir, d.dir + "/updates");
  struct stat st;
  ASSERT_EQ(::lstat(p->go2rtcDir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_directory(p->updateDir));
  EXPECT_TRUE(fs::exists(d.dir + "/logs/host.log"));
  p->cleanup();
  // A second start uses what the first made.
  auto again = prepareServiceAt(d.dir, passes, tokenOwnerSID());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->updateDir, d.dir + "/updates");
}

TEST(ServicePrepare, WithoutTheServiceAccountUpdatesAreOff) {
  if (!serviceSIDString(kServiceName).empty()) GTEST_SKIP() << "the korvane account exists here";
  prepDir d;
  krvtest::logCapture capture;
  auto p = prepareServiceAt(d.dir, passes);
  std::string err = capture.stop();
  // Another test of this suite may make the account meanwhile (as the install would).
  if (!serviceSIDString(kServiceName).empty()) GTEST_SKIP() << "the korvane account appeared meanwhile";
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->updateDir, "");
  EXPECT_FALSE(fs::exists(d.dir + "/updates"));
  EXPECT_NE(err.find("служба: каталог обновлений не создан, обновления выключены: нет учётной записи службы korvane"),
            std::string::npos)
      << err;
}

TEST(ServicePrepare, FailuresAndTheUpdatesFallback) {
  {
    prepDir d;
    auto p = prepareServiceAt(d.dir, [](const std::string&) -> Status { return failf("чужой владелец"); });
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "каталог данных " + d.dir + " не прошёл проверку: чужой владелец");
    EXPECT_FALSE(fs::exists(d.dir + "/logs"));
  }
  {
    prepDir d;
    ASSERT_EQ(::symlink("/tmp", (d.dir + "/go2rtc").c_str()), 0);
    auto p = prepareServiceAt(d.dir, passes);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().message().starts_with("каталог конфигов go2rtc: ")) << p.error().message();
  }
  {
    // "updates" that is no folder: the core runs with updates off.
    prepDir d;
    std::FILE* f = std::fopen((d.dir + "/updates").c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
    krvtest::logCapture capture;
    auto p = prepareServiceAt(d.dir, passes, tokenOwnerSID());
    std::string err = capture.stop();
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->updateDir, "");
    EXPECT_NE(err.find("служба: каталог обновлений не создан, обновления выключены: "), std::string::npos) << err;
  }
}

TEST(ServicePrepare, SealKeyFollowsTheProgramDataRule) {
  {
    auto programData = krvtest::scopedEnv("ProgramData", std::nullopt);
    EXPECT_EQ(serviceSealKeyPath(), "/var/lib/korvane-seal/key");
  }
  auto programData = krvtest::scopedEnv("ProgramData", "/tmp/pd");
  EXPECT_EQ(serviceSealKeyPath(), "/tmp/pd/korvane-seal/key");
}

}  // namespace
}  // namespace krv
