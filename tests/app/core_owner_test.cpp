// The service-mode core and its owner: the first user whose ticket is asked for pins
// owner.json; another user's session reaches only the reduced health reply (403 OWNER_ONLY
// everywhere else) until reset-owner lets that user pin, without a restart; and the channel is
// started with the core's front, logged when it cannot start, and stopped first.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "app/core.h"
#include "service/service_state.h"
#include "cameras/go2rtc.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/secretstore_linux.h"
#include "server/session.h"
#include "service/owner.h"
#include "service/pipe_server.h"
#include "../server/net_helpers.h"
#include "cloud/funnel.h"
#include "support/eventually.h"
#include "support/scoped_override.h"
#include "support/tmp_dir.h"
#include "fakes/fake_cloud.h"

namespace krv {
namespace {

using namespace std::chrono_literals;
using namespace krv::testing;

// A login account made for the test and removed after it.
struct testUser {
  std::string name;
  uid_t uid = 0;
  explicit testUser(std::string n) : name(std::move(n)) {
    // A run that died before its clean-up may have left the account behind.
    (void)!std::system(("userdel " + name + " >/dev/null 2>&1").c_str());
    std::string cmd = "useradd -M -N -s /usr/sbin/nologin " + name + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    if (auto* pw = ::getpwnam(name.c_str())) uid = pw->pw_uid;
  }
  ~testUser() {
    std::string cmd = "userdel " + name + " >/dev/null 2>&1";
    (void)!std::system(cmd.c_str());
  }
  std::string sid() const { return "S-1-22-1-" + std::to_string(uid); }
};

struct serviceCore {
  krvtest::tmpDir tmp{"owner-core"};
  std::string dir = tmp.path;
  // The process's key path, in the test's folder until the rig goes.
  krvtest::ScopedOverride keyPath{sealKeyPath, setSealKeyPath, dir + "/seal/key"};
  // The core's channel start: the real one unless a test puts its own.
  std::function<Result<pipeStopFn>(std::shared_ptr<serviceFront>)> pipeServerStart =
      [](std::shared_ptr<serviceFront> f) { return startServicePipe(std::move(f)); };
  Context ctx;
  CancelFunc cancel;
  std::future<Status> done;
  core c;

  serviceCore() {
    std::filesystem::create_directory(dir + "/data");
    forgetSealKeys();
    EXPECT_TRUE(setupLogFile(dir));
  }
  ~serviceCore() {
    stop();
    closeLogFile();
    forgetSealKeys();
  }
  std::string data() const { return dir + "/data"; }

  void start(const std::string& apiBase = "http://127.0.0.1:9") {
    coreOpts o;
    o.dataDir = data();
    o.apiBase = apiBase;
    o.addr = "127.0.0.1:0";
    o.service = true;
    o.pipeServerStart = pipeServerStart;
    o.go2rtc.service = true;
    o.go2rtc.cfgRoot = dir + "/go2rtc";
    o.go2rtc.ops.binDir = [] { return std::string("/nonexistent-krv-bin"); };
    // A taken WebRTC port: the supervisor never gives up on the absent go2rtc, and health shows it.
    o.ops.webrtcPortBusy = [](int) { return true; };
    std::filesystem::create_directory(o.go2rtc.cfgRoot);
    auto [cx, cf] = Context::withCancel(Context::background());
    ctx = cx;
    cancel = cf;
    auto ready = std::make_shared<std::promise<core>>();
    done = std::async(std::launch::async, [this, o, ready] {
      return runCore(ctx, o, [ready](core& k) { ready->set_value(k); });
    });
    auto f = ready->get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << "the core did not become ready";
    c = f.get();
  }
  void stop() {
    if (cancel) cancel();
    if (done.valid() && done.wait_for(30s) == std::future_status::ready) {
      EXPECT_TRUE(done.get());
    }
  }

  int port() const { return std::stoi(c.a->port); }
  std::string request(const std::string& path, const std::string& cookie = {}) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + c.a->port + "\r\n";
    if (!cookie.empty()) req += "Cookie: " + sessionCookieName(c.a->port) + "=" + cookie + "\r\n";
    return roundTrip(port(), req + "Connection: close\r\n\r\n");
  }
  // The cookie a ticket redeems for through "/session".
  std::string redeem(const std::string& ticket) {
    auto rep = request("/session?t=" + ticket);
    EXPECT_EQ(statusOf(rep), 303) << rep;
    std::string mark = "Set-Cookie: " + sessionCookieName(c.a->port) + "=";
    auto p = rep.find(mark);
    if (p == std::string::npos) return {};
    p += mark.size();
    return rep.substr(p, rep.find_first_of(";\r", p) - p);
  }
  std::string ticket(const std::string& sid, const std::string& session) {
    auto t = c.front->Ticket(sid, session);
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    return t ? t->ticket : std::string();
  }
  std::string hostLog() { return readFile(dir + "/logs/host.log").value_or(""); }
};

Json bodyJson(const std::string& rep) { return parseJson(bodyOf(rep)).value_or(Json()); }

TEST(CoreOwner, FirstTicketPinsAndOnlyTheOwnersSessionsReachTheAPI) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for test accounts";
  testUser ua("krv-own-a"), ub("krv-own-b");
  ASSERT_NE(ua.uid, 0u);
  ASSERT_NE(ub.uid, 0u);
  serviceCore sc;
  sc.pipeServerStart = [](std::shared_ptr<serviceFront>) -> Result<pipeStopFn> { return pipeStopFn([] {}); };
  ASSERT_NO_FATAL_FAILURE(sc.start());
  ASSERT_TRUE(sc.c.front);
  ASSERT_TRUE(sc.c.a->svc && sc.c.a->svc->own);
  const std::string ownerFile = sc.data() + "/owner.json";
  EXPECT_FALSE(std::filesystem::exists(ownerFile));

  // The first asker becomes the owner, exactly as the file format says; the second does not.
  std::string ta = sc.ticket(ua.sid(), "1");
  EXPECT_EQ(readFile(ownerFile).value_or(""), R"({"sid":")" + ua.sid() + R"(","version":1})");
  std::string tb = sc.ticket(ub.sid(), "2");
  EXPECT_EQ(readFile(ownerFile).value_or(""), R"({"sid":")" + ua.sid() + R"(","version":1})");
  // No SID: no ticket, nobody pinned by it.
  EXPECT_FALSE(sc.c.front->Ticket("", "3"));

  std::string cb = sc.redeem(tb), ca = sc.redeem(ta);
  ASSERT_FALSE(cb.empty());
  ASSERT_FALSE(ca.empty());

  // The other user's session: the seven members of the reduced health, nothing else.
  auto hb = bodyJson(sc.request("/api/health", cb));
  EXPECT_EQ(hb, (Json{{"status", "ok"},
                      {"version", "0.5.1"},
                      {"service", true},
                      {"is_owner", false},
                      {"owner_name", "krv-own-a"},
                      {"owner_unknown", false},
                      {"reset_owner_hint", "korvane-host service reset-owner"}}))
      << hb.dump();
  for (auto path : {"/api/cameras", "/api/detection", "/api/consent", "/api/update", "/go2rtc/api/streams"}) {
    auto rep = sc.request(path, cb);
    EXPECT_EQ(statusOf(rep), 403) << path << ": " << rep;
    auto j = bodyJson(rep);
    EXPECT_EQ(j.value("code", ""), "OWNER_ONLY") << path << ": " << rep;
    EXPECT_EQ(j.value("error", ""), "Это действие доступно только владельцу Korvane на этом компьютере.");
  }
  // No session at all is still 401.
  EXPECT_EQ(statusOf(sc.request("/api/health")), 401);

  // The owner's session: the full reply with the taken WebRTC port, and the API.
  auto ha = bodyJson(sc.request("/api/health", ca));
  EXPECT_EQ(ha.value("is_owner", false), true) << ha.dump();
  EXPECT_EQ(ha.value("owner_name", ""), "krv-own-a");
  EXPECT_EQ(ha.value("webrtc_busy", false), true);
  EXPECT_TRUE(ha.contains("webrtc_port"));
  EXPECT_TRUE(ha.contains("go2rtc"));
  EXPECT_FALSE(ha.contains("reset_owner_hint"));
  EXPECT_EQ(statusOf(sc.request("/api/cameras", ca)), 200);
  // Clip storage runs in service mode: folders are prepared by the window of the owner.
  auto det = sc.request("/api/detection", ca);
  EXPECT_EQ(statusOf(det), 200) << det;
  EXPECT_NE(bodyOf(det).find(R"("prepare":"window")"), std::string::npos) << det;

  // reset-owner while the service runs: the next asker pins, and the sessions follow at once.
  ASSERT_TRUE(resetOwner(sc.data()));
  auto hNone = bodyJson(sc.request("/api/health", ca));
  EXPECT_EQ(hNone.value("is_owner", true), false) << hNone.dump();
  EXPECT_EQ(hNone.value("owner_name", "x"), "");
  sc.ticket(ub.sid(), "2");
  EXPECT_EQ(readFile(ownerFile).value_or(""), R"({"sid":")" + ub.sid() + R"(","version":1})");
  EXPECT_EQ(statusOf(sc.request("/api/cameras", cb)), 200);
  EXPECT_EQ(bodyJson(sc.request("/api/health", cb)).value("is_owner", false), true);
  EXPECT_EQ(statusOf(sc.request("/api/cameras", ca)), 403);

  // An owner whose account is gone is shown by its SID.
  std::string gone = "S-1-22-1-59998";
  if (!::getpwuid(59998)) {
    ASSERT_TRUE(resetOwner(sc.data()));
    sc.ticket(gone, "4");
    auto hg = bodyJson(sc.request("/api/health", ca));
    EXPECT_EQ(hg.value("owner_name", ""), gone);
    EXPECT_EQ(hg.value("owner_unknown", false), true);
  }
}

// "ui_opened" counts the owner's openings only: another user's session is no use of the
// interface (it reaches the health reply alone).
TEST(CoreOwner, OnlyTheOwnersOpeningIsCounted) {
  krvtest::FakeCloud fc;
  ASSERT_TRUE(fc.ok()) << fc.why();
  fc.control("funnel-status", R"({"status":202})");
  serviceCore sc;
  sc.pipeServerStart = [](std::shared_ptr<serviceFront>) -> Result<pipeStopFn> { return pipeStopFn([] {}); };
  ASSERT_NO_FATAL_FAILURE(sc.start(fc.url()));
  auto& f = *sc.c.a->funnel;
  ASSERT_TRUE(f.setConsent("granted", "screen"));
  auto steps = [&fc] {
    std::vector<std::string> out;
    for (auto& e : fc.requests("/api/desktop-funnel")) {
      auto j = Json::parse(e["body"].get<std::string>(), nullptr, false);
      out.push_back(j.value("step", "") + ":" + j.value("outcome", "") + ":" + j.value("detail", ""));
    }
    return out;
  };
  auto has = [&](const std::string& s) {
    auto v = steps();
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  std::string owner = sc.ticket("S-1-22-1-1001", "1");
  std::string other = sc.ticket("S-1-22-1-1002", "2");
  ASSERT_FALSE(sc.redeem(other).empty());
  // A sentinel recorded after the other user's opening: once it has arrived, everything before
  // it has been handled.
  sc.c.a->recordUsage("open_plans", "ok", "billing");
  ASSERT_TRUE(krvtest::eventually([&] { return has("open_plans:ok:billing"); }, 20s)) << ::testing::PrintToString(steps());
  EXPECT_FALSE(has("ui_opened:ok:service")) << ::testing::PrintToString(steps());
  ASSERT_FALSE(sc.redeem(owner).empty());
  EXPECT_TRUE(krvtest::eventually([&] { return has("ui_opened:ok:service"); }, 20s)) << ::testing::PrintToString(steps());
}

TEST(CoreOwner, UnreadableOwnerFileRefusesTicketsAndAdmitsNoSession) {
  serviceCore sc;
  sc.pipeServerStart = [](std::shared_ptr<serviceFront>) -> Result<pipeStopFn> { return pipeStopFn([] {}); };
  ASSERT_NO_FATAL_FAILURE(sc.start());
  ASSERT_TRUE(writeFileAtomic(sc.data() + "/owner.json", R"({"sid":"S-1-22-1-1001","version":0})"));
  auto t = sc.c.front->Ticket("S-1-22-1-1001", "1");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(errOwnerBroken)) << t.error().message();
  // A session minted for that SID is no owner's either.
  std::string cookie = sc.c.a->sess->mintFor(peerIdentity{"S-1-22-1-1001", "1"});
  EXPECT_EQ(statusOf(sc.request("/api/cameras", cookie)), 403);
  EXPECT_EQ(bodyJson(sc.request("/api/health", cookie)).value("is_owner", true), false);
}

// How the core starts the channel: with its own front; a failure or an absent channel is only
// logged and the core serves; the stop function is the first step of the stop, while the HTTP
// server still answers.
TEST(CoreOwner, ChannelStartFailureAndOrder) {
  struct tc {
    const char* what;
    int mode;  // 0 started, 1 fails, 2 unset
    const char* logLine;
  };
  for (auto c : std::vector<tc>{
           {"started", 0, nullptr},
           {"fails", 1, "канал службы не запущен: занято тестом"},
           {"unset", 2, "канал службы не включён в эту сборку: трей-агент к службе не подключится"},
       }) {
    serviceCore sc;
    std::shared_ptr<serviceFront> given;
    std::atomic<int> stops{0};
    std::atomic<int> statusAtStop{0};
    serviceCore* scp = &sc;
    if (c.mode == 2) {
      sc.pipeServerStart = nullptr;
    } else {
      sc.pipeServerStart = [&, mode = c.mode](std::shared_ptr<serviceFront> f) -> Result<pipeStopFn> {
        given = f;
        if (mode == 1) return fail(Error::text("занято тестом"));
        return pipeStopFn([&, scp] {
          ++stops;
          statusAtStop = statusOf(scp->request("/api/health"));
        });
      };
    }
    ASSERT_NO_FATAL_FAILURE(sc.start()) << c.what;
    EXPECT_EQ(statusOf(sc.request("/api/health")), 401) << c.what;  // serving either way
    ASSERT_TRUE(sc.c.front) << c.what;
    if (c.mode != 2) {
      ASSERT_EQ(given.get(), sc.c.front) << c.what;
      EXPECT_EQ(given->sess, sc.c.a->sess.get());
      EXPECT_EQ(given->upd, sc.c.a->upd.get());
      EXPECT_EQ(given->svc, sc.c.a->svc);
      EXPECT_EQ(given->port, sc.port());
      EXPECT_EQ(given->siteBase, "http://127.0.0.1:9");
      EXPECT_EQ(given->own, sc.c.a->svc->own);
    }
    sc.stop();
    if (c.mode == 0) {
      EXPECT_EQ(stops.load(), 1);
      EXPECT_EQ(statusAtStop.load(), 401) << "the channel must stop while the server still serves";
    }
    if (c.logLine) {
      EXPECT_NE(sc.hostLog().find(c.logLine), std::string::npos) << c.what << "\n" << sc.hostLog();
    }
  }
}

// The real channel: the notifier is published while it serves and gone after the stop.
TEST(CoreOwner, RealChannelPublishesTheNotifierWhileItServes) {
  serviceCore sc;
  std::string run = sc.dir + "/run";
  ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
  sc.pipeServerStart = [run](std::shared_ptr<serviceFront> f) {
    return startServicePipe(std::move(f), {.path = run + "/host.sock"});
  };
  ASSERT_NO_FATAL_FAILURE(sc.start());
  auto svc = sc.c.a->svc;
  ASSERT_TRUE(svc);
  EXPECT_TRUE(svc->notifyAgent.load()) << sc.hostLog();
  EXPECT_TRUE(std::filesystem::exists(run + "/host.sock"));
  sc.stop();
  EXPECT_FALSE(svc->notifyAgent.load());
}

}  // namespace
}  // namespace krv
