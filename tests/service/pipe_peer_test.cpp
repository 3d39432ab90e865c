// Peer identification: SID texts, sessions, the pidfd cross-check and the steps' failures.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "support/tmp_dir.h"
#include "service/pipe_peer.h"
#include "service/pipe_server.h"
#include "service/pipe_test_util.h"

namespace krv {
namespace {

TEST(PipePeerSID, UidsMapToSIDTextsAndBack) {
  struct tc {
    uid_t uid;
    std::string sid;
  } cases[] = {{0, "S-1-5-18"}, {1000, "S-1-22-1-1000"}, {65534, "S-1-22-1-65534"}, {4294967294u, "S-1-22-1-4294967294"}};
  for (const auto& c : cases) {
    EXPECT_EQ(sidOfUID(c.uid), c.sid);
    EXPECT_EQ(uidOfSID(c.sid), c.uid) << c.sid;
  }
}

TEST(PipePeerSID, ClassNames) {
  EXPECT_EQ(sidClassName("S-1-5-18"), "system");
  EXPECT_EQ(sidClassName("S-1-22-1-1000"), "user");
  EXPECT_EQ(sidClassName("S-1-22-1-65534"), "other");
  EXPECT_EQ(sidClassName("S-1-22-1-61184"), "other");
  EXPECT_EQ(sidClassName("S-1-22-1-999"), "other");
}

TEST(PipePeerStep, NamesTheStepAndTheErrnoOnly) {
  EXPECT_EQ(peerStep("pidfd", Error::os(ESRCH, "x")).message(), "опознание: pidfd: код 3");
  EXPECT_EQ(peerStep("status", Error::text("без кода")).message(), "опознание: status: код 0");
}

}  // namespace
}  // namespace krv

namespace krv {
namespace {

using namespace std::chrono_literals;

// One end of a socket pair and the credentials the other end sees, as the server takes them at
// accept.
struct pairPeer {
  int fds[2] = {-1, -1};
  peerCred cred;
  int pidfd = -1;
  pairPeer() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto c = peerOps::real().peerCredOf(fds[0]);
    EXPECT_TRUE(c);
    if (c) cred = *c;
    auto p = peerOps::real().pidfdOpen(cred.pid);
    EXPECT_TRUE(p);
    if (p) pidfd = *p;
  }
  ~pairPeer() {
    for (int fd : {fds[0], fds[1], pidfd})
      if (fd >= 0) ::close(fd);
  }
};

// The real steps, but never logind: the test process may run inside a session of its own.
peerOps withoutLogind() {
  peerOps ops = peerOps::real();
  ops.logind.running = [] { return false; };
  return ops;
}

// A logind that knows a few sessions by name (class and state) and an account's display and
// active sessions; an error for the session named "broken".
struct fakeLogind {
  std::string pidSession;  // the scope holding the caller's pid
  std::string display;
  std::vector<std::string> active;
  std::map<std::string, std::pair<std::string, std::string>> sessions;  // class, state
  uid_t askedFor = 0;

  logindOps ops() {
    auto unknown = [this](const std::string& s, bool cls) -> Result<std::string> {
      if (s == "broken") return fail(Error::os(EIO, "logind"));
      auto it = sessions.find(s);
      if (it == sessions.end()) return std::string();
      return cls ? it->second.first : it->second.second;
    };
    return {
        .running = [] { return true; },
        .pidSession = [this](pid_t) -> Result<std::string> { return pidSession; },
        .display = [this](uid_t u) -> Result<std::string> {
          askedFor = u;
          return display;
        },
        .activeSessions = [this](uid_t u) -> Result<std::vector<std::string>> {
          askedFor = u;
          return active;
        },
        .sessionClass = [unknown](const std::string& s) { return unknown(s, true); },
        .sessionState = [unknown](const std::string& s) { return unknown(s, false); },
    };
  }
};

TEST(PipePeerIdentify, TheProcessAtTheOtherEnd) {
  peerOps ops = withoutLogind();
  pairPeer p;
  EXPECT_EQ(p.cred.pid, ::getpid());
  EXPECT_EQ(p.cred.uid, ::geteuid());
  auto peer = identifySocketPeer(ops, p.fds[0], p.cred, p.pidfd);
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(peer->ID.sid, sidOfUID(::geteuid()));
  EXPECT_EQ(peer->Elevation, ::geteuid() == 0 ? 1u : 0u);
  // This test process runs outside any login session.
  EXPECT_EQ(peer->ID.session, "");

  // Admin comes from the administrators' groups alone: supplementary or primary.
  ops.adminGIDs = [&] { return std::vector<gid_t>{p.cred.gid}; };
  EXPECT_TRUE(identifySocketPeer(ops, p.fds[0], p.cred, p.pidfd)->Admin);
  peerCred withGroup = p.cred;
  withGroup.gid = 4242;
  withGroup.groups = {7, 27};
  ops.adminGIDs = [] { return std::vector<gid_t>{27}; };
  EXPECT_TRUE(identifySocketPeer(ops, p.fds[0], withGroup, p.pidfd)->Admin);
  ops.adminGIDs = [] { return std::vector<gid_t>{}; };
  EXPECT_FALSE(identifySocketPeer(ops, p.fds[0], withGroup, p.pidfd)->Admin);
}

// The administrators' gids are looked up again on every kind of change of the group file,
// including a same-size file renamed over it, and whenever the file cannot be examined.
TEST(PipePeerIdentify, AdminGroupsAreLookedUpAgainWhenTheGroupFileChanges) {
  krvtest::tmpDir dir{"grp"};
  const std::string groupFilePath = dir.file("group");
  auto write = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  write(groupFilePath, "sudo:x:27:alice\n");
  adminGIDCache cache(groupFilePath);
  int lookups = 0;
  auto lookup = [&] { return std::vector<gid_t>{gid_t(100 + ++lookups)}; };
  auto get = [&](std::chrono::milliseconds age = std::chrono::hours(1)) { return cache.get(lookup, age); };

  struct step {
    const char* what;
    std::function<void()> change;
    int lookupsAfter;
  };
  const step steps[] = {
      {"the first call looks up", [] {}, 1},
      {"an unchanged file is not read again", [] {}, 1},
      {"a same-size file renamed over it", [&] {
         write(dir.file("new"), "sudo:x:27:bobby\n");
         ::rename(dir.file("new").c_str(), groupFilePath.c_str());
       }, 2},
      {"a longer file", [&] { write(groupFilePath, "sudo:x:27:alice,bob\n"); }, 3},
      {"a same-size rewrite in place, later", [&] {
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         write(groupFilePath, "sudo:x:27:alice,bxb\n");
       }, 4},
      {"no file: looked up", [&] { ::unlink(groupFilePath.c_str()); }, 5},
      {"no file: looked up again", [] {}, 6},
      {"the file back", [&] { write(groupFilePath, "sudo:x:27:\n"); }, 7},
      {"and kept", [] {}, 7},
  };
  for (const auto& s : steps) {
    s.change();
    auto gids = get();
    EXPECT_EQ(lookups, s.lookupsAfter) << s.what;
    EXPECT_EQ(gids, std::vector<gid_t>{gid_t(100 + lookups)}) << s.what;
  }
  // Past the age bound the lookup runs again even for the same file.
  EXPECT_EQ(get(std::chrono::milliseconds(0)), std::vector<gid_t>{gid_t(108)});
  EXPECT_EQ(lookups, 8);
}

TEST(PipePeerIdentify, SessionsFromLogindOrTheAuditSession) {
  peerOps ops = peerOps::real();
  pairPeer p;
  std::atomic<int> auditAsked{0};
  ops.auditSessionOf = [&](pid_t) -> Result<std::string> {
    ++auditAsked;
    return std::string("12");
  };
  fakeLogind fake;
  fake.pidSession = "c3";
  fake.sessions = {{"c3", {"user", "active"}}};
  ops.logind = fake.ops();
  EXPECT_EQ(identifySocketPeer(ops, p.fds[0], p.cred, p.pidfd)->ID.session, "c3");
  EXPECT_EQ(auditAsked.load(), 0) << "with logind, the audit session is never read";
  fake.pidSession = "";
  fake.sessions = {};
  EXPECT_EQ(identifySocketPeer(ops, p.fds[0], p.cred, p.pidfd)->ID.session, "");
  EXPECT_EQ(fake.askedFor, p.cred.uid) << "the account asked for is the socket's";
  EXPECT_EQ(auditAsked.load(), 0);
  ops.logind.running = [] { return false; };
  EXPECT_EQ(identifySocketPeer(ops, p.fds[0], p.cred, p.pidfd)->ID.session, "12");
}

// A pid in a session scope has that session; one in no scope (started by the account's own
// systemd manager) takes its account's display session, else its only active session of class
// "user"; none when the account has no live session or several and no display.
TEST(PipePeerLogind, TheSessionOfACallerInOrOutsideASessionScope) {
  using sessions = std::map<std::string, std::pair<std::string, std::string>>;
  const sessions known = {
      {"3", {"user", "active"}},    {"4", {"user", "online"}},      {"5", {"user", "active"}},
      {"g1", {"greeter", "active"}}, {"c9", {"user", "closing"}},   {"b2", {"background", "active"}},
  };
  struct tc {
    const char* name;
    std::string pidSession, display;
    std::vector<std::string> active;
    std::string want;
    sessionFrom from;
  } cases[] = {
      {"in its session's scope", "3", "5", {"5"}, "3", sessionFrom::scope},
      {"in the scope of a greeter", "g1", "3", {"3"}, "", sessionFrom::other},
      {"no scope: the display session", "", "4", {"3", "5"}, "4", sessionFrom::display},
      {"no scope, no display: the only active user session", "", "", {"5"}, "5", sessionFrom::single},
      {"no scope: a closing display is passed over", "", "c9", {"3"}, "3", sessionFrom::single},
      {"no scope: other classes do not count", "", "", {"g1", "b2", "3"}, "3", sessionFrom::single},
      {"no scope: closing and forgotten sessions do not count", "", "", {"c9", "gone", "5"}, "5", sessionFrom::single},
      {"no scope, no session at all", "", "", {}, "", sessionFrom::noLive},
      {"no scope, only a closing session", "", "c9", {"c9"}, "", sessionFrom::noLive},
      {"no scope, several active and no display", "", "", {"3", "5"}, "", sessionFrom::several},
      {"no scope, a forgotten display and several active", "", "gone", {"3", "5"}, "", sessionFrom::several},
  };
  for (const auto& c : cases) {
    fakeLogind fake{c.pidSession, c.display, c.active, known};
    auto r = logindSessionOf(fake.ops(), 4242, 1000);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->session, c.want) << c.name;
    EXPECT_EQ(r->from, c.from) << c.name;
  }

  // logind's own failures fail the lookup (and so the identification); they are no refusal.
  struct failing {
    const char* name;
    std::function<void(logindOps&)> arrange;
  } failures[] = {
      {"the pid's session", [](logindOps& o) { o.pidSession = [](pid_t) -> Result<std::string> { return fail(Error::os(EIO)); }; }},
      {"the display", [](logindOps& o) { o.display = [](uid_t) -> Result<std::string> { return fail(Error::os(EIO)); }; }},
      {"the session list", [](logindOps& o) {
         o.activeSessions = [](uid_t) -> Result<std::vector<std::string>> { return fail(Error::os(EIO)); };
       }},
  };
  for (const auto& f : failures) {
    fakeLogind fake{"", "", {"3"}, known};
    logindOps ops = fake.ops();
    f.arrange(ops);
    auto r = logindSessionOf(ops, 4242, 1000);
    ASSERT_FALSE(r) << f.name;
    EXPECT_TRUE(r.error().isErrno(EIO)) << f.name;
  }
  fakeLogind broken{"", "", {"3", "broken"}, known};
  EXPECT_FALSE(logindSessionOf(broken.ops(), 4242, 1000)) << "a session whose class cannot be read";
}

// Each refusal is logged with its case, once while the case stays the same for that account.
TEST(PipePeerLogind, ARefusedAccountIsLoggedOncePerCase) {
  krvtest::logCapture log;
  peerOps ops = peerOps::real();
  fakeLogind fake;
  fake.sessions = {{"3", {"user", "active"}}, {"5", {"user", "active"}}};
  ops.logind = fake.ops();
  const uid_t alice = 1000;  // a login account on every Debian system
  const std::string noLive = "канал: клиент вне сеансов входа, а у его учётной записи нет живого сеанса: сеанса нет";
  const std::string several = "канал: клиент вне сеансов входа, у его учётной записи несколько активных сеансов и нет сеанса дисплея: сеанса нет";
  EXPECT_EQ(*sessionOfPID(ops, 4242, alice), "");
  EXPECT_EQ(*sessionOfPID(ops, 4243, alice), "");
  EXPECT_EQ(log.count(noLive), 1u);
  fake.active = {"3", "5"};
  EXPECT_EQ(*sessionOfPID(ops, 4242, alice), "");
  EXPECT_EQ(*sessionOfPID(ops, 4242, alice), "");
  EXPECT_EQ(log.count(several), 1u);
  fake.display = "5";
  EXPECT_EQ(*sessionOfPID(ops, 4242, alice), "5");
  fake.display = "";
  EXPECT_EQ(*sessionOfPID(ops, 4242, alice), "");
  EXPECT_EQ(log.count(several), 2u) << "a refusal after a session was found is news again";
  // The system account and other non-login accounts are no news.
  fake.active = {};
  EXPECT_EQ(*sessionOfPID(ops, 4242, 0), "");
  EXPECT_EQ(*sessionOfPID(ops, 4242, 65534), "");
  EXPECT_EQ(log.count(noLive), 1u);
}

TEST(PipePeerIdentify, RealAuditSessions) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a login session";
  // A root wrapper that writes its loginuid gets a fresh audit session; its parent has none.
  const peerOps ops = peerOps::real();
  EXPECT_EQ(*ops.auditSessionOf(::getpid()), "");
  krvtest::child ch({"/bin/sh", "-c", "echo 4321 > /proc/self/loginuid && cat /proc/self/sessionid >&2 && echo >&2 && exec sleep 10"});
  std::string want = ch.errLine(5s);
  ASSERT_FALSE(want.empty());
  auto got = ops.auditSessionOf(ch.pid());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, want);
}

TEST(PipePeerIdentify, StepFailures) {
  pairPeer p;
  struct tc {
    std::string name, text;
    std::function<void(peerOps&)> arrange;
    peerCred cred;
    int pidfd;
  } cases[] = {
      {"the process has ended", "опознание: pidfd: код 3", [](peerOps& o) { o.pidfdAlive = [](int) { return false; }; }, p.cred, p.pidfd},
      {"no pidfd at accept", "опознание: pidfd_open: код 3", [](peerOps&) {}, p.cred, -1},
      {"another uid behind the pid", "опознание: uid процесса 4242 не совпал с uid сокета " + std::to_string(p.cred.uid),
       [](peerOps& o) { o.procEUIDOf = [](pid_t) -> Result<uid_t> { return uid_t(4242); }; }, p.cred, p.pidfd},
      {"unreadable status", "опознание: status: код 2",
       [](peerOps& o) { o.procEUIDOf = [](pid_t) -> Result<uid_t> { return fail(Error::os(ENOENT)); }; }, p.cred, p.pidfd},
      {"unreadable session", "опознание: session: код 13",
       [](peerOps& o) { o.auditSessionOf = [](pid_t) -> Result<std::string> { return fail(Error::os(EACCES)); }; }, p.cred, p.pidfd},
  };
  for (const auto& c : cases) {
    peerOps ops = withoutLogind();
    c.arrange(ops);
    auto r = identifySocketPeer(ops, p.fds[0], c.cred, c.pidfd);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
}

TEST(PipePeerIdentify, AnEndedProcessIsCaughtByItsPidfd) {
  // A child that has exited (not yet reaped, so its pid is still its own): the pidfd shows it.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  const peerOps ops = peerOps::real();
  auto fd = ops.pidfdOpen(pid);
  ASSERT_TRUE(fd);
  siginfo_t si{};
  ASSERT_EQ(::waitid(P_PID, pid, &si, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(ops.pidfdAlive(*fd));
  peerCred c{pid, ::geteuid(), ::getegid(), {}};
  auto r = identifySocketPeer(ops, -1, c, *fd);
  EXPECT_FALSE(r);
  ::waitpid(pid, nullptr, 0);
  ::close(*fd);
  pairPeer live;
  EXPECT_TRUE(ops.pidfdAlive(live.pidfd));
}

// A login account without a session is refused every request: it is not logged as identified.
// One in a session is, and so is root (which may ask "quit_agents" without one).
TEST(PipePeerLog, OnlyACallerTheChannelServesIsLoggedAsIdentified) {
  pairPeer p;
  peerOps ops = withoutLogind();
  std::string session;
  ops.auditSessionOf = [&](pid_t) -> Result<std::string> { return session; };
  ops.procEUIDOf = [](pid_t) -> Result<uid_t> { return uid_t(1517); };
  peerCred user = p.cred;
  user.uid = 1517;
  krvtest::logCapture log;
  auto r = identifySocketPeer(ops, p.fds[0], user, p.pidfd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(sessionUser(*r));
  EXPECT_EQ(log.count("канал: опознан клиент:"), 0u) << log.text();
  session = "900517";
  r = identifySocketPeer(ops, p.fds[0], user, p.pidfd);
  ASSERT_TRUE(r && sessionUser(*r));
  EXPECT_EQ(log.count("канал: опознан клиент: класс SID user, Admin false, root false, сеанс 900517"), 1u) << log.text();
  session = "";
  ops.procEUIDOf = [](pid_t) -> Result<uid_t> { return uid_t(0); };
  peerCred root = p.cred;
  root.uid = 0;
  ops.adminGIDs = [] { return std::vector<gid_t>{4517}; };
  root.gid = 4517;
  ASSERT_TRUE(identifySocketPeer(ops, p.fds[0], root, p.pidfd));
  EXPECT_EQ(log.count("канал: опознан клиент: класс SID system, Admin true, root true, сеанс нет"), 1u) << log.text();
}

TEST(PipePeerLog, OneLinePerKindAtMostSixtyFour) {
  krvtest::logCapture log;
  pipePeer p{{"S-1-22-1-1500", "900001"}, false, 0};
  logPeerOnce(p);
  logPeerOnce(p);
  EXPECT_EQ(log.count("канал: опознан клиент: класс SID user, Admin false, root false, сеанс 900001"), 1u);
  EXPECT_EQ(log.text().find("TokenElevation"), std::string::npos) << "no Windows token words";
  EXPECT_EQ(log.text().find("openAsSelf"), std::string::npos);
  EXPECT_EQ(log.text().find("S-1-22-1-1500"), std::string::npos) << "the SID itself is never logged";
  for (int i = 0; i < 100; ++i) logPeerOnce(pipePeer{{"S-1-22-1-1500", std::to_string(910000 + i)}, true, 0});
  EXPECT_LE(log.count("канал: опознан клиент:"), 64u);
  EXPECT_GE(log.count("канал: опознан клиент:"), 1u);
}

}  // namespace
}  // namespace krv

namespace krv {
namespace {

TEST(PipePath, TheSystemPlaceUnlessATestBuildNamesAnother) {
  EXPECT_EQ(kPipeDefaultPath, "/run/korvane/host.sock");
  ::unsetenv("KRV_TEST_PIPE_PATH");
  EXPECT_EQ(pipePath(), "/run/korvane/host.sock");
  ::setenv("KRV_TEST_PIPE_PATH", "/tmp/krv-test/host.sock", 1);
#ifdef KRV_TEST_BUILD
  EXPECT_EQ(pipePath(), "/tmp/krv-test/host.sock");
#else
  EXPECT_EQ(pipePath(), "/run/korvane/host.sock") << "a product build never reads the variable";
#endif
  ::unsetenv("KRV_TEST_PIPE_PATH");
}

}  // namespace
}  // namespace krv
