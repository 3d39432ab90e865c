// Root and registry state machines on fake pins, an injected clock and an injected timer.
#include <gtest/gtest.h>

#include "clipstore/clip_roots.h"
#include "mem_store.h"

namespace krv {
namespace {

using namespace std::chrono_literals;

class fakePin : public clipPin {
 public:
  clipPinInfo info;
  std::optional<Error> recheck;
  bool closed = false;
  Result<std::unique_ptr<clipWritable>> Create(std::string_view) override { return fail(Error::text("x")); }
  Status FixAccess(std::string_view) override { return {}; }
  Result<std::vector<clipEnt>> List() override { return std::vector<clipEnt>{}; }
  Result<clipFD> Open(std::string_view) override { return fail(Error::text("x")); }
  Result<clipRecovered> Recover(std::string_view) override { return fail(Error::text("x")); }
  Status Remove(std::string_view) override { return {}; }
  Status Rename(std::string_view, std::string_view) override { return {}; }
  Result<clipEnt> Stat(std::string_view) override { return fail(Error::text("x")); }
  void Close() override { closed = true; }
  clipPinInfo Info() const override { return info; }
  std::optional<Error> Recheck() override { return recheck; }
};

using testfs::memStore;

clipRootRec rec(const std::string& dir, uint8_t id) {
  clipRootRec r;
  r.Dir = dir;
  r.Vol = "\\\\?\\Volume{01020304-0506-0708-090a-0b0c0d0e0f10}\\";
  r.Vsn = 7;
  r.Fid[0] = id;
  r.By = "S-1-22-1-7";
  return r;
}

struct rig {
  memStore store;
  std::chrono::system_clock::time_point t = std::chrono::system_clock::from_time_t(1'800'000'000);
  std::vector<std::function<void()>> timers;
  std::vector<std::string> lines;
  int opens = 0;
  std::function<Result<std::shared_ptr<clipPin>>(const clipRootRec&)> open;
  std::unique_ptr<clipRoots> reg;

  void start() {
    clipRoots::options o;
    o.dataDir = "/data";
    o.dir = "/data/events/clips";
    o.settings = &store;
    o.now = [this] { return t; };
    o.after = [this](std::chrono::milliseconds d, std::function<void()> fn) {
      EXPECT_EQ(d, 30s);
      timers.push_back(std::move(fn));
    };
    o.log = [this](std::string_view l) { lines.emplace_back(l); };
    o.userSID = [] { return Result<std::string>("S-1-22-1-7"); };
    o.openByID = [this](const clipRootRec& r, std::string_view) {
      opens++;
      return open(r);
    };
    reg = std::make_unique<clipRoots>(std::move(o));
    reg->loadRoots();
  }
  void fireAll() {
    auto ts = std::move(timers);
    timers.clear();
    for (auto& f : ts) f();
  }
};

std::shared_ptr<fakePin> pinFor(const clipRootRec& r) {
  auto p = std::make_shared<fakePin>();
  p->info = {r.Dir, r.Dir + "/Korvane-Clips", r.Vol, r.Vsn, r.Fid};
  return p;
}

TEST(ClipRoots, DefaultRootAndLoading) {
  rig g;
  clipStorageCfg cfg;
  cfg.Old = {rec("/a", 1), rec("/b", 2)};
  cfg.Active = rec("/a2", 1);  // the same key as an old entry
  g.store.text = clipStorageWire(cfg);
  g.start();
  auto list = g.reg->rootsCopy();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(g.reg->activeRootNow(), list[1]);
  EXPECT_EQ(list[1]->stateNow(), "unknown");
  auto views = g.reg->rootViews(g.reg->activeRootNow());
  EXPECT_EQ(views[1].State, "unavailable");
  EXPECT_TRUE(views[1].Active);
  EXPECT_TRUE(views[0].Default);
  auto d = list[0]->acquire(true);
  ASSERT_TRUE(d);
  d->second();
  d->second();
  EXPECT_EQ(g.reg->dirView(list[0]).DirPath, "/data/events/clips");
}

TEST(ClipRoots, HoldersIdleCloseAndRecheck) {
  rig g;
  clipStorageCfg cfg;
  cfg.Active = rec("/a", 1);
  g.store.text = clipStorageWire(cfg);
  std::shared_ptr<fakePin> pin;
  g.open = [&](const clipRootRec& r) -> Result<std::shared_ptr<clipPin>> {
    pin = pinFor(r);
    return std::shared_ptr<clipPin>(pin);
  };
  g.start();
  auto root = g.reg->activeRootNow();
  auto a = root->acquire(true);
  auto b = root->acquire(false);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(g.opens, 1);
  EXPECT_TRUE(g.lines.empty());  // unknown -> ok is not logged
  a->second();
  EXPECT_TRUE(g.timers.empty());
  b->second();
  b->second();  // once only
  ASSERT_EQ(g.timers.size(), 1u);
  // An acquire within the idle time cancels the close and re-checks first.
  pin->recheck = std::nullopt;
  auto c = root->acquire(false);
  ASSERT_TRUE(c);
  g.fireAll();  // stale generation
  EXPECT_FALSE(pin->closed);
  c->second();
  g.fireAll();
  EXPECT_TRUE(pin->closed);
  // Closed when idle in "ok": reopened at once.
  ASSERT_TRUE(root->acquire(false));
  EXPECT_EQ(g.opens, 2);
}

TEST(ClipRoots, RetryPacingAndStates) {
  rig g;
  clipStorageCfg cfg;
  cfg.Active = rec("/a", 1);
  g.store.text = clipStorageWire(cfg);
  std::string state = "unavailable";
  std::shared_ptr<fakePin> pin;
  g.open = [&](const clipRootRec& r) -> Result<std::shared_ptr<clipPin>> {
    if (state == "acl_changed") {
      pin = pinFor(r);
      return fail(clipRootErr("acl_changed", Error::text("права подпапки изменены"), pin));
    }
    if (state != "ok") return fail(clipRootErr(state, Error::text("том не найден")));
    pin = pinFor(r);
    return std::shared_ptr<clipPin>(pin);
  };
  g.start();
  auto root = g.reg->activeRootNow();
  auto r1 = root->acquire(true);
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().is(errClipUnavailable));
  EXPECT_EQ(root->stateNow(), "unavailable");
  ASSERT_EQ(g.lines.size(), 1u);
  EXPECT_NE(g.lines[0].find(": состояние unavailable: том не найден"), std::string::npos) << g.lines[0];
  g.t += 10s;
  EXPECT_FALSE(root->acquire(true));
  EXPECT_EQ(g.opens, 1);  // refused without an attempt
  g.t += 20s;
  state = "acl_changed";
  auto rd = root->acquire(false);
  ASSERT_TRUE(rd);
  EXPECT_EQ(g.opens, 2);
  auto wr = root->acquire(true);
  ASSERT_FALSE(wr);
  EXPECT_TRUE(wr.error().is(errRootACL));
  EXPECT_FALSE(pin->closed);  // held by the reader
  rd->second();
  g.timers.clear();
  pin->recheck = clipRootErr("acl_changed", Error::text("права подпапки изменены"));
  EXPECT_TRUE(root->acquire(true).error().is(errRootACL));
  EXPECT_TRUE(pin->closed);  // nobody held it
  // The registry marked itself dirty on every change.
  EXPECT_TRUE(g.reg->dirty());
}

TEST(ClipRoots, TombstoneAndRetired) {
  rig g;
  g.store.text = R"({"dir":5})";
  g.start();
  auto tomb = g.reg->activeRootNow();
  EXPECT_TRUE(tomb->tombBad);
  auto r = tomb->acquire(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(clipRootErrOf(r.error())->State, "replaced");
  EXPECT_EQ(g.reg->dirView(tomb).State, "replaced");
  g.reg->persistRoots();
  EXPECT_EQ(g.store.text, R"({"dir":5})");
  EXPECT_EQ(g.store.writes, 0);
  EXPECT_EQ(g.reg->rootViews(tomb).size(), 1u);  // never shown
  EXPECT_TRUE(tomb->tryRetire());
  EXPECT_FALSE(tomb->acquire(false));
}

TEST(ClipRoots, MovedFolderIsStored) {
  rig g;
  clipStorageCfg cfg;
  cfg.Active = rec("/a", 1);
  g.store.text = clipStorageWire(cfg);
  g.open = [&](const clipRootRec& r) -> Result<std::shared_ptr<clipPin>> {
    auto p = pinFor(r);
    p->info.Parent = "/moved";
    p->info.Dir = "/moved/Korvane-Clips";
    return std::shared_ptr<clipPin>(p);
  };
  g.start();
  g.reg->probeRoots();
  ASSERT_FALSE(g.lines.empty());
  EXPECT_NE(g.lines[0].find("переехала, путь обновлён"), std::string::npos);
  auto stored = parseClipStorage(g.store.text);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Active->Dir, "/moved");
}

TEST(ClipRoots, PersistRetriesAfterAFailedWrite) {
  rig g;
  clipStorageCfg cfg;
  cfg.Old = {rec("/a", 1)};
  g.store.text = clipStorageWire(cfg);
  g.start();
  g.store.failWrite = true;
  g.reg->markRootsDirty();
  g.reg->persistRoots();
  EXPECT_TRUE(g.reg->dirty());  // the next pass tries again
  EXPECT_NE(g.lines.back().find("клип: clip_storage не записан: "), std::string::npos);
  g.store.failWrite = false;
  g.store.ro = true;
  g.reg->persistRoots();
  EXPECT_FALSE(g.reg->dirty());  // read-only: silent, no retry
}

TEST(ClipRoots, Housekeeping) {
  rig g;
  clipStorageCfg cfg;
  for (uint8_t i = 1; i <= 7; i++) cfg.Old.push_back(rec("/f" + std::to_string(i), i));
  g.store.text = clipStorageWire(cfg);
  g.open = [](const clipRootRec& r) -> Result<std::shared_ptr<clipPin>> { return std::shared_ptr<clipPin>(pinFor(r)); };
  g.start();
  auto list = g.reg->rootsCopy();  // default, f1..f7
  auto t0 = g.t;
  list[1]->setState("unavailable", "");
  list[2]->setState("unavailable", "");
  list[3]->setState("acl_changed", "");
  list[4]->setState("gone", "");
  list[5]->setState("ok", "");
  list[6]->setState("ok", "");
  list[7]->setState("ok", "");
  {
    std::lock_guard lk(g.reg->mu);
    g.reg->files["x"] = {10, {}, list[6]->key};  // a clip arrived after the listing
  }
  auto held = list[7]->acquire(false);  // in use by a writer
  ASSERT_TRUE(held);
  // f1 last seen 31 days and an hour before the pass, f2 30 days before.
  auto pass = t0 + kClipForgetAfter + 1h;
  g.t = pass - 24h * 30;
  list[2]->setState("ok", "");
  list[2]->setState("unavailable", "");
  std::set<std::shared_ptr<clipRoot>> listed(list.begin(), list.end());
  std::map<std::string, int64_t> counts{{list[6]->key, 0}, {list[7]->key, 0}};
  g.reg->housekeepRoots(list, listed, counts, pass);
  std::set<std::string> left;
  for (const auto& r : g.reg->rootsCopy()) left.insert(r->def ? "default" : r->pathOf());
  EXPECT_EQ(left, (std::set<std::string>{"default", "/f2", "/f3", "/f6", "/f7"}));
  EXPECT_NE(g.lines.back().find("снята с учёта"), std::string::npos);
  auto stored = parseClipStorage(g.store.text);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Old.size(), 4u);
  held->second();
}

TEST(ClipRoots, DesktopModeKeepsTheFolder) {
  rig g;
  clipStorageCfg cfg;
  cfg.Active = rec("/a", 1);
  g.store.text = clipStorageWire(cfg);
  g.start();
  auto active = g.reg->activeRootNow();
  g.reg->checkOwner();  // desktop mode: nothing
  EXPECT_EQ(g.reg->activeRootNow(), active);
  EXPECT_FALSE(g.reg->ownerResetBanner());
}

using testfs::fixedOwner;

TEST(ClipRoots, OwnerSourceResetsToDefault) {
  memStore store;
  clipStorageCfg cfg;
  cfg.Active = rec("/a", 1);
  store.text = clipStorageWire(cfg);
  fixedOwner owner;
  owner.sid = "S-1-22-1-7";
  std::vector<std::string> lines;
  clipRoots::options o;
  o.dir = "/d";
  o.settings = &store;
  o.owner = &owner;
  o.after = [](std::chrono::milliseconds, std::function<void()>) {};
  o.log = [&](std::string_view l) { lines.emplace_back(l); };
  o.svcSIDFn = [] { return std::string("S-1-22-1-5001"); };
  clipRoots reg(std::move(o));
  reg.loadRoots();
  auto id = reg.hostIdentity();
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->service);
  EXPECT_EQ(id->by, "S-1-22-1-7");
  EXPECT_EQ(id->svc, "S-1-22-1-5001");
  reg.checkOwner();
  EXPECT_FALSE(reg.activeRootNow()->def);
  owner.sid = "S-1-22-1-8";
  reg.checkOwner();
  EXPECT_TRUE(reg.activeRootNow()->def);
  EXPECT_TRUE(reg.ownerResetBanner());
  auto stored = parseClipStorage(store.text);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->Active);
  EXPECT_EQ(stored->Old.size(), 1u);
}

}  // namespace
}  // namespace krv
