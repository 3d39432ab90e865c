// runCore as a whole: start errors, the ready callback, and the bounds of the stop sequence.
#include "app/core.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "fakes/go2rtc/standin.h"
#include "server/listener.h"
#include "../server/net_helpers.h"
#include "support/eventually.h"
#include "support/tmp_dir.h"

namespace krv {
namespace {

using namespace std::chrono_literals;
using namespace krv::testing;

struct coreFixture : ::testing::Test {
  krvtest::tmpDir tmp{"core"};
  std::string dir = tmp.path;
  coreOpts opts(std::string addr = "127.0.0.1:0") {
    coreOpts o;
    o.dataDir = dir;
    o.apiBase = "http://127.0.0.1:9";
    o.addr = std::move(addr);
    o.go2rtc.cfgRoot = dir + "/go2rtc";
    // No go2rtc in the tests: its launch fails and is only logged.
    o.go2rtc.ops.binDir = [] { return std::string("/nonexistent-krv-bin"); };
    return o;
  }
};

TEST_F(coreFixture, BusyListenAddressEndsTheStartWithTheFixedText) {
  auto held = listenLoopback("127.0.0.1:0");
  ASSERT_TRUE(held);
  bool called = false;
  auto st = runCore(Context::background(), opts(held->hostPort()), [&](core&) { called = true; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("ошибка: listen tcp " + held->hostPort()));
  EXPECT_TRUE(st.error().message().ends_with(" (порт занят другой программой или копией Korvane?)"));
  EXPECT_FALSE(called);
}

TEST_F(coreFixture, UnwritableInstallFileIsTheHostDataError) {
  // A non-empty folder where the file belongs: it can be neither read nor replaced, whoever runs.
  std::filesystem::create_directories(dir + "/install.json/x");
  auto st = runCore(Context::background(), opts(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("данные хоста: install.json: ")) << st.error().message();
}

TEST_F(coreFixture, ServesUntilCancelledAndStopsWithinTheGrace) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::promise<core> ready;
  std::atomic<int> calls = 0;
  auto done = std::async(std::launch::async, [&, ctx = ctx] {
    return runCore(ctx, opts(), [&](core& c) {
      ++calls;
      ready.set_value(c);
    });
  });
  auto fut = ready.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  core c = fut.get();
  auto hp = splitHostPort(c.hostPort);
  ASSERT_TRUE(hp);
  int port = std::stoi(hp->port);
  EXPECT_EQ(c.a->port, hp->port);

  std::string cookie = sessionCookieName(c.a->port) + "=" + c.a->sess->mintFor({});
  auto rep = roundTrip(port, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + c.a->port + "\r\nCookie: " + cookie +
                                 "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(rep), 200) << rep;
  EXPECT_NE(bodyOf(rep).find("\"go2rtc\":false"), std::string::npos) << rep;

  // An open request that never completes its header and an idle kept-alive connection.
  int half = dialLoopback(port);
  sendText(half, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:");
  int idle = dialLoopback(port);
  sendText(idle, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + c.a->port + "\r\n\r\n");
  readAll(idle, 300);

  auto t0 = Clock::now();
  cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_LT(Clock::now() - t0, 4s) << "HTTP grace 2 s plus the rest of the stop";
  EXPECT_EQ(calls.load(), 1);
  ::close(half);
  ::close(idle);
}

// Another loopback address to listen on: the session address the host prints names it, so the
// guard must let that Host in (and still refuse the other loopback names of the range).
TEST_F(coreFixture, OwnListenAddressIsAnAllowedHost) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::promise<core> ready;
  auto done = std::async(std::launch::async, [&, ctx = ctx] {
    return runCore(ctx, opts("127.0.0.2:0"), [&](core& c) { ready.set_value(c); });
  });
  auto fut = ready.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  core c = fut.get();
  ASSERT_TRUE(c.hostPort.starts_with("127.0.0.2:")) << c.hostPort;
  auto ask = [&](const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(std::stoi(c.a->port)));
    ::inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return std::string();
    }
    sendText(fd, request);
    auto r = readAll(fd);
    ::close(fd);
    return r;
  };
  auto session = ask("GET /session?t=" + c.a->sess->ticketFor({}) + " HTTP/1.1\r\nHost: " + c.hostPort +
                     "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(session), 303) << session;
  std::string cookie = sessionCookieName(c.a->port) + "=" + c.a->sess->mintFor({});
  auto health = ask("GET /api/health HTTP/1.1\r\nHost: " + c.hostPort + "\r\nOrigin: http://" + c.hostPort +
                    "\r\nCookie: " + cookie + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(health), 200) << health;
  auto other = ask("GET / HTTP/1.1\r\nHost: 127.0.0.3:" + c.a->port + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(other), 403) << other;
  EXPECT_EQ(bodyOf(other), "forbidden host\n");
  cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

TEST_F(coreFixture, AHungDevLoaderDoesNotHoldUpTheStopSequence) {
  EXPECT_EQ(kDevLoaderStopWait, 5s);
  EXPECT_EQ(coreOps::real().devLoaderStopWait, kDevLoaderStopWait);
  std::atomic<bool> loaderRunning = false;
  auto o = opts();
  o.dev = std::make_shared<devSetup>();
  // A short stop bound here, and a loader that outlives it by far.
  o.ops.devLoaderStopWait = 800ms;
  o.ops.devLoader = [&](const Context&, app&, const std::string&, const devSetup&) {
    loaderRunning = true;
    std::this_thread::sleep_for(o.ops.devLoaderStopWait + 3s);  // ignores its cancellation
    loaderRunning = false;
  };
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::promise<int> ready;
  auto done = std::async(std::launch::async, [&, ctx = ctx] {
    return runCore(ctx, o, [&](core& c) { ready.set_value(std::stoi(c.a->port)); });
  });
  auto fut = ready.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  int port = fut.get();
  krvtest::eventually([&] { return loaderRunning.load(); }, 1s);
  auto t0 = Clock::now();
  cancel();
  // The server, the last step of the stop, goes away after the loader's bound, while the loader
  // still runs.
  bool closed = false;
  while (Clock::now() - t0 < o.ops.devLoaderStopWait + 1500ms && !closed) {
    int fd = dialLoopback(port);
    if (fd < 0)
      closed = true;
    else
      ::close(fd);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(Clock::now() - t0, o.ops.devLoaderStopWait - 100ms);
  EXPECT_TRUE(loaderRunning.load()) << "the loader overran and the stop went on without it";
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

// Health pings go2rtc's API at the time of the request, which waits as long as go2rtc takes to
// answer: that wait must hold up no other connection, not even one the same event loop serves.
TEST_F(coreFixture, AHealthPingThatWaitsHoldsUpNoOtherConnection) {
  krv::testing::standIn si("slow=1500");
  auto o = opts();
  o.go2rtc = si.opts;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::promise<core> ready;
  auto done = std::async(std::launch::async, [&, ctx = ctx] {
    // One core of the affinity: the server runs one event loop, which every connection shares.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
    return runCore(ctx, o, [&](core& c) { ready.set_value(c); });
  });
  auto fut = ready.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  core c = fut.get();
  int port = std::stoi(c.a->port);
  std::string host = "Host: 127.0.0.1:" + c.a->port + "\r\n";
  std::string health = "GET /api/health HTTP/1.1\r\n" + host + "Cookie: " + sessionCookieName(c.a->port) + "=" +
                       c.a->sess->mintFor({}) + "\r\nConnection: close\r\n\r\n";
  // The stand-in is up once health finds it answering (1.5 s a ping).
  bool up = false;
  for (auto until = Clock::now() + 30s; !up && Clock::now() < until;) {
    up = bodyOf(roundTrip(port, health)).find("\"go2rtc\":true") != std::string::npos;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << "go2rtc never answered health's ping";

  int waiting = dialLoopback(port);
  auto t0 = Clock::now();
  sendText(waiting, health);
  std::this_thread::sleep_for(100ms);
  auto t1 = Clock::now();
  auto page = roundTrip(port, "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  auto pageTook = Clock::now() - t1;
  auto rep = readAll(waiting, 5000);
  auto healthTook = Clock::now() - t0;
  ::close(waiting);
  EXPECT_EQ(statusOf(page), 200);
  EXPECT_EQ(statusOf(rep), 200) << rep;
  EXPECT_GE(healthTook, 1200ms) << "the ping did not wait: nothing was shown";
  EXPECT_LT(pageTook, 700ms) << "the page waited for another connection's ping";
  cancel();
  ASSERT_EQ(done.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

TEST(WebrtcPortBusy, SeesTcpAndUdpHolders) {
  auto l = listenLoopback("127.0.0.1:0");
  ASSERT_TRUE(l);
  // A free port by the listener that we then close, and each kind of holder on it.
  int port = l->port();
  l->close();
  EXPECT_FALSE(probePortBusy(port));
  int t = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(t, 1), 0);
  EXPECT_TRUE(probePortBusy(port));
  ::close(t);
  int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(::bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_TRUE(probePortBusy(port));
  ::close(u);
}

}  // namespace
}  // namespace krv
