// The test build's watchdog over the server: a handler that never returns and a stop that never
// ends are named, with every thread's stack, and end the process; a handler that returns in
// time, a streamed body and an upgraded connection that outlive the limit are no hangs. Each
// case runs in a child process of its own (a death test), under limits of a second.
#include "core/hang_watch.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "core/http.h"
#include "net_helpers.h"
#include "server/server.h"

namespace krv {
namespace {

using namespace std::chrono_literals;
using namespace krv::testing;

#ifdef KRV_TEST_BUILD

constexpr hangWatch::limits kShort{.request = 1000ms, .stop = 1000ms};

// A server on a loopback port with `h`, armed watchdog; sends `request` and waits `ms`.
void serveAndWait(HttpHandler h, const std::string& request, int ms) {
  hangWatch::arm(kShort);
  auto l = listenLoopback("127.0.0.1:0");
  if (!l) std::_Exit(3);
  const int port = l->port();
  httpServer srv(std::move(h));
  if (!srv.start(std::move(*l))) std::_Exit(4);
  int fd = dialLoopback(port);
  sendText(fd, request);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class HangWatch : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The hang in the report: its route and age, then gdb's stacks, the stuck handler's frame among
// them (its file), then the abort.
TEST_F(HangWatch, AHandlerThatNeverReturnsIsNamedWithEveryStack) {
  EXPECT_EXIT(serveAndWait(
                  [](HttpRequest&, HttpResponse&) {
                    while (true) std::this_thread::sleep_for(1s);
                  },
                  "GET /stuck?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", 120000),
              ::testing::KilledBySignal(SIGABRT),
              "watchdog: [^\n]* [0-9]+ [^\n]*: GET /stuck\n.*\\(LWP [0-9]+\\).*hang_watch_test\\.cpp.*watchdog: abort");
}

TEST_F(HangWatch, AStopThatDoesNotEndIsNamed) {
  EXPECT_EXIT(
      {
        hangWatch::arm(kShort);
        hangWatch::stopBegan("тест");
        std::this_thread::sleep_for(120s);
      },
      ::testing::KilledBySignal(SIGABRT), "watchdog: [^\n]*\\(тест\\)\n.*\\(LWP [0-9]+\\).*watchdog: abort");
}

// What follows the handler is not watched: a streamed body still being sent past the limit (its
// client reads nothing), an upgraded connection held past it, and a handler that returns within
// it.
TEST_F(HangWatch, StreamsUpgradesAndTimelyHandlersAreNoHangs) {
  const struct {
    const char* name;
    HttpHandler handler;
  } cases[] = {
      {"stream",
       [](HttpRequest&, HttpResponse& res) {
         // 16 MiB of a file the client never reads: the write waits for room past the limit.
         char path[] = "/tmp/krv-hang-XXXXXX";
         int fd = ::mkstemp(path);
         ::unlink(path);
         if (fd < 0 || ::ftruncate(fd, 16 << 20) != 0) std::_Exit(5);
         auto s = std::make_shared<HttpBodyStream>();
         s->fd = fd;
         s->pieces.push_back({.text = {}, .offset = 0, .length = 16 << 20});
         s->close = [fd] { ::close(fd); };
         res.stream = std::move(s);
       }},
      {"upgrade",
       [](HttpRequest&, HttpResponse& res) {
         res.upgrade = [](int fd, std::string, const Context&) {
           std::this_thread::sleep_for(2500ms);
           ::close(fd);
         };
       }},
      {"timely", [](HttpRequest&, HttpResponse& res) {
         std::this_thread::sleep_for(500ms);
         res.body = "ok";
       }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          serveAndWait(c.handler, "GET /long HTTP/1.1\r\nHost: h\r\n\r\n", 3500);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

#else

TEST(HangWatch, OnlyInTheTestBuild) { GTEST_SKIP() << "the watchdog exists only with KRV_TEST_BUILD"; }

#endif

}  // namespace
}  // namespace krv
