// The ONVIF event source's sessions and the snapshot address lookup against the fake device on
// 127.0.0.6:80. Each test runs in a private network namespace. The source's clock is a fake one:
// its pauses advance the fake time at once, and the device ends subscriptions by that same time.
// So a renewal every 45 s or a minute of suspend takes no real waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "cameras/onvif_events.h"
#include "cameras/rtsp.h"
#include "fakes/netns.h"
#include "fakes/onvif_fake.h"
#include "fakes/tcp_fake.h"

using namespace krv;
using namespace std::chrono_literals;
using krvtest::motionNote;
using krvtest::OnvifDevice;
using krvtest::OnvifNote;
using krvtest::OnvifProfile;
using krvtest::TcpFake;

namespace {

#define IN_NETNS(...)                                                               \
  do {                                                                              \
    std::string why_;                                                               \
    if (!krvtest::InFreshNetns([&] { __VA_ARGS__; }, &why_)) GTEST_SKIP() << why_; \
  } while (0)

constexpr const char* kIP = "127.0.0.6";
constexpr const char* kEventsNS = "http://www.onvif.org/ver10/events/wsdl";

// All three readings move together; a pause advances them and is recorded.
class stepClock final : public clockSeam {
 public:
  WallTime wall() const override { return WallTime(std::chrono::hours(24 * 20000)) + now(); }
  Duration mono() const override { return now(); }
  Duration boot() const override { return now(); }
  bool sleep(const Context& ctx, Duration d) const override {
    if (ctx.done()) return false;
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(d);
    }
    advance(d);
    std::this_thread::sleep_for(100us);
    return !ctx.done();
  }
  void advance(Duration d) const { t_.fetch_add(d.count()); }
  std::vector<Duration> sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

 private:
  Duration now() const { return Duration(t_.load()); }
  mutable std::atomic<int64_t> t_{0};
  mutable std::mutex mu_;
  mutable std::vector<Duration> sleeps_;
};

struct Camera {
  OnvifDevice dev;
  std::unique_ptr<TcpFake> http;
  std::shared_ptr<stepClock> clk = std::make_shared<stepClock>();
  Camera() {
    dev.user = "admin";
    dev.pass = "pw";
    // Announced on another IP: the source must re-point it at the camera.
    dev.eventsXAddr = "http://10.20.30.40:80/onvif/events_service";
    dev.subClock = [c = clk] { return c->boot(); };
  }
  void start() {
    http = std::make_unique<TcpFake>([this](krvtest::FakeConn& c) { dev.serve(c); }, 80, kIP);
  }
  ~Camera() {
    dev.stop();
    http.reset();
  }
};

camRecord record(std::string pass = "pw", std::string ip = kIP) {
  camRecord r;
  r.name = "cam";
  r.ip = ip;
  r.port = 554;
  r.path = "/s";
  r.rtspURL = "rtsp://admin:" + pass + "@" + ip + ":554/s";
  return r;
}

// One run of the source until `until` holds (at most 20 s of real time), then cancelled.
struct SourceRun {
  std::vector<bool> states;
  std::vector<std::string> reports;  // "status/active source"
  Status result;
  bool reached = false;
};

SourceRun runSource(Camera& cam, const camRecord& rec, const std::function<bool()>& until) {
  SourceRun out;
  std::mutex mu;
  sourceEnv env;
  env.Clock = cam.clk;
  env.Report = [&](const sourceReport& r) {
    std::lock_guard lk(mu);
    out.reports.push_back(r.Status + "/" + r.ActiveSource);
  };
  signalQueue q(4096);
  onvifEventSource src(rec, env);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::atomic<bool> ended{false};
  std::thread t([&, c = ctx] {
    out.result = src.run(c, q);
    ended = true;
  });
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ended && std::chrono::steady_clock::now() < deadline && !(out.reached = until()))
    std::this_thread::sleep_for(2ms);
  cancel();
  t.join();
  while (auto s = q.tryTake()) out.states.push_back(s->active);
  return out;
}

std::string detectText(const Status& st) {
  if (st) return "running";
  auto* d = asDetectError(st.error());
  if (!d) return "other: " + st.error().message();
  return d->Reason.empty() ? d->Status : d->Status + " " + d->Reason;
}

size_t countOf(const std::vector<Duration>& v, Duration d) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), d));
}

}  // namespace

TEST(OnvifEventSession, MotionReachesTheSignalAndTheSubscriptionIsGivenUp) {
  IN_NETNS({
    Camera cam;
    cam.start();
    cam.dev.push({motionNote(true)});
    cam.dev.push({});
    cam.dev.push({});
    // Another accepted form, then a value that is no state, then the end of the motion.
    cam.dev.push({OnvifNote{"tns1:VideoSource/MotionAlarm", "State", "1"}, OnvifNote{.value = "yes"}});
    cam.dev.push({motionNote(false)});
    auto r = runSource(cam, record(), [&] { return cam.dev.count("PullMessages") >= 7; });
    ASSERT_TRUE(r.reached);
    ASSERT_FALSE(r.result);
    EXPECT_TRUE(r.result.error().is(errCanceled)) << r.result.error().message();
    // An ongoing motion is refreshed after every empty pull; nothing follows the end.
    EXPECT_EQ(r.states, (std::vector<bool>{true, true, true, true, false}));
    ASSERT_FALSE(r.reports.empty());
    EXPECT_EQ(r.reports.front(), "running/camera");

    auto log = cam.dev.log();
    std::vector<std::string> setup;
    for (auto& s : log)
      if (s.action != "PullMessages") setup.push_back(s.action);
    EXPECT_EQ(setup, (std::vector<std::string>{"GetSystemDateAndTime", "GetCapabilities", "GetEventProperties",
                                               "CreatePullPointSubscription", "Unsubscribe"}));
    for (auto& s : log) {
      EXPECT_TRUE(s.authOK) << s.action;
      if (s.action == "GetEventProperties") {
        EXPECT_EQ(s.path, "/onvif/events_service");
      }
      if (s.action == "PullMessages" || s.action == "Unsubscribe") {
        EXPECT_EQ(s.path, "/onvif/Subscription?Idx=1");
        EXPECT_EQ(s.to, "http://127.0.0.6/onvif/Subscription?Idx=1");
        EXPECT_TRUE(s.wsaAction.ends_with(s.action == "Unsubscribe" ? "UnsubscribeRequest" : "PullMessagesRequest"))
            << s.wsaAction;
      }
    }
    // The unsubscribe came after the cancel, and the device let the subscription go.
    EXPECT_EQ(cam.dev.live(), 0u);
  });
}

// How the loop keeps one subscription alive, or leaves it for a new one, over fake time.
TEST(OnvifEventSession, SubscriptionUpkeep) {
  struct Row {
    const char* name;
    std::function<void(Camera&)> setup;
    std::function<bool(Camera&)> until;
    std::function<void(Camera&, const SourceRun&)> check;
  };
  auto pulls = [](Camera& c) { return c.dev.count("PullMessages"); };
  const Row rows[] = {
      {"empty pulls answered at once are spaced 500 ms apart and renewed before they end",
       [](Camera&) {}, [](Camera& c) { return c.clk->boot() >= 200s; },
       [&](Camera& c, const SourceRun& r) {
         auto sl = c.clk->sleeps();
         EXPECT_EQ(countOf(sl, 500ms), sl.size());
         EXPECT_LE(pulls(c), sl.size() + 1);
         // Renewed at 45 s and every 45 s after: never a pull on an ended subscription.
         EXPECT_GE(c.dev.count("Renew"), 4u);
         EXPECT_EQ(c.dev.count("CreatePullPointSubscription"), 1u);
         EXPECT_EQ(r.reports, (std::vector<std::string>{"running/camera"}));
       }},
      {"a pull the camera holds to its 5 s timeout is followed by no pause",
       [](Camera& c) {
         c.dev.onRequest = [clk = c.clk](const std::string& a) {
           if (a == "PullMessages") clk->advance(5s);
         };
       },
       [&](Camera& c) { return pulls(c) >= 20; },
       [](Camera& c, const SourceRun&) {
         EXPECT_TRUE(c.clk->sleeps().empty());
         EXPECT_GE(c.dev.count("Renew"), 2u);
         EXPECT_EQ(c.dev.count("CreatePullPointSubscription"), 1u);
       }},
      {"30 s asleep between two pulls: a new subscription at once, without report or pause",
       [](Camera& c) {
         c.dev.onRequest = [&c, n = 0](const std::string& a) mutable {
           if (a == "PullMessages" && ++n == 3) c.clk->advance(30s);
         };
       },
       [](Camera& c) { return c.dev.count("CreatePullPointSubscription") >= 2 && c.dev.count("PullMessages") >= 5; },
       [](Camera& c, const SourceRun& r) {
         EXPECT_EQ(c.dev.count("Renew"), 0u);
         EXPECT_EQ(countOf(c.clk->sleeps(), 5s), 0u);
         EXPECT_EQ(std::count(r.reports.begin(), r.reports.end(), "unreachable/camera"), 0);
         auto a = c.dev.actions();
         auto second = std::find(a.begin(), a.end(), "Unsubscribe");
         ASSERT_NE(second, a.end());
         EXPECT_NE(std::find(second, a.end(), "CreatePullPointSubscription"), a.end())
             << "the old subscription is given up before the new one is made";
       }},
      {"a failed renewal: a new subscription at once",
       [](Camera& c) { c.dev.failNext("Renew"); },
       [](Camera& c) { return c.dev.count("CreatePullPointSubscription") >= 2 && c.dev.count("Renew") >= 2; },
       [](Camera& c, const SourceRun& r) {
         EXPECT_EQ(countOf(c.clk->sleeps(), 5s), 0u);
         EXPECT_EQ(std::count(r.reports.begin(), r.reports.end(), "unreachable/camera"), 0);
       }},
      {"a dropped and a refused pull, then a good one: the session goes on",
       [](Camera& c) {
         c.dev.onRequest = [&c, n = 0](const std::string& a) mutable {
           if (a != "PullMessages" || ++n != 2) return;
           c.dev.dropNext("PullMessages");  // this pull
           c.dev.failNext("PullMessages");  // and the next
         };
         c.dev.push({});
         c.dev.push({});  // taken by the fourth pull: neither failed one takes a batch
         c.dev.push({motionNote(true)});
       },
       [](Camera& c) { return c.dev.count("PullMessages") >= 6; },
       [](Camera& c, const SourceRun& r) {
         EXPECT_EQ(c.dev.count("CreatePullPointSubscription"), 1u);
         EXPECT_EQ(countOf(c.clk->sleeps(), 1s), 2u);
         ASSERT_FALSE(r.states.empty());
         EXPECT_TRUE(r.states.front());
       }},
      {"the subscription expires on the camera: three refused pulls, unreachable, back-off, a new one",
       [](Camera& c) {
         c.dev.onRequest = [&c, n = 0](const std::string& a) mutable {
           if (a == "PullMessages" && ++n == 2) c.dev.expireAll();
         };
       },
       [](Camera& c) { return c.dev.count("CreatePullPointSubscription") >= 2 && c.dev.count("PullMessages") >= 6; },
       [](Camera& c, const SourceRun& r) {
         auto sl = c.clk->sleeps();
         std::vector<Duration> pauses;
         for (auto d : sl)
           if (d != 500ms) pauses.push_back(d);
         EXPECT_EQ(pauses, (std::vector<Duration>{1s, 1s, 5s}));
         EXPECT_EQ(r.reports, (std::vector<std::string>{"running/camera", "unreachable/camera", "running/camera"}));
       }},
  };
  for (const auto& row : rows) {
    IN_NETNS({
      SCOPED_TRACE(row.name);
      Camera cam;
      row.setup(cam);
      cam.start();
      auto r = runSource(cam, record(), [&] { return row.until(cam); });
      EXPECT_TRUE(r.reached);
      EXPECT_FALSE(r.result);
      row.check(cam, r);
      EXPECT_EQ(cam.dev.live(), 0u) << "every subscription is given up";
    });
  }
}

// A camera that restarts after its events flowed (its ONVIF port gone for a while) is
// unreachable, not a camera without ONVIF: the source backs off and subscribes again once it
// answers, instead of ending and leaving the camera without detection.
// Events flowed, then the camera refuses the token: after a step of the host's clock (here the
// device's, which is the same to the token's time) the next session learns the offset again and
// goes on; a camera whose password changed is refused again, and only then is it auth_failed.
TEST(OnvifEventSession, ARefusalAfterPullsLearnsTheClockOffsetOnce) {
  struct row {
    const char* name;
    std::function<void(OnvifDevice&)> change;
    const char* want;  // the source's end
    size_t sessions;   // subscriptions made
  } rows[] = {
      {"clock stepped by 2 h", [](OnvifDevice& d) { d.clockStepped = 7200; }, "canceled", 2},
      {"clock stepped back by 3 days", [](OnvifDevice& d) { d.clockStepped = -3 * 86400; }, "canceled", 2},
      {"password changed", [](OnvifDevice& d) { d.refuseTokens = true; }, "auth_failed", 1},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    IN_NETNS({
      Camera cam;
      cam.dev.pullHold = 20ms;
      cam.start();
      cam.dev.push({motionNote(true)});
      bool changed = false;
      auto r = runSource(cam, record(), [&] {
        if (!changed && cam.dev.count("PullMessages") >= 2) {
          changed = true;
          c.change(cam.dev);
        }
        // Going on: a pull of the second session was accepted.
        auto log = cam.dev.log();
        size_t subs = 0;
        for (auto& s : log) {
          subs += s.action == "CreatePullPointSubscription";
          if (subs >= 2 && s.action == "PullMessages" && s.authOK) return true;
        }
        return false;
      });
      std::string end = r.result ? "running" : r.result.error().is(errCanceled) ? "canceled" : detectText(r.result);
      EXPECT_EQ(end, c.want);
      EXPECT_EQ(cam.dev.count("CreatePullPointSubscription"), c.sessions);
      // Each session learned the camera's clock first.
      EXPECT_EQ(cam.dev.count("GetSystemDateAndTime"), 2u);
      ASSERT_FALSE(r.states.empty());
      EXPECT_TRUE(r.states.front());
    });
  }
}

TEST(OnvifEventSession, ACameraThatRestartsIsSubscribedAgain) {
  IN_NETNS({
    Camera cam;
    cam.start();
    std::atomic<int> phase{0};  // 0 events flow, 1 camera away, 2 back
    size_t pullsBefore = 0;
    auto r = runSource(cam, record(), [&] {
      if (phase == 0 && cam.dev.count("PullMessages") >= 2) {
        phase = 1;
        cam.dev.stop();
        cam.http.reset();
      }
      if (phase == 1 && cam.clk->boot() >= 40s) {  // a few back-offs with the port closed
        phase = 2;
        pullsBefore = cam.dev.count("PullMessages");
        cam.dev.resume();
        cam.start();
      }
      // The camera counts a pull when it comes in, and the source reports "running" once the
      // reply is read: the second pull after the return is the one sent after that report.
      return phase == 2 && cam.dev.count("CreatePullPointSubscription") >= 2 &&
             cam.dev.count("PullMessages") >= pullsBefore + 2;
    });
    EXPECT_TRUE(r.reached) << (r.result ? std::string("running") : r.result.error().message());
    ASSERT_FALSE(r.result);
    EXPECT_TRUE(r.result.error().is(errCanceled)) << r.result.error().message();
    ASSERT_GE(r.reports.size(), 3u);
    EXPECT_EQ(r.reports.front(), "running/camera");
    EXPECT_EQ(r.reports[1], "unreachable/camera");
    EXPECT_EQ(r.reports.back(), "running/camera");
    std::vector<Duration> backoffs;
    for (auto d : cam.clk->sleeps())
      if (d >= 5s) backoffs.push_back(d);
    ASSERT_GE(backoffs.size(), 3u);
    EXPECT_EQ(backoffs[0], 5s);
    EXPECT_EQ(backoffs[1], 10s);
    EXPECT_EQ(backoffs[2], 20s);
  });
}

// What the source does with a camera it cannot use, or cannot reach for a while.
TEST(OnvifEventSession, SetupOutcomes) {
  struct Row {
    const char* name;
    std::function<void(Camera&)> setup;
    camRecord rec;
    std::string want;  // the source's end; "running" when it went on pulling
  };
  const Row rows[] = {
      {"events found through GetServices only",
       [](Camera& c) {
         c.dev.eventsXAddr.clear();
         c.dev.services = {{"http://www.onvif.org/ver10/media/wsdl", "http://127.0.0.6/onvif/media"},
                           {kEventsNS, "http://127.0.0.6:80/onvif/ev"}};
       },
       record(), "running"},
      {"no events address", [](Camera& c) { c.dev.eventsXAddr.clear(); }, record(), "unsupported NO_EVENTS"},
      {"no motion topic", [](Camera& c) { c.dev.motionTopic = false; }, record(), "unsupported NO_EVENTS"},
      {"event properties refused", [](Camera& c) { c.dev.failNext("GetEventProperties", -1); }, record(),
       "unsupported NO_EVENTS"},
      {"subscription refused", [](Camera& c) { c.dev.failNext("CreatePullPointSubscription", -1); }, record(),
       "unsupported NO_EVENTS"},
      {"subscription on another host", [](Camera& c) { c.dev.subscriptionAddr = "http://127.0.0.7/onvif/sub"; },
       record(), "unsupported UNSAFE_URI"},
      {"subscription over https", [](Camera& c) { c.dev.subscriptionAddr = "https://127.0.0.6/onvif/sub"; }, record(),
       "unsupported UNSAFE_URI"},
      {"every pull refused before any succeeded", [](Camera& c) { c.dev.failNext("PullMessages", -1); }, record(),
       "unsupported NO_EVENTS"},
      {"wrong password", [](Camera&) {}, record("nope"), "auth_failed"},
      {"no ONVIF port", [](Camera&) {}, record("pw", "127.0.0.8"), "unsupported NO_ONVIF"},
      {"the subscription call dropped once: unreachable, back-off, then events",
       [](Camera& c) { c.dev.dropNext("CreatePullPointSubscription"); }, record(), "running"},
  };
  for (const auto& row : rows) {
    IN_NETNS({
      SCOPED_TRACE(row.name);
      Camera cam;
      row.setup(cam);
      cam.start();
      auto r = runSource(cam, row.rec, [&] { return row.want == "running" && cam.dev.count("PullMessages") >= 2; });
      if (row.want == "running") {
        EXPECT_TRUE(r.reached);
        EXPECT_EQ(r.reports.back(), "running/camera");
      } else {
        EXPECT_FALSE(r.reached);
        EXPECT_EQ(detectText(r.result), row.want) << r.result.error().message();
        // A source that gives up before pulling reports nothing.
        EXPECT_TRUE(r.reports.empty());
      }
      if (std::string(row.name).starts_with("the subscription call dropped")) {
        EXPECT_EQ(r.reports.front(), "unreachable/camera");
        EXPECT_EQ(countOf(cam.clk->sleeps(), 5s), 1u);
      }
      // An address the source may not call cannot be unsubscribed; it ends on the camera by itself.
      if (!row.want.ends_with("UNSAFE_URI")) {
        EXPECT_EQ(cam.dev.live(), 0u);
      }
    });
  }
}

TEST(OnvifSnapshotURI, Lookup) {
  struct Row {
    const char* name;
    std::function<void(Camera&)> setup;
    camRecord rec;
    std::string want;       // the address, or the error as detectText gives it
    std::string firstPath;  // where the first GetProfiles went ("" to skip)
  };
  auto two = [](Camera& c) {
    c.dev.profiles = {{"main", "H264", "", "http://127.0.0.6/snap/main.jpg"},
                      {"sub", "H264", "", "http://127.0.0.6:8081/snap/sub.jpg?x=1#f"}};
  };
  const Row rows[] = {
      {"the second profile is asked first; the fragment is dropped", two, record(),
       "http://127.0.0.6:8081/snap/sub.jpg?x=1", "/onvif/media_service"},
      {"the second profile has no address: the first one",
       [](Camera& c) {
         c.dev.profiles = {{"main", "H264", "", "https://127.0.0.6/snap.jpg"}, {"sub", "H264", "", ""}};
       },
       record(), "https://127.0.0.6/snap.jpg", ""},
      {"a media address on another IP is re-pointed at the camera",
       [&](Camera& c) {
         two(c);
         c.dev.mediaXAddr = "http://192.0.2.9:80/onvif/Media2";
       },
       record(), "http://127.0.0.6:8081/snap/sub.jpg?x=1", "/onvif/Media2"},
      {"the first candidate refuses its profiles: the next one",
       [&](Camera& c) {
         two(c);
         c.dev.mediaXAddr = "http://127.0.0.6/onvif/Media2";
         c.dev.failNext("GetProfiles");
       },
       record(), "http://127.0.0.6:8081/snap/sub.jpg?x=1", "/onvif/Media2"},
      {"an address with user information",
       [](Camera& c) { c.dev.profiles = {{"main", "H264", "", "http://u:p@127.0.0.6/snap.jpg"}}; }, record(),
       "unsupported UNSAFE_URI", ""},
      {"an address on another host",
       [](Camera& c) { c.dev.profiles = {{"main", "H264", "", "http://127.0.0.9/snap.jpg"}}; }, record(),
       "unsupported UNSAFE_URI", ""},
      {"no profiles", [](Camera&) {}, record(), "unsupported NO_SNAPSHOT", ""},
      {"profiles without snapshots",
       [](Camera& c) { c.dev.profiles = {{"main", "H264", "", ""}, {"sub", "H264", "", ""}}; }, record(),
       "unsupported NO_SNAPSHOT", ""},
      {"no ONVIF port", [](Camera&) {}, record("pw", "127.0.0.8"), "unsupported NO_ONVIF", ""},
      {"the first candidate's connection drops: the next one",
       [&](Camera& c) {
         two(c);
         c.dev.dropNext("GetProfiles");
       },
       record(), "http://127.0.0.6:8081/snap/sub.jpg?x=1", "/onvif/media_service"},
      // A camera that stops answering is not a camera without snapshots: the runner retries.
      {"every candidate's connection drops",
       [&](Camera& c) {
         two(c);
         c.dev.mediaXAddr = "http://127.0.0.6/onvif/Media2";
         c.dev.dropNext("GetProfiles", -1);
       },
       record(), "transport", ""},
  };
  for (const auto& row : rows) {
    IN_NETNS({
      SCOPED_TRACE(row.name);
      Camera cam;
      cam.dev.eventsXAddr.clear();
      row.setup(cam);
      cam.start();
      auto r = onvifSnapshotURI(Context::background(), row.rec);
      if (row.want == "transport") {
        ASSERT_FALSE(r);
        EXPECT_FALSE(asDetectError(r.error())) << r.error().message();
        EXPECT_FALSE(r.error().is(errAuth));
        EXPECT_EQ(cam.dev.count("GetProfiles"), 3u) << "each candidate is tried";
      } else {
        EXPECT_EQ(r ? *r : detectText(fail(r.error())), row.want);
      }
      if (!row.firstPath.empty())
        for (auto& s : cam.dev.log())
          if (s.action == "GetProfiles") {
            EXPECT_EQ(s.path, row.firstPath);
            break;
          }
    });
  }
  // Refused credentials are errAuth, not a detection status; an ended context is its own error.
  IN_NETNS({
    Camera cam;
    cam.dev.profiles = {{"main", "H264", "", "http://127.0.0.6/snap.jpg"}};
    cam.start();
    auto r = onvifSnapshotURI(Context::background(), record("nope"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errAuth)) << r.error().message();
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    r = onvifSnapshotURI(ctx, record());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errCanceled)) << r.error().message();
  });
}
