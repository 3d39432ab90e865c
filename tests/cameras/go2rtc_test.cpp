// The go2rtc launcher, record and handle, against the stand-in.
#include "cameras/go2rtc.h"
#include "core/listener_owners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "fakes/go2rtc/standin.h"

using namespace krv;
using namespace std::chrono_literals;
using krv::testing::standIn;
namespace fs = std::filesystem;

namespace {

int countLines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// A loopback listener that accepts and never answers.
struct silentPeer {
  int fd = -1;
  std::string addr;
  silentPeer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    addr = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
  }
  ~silentPeer() { ::close(fd); }
};

// The head of one request on an accepted connection, each read waiting at most `secs`.
std::string readRequestHead(int c, long secs) {
  timeval tv{secs, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req;
  char buf[2048];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  return req;
}

// A loopback peer that answers one request with fixed bytes, then closes, or (holdOpen) keeps
// the connection until the client closes it. Every socket wait is bounded at 10 s.
struct scriptedPeer {
  silentPeer l;
  std::jthread t;
  scriptedPeer(std::string reply, bool holdOpen) {
    t = std::jthread([this, reply = std::move(reply), holdOpen] {
      pollfd pf{l.fd, POLLIN, 0};
      if (::poll(&pf, 1, 10000) != 1) return;
      int c = ::accept(l.fd, nullptr, nullptr);
      if (c < 0) return;
      timeval tv{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      readRequestHead(c, 10);
      char buf[2048];
      for (size_t off = 0; off < reply.size();) {
        ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;  // the client refused the reply and closed
        off += static_cast<size_t>(n);
      }
      if (holdOpen) (void)!::recv(c, buf, sizeof buf, 0);  // until the client closes
      ::close(c);
    });
  }
};

long maxRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

TEST(Go2rtcConfig, ExactLinesWithAndWithoutStun) {
  std::string plain = go2rtcConfig("127.0.0.1:1984", "0123456789abcdef0123456789abcdef", 8555, "");
  EXPECT_EQ(plain,
            "api:\n"
            "  listen: \"127.0.0.1:1984\"\n"
            "  username: \"host\"\n"
            "  password: \"0123456789abcdef0123456789abcdef\"\n"
            "  local_auth: true\n"
            "rtsp:\n"
            "  listen: \"\"\n"
            "webrtc:\n"
            "  listen: \":8555\"\n"
            "  ice_servers: []\n"  // an absent key would make go2rtc use public STUN servers
            "streams: {}\n");
  EXPECT_EQ(countLines(plain), 11);
  std::string stun = go2rtcConfig("127.0.0.1:1984", "p", 8555, "stun:stun.example:3478");
  EXPECT_EQ(countLines(stun), 12);
  EXPECT_NE(stun.find("  ice_servers:\n    - urls: [\"stun:stun.example:3478\"]\nstreams: {}\n"), std::string::npos);
  // On the Unix socket the TCP listener is off: an empty listen, not a missing one (go2rtc would
  // then take ":1984").
  std::string sock = go2rtcConfig("/run/user/1000/korvane-go2rtc-abc/api.sock", "p", 8555, "");
  EXPECT_TRUE(sock.starts_with("api:\n"
                               "  listen: \"\"\n"
                               "  unix_listen: \"/run/user/1000/korvane-go2rtc-abc/api.sock\"\n"
                               "  username: \"host\"\n"))
      << sock;
  EXPECT_EQ(countLines(sock), 12);
}

TEST(Go2rtcLaunch, DesktopLaunchIsReadyPrivateAndStoppable) {
  standIn si;
  for (const std::string& given : {std::string(), si.tcpAddr}) {
  SCOPED_TRACE(given.empty() ? "the Unix socket" : "a TCP address given");
  auto p = launchGo2rtcTries(Context::background(), si.opts, given);
  ASSERT_FALSE(p->err) << p->err.message();
  EXPECT_TRUE(p->started);
  EXPECT_TRUE(p->alive());
  if (given.empty()) {
    // The API is a socket inside the private folder, and go2rtc listens on no API port.
    EXPECT_EQ(p->addr, p->dir + "/api.sock");
    struct stat ss;
    ASSERT_EQ(::lstat(p->addr.c_str(), &ss), 0);
    EXPECT_TRUE(S_ISSOCK(ss.st_mode));
  } else {
    EXPECT_EQ(p->addr, given);
  }
  // go2rtc is the one the kernel ends first when memory runs out.
  auto oom = readFile(fmt::format("/proc/{}/oom_score_adj", p->pid()));
  ASSERT_TRUE(oom);
  EXPECT_EQ(std::stoi(*oom), oomScoreAdjAbove(500));
  EXPECT_GT(std::stoi(*oom), std::stoi(readFile("/proc/self/oom_score_adj").value_or("0")));
  // The folder is private, the file owner-only, and the password appears only there and in auth.
  struct stat st;
  ASSERT_EQ(::stat(p->dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(fs::path(p->dir).filename().string().rfind("korvane-go2rtc-", 0), 0u);
  std::string cfgPath = p->dir + "/go2rtc.yaml";
  ASSERT_EQ(::stat(cfgPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto cfg = readFile(cfgPath);
  ASSERT_TRUE(cfg);
  auto pw = cfg->substr(cfg->find("password: \"") + 11, 32);
  EXPECT_EQ(pw.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(pw.size(), 32u);

  // The stand-in saw -config with the absolute path, in the folder as working directory.
  auto log = readFile(si.logPath);
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("\"argv\":[\"-config\",\"" + cfgPath + "\"]"), std::string::npos) << *log;
  EXPECT_NE(log->find("\"cwd\":\"" + p->dir + "\""), std::string::npos);

  // The API client: success, a refused status, and the credentials on every call.
  EXPECT_TRUE(p->call("PATCH", "/api/streams", {{"src", "testsrc:"}, {"name", "cam-1"}}));
  auto bad = p->call("GET", "/nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "go2rtc ответил 404");
  auto reqs = si.requests(p->pid());
  ASSERT_FALSE(reqs.empty());
  bool sawPatch = false;
  for (auto& r : reqs)
    if (r["method"] == "PATCH") {
      sawPatch = true;
      EXPECT_EQ(r["raw"], "name=cam-1&src=testsrc%3A") << "query keys must be in key order, escaped";
      EXPECT_EQ(r["headers"]["authorization"], p->auth);
    }
  EXPECT_TRUE(sawPatch);

  std::string dir = p->dir;
  p->stop();
  EXPECT_TRUE(p->exited());
  EXPECT_FALSE(fs::exists(dir)) << "the configuration folder with the API password was left behind";
  EXPECT_FALSE(p->alive());
  p->stop();  // harmless when repeated
  }
}

TEST(Go2rtcLaunch, FailuresGiveTheirTextsAndHealthStates) {
  struct tc {
    const char* modes;
    std::string want;
    std::string_view state;
  };
  standIn si;
  const std::string addr = si.tcpAddr;
  go2rtc h(go2rtcOpts{});
  for (const tc& c :
       {tc{"exit", "go2rtc завершился сразу после запуска", "start_failed"},
        tc{"noauth", "порт " + addr + " занят другим go2rtc, укажите другой через --go2rtc-addr", "port_busy"},
        // accepts and never answers: the readiness check keeps to its 5 s in all
        tc{"hang", "go2rtc не ответил за 5 с", "start_failed"},
        // lets loopback callers in without the password, as every release before
        // local_auth: too old, not "another go2rtc"
        tc{"version=1.9.11", "go2rtc 1.9.11 слишком старый: нужен 1.9.12 или новее", "too_old"}}) {
    SCOPED_TRACE(c.modes);
    si.setModes(c.modes);
    auto p = launchGo2rtc(Context::background(), si.opts, addr);
    ASSERT_TRUE(p->err);
    EXPECT_EQ(p->err.message(), c.want);
    auto cond = h.condition(*p, false);
    EXPECT_EQ(cond.state, c.state);
    EXPECT_EQ(cond.text, c.want);
    EXPECT_FALSE(cond.restartIn);
    EXPECT_TRUE(p->started);
    p->stop();
    EXPECT_FALSE(fs::exists(p->dir));
  }
}

// A go2rtc that listens only 2 s after its start: missed under a 1 s bound, which the error
// names, and up under a 6 s one.
TEST(Go2rtcLaunch, ReadinessKeepsToTheBoundItIsGiven) {
  standIn si("listenafter=2");
  go2rtc h(go2rtcOpts{});
  go2rtcOpts o = si.opts;
  o.readyWithin = 1s;
  auto t0 = Clock::now();
  auto missed = launchGo2rtc(Context::background(), o, si.tcpAddr);
  EXPECT_LT(Clock::now() - t0, 1900ms);
  ASSERT_TRUE(missed->err);
  EXPECT_EQ(missed->err.message(), "go2rtc не ответил за 1 с");
  EXPECT_TRUE(missed->err.is(errGo2rtcNotReady));
  EXPECT_EQ(h.condition(*missed, false).state, "start_failed");
  missed->stop();
  o.readyWithin = 6s;
  auto up = launchGo2rtc(Context::background(), o, si.tcpAddr);
  EXPECT_FALSE(up->err) << up->err.message();
  EXPECT_TRUE(up->alive());
  up->stop();
}

TEST(Go2rtcVersion, OlderThanLocalAuthIsRefused) {
  struct tc {
    const char* reply;
    const char* version;
    bool old;
  };
  for (const tc& c : {tc{R"({"version":"1.9.11","revision":"x"})", "1.9.11", true},
                      tc{R"({"version":"1.9.12"})", "1.9.12", false},
                      tc{R"({"version":"1.9.14"})", "1.9.14", false},
                      tc{R"({"version":"1.10.0"})", "1.10.0", false},
                      tc{R"({"version":"2.0.0"})", "2.0.0", false},
                      tc{R"({"version":"1.8.5"})", "1.8.5", true},
                      tc{R"({"version":"0.9.99"})", "0.9.99", true},
                      tc{R"({"version":"1.9.12-rc1"})", "1.9.12-rc1", false},
                      tc{R"({"version":"1.9.11-dev"})", "1.9.11-dev", true},
                      tc{R"({"version":"1.9"})", "1.9", false},         // not judged
                      tc{R"({"version":"1.9.1x"})", "1.9.1x", false},   // not judged
                      tc{R"({"version":"1.9.123"})", "1.9.123", false},
                      tc{R"({"version":"1.9.11\n"})", "", false},     // not a plain version text
                      tc{R"({"version":11})", "", false},
                      tc{R"({})", "", false},
                      tc{"not json", "", false}}) {
    SCOPED_TRACE(c.reply);
    std::string v = go2rtcVersionOf(c.reply);
    EXPECT_EQ(v, c.version);
    EXPECT_EQ(go2rtcTooOld(v), c.old);
  }
}

TEST(Go2rtcLaunch, MissingBinaryCreatesNoFolder) {
  standIn si;
  si.opts.ops.binDir = [&] { return si.root; };  // no go2rtc there
  auto p = launchGo2rtc(Context::background(), si.opts, go2rtcListenAddr);
  ASSERT_TRUE(p->err);
  EXPECT_TRUE(p->err.is(errGo2rtcNotFound));
  EXPECT_FALSE(p->started);
  EXPECT_TRUE(fs::is_empty(si.opts.cfgRoot));
  si.opts.ops.binDir = [] { return std::string(); };
  EXPECT_TRUE(go2rtcBinary(si.opts.ops).empty());
  si.opts.ops.binDir = [&] { return si.root + "/dir-named-go2rtc"; };
  fs::create_directories(si.root + "/dir-named-go2rtc/go2rtc");
  EXPECT_TRUE(go2rtcBinary(si.opts.ops).empty()) << "a folder named go2rtc is not an executable";
}

TEST(Go2rtcLaunch, CancelledLaunchStopsTheProcess) {
  standIn si("nolisten");
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  auto p = launchGo2rtc(ctx, si.opts, go2rtcListenAddr);
  ASSERT_TRUE(p->err);
  EXPECT_TRUE(p->err.is(errGo2rtcLaunchCanceled)) << p->err.message();
  EXPECT_TRUE(p->exited());
}

TEST(Go2rtcLaunch, ServiceLaunchChecksListenerOwnerAndTriesFreshPorts) {
  standIn si;
  si.opts.service = true;
  // Real owner check: our own child listens, so the launch succeeds on a fresh port.
  auto ok = launchGo2rtcTries(Context::background(), si.opts, "ignored");
  ASSERT_FALSE(ok->err) << ok->err.message();
  EXPECT_TRUE(ok->job);
  EXPECT_NE(ok->addr, "ignored");
  ok->stop();

  // A stranger answers every port: three started-but-failed tries, each on its own port.
  std::vector<std::string> asked;
  si.opts.ops.listenerPIDs = [&](const std::string& a) -> Result<std::vector<int>> {
    if (asked.empty() || asked.back() != a) asked.push_back(a);
    return std::vector<int>{424242};
  };
  auto p = launchGo2rtcTries(Context::background(), si.opts, "ignored");
  ASSERT_TRUE(p->err);
  EXPECT_EQ(p->err.message(), fmt::format("порт API {} слушает чужой процесс (PID 424242)", p->addr));
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_NE(asked[0], asked[1]);
  EXPECT_TRUE(p->exited());
}

// A program that holds the desktop API port first and says yes to any password: what a host
// that asked it anything would then register there. It records every request it reads.
struct impostor {
  silentPeer l;
  std::mutex mu;
  std::vector<std::string> heads;
  std::jthread t;
  explicit impostor(const std::string& addr) {
    // silentPeer took a port of its own: move it to the address the host will use.
    ::close(l.fd);
    l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    EXPECT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(l.fd, 16);
    t = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd pf{l.fd, POLLIN, 0};
        if (::poll(&pf, 1, 100) != 1) continue;
        int c = ::accept(l.fd, nullptr, nullptr);
        if (c < 0) continue;
        std::string req = readRequestHead(c, 2);
        {
          std::lock_guard lk(mu);
          heads.push_back(req);
        }
        bool authed = req.find("\r\nAuthorization:") != std::string::npos ||
                      req.find("\r\nauthorization:") != std::string::npos;
        std::string body = R"({"version":"1.9.14"})";
        std::string reply = authed ? fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                                 body.size(), body)
                                   : "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return heads;
  }
};

// Without the listener check this impostor passes the readiness answers (200 with a password,
// 401 without) before the host's own child has even failed its bind.
TEST(Go2rtcLaunch, AnImpostorOnTheDesktopPortIsAskedNothing) {
  standIn si;
  impostor imp(si.tcpAddr);
  auto p = launchGo2rtcTries(Context::background(), si.opts, si.tcpAddr);
  ASSERT_TRUE(p->err);
  EXPECT_EQ(p->err.message(), "порт " + si.tcpAddr + " занят другим go2rtc, укажите другой через --go2rtc-addr");
  EXPECT_TRUE(p->err.is(errGo2rtcPortBusy));
  EXPECT_TRUE(p->exited());
  EXPECT_FALSE(p->call("PATCH", "/api/streams", {{"name", "cam-1"}, {"src", "rtsp://admin:pw@10.0.0.9/live"}}));
  EXPECT_TRUE(imp.seen().empty()) << "the impostor was asked: " << imp.seen().front();
}

// An owner we cannot see (another account's program, or our own child on its way out, whose
// descriptors are gone a moment before its listener) is looked at again before it is refused.
TEST(Go2rtcLaunch, AnUnseenOwnerIsRefusedAfterALookAgain) {
  standIn si;
  for (int unseenCalls : {2, 1000}) {
    SCOPED_TRACE(unseenCalls);
    int calls = 0;
    si.opts.ops.listenerPIDs = [&](const std::string& a) -> Result<std::vector<int>> {
      if (++calls <= unseenCalls) return std::vector<int>{0};
      return tcpListenerPIDs(a);
    };
    auto p = launchGo2rtc(Context::background(), si.opts, si.tcpAddr);
    if (unseenCalls == 2) {
      EXPECT_FALSE(p->err) << p->err.message();
    } else {
      ASSERT_TRUE(p->err);
      EXPECT_TRUE(p->err.is(errGo2rtcPortBusy)) << p->err.message();
      EXPECT_EQ(calls, 3);
    }
    p->stop();
  }
}

// On the Unix socket in its own 0700 folder nobody else can listen: the launch walks no
// listeners in either mode, the service takes no ports, and an impostor on the former default
// port is asked nothing, then or after go2rtc died.
TEST(Go2rtcLaunch, TheSocketNeedsNoListenerWalkAndMeetsNoImpostor) {
  standIn si;
  impostor imp("127.0.0.1:1984");
  int walks = 0, ports = 0;
  si.opts.ops.listenerPIDs = [&](const std::string& a) -> Result<std::vector<int>> {
    ++walks;
    return tcpListenerPIDs(a);
  };
  si.opts.ops.ephemeralLoopback = [&]() -> Result<std::string> {
    ++ports;
    return freeLoopbackAddr();
  };
  for (bool service : {false, true}) {
    SCOPED_TRACE(service ? "service" : "desktop");
    si.opts.service = service;
    auto p = launchGo2rtcTries(Context::background(), si.opts, "");
    ASSERT_FALSE(p->err) << p->err.message();
    EXPECT_EQ(p->addr, p->dir + "/api.sock");
    EXPECT_EQ(static_cast<bool>(p->job), service);
    EXPECT_TRUE(p->call("PATCH", "/api/streams", {{"name", "cam-1"}, {"src", "rtsp://admin:pw@127.0.0.9/live"}}));
    // go2rtc dies: every later call fails on the socket, none finds its way to a port.
    ::kill(p->pid(), SIGKILL);
    p->cmd->waitFor(5s);
    EXPECT_FALSE(p->call("PATCH", "/api/streams", {{"name", "cam-1"}, {"src", "rtsp://admin:pw@127.0.0.9/live"}}));
    EXPECT_FALSE(p->openStream(Context::background(), "/api/stream.mp4", {{"src", "cam-1"}}));
    p->stop();
  }
  EXPECT_EQ(walks, 0);
  EXPECT_EQ(ports, 0);
  EXPECT_TRUE(imp.seen().empty()) << "the impostor was asked: " << imp.seen().front();
}

// Ours is the child or a process of the group it leads; the host's own group, an unseen owner
// (0) and any other process are strangers, and one stranger among ours is enough.
TEST(Go2rtcLaunch, ListenerOwnerIsTheChildOrItsGroup) {
  auto child = startProcess(procCmd{"/bin/sleep", {"sleep", "30"}, "", -1, -1, ""});
  ASSERT_TRUE(child) << child.error().message();
  const int pid = (*child)->pid(), pgid = (*child)->pgid(), self = ::getpid();
  ASSERT_NE(pgid, ::getpgrp());
  struct tc {
    const char* what;
    std::vector<int> listeners;
    int pid, pgid;
    listenState want;
    int otherPid;
  };
  for (const tc& c : {tc{"nobody yet", {}, pid, pgid, listenState::nobody, 0},
                      tc{"the child", {pid}, pid, pgid, listenState::onlyUs, 0},
                      tc{"its group (the reaper)", {(*child)->reaperPid()}, pid, pgid, listenState::onlyUs, 0},
                      tc{"the child and the host", {pid, self}, pid, pgid, listenState::other, self},
                      tc{"an owner we cannot see", {0}, pid, pgid, listenState::other, 0},
                      tc{"the host's own group", {self}, pid, ::getpgrp(), listenState::other, self},
                      tc{"no child", {pid}, 0, 0, listenState::other, pid}}) {
    SCOPED_TRACE(c.what);
    go2rtcOps ops;
    ops.listenerPIDs = [&](const std::string&) -> Result<std::vector<int>> { return c.listeners; };
    auto r = apiListener("127.0.0.1:1", c.pid, c.pgid, ops);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, c.want);
    EXPECT_EQ(r->otherPid, c.otherPid);
  }
  (*child)->killGroup();
  (*child)->waitFor(5s);
}

// The service tries take each address from the options' ops table; when it has none to give,
// the record carries its error and nothing is started.
TEST(Go2rtcLaunch, ServiceTriesTakeTheirAddressFromTheOptions) {
  standIn si;
  si.opts.service = true;
  std::vector<std::string> given;
  si.opts.ops.ephemeralLoopback = [&]() -> Result<std::string> {
    auto a = freeLoopbackAddr();
    if (a) given.push_back(*a);
    return a;
  };
  auto ok = launchGo2rtcTries(Context::background(), si.opts, "ignored");
  ASSERT_FALSE(ok->err) << ok->err.message();
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(ok->addr, given[0]);
  ok->stop();

  auto logged = readFile(si.logPath).value_or("");
  si.opts.ops.ephemeralLoopback = []() -> Result<std::string> {
    return fail(Error::wrap("порт API go2rtc", Error::os(EMFILE, "socket")));
  };
  auto p = launchGo2rtcTries(Context::background(), si.opts, "ignored");
  ASSERT_TRUE(p->err);
  EXPECT_TRUE(p->err.message().starts_with("порт API go2rtc")) << p->err.message();
  EXPECT_FALSE(p->started);
  EXPECT_EQ(readFile(si.logPath).value_or(""), logged) << "a go2rtc was launched without an address";
}

TEST(Go2rtcHandle, PlaceholderEpochsAndChangeSignal) {
  go2rtc h(go2rtcOpts{});
  auto e = h.cur();
  EXPECT_EQ(e->epoch, 0u);
  EXPECT_FALSE(e->exited());
  EXPECT_FALSE(e->alive());
  auto c = e->call("GET", "/api");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(errGo2rtcNotRunning));
  e->stop();

  auto ch1 = h.changed();
  EXPECT_EQ(ch1, h.changed());
  EXPECT_FALSE(ch1->closed());
  h.setRestartErr(Error("перезапуск не удался"));
  EXPECT_EQ(h.lastErr().message(), "перезапуск не удался");
  auto p1 = std::make_shared<go2rtcProc>();
  h.publish(p1);
  EXPECT_TRUE(ch1->closed());
  EXPECT_FALSE(h.lastErr()) << "publication clears the restart error";
  EXPECT_EQ(h.cur()->epoch, 1u);
  auto ch2 = h.changed();
  EXPECT_NE(ch1, ch2);
  auto p2 = std::make_shared<go2rtcProc>();
  p2->err = Error("go2rtc не найден");
  h.publish(p2);
  EXPECT_EQ(h.cur()->epoch, 2u);
  EXPECT_TRUE(ch2->closed());
  EXPECT_EQ(h.lastErr().message(), "go2rtc не найден");
}

// What health says while go2rtc is not alive: the reason of the newest failure, and while the
// supervisor plans a launch, "restarting" (unless the reason is one a restart does not cure) with
// the whole seconds left and a text that says so.
TEST(Go2rtcHandle, ConditionNamesTheReasonAndThePlannedRestart) {
  struct tc {
    const char* name;
    const ErrorId* launchErr;   // the current record's
    bool restartNotFound;       // the last failed restart found no binary
    std::optional<Duration> restartIn;
    std::string_view state;
    std::optional<int64_t> seconds;
    std::string text;
  };
  const tc cases[] = {
      {"running, not answering", nullptr, false, {}, "not_answering", {}, ""},
      {"missing binary", &errGo2rtcNotFound, false, {}, "missing", {}, std::string(errGo2rtcNotFound.text)},
      {"missed readiness", &errGo2rtcNotReady, false, {}, "start_failed", {}, "go2rtc не ответил за 5 с"},
      {"missed readiness, restart in 3.2 s", &errGo2rtcNotReady, false, 3200ms, "restarting", 4,
       "go2rtc не ответил за 5 с; перезапуск через 4 с"},
      {"dead after working, restart under way", nullptr, false, 0ms, "restarting", 0, "go2rtc остановился, перезапуск идёт"},
      {"dead after working, restart in 16 s", nullptr, false, 16s, "restarting", 16,
       "go2rtc остановился, перезапуск через 16 с"},
      // the newest failure counts: the binary went away after the first launch missed readiness
      {"binary removed since", &errGo2rtcNotReady, true, 60s, "missing", 60,
       std::string(errGo2rtcNotFound.text) + "; перезапуск через 60 с"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    go2rtc h(go2rtcOpts{});
    auto p = std::make_shared<go2rtcProc>();
    if (c.launchErr) p->err = Error(*c.launchErr);
    h.publish(p);
    if (c.restartNotFound) h.setRestartErr(Error(errGo2rtcNotFound));
    if (c.restartIn) h.setRestartAt(Clock::now() + *c.restartIn);
    auto cond = h.condition(*h.cur(), false);
    EXPECT_EQ(cond.state, c.state);
    EXPECT_EQ(cond.restartIn, c.seconds);
    EXPECT_EQ(cond.text, c.text);
    auto up = h.condition(*h.cur(), true);
    EXPECT_TRUE(up.state.empty()) << "an answering go2rtc has no state";
    EXPECT_FALSE(up.restartIn);
    h.clearRestart();
    EXPECT_FALSE(h.condition(*h.cur(), false).restartIn);
  }
}

// Health asks the same handle on every request, and its restart text is made again only when
// what it says changed: each change below must show in the very next answer, on the same thread.
TEST(Go2rtcHandle, ConditionTextFollowsEachChangeAtOnce) {
  go2rtc h(go2rtcOpts{});
  h.publish(std::make_shared<go2rtcProc>());
  struct step {
    const char* name;
    std::function<void()> change;
    std::string text;
  };
  const step steps[] = {
      {"no restart planned", [] {}, ""},
      {"restart in 30 s", [&] { h.setRestartAt(Clock::now() + 29500ms); }, "go2rtc остановился, перезапуск через 30 с"},
      {"a restart failed", [&] { h.setRestartErr(Error(errGo2rtcNotReady)); },
       "go2rtc не ответил за 5 с; перезапуск через 30 с"},
      {"another restart failed, same seconds left", [&] { h.setRestartErr(Error(errGo2rtcNotFound)); },
       std::string(errGo2rtcNotFound.text) + "; перезапуск через 30 с"},
      {"fewer seconds left", [&] { h.setRestartAt(Clock::now() + 4500ms); },
       std::string(errGo2rtcNotFound.text) + "; перезапуск через 5 с"},
      {"the launch under way", [&] { h.setRestartAt(Clock::now()); }, std::string(errGo2rtcNotFound.text) + "; перезапуск идёт"},
      {"a new record clears the restart error", [&] { h.publish(std::make_shared<go2rtcProc>()); },
       "go2rtc остановился, перезапуск идёт"},
      {"the plan cleared", [&] { h.clearRestart(); }, ""},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    for (int ask = 0; ask < 2; ++ask) EXPECT_EQ(h.condition(*h.cur(), false).text, s.text) << "ask " << ask;
  }
}

TEST(Go2rtcCalls, SilentApiTimesOutAsNoAnswer) {
  silentPeer peer;
  go2rtcProc p;
  p.addr = peer.addr;
  p.hasClient = true;
  p.clientTimeout = 300ms;
  auto t0 = Clock::now();
  auto r = p.call("PATCH", "/api/streams", {{"name", "a"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errGo2rtcNoAnswer)) << r.error().message();
  EXPECT_LT(Clock::now() - t0, 3s);

  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  auto s = p.openStream(ctx, "/api/stream.mp4", {{"src", "a"}});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(errCanceled)) << "a cancelled open must report the context, got " << s.error().message();
}

TEST(Go2rtcCalls, OpenStreamGivesFragmentedMp4OrTheStatus) {
  standIn si;
  auto p = launchGo2rtc(Context::background(), si.opts, go2rtcListenAddr);
  ASSERT_FALSE(p->err) << p->err.message();
  ASSERT_TRUE(p->call("PATCH", "/api/streams", {{"name", "cam-1"}, {"src", "testsrc:160x120"}}));
  auto missing = p->openStream(Context::background(), "/api/stream.mp4", {{"src", "nobody"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "go2rtc ответил 404 на запрос потока");

  auto [ctx, cancel] = Context::withCancel(Context::background());
  auto s = p->openStream(ctx, "/api/stream.mp4", {{"src", "cam-1"}});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->contentType().rfind("video/mp4", 0), 0u);
  std::string got;
  char buf[4096];
  for (int i = 0; i < 1000 && got.size() < 2000; ++i) {
    auto n = (*s)->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got.substr(4, 4), "ftyp");
  EXPECT_NE(got.find("moov"), std::string::npos);
  cancel();
  auto after = (*s)->read(buf, sizeof buf);
  for (int i = 0; i < 100 && after && *after > 0; ++i) after = (*s)->read(buf, sizeof buf);
  EXPECT_FALSE(after) << "reading on after cancellation";
  p->stop();
}

TEST(Go2rtcDirs, OrphanSweepRemovesOnlyConfigFolders) {
  standIn si;
  std::string r = si.root + "/sweep";
  fs::create_directories(r + "/korvane-go2rtc-abc/sub");
  std::ofstream(r + "/korvane-go2rtc-abc/go2rtc.yaml") << "x";
  std::ofstream(r + "/korvane-go2rtc-file") << "keep";
  fs::create_directories(r + "/other");
  fs::create_directories(si.root + "/target");
  std::ofstream(si.root + "/target/keep") << "x";
  fs::create_directory_symlink(si.root + "/target", r + "/korvane-go2rtc-link");
  fs::create_directory_symlink(si.root + "/target", r + "/korvane-go2rtc-abc/inner-link");
  fs::create_directories(r + "/.korvane-go2rtc-half");  // a launch that died before its rename
  // A folder a live host holds (its lock), and one of another user.
  fs::create_directories(r + "/korvane-go2rtc-live");
  int lock = ::open((r + "/korvane-go2rtc-live").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  bool root = ::geteuid() == 0;
  if (root) {
    fs::create_directories(r + "/korvane-go2rtc-theirs");
    ASSERT_EQ(::chown((r + "/korvane-go2rtc-theirs").c_str(), 65534, 65534), 0);
  }
  cleanOrphanGo2rtcDirs(r);
  EXPECT_FALSE(fs::exists(r + "/korvane-go2rtc-abc"));
  EXPECT_FALSE(fs::exists(r + "/.korvane-go2rtc-half"));
  EXPECT_TRUE(fs::exists(r + "/korvane-go2rtc-file"));
  EXPECT_TRUE(fs::exists(r + "/other"));
  EXPECT_TRUE(fs::exists(si.root + "/target/keep")) << "a link is never followed";
  EXPECT_TRUE(fs::is_symlink(r + "/korvane-go2rtc-link"));
  EXPECT_TRUE(fs::exists(r + "/korvane-go2rtc-live")) << "the folder of a live host was removed";
  if (root) { EXPECT_TRUE(fs::exists(r + "/korvane-go2rtc-theirs")) << "another user's folder was removed"; }
  ::close(lock);
  cleanOrphanGo2rtcDirs(r);
  EXPECT_FALSE(fs::exists(r + "/korvane-go2rtc-live")) << "once its host is gone the folder goes too";
  cleanOrphanGo2rtcDirs(si.root + "/does-not-exist");
}

TEST(Go2rtcDirs, ARunningLaunchKeepsItsFolderThroughASweep) {
  standIn si;
  auto p = launchGo2rtc(Context::background(), si.opts, go2rtcListenAddr);
  ASSERT_FALSE(p->err) << p->err.message();
  cleanOrphanGo2rtcDirs(si.opts.cfgRoot);
  EXPECT_TRUE(fs::exists(p->dir + "/go2rtc.yaml")) << "a sweep removed the folder of a live launch";
  EXPECT_TRUE(p->alive());
  std::string dir = p->dir;
  p->stop();
  EXPECT_FALSE(fs::exists(dir));
}

TEST(Go2rtcStop, StopAfterExitOnlyCleansUp) {
  standIn si;
  auto p = launchGo2rtc(Context::background(), si.opts, go2rtcListenAddr);
  ASSERT_FALSE(p->err) << p->err.message();
  p->cmd->killGroup();
  ASSERT_TRUE(p->done->waitFor(Context::background(), 5s));
  EXPECT_TRUE(p->exited());
  EXPECT_FALSE(p->alive());
  auto c = p->call("GET", "/api");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(errGo2rtcExited));
  p->stop();
  EXPECT_FALSE(fs::exists(p->dir));
}

TEST(Go2rtcCalls, OpenStreamDecodesAChunkedBody) {
  silentPeer peer;
  std::jthread server([&] {
    int c = ::accept(peer.fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[2048];
    (void)!::recv(c, buf, sizeof buf, 0);
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n";
    // Split across writes so the decoder meets a chunk header cut in the middle.
    (void)!::send(c, reply.data(), 80, MSG_NOSIGNAL);
    std::this_thread::sleep_for(50ms);
    (void)!::send(c, reply.data() + 80, reply.size() - 80, MSG_NOSIGNAL);
    std::this_thread::sleep_for(100ms);
    ::close(c);
  });
  go2rtcProc p;
  p.addr = peer.addr;
  p.hasClient = true;
  auto s = p.openStream(Context::background(), "/api/stream.mp4", {{"src", "cam-1"}});
  ASSERT_TRUE(s) << s.error().message();
  std::string got;
  char buf[3];
  for (int i = 0; i < 100; ++i) {
    auto n = (*s)->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello world");
}

// A stream that goes silent keeps its reader waiting until the reader's context ends, by a
// cancellation from another thread or by its deadline; then the read ends at once.
TEST(Go2rtcCalls, AWaitingStreamReadEndsWithItsContext) {
  for (bool byDeadline : {false, true}) {
    silentPeer peer;
    std::jthread server([&](std::stop_token st) {
      int c = ::accept(peer.fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[2048];
      (void)!::recv(c, buf, sizeof buf, 0);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nftyp\r\n";
      (void)!::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      for (int i = 0; i < 200 && !st.stop_requested(); ++i) std::this_thread::sleep_for(50ms);
      ::close(c);
    });
    go2rtcProc p;
    p.addr = peer.addr;
    p.hasClient = true;
    auto [ctx, cancel] = byDeadline ? Context::withDeadline(Context::background(), Clock::now() + 800ms)
                                    : Context::withCancel(Context::background());
    auto s = p.openStream(ctx, "/api/stream.mp4", {});
    ASSERT_TRUE(s) << s.error().message();
    char buf[64];
    auto first = (*s)->read(buf, sizeof buf);
    ASSERT_TRUE(first && *first == 4);
    std::jthread canceller;
    if (!byDeadline) canceller = std::jthread([&, cancel = cancel] {
      std::this_thread::sleep_for(800ms);
      cancel();
    });
    auto t0 = Clock::now();
    auto n = (*s)->read(buf, sizeof buf);
    auto took = Clock::now() - t0;
    ASSERT_FALSE(n) << (byDeadline ? "deadline" : "cancel");
    EXPECT_TRUE(n.error().is(byDeadline ? errDeadline : errCanceled)) << n.error().message();
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 5s) << (byDeadline ? "deadline" : "cancel");
    server.request_stop();
  }
}

// go2rtc's replies are outside input: a size that wraps, a sign, a prefix or junk, a body past
// the cap or cut short must each be refused with its own text, at once and in bounded memory,
// never read as some other number.
TEST(Go2rtcCalls, HostileRepliesAreRefused) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string filler(70 << 10, 'x');
  // Sizes that wrap `n + 2` to 0: each line once appended all that follows it, 576 MB from 144 KB.
  std::string wrapping;
  for (int i = 0; i < 8000; ++i) wrapping += "fffffffffffffffe\r\n";
  std::string fields;
  for (int i = 0; i < 20000; ++i) fields += "X-A: b\r\n";
  struct tc {
    const char* name;
    std::string reply;
    bool holdOpen;
    std::string err;   // empty: accepted
    std::string body;  // when accepted
  };
  const std::vector<tc> cases = {
      // Well-formed replies read as before, a length or the last chunk ending them even while
      // the peer keeps the connection.
      {"chunked", chunked + "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", true, "", "hello world"},
      {"length", ok + "Content-Length: 5\r\n\r\nhello", true, "", "hello"},
      {"to the close", ok + "\r\nhello", false, "", "hello"},
      {"body of exactly the cap", ok + "Content-Length: 4194304\r\n\r\n" + std::string(4 << 20, 'b'), false, "",
       std::string(4 << 20, 'b')},
      // Chunk sizes std::stoul read as something else.
      {"size that wraps", chunked + wrapping + "0\r\n\r\n", false, "ответ длиннее 4194304 байт", ""},
      {"size past 64 bits", chunked + "10000000000000005\r\nhello\r\n0\r\n\r\n", false,
       "некорректный ответ: bad chunk", ""},
      {"negative size", chunked + "-1\r\n" + filler + "\r\n0\r\n\r\n", false, "некорректный ответ: bad chunk", ""},
      {"plus sign", chunked + "+5\r\nhello\r\n0\r\n\r\n", false, "некорректный ответ: bad chunk", ""},
      {"space before the size", chunked + " 5\r\nhello\r\n0\r\n\r\n", false, "некорректный ответ: bad chunk", ""},
      {"hex prefix", chunked + "0x5\r\nhello\r\n0\r\n\r\n", false, "некорректный ответ: bad chunk extension", ""},
      {"junk after the size", chunked + "5zz\r\nhello\r\n0\r\n\r\n", false,
       "некорректный ответ: bad chunk extension", ""},
      {"size line without an end", chunked + "5;" + filler, true, "некорректный ответ: строка длиннее 65536 байт", ""},
      // Lengths.
      {"length with junk", ok + "Content-Length: 12abc\r\n\r\nhello world!", false,
       "некорректный ответ: bad Content-Length", ""},
      {"negative length", ok + "Content-Length: -1\r\n\r\nhello", false, "некорректный ответ: bad Content-Length", ""},
      {"hex length", ok + "Content-Length: 0x5\r\n\r\nhello", false, "некорректный ответ: bad Content-Length", ""},
      {"two lengths", ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", false,
       "некорректный ответ: multiple Content-Length", ""},
      // The cap on the decoded body, whether announced or sent; the announced ones without
      // waiting for bytes that never come.
      {"length over the cap", ok + "Content-Length: 4194305\r\n\r\n", true, "ответ длиннее 4194304 байт", ""},
      {"chunk over the cap", chunked + "400001\r\n", true, "ответ длиннее 4194304 байт", ""},
      {"chunks adding up past the cap", chunked + "200000\r\n" + std::string(2 << 20, 'c') + "\r\n200001\r\n", true,
       "ответ длиннее 4194304 байт", ""},
      {"sent past the cap", ok + "\r\n" + std::string((4 << 20) + 1, 'd'), false, "ответ длиннее 4194304 байт", ""},
      {"head without an end", ok + "X-Junk: " + filler, true, "заголовок ответа длиннее 65536 байт", ""},
      {"head of endless short lines", ok + fields, true, "заголовок ответа длиннее 65536 байт", ""},
      // Cut short.
      {"length cut short", ok + "Content-Length: 100\r\n\r\nhello", false, "ответ оборван", ""},
      {"chunk cut short", chunked + "5\r\nhel", false, "ответ оборван", ""},
      {"no last chunk", chunked + "5\r\nhello\r\n", false, "ответ оборван", ""},
      {"head cut short", ok + "Content-Le", false, "ответ без заголовка", ""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, "некорректный ответ: bad version", ""},
  };
  const long rss0 = maxRSSKiB();
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedPeer peer(c.reply, c.holdOpen);
    go2rtcProc p;
    p.addr = peer.l.addr;
    p.hasClient = true;
    auto r = p.doRequest("GET", "/api");
    if (!r) {
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      EXPECT_EQ(c.err, "") << "accepted with a body of " << r->body.size() << " bytes";
      EXPECT_EQ(r->status, 200);
      EXPECT_TRUE(r->body == c.body) << "body of " << r->body.size() << " bytes";
    }
  }
  // The whole table sends about 15 MiB; a decoder that re-reads its input holds far more.
  EXPECT_LT(maxRSSKiB() - rss0, 256 << 10) << "KiB more at peak";
}

// The stream's chunked body is read with the same strictness: bytes are given only from chunks
// whose size line is well-formed, and a bad one ends the stream as go2rtc not giving it.
TEST(Go2rtcCalls, OpenStreamRefusesBadChunkSizes) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct tc {
    const char* name;
    std::string body;
    std::string got;  // the bytes given before the stream fails
  };
  for (const tc& c : {tc{"negative size", "5\r\nhello\r\n-1\r\n" + std::string(1000, 'j') + "\r\n0\r\n\r\n", "hello"},
                      tc{"hex prefix", "5\r\nhello\r\n0x5\r\nworld\r\n0\r\n\r\n", "hello"},
                      tc{"junk after the size", "5zz\r\nhello\r\n0\r\n\r\n", ""},
                      tc{"size line without an end", "5\r\nhello\r\n5;" + std::string(100 << 10, 'e'), "hello"},
                      tc{"cut inside a chunk", "5\r\nhello\r\n10\r\nwor", "hellowor"}}) {
    SCOPED_TRACE(c.name);
    scriptedPeer peer(head + c.body, false);
    go2rtcProc p;
    p.addr = peer.l.addr;
    p.hasClient = true;
    auto s = p.openStream(Context::background(), "/api/stream.mp4", {{"src", "cam-1"}});
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->contentType(), "video/mp4");
    std::string got;
    char buf[7];
    Result<size_t> n = size_t{0};
    for (int i = 0; i < 10000; ++i) {
      n = (*s)->read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    ASSERT_FALSE(n) << "the stream ended cleanly after " << got.size() << " bytes";
    EXPECT_TRUE(n.error().is(errGo2rtcNoStream)) << n.error().message();
    EXPECT_EQ(got, c.got);
  }
}
