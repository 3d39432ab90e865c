// What health gathers on the server's event loops reads published values through per-thread
// slots and caches: a change must show in the very next view, never one request later.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/routes.h"
#include "server/small_routes.h"

namespace krv {
namespace {

using namespace std::chrono_literals;

TEST(GatherHealth, TheViewFollowsTheNoticeAndTheRestartAtOnce) {
  app a;
  a.t.g = std::make_shared<go2rtc>(go2rtcOpts{});
  a.t.g->publish(std::make_shared<go2rtcProc>());  // launched no process: not alive, no ping
  HttpRequest req;
  req.onEventLoop = true;
  struct step {
    const char* name;
    std::function<void()> change;
    std::string notice, go2rtcError, state;
  };
  const step steps[] = {
      {"nothing to say", [] {}, "", "", "not_answering"},
      {"a notice", [&] { a.t.setCamsNotice(std::string(kNoticeLocked)); }, std::string(kNoticeLocked), "", "not_answering"},
      {"another notice", [&] { a.t.setCamsNotice(std::string(kNoticeOff)); }, std::string(kNoticeOff), "", "not_answering"},
      {"a restart planned after a failed one",
       [&] {
         a.t.g->setRestartErr(Error(errGo2rtcNotReady));
         a.t.g->setRestartAt(Clock::now() + 9500ms);
       },
       std::string(kNoticeOff), "go2rtc не ответил за 5 с; перезапуск через 10 с", "restarting"},
      {"the binary gone at the next try", [&] { a.t.g->setRestartErr(Error(errGo2rtcNotFound)); },
       std::string(kNoticeOff), std::string(errGo2rtcNotFound.text) + "; перезапуск через 10 с", "missing"},
      {"the notice cleared", [&] { a.t.setCamsNotice(""); }, "",
       std::string(errGo2rtcNotFound.text) + "; перезапуск через 10 с", "missing"},
      {"the supervisor gave up", [&] { a.t.g->clearRestart(); }, "", std::string(errGo2rtcNotFound.text), "missing"},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    for (int ask = 0; ask < 2; ++ask) {
      healthView v = gatherHealth(a, req);
      EXPECT_FALSE(v.go2rtcAlive);
      EXPECT_EQ(v.camerasNotice, s.notice) << "ask " << ask;
      EXPECT_EQ(v.go2rtcError, s.go2rtcError) << "ask " << ask;
      EXPECT_EQ(v.go2rtcState, s.state) << "ask " << ask;
    }
  }
}

}  // namespace
}  // namespace krv
