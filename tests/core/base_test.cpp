#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <mutex>
#include <thread>
#include <vector>
#include <atomic>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/context.h"
#include "core/error.h"
#include "core/files.h"
#include "core/mutex.h"
#include "core/reaper.h"
#include "core/task.h"
#include "core/timer_queue.h"
#include "support/eventually.h"
#include "support/pids_cgroup.h"
#include "support/scoped_override.h"
#include "support/thread_refusals.h"
#include "support/tmp_dir.h"

using namespace krv;
using namespace std::chrono_literals;

namespace {
const ErrorId errA{"ошибка A", "A_CODE"};
const ErrorId errB{"ошибка B"};
}  // namespace

TEST(Error, WrapKeepsIdentityCodeAndErrno) {
  Error base = Error::os(ENOENT, "open x");
  Error fixed = Error::wrap("камеры", Error(errA));
  EXPECT_TRUE(fixed.is(errA));
  EXPECT_FALSE(fixed.is(errB));
  EXPECT_EQ(fixed.message(), "камеры: ошибка A");
  EXPECT_EQ(fixed.code(), "A_CODE");
  Error w = Error::wrap("данные", base);
  EXPECT_TRUE(w.isErrno(ENOENT));
  EXPECT_EQ(w.message().rfind("данные: open x: ", 0), 0u);
}

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = Context::withCancel(Context::background());
  auto [child, _] = Context::withCancel(parent);
  int fired = 0;
  auto reg = child.onCancel([&] { ++fired; });
  EXPECT_FALSE(child.done());
  cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.err().is(errCanceled));
  EXPECT_EQ(fired, 1);
  // A child of a cancelled context starts cancelled.
  auto [late, _2] = Context::withCancel(parent);
  EXPECT_TRUE(late.done());
}

// A callback registered on a context that has already ended runs on the registering thread. When
// that thread holds a krv::Mutex the callback may take (a waiter registering its wake-up under the
// lock it waits with), it runs after the last lock is released instead of deadlocking the thread.
TEST(Context, CallbackOnEndedContextWaitsForTheCallersLocks) {
  auto [ended, cancel] = Context::withCancel(Context::background());
  cancel();
  struct step {
    const char* name;
    std::function<void(Mutex&, Mutex&, const std::function<void()>&)> run;
  };
  // Each returns with every lock released; `reg` registers the callback that takes `a`.
  const std::vector<step> steps = {
      {"lock_guard", [](Mutex& a, Mutex&, auto& reg) { std::lock_guard lk(a); reg(); }},
      {"unique_lock", [](Mutex& a, Mutex&, auto& reg) { std::unique_lock lk(a); reg(); }},
      {"unique_lock unlocked early",
       [](Mutex& a, Mutex&, auto& reg) {
         std::unique_lock lk(a);
         reg();
         lk.unlock();
       }},
      {"nested, the outer released last",
       [](Mutex& a, Mutex& b, auto& reg) {
         std::lock_guard lb(b);
         std::lock_guard la(a);
         reg();
       }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto a = std::make_shared<Mutex>(), b = std::make_shared<Mutex>();
    auto fired = std::make_shared<std::atomic<int>>(0);
    auto heldAtFire = std::make_shared<std::atomic<int>>(-1);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // On a thread of its own: a deadlock leaves it stuck, the test fails and moves on.
    std::thread([=, ctx = ended] {
      std::vector<CancelRegistration> regs;
      auto reg = [&] {
        regs.push_back(ctx.onCancel([=] {
          std::lock_guard lk(*a);
          heldAtFire->store(locksHeld());
          ++*fired;
        }));
      };
      s.run(*a, *b, reg);
      finished->store(true);
    }).detach();
    auto until = Clock::now() + 5s;
    while (!finished->load() && Clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(finished->load()) << "the registering thread deadlocked on its own lock";
    EXPECT_EQ(fired->load(), 1);
    EXPECT_EQ(heldAtFire->load(), 1);  // only the callback's own lock
  }
  // With no lock held it still runs at once.
  int fired = 0;
  auto reg = ended.onCancel([&] { ++fired; });
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(locksHeld(), 0);
}

TEST(Context, DeadlineEndsSleep) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 50ms);
  auto t0 = Clock::now();
  EXPECT_FALSE(ctx.sleepFor(5s));
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(ctx.err().is(errDeadline));
}

TEST(Context, RegistrationResetStopsCallback) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  int fired = 0;
  {
    auto reg = ctx.onCancel([&] { ++fired; });
  }
  cancel();
  EXPECT_EQ(fired, 0);
}

TEST(SleepOrWake, WakeAndCancel) {
  Wake w;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  w.notify();
  EXPECT_TRUE(sleepOrWake(ctx, 10s, &w));
  Task t;
  ASSERT_TRUE(t.start(Context::background(), [&](const Context&) {
    std::this_thread::sleep_for(20ms);
    cancel();
  }));
  EXPECT_FALSE(sleepOrWake(ctx, 10s, &w));
}

TEST(Task, StopForBoundsAndJoinLater) {
  std::atomic<bool> release{false};
  Task t;
  ASSERT_TRUE(t.start(Context::background(), [&](const Context&) {
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  auto t0 = Clock::now();
  EXPECT_FALSE(t.stopFor(50ms));  // ignores cancellation
  EXPECT_LT(Clock::now() - t0, 2s);
  release = true;
  t.stop();
  EXPECT_FALSE(t.running());
}

// A long-lived parent (the server's) makes one child per connection and per request; every way
// a child can end must take it out of the parent again, also while the parent is cancelled.
TEST(Context, FinishedChildrenLeaveTheirParent) {
  auto [parent, cancel] = Context::withCancel(Context::background());
  std::vector<CancelFunc> kept;
  for (int i = 0; i < 100000; ++i) {
    switch (i % 4) {
      case 0: {  // dropped without being cancelled
        auto [c, cf] = Context::withCancel(parent);
        break;
      }
      case 1: {  // cancelled while a handle stays
        auto [c, cf] = Context::withCancel(parent);
        cf();
        if (kept.size() < 100) kept.push_back(cf);
        break;
      }
      case 2: {  // a deadline that fires later
        auto [c, cf] = Context::withTimeout(parent, 1h);
        auto reg = c.onCancel([] {});
        break;
      }
      case 3: {  // a grandchild outliving its child handle
        auto [c, cf] = Context::withCancel(parent);
        auto [g, gf] = Context::withCancel(c);
        EXPECT_EQ(c.children(), 1u);
        break;
      }
    }
  }
  EXPECT_EQ(parent.children(), 0u);
  auto [live, lf] = Context::withCancel(parent);
  EXPECT_EQ(parent.children(), 1u);
  lf();
  EXPECT_EQ(parent.children(), 0u);

  // Children made and dropped on several threads while the parent is cancelled under them.
  auto [p2, cancel2] = Context::withCancel(Context::background());
  std::vector<std::jthread> ts;
  std::atomic<int> cancelledSeen{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, p2 = p2] {
      for (int i = 0; i < 5000; ++i) {
        auto [c, cf] = Context::withCancel(p2);
        if (c.done()) ++cancelledSeen;
        if (i % 2) cf();
      }
    });
  std::this_thread::sleep_for(1ms);
  cancel2();
  ts.clear();
  EXPECT_EQ(p2.children(), 0u);
  auto [late, lf2] = Context::withCancel(p2);
  EXPECT_TRUE(late.done());
  EXPECT_EQ(p2.children(), 0u);
}

TEST(TaskGroup, CancelsAndWaitsForAll) {
  TaskGroup g(Context::background());
  std::atomic<int> ended{0};
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(g.spawn([&](const Context& ctx) {
      ctx.wait();
      ++ended;
    }));
  EXPECT_TRUE(g.stopFor(5s));
  EXPECT_EQ(ended, 8);
  EXPECT_FALSE(g.spawn([](const Context&) {}));
}

// A refused thread is an error of that one start, never an exception: the group, the Task and
// the reaper stay usable and count nothing that did not start.
TEST(TaskGroup, RefusedThreadIsAnErrorAndEveryStarterGoesOn) {
  std::atomic<int> ran{0};
  auto body = [&](const Context&) { ++ran; };

  TaskGroup g(Context::background());
  {
    auto refused = krvtest::refusedThreadStarts(1);
    auto st = g.spawn(body);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(errNoThread)) << st.error().message();
    EXPECT_EQ(g.active(), 0u);
    EXPECT_TRUE(g.waitFor(0s)) << "a task that never started is waited for";
    EXPECT_TRUE(g.spawn(body));
    EXPECT_TRUE(g.waitFor(5s));
  }

  Task t;
  {
    auto refused = krvtest::refusedThreadStarts(1);
    auto ts = t.start(Context::background(), body);
    ASSERT_FALSE(ts);
    EXPECT_TRUE(ts.error().is(errNoThread));
    EXPECT_FALSE(t.running());
    EXPECT_TRUE(t.waitFor(0s));
    t.stop();
    ASSERT_TRUE(t.start(Context::background(), body));
    t.stop();
  }

  const size_t pending = reapedPending();
  auto refused = krvtest::refusedThreadStarts(1);
  auto rs = spawnReaped([&] { ++ran; });
  ASSERT_FALSE(rs);
  EXPECT_TRUE(rs.error().is(errNoThread));
  EXPECT_EQ(reapedPending(), pending);
  EXPECT_EQ(ran, 2);
}

// The real limit: a child of the test alone in a pids cgroup of one task gets errNoThread with
// the limit named, and goes on.
TEST(TaskGroup, FullPidsCgroupRefusesThreadsWithTheLimitNamed) {
  auto cg = krvtest::pidsCgroup::make("task");
  if (!cg) GTEST_SKIP() << "no pids cgroup can be made here";
  ASSERT_TRUE(cg->setMax("1"));
  pid_t child = ::fork();
  if (child == 0) {
    if (!cg->enter()) ::_exit(10);
    TaskGroup g(Context::background());
    auto st = g.spawn([](const Context&) {});
    if (st) ::_exit(11);
    if (!st.error().is(errNoThread)) ::_exit(12);
    if (st.error().message().find("(pids.max)") == std::string::npos) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: not moved, 11: a thread was made, 12: another error, 13: limit not named";
}

// The timer thread is asked for again with each function queued while it is refused; what was
// queued meanwhile runs then, in time order, and nothing is lost.
TEST(TimerQueue, RefusedThreadIsAskedForAgainAndKeepsWhatWasQueued) {
  std::mutex mu;
  std::vector<int> ran;
  auto note = [&](int i) {
    return [&, i] {
      std::lock_guard lk(mu);
      ran.push_back(i);
    };
  };
  TimerQueue q;
  auto refused = krvtest::refusedThreadStarts(2);
  auto a = q.add(Clock::now() + 20ms, note(2));
  auto b = q.add(Clock::now(), note(1));
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is(errNoThread)) << a.error().message();
  EXPECT_FALSE(b);
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(ran.empty()) << "nothing runs without the thread";
  }
  EXPECT_TRUE(q.add(Clock::now() + 40ms, note(3)));
  krvtest::eventually([&] {
    std::lock_guard lk(mu);
    return ran.size() == 3;
  }, 5s);
  std::lock_guard lk(mu);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

// An address space too small for one more thread stack: the start is errNoThread naming the
// limit, in a child of the test whose limit sits just above what it already maps.
TEST(TaskGroup, FullAddressSpaceRefusesThreadsWithTheLimitNamed) {
  pid_t child = ::fork();
  if (child == 0) {
    auto status = readFile("/proc/self/status");
    if (!status) ::_exit(10);
    auto at = status->find("VmSize:");
    if (at == std::string::npos) ::_exit(10);
    const unsigned long kib = std::strtoul(status->c_str() + at + 7, nullptr, 10);
    rlimit r{};
    r.rlim_cur = r.rlim_max = (kib << 10) + (4u << 20);  // less than one default stack
    if (::setrlimit(RLIMIT_AS, &r) != 0) ::_exit(10);
    // Stacks freed by earlier tests are cached and reused without a new mapping: threads are
    // kept running until one needs a mapping the limit refuses.
    std::vector<std::jthread> held;
    for (int i = 0; i < 256; ++i) {
      auto t = startThread([](std::stop_token st) {
        while (!st.stop_requested()) ::usleep(1000);
      });
      if (t) {
        held.push_back(std::move(*t));
        continue;
      }
      if (!t.error().is(errNoThread)) ::_exit(12);
      if (t.error().message().find("(ulimit -v)") == std::string::npos) ::_exit(13);
      ::_exit(0);
    }
    ::_exit(11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit set, 11: a thread was made, 12: another error, 13: limit not named";
}

class AtomicWrite : public ::testing::Test {
 protected:
  int leftovers() {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".host-")) ++n;
    return n;
  }
  krvtest::tmpDir tmp{"aw"};
  std::filesystem::path dir = tmp.path;
  krvtest::ScopedOverride ops{atomicWriteOps()};  // the real table again after each test
};

TEST_F(AtomicWrite, ReplacesWholeFileOwnerOnly) {
  auto p = (dir / "state.json").string();
  ASSERT_TRUE(writeFileAtomic(p, "old old old"));
  ASSERT_TRUE(writeFileAtomic(p, "new"));
  EXPECT_EQ(*readFile(p), "new");
  EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(AtomicWrite, FailedStepsLeaveNoTemporaryAndOldContent) {
  auto p = (dir / "state.json").string();
  ASSERT_TRUE(writeFileAtomic(p, "keep"));
  struct Case {
    const char* name;
    std::function<void(AtomicWriteOps&)> inject;
    bool fixedError;
  } cases[] = {
      {"write", [](AtomicWriteOps& o) { o.write = [](int, const void*, size_t) -> ssize_t { errno = ENOSPC; return -1; }; }, true},
      {"fsync", [](AtomicWriteOps& o) { o.fsync = [](int) { errno = EIO; return -1; }; }, true},
      {"close", [](AtomicWriteOps& o) { o.close = [](int fd) { ::close(fd); errno = EIO; return -1; }; }, true},
      {"rename", [](AtomicWriteOps& o) { o.rename = [](const char*, const char*) { errno = EXDEV; return -1; }; }, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      krvtest::ScopedOverride fault{atomicWriteOps()};
      c.inject(atomicWriteOps());
      auto r = writeFileAtomic(p, "lost");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().is(errDataNotWritten), c.fixedError);
      EXPECT_EQ(leftovers(), 0);
    }
    EXPECT_EQ(*readFile(p), "keep");
  }
}

TEST_F(AtomicWrite, TargetIsAFolder) {
  auto p = dir / "sub";
  std::filesystem::create_directory(p);
  auto r = writeFileAtomic(p.string(), "x");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(errDataNotWritten));
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(AtomicWrite, ReadRefusesWhatIsNotARegularFile) {
  auto fifo = (dir / "cameras.dat").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = readFile(fifo);  // must not block waiting for a writer
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().isErrno(ENOENT));
  EXPECT_TRUE(readFile(dir.string()).error().isErrno(EISDIR));
}

// A cut inside an atomic write (here the process dies between the temporary's write and its
// rename) leaves the temporary behind; the start's sweep removes exactly such files and nothing
// else: not another name, not a link (nor what it points at), not a folder.
TEST_F(AtomicWrite, LeftoversOfACutWriteAreRemovedAndNothingElse) {
  auto p = (dir / "cameras.dat").string();
  ASSERT_TRUE(writeFileAtomic(p, "whole"));
  pid_t child = ::fork();
  if (child == 0) {
    atomicWriteOps().rename = [](const char*, const char*) -> int { ::_exit(0); };
    (void)writeFileAtomic(p, "cut");
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(leftovers(), 1) << "the cut write's temporary";
  auto touch = [&](const std::string& name) { std::ofstream(dir / name) << "x"; };
  const std::string outside = (dir / "outside.tmp").string();
  touch("outside.tmp");
  touch(".dev-state-xY1234.tmp");
  touch(".host-AbC12.tmp");    // not a name mkostemps makes
  touch(".host-AbC1234.tmp");
  touch(".host-AbC-23.tmp");
  touch("host-AbC123.tmp");
  ASSERT_EQ(::symlink(outside.c_str(), (dir / ".host-LiNk12.tmp").c_str()), 0);
  std::filesystem::create_directory(dir / ".host-DiR123.tmp");

  EXPECT_EQ(removeAtomicLeftovers(dir.string(), {".host-", ".dev-state-"}), 2);
  std::set<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"cameras.dat", "outside.tmp", ".host-AbC12.tmp", ".host-AbC1234.tmp",
                                         ".host-AbC-23.tmp", "host-AbC123.tmp", ".host-LiNk12.tmp",
                                         ".host-DiR123.tmp"}));
  EXPECT_EQ(*readFile(p), "whole");
  EXPECT_EQ(*readFile(outside), "x");
  EXPECT_EQ(removeAtomicLeftovers((dir / "missing").string()), 0);
}
