// Detection's view of the application: the camera list and the account manager's cloud
// identity, read at every event, with real account managers over test seams.
#include "app/detect_link.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cloud/account.h"
#include "support/tmp_dir.h"

namespace krv {
namespace {

namespace fs = std::filesystem;

struct DetectLink : ::testing::Test {
  krvtest::tmpDir tmp{"detlink"};
  std::string dir = tmp.path;
  app a;
  std::shared_ptr<detectManager> m;
  int n = 0;

  void SetUp() override {
    auto c = std::make_shared<camera>();
    c->name = "cam";
    c->label = "Door";
    c->ip = "127.0.0.5";
    a.t.cams["cam"] = c;
    m = detectManager::create(detectHooksOf(a), dir);
    ASSERT_TRUE(m->setCloudUpload(true));
  }
  void TearDown() override {
    m->detach();
    if (a.acct) a.acct->close();
  }

  // An account manager whose account.dat holds a link to host "h1" (or nothing), with the
  // cached client configuration given.
  std::shared_ptr<accountMgr> account(bool linked, const std::string& clientConfig) {
    const std::string base = "https://cloud.example";
    std::string accDir = dir + "/acct" + std::to_string(n++);
    fs::create_directories(accDir);
    if (!clientConfig.empty()) std::ofstream(accDir + "/cloud-config.json") << clientConfig;
    auto s = accountMgr::defaultSeams();
    s.storeAvailable = [] { return true; };
    s.openAccount = [linked, base](const std::string&) -> Result<std::string> {
      if (!linked) return fail(Error::os(ENOENT, "account.dat"));
      accountData d;
      d.apiBase = base;
      d.hostID = "h1";
      d.refreshToken = "r1";
      return encodeAccountData(d);
    };
    s.sealAccount = [](const std::string&, std::string_view) -> Status { return {}; };
    s.sleep = [](const Context& c, Duration d) { return c.sleepFor(d); };
    auto acct = std::make_shared<accountMgr>(accDir, base, "install-1", s);
    acct->init();
    return acct;
  }

  // Opens one event of the camera; its stored cloud state and host.
  std::pair<std::string, std::string> openOne() {
    eventChange c;
    c.Type = "open";
    std::string seq = std::to_string(n++);
    c.ID = "00000000-0000-4000-8000-" + std::string(12 - seq.size(), '0') + seq;
    c.Camera = "cam";
    c.Source = "snapshot";
    c.StartedAt = WallTime(std::chrono::hours(24 * 20000) + std::chrono::seconds(n));
    c.Score = 0.5;
    m->core()->openEvent(c);
    auto ev = m->core()->store->get(c.ID);
    EXPECT_TRUE(ev);
    return ev ? std::pair{ev->Cloud, ev->CloudHost} : std::pair<std::string, std::string>{};
  }
};

using cloudState = std::pair<std::string, std::string>;

TEST_F(DetectLink, EventsTakeTheAccountOfTheMoment) {
  const std::string eventsOn = R"({"login_required":false,"detection_events":true})";
  const std::string eventsOff = R"({"login_required":false})";
  struct row {
    std::string name;
    bool hasAccount, linked;
    std::string config;
    cloudState want;
    bool available;
  } rows[] = {
      {"no account manager", false, false, "", {"local", ""}, false},
      {"linked, the cloud takes events", true, true, eventsOn, {"pending", "h1"}, true},
      {"linked, events not enabled", true, true, eventsOff, {"local", ""}, false},
      {"not linked", true, false, eventsOn, {"local", ""}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (a.acct) a.acct->close();
    a.acct = r.hasAccount ? account(r.linked, r.config) : nullptr;
    auto id = m->core()->cloudIdentity();
    EXPECT_EQ(id.has_value(), r.hasAccount);
    EXPECT_EQ(openOne(), r.want);
    EXPECT_EQ(m->status()["cloud_available"], r.available);
  }
  ASSERT_EQ(m->core()->records().size(), 1u);
  EXPECT_EQ(m->labels()["cam"], "Door");
}

TEST_F(DetectLink, AnUnlinkAtRuntimeMakesLaterEventsLocal) {
  a.acct = account(true, R"({"login_required":false,"detection_events":true})");
  auto first = openOne();
  EXPECT_EQ(first, cloudState("pending", "h1"));
  // The cloud revokes the link of the current generation.
  a.acct->markRevoked(a.acct->cloudIdentity().link);
  EXPECT_EQ(a.acct->state(), "revoked");
  EXPECT_EQ(openOne(), cloudState("local", ""));
  EXPECT_EQ(m->status()["cloud_available"], false);
  // The event opened while linked keeps its state.
  auto page = m->events("", "", 10);
  ASSERT_EQ(page.items.size(), 2u);
  EXPECT_EQ(page.items[1].Cloud, "pending");
  EXPECT_EQ(page.items[0].Cloud, "local");
}

}  // namespace
}  // namespace krv
