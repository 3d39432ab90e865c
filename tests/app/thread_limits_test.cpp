// Every starter of a thread under a full pids limit: the one start fails with errNoThread, or
// its work is done on the threads it has, and the process goes on. A starter that still threw
// (std::system_error out of a thread's constructor, an exception out of Asio's resolver thread)
// ends the child with an exception or an abort, which the test names.
//
// The cases run in one child of the test: this executable again, started fresh (no thread of an
// earlier test in it) and moved into a pids cgroup of its own, in a network namespace of its own
// (ONVIF's port 8000 on 127.0.0.1 is a stand-in process there). Before each case the group may
// hold only the tasks it holds now, plus the case's `extra`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cameras/onvif.h"
#include "cameras/scan.h"
#include "cameras/wsdiscovery.h"
#include "clipstore/clip_roots.h"
#include "core/instance.h"
#include "core/reaper.h"
#include "core/task.h"
#include "fakes/netns.h"
#include "remote/ws_link.h"
#include "server/session.h"
#include "service/owner.h"
#include "service/pipe_server.h"
#include "service/service_host.h"
#include "service/service_state.h"
#include "support/pids_cgroup.h"
#include "support/tmp_dir.h"

namespace krv {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildOut = "KRV_THREAD_LIMITS_OUT";
constexpr const char* kChildCgroup = "KRV_THREAD_LIMITS_CGROUP";
constexpr int kOnvifPort = 8000;

// "" when the error is errNoThread with the limit named.
std::string noThread(const Error& e) {
  if (!e.is(errNoThread)) return "another error: " + e.message();
  if (e.message().find("(pids.max)") == std::string::npos) return "the limit is not named: " + e.message();
  return "";
}

// An ONVIF device that answers GetSystemDateAndTime, in a process of its own with one thread:
// in the child every thread counts against the limit.
pid_t startOnvifStandIn() {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kOnvifPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 64) != 0) return -1;
  const std::string body =
      "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:q=\"http://www.onvif.org/ver10/device/wsdl\"><e:Body><q:GetSystemDateAndTimeResponse>"
      "<q:SystemDateAndTime><q:UTCDateTime><q:Date><q:Year>2024</q:Year><q:Month>5</q:Month><q:Day>1</q:Day>"
      "</q:Date><q:Time><q:Hour>12</q:Hour><q:Minute>0</q:Minute><q:Second>7</q:Second></q:Time></q:UTCDateTime>"
      "</q:SystemDateAndTime></q:GetSystemDateAndTimeResponse></e:Body></e:Envelope>";
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ls);
    return pid;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (;;) {
    int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) continue;
    // The request ends with its envelope; a connection that only probes the port sends nothing.
    std::string got;
    char buf[4096];
    for (int i = 0; i < 50 && got.find("Envelope>") == std::string::npos; ++i) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    if (got.find("Envelope>") != std::string::npos) (void)!::write(c, reply.data(), reply.size());
    ::close(c);
  }
}

// One request line to the channel and its reply line; empty when none came within 5 s.
std::string callChannel(const std::string& path, const std::string& line) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::write(fd, line.data(), line.size()) == ssize_t(line.size())) {
    char buf[1024];
    for (auto end = Clock::now() + 5s; Clock::now() < end && out.find('\n') == std::string::npos;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
  }
  ::close(fd);
  return out;
}

struct limitCase {
  std::string name;
  long extra;  // tasks allowed beyond those in the group when the case starts
  std::function<std::string(const krvtest::pidsCgroup&)> run;  // "" when as it should be
};

// The child's part: every case, each result written as "name\tresult" to `out`.
void runCases(const std::string& out, const std::string& cgroupDir) {
  std::ofstream res(out);
  auto cg = krvtest::pidsCgroup::attach(cgroupDir);
  if (!cg->enter()) {
    res << "setup\tnot moved into " << cgroupDir << "\n";
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0 || !krvtest::bringUp("lo")) {
    res << "setup\tno network namespace: " << std::strerror(errno) << "\n";
    return;
  }
  pid_t onvif = startOnvifStandIn();
  if (onvif < 0) {
    res << "setup\tno ONVIF stand-in on port " << kOnvifPort << "\n";
    return;
  }
  // Threads that run in any host from its start: the deadline timer and the reaper's joiner.
  {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 1ms);
    ctx.wait();
    WaitGroup wg;
    wg.add();
    if (!spawnReaped([&wg] { wg.done(); })) res << "setup\tno reaper\n";
    wg.wait();
  }
  krvtest::tmpDir tmp("limits");
  ::mkdir(tmp.file("run").c_str(), 0755);
  const std::string sock = tmp.file("run/host.sock");
  sessionStore sessions;
  auto front = std::make_shared<serviceFront>();
  front->sess = &sessions;
  front->svc = std::make_shared<serviceState>();
  front->own = std::make_shared<ownerStore>(tmp.file("owner.json"));
  front->svc->own = front->own;
  front->statusOf = [] { return coreStatus{}; };
  std::shared_ptr<pipeServer> channel;
  const std::string statusLine = "{\"v\":1,\"op\":\"status\"}\n";

  // Without its network thread (no task to spare) or without Asio's resolver thread (one).
  auto wsDial = [](const krvtest::pidsCgroup&) -> std::string {
    auto l = wsLink::dial(Context::background(), {.url = "ws://127.0.0.1:1/", .handshake = 2s});
    if (l) return "dialled";
    if (!l.error().is(errWsDial)) return "not a dial error: " + l.error().message();
    return noThread(l.error());
  };

  const std::vector<limitCase> cases = {
      {"instance lock and its watchers", 0,
       [&](const krvtest::pidsCgroup& cg) -> std::string {
         instanceNames n{tmp.file(".lock"), tmp.file("l.lock"), tmp.file("Show"), tmp.file("Window"), tmp.file("Quit")};
         auto a = acquireNamed(n);
         if (a) return "acquired without a watcher thread";
         if (auto e = noThread(a.error()); !e.empty()) return e;
         cg.setMax("max");
         auto again = acquireNamed(n);
         if (!again || !again->inst) return "the refused start left the lock or its sockets behind";
         return "";
       }},
      {"event listener", 0,
       [&](const krvtest::pidsCgroup& cg) -> std::string {
         auto l = eventListener::listen(tmp.file("Raise"));
         if (l) return "listening without a watcher thread";
         if (auto e = noThread(l.error()); !e.empty()) return e;
         cg.setMax("max");
         if (!eventListener::listen(tmp.file("Raise"))) return "the refused start left its socket behind";
         return "";
       }},
      {"clip folders' timer", 0,
       [&](const krvtest::pidsCgroup&) -> std::string {
         clipRoots roots(clipRoots::options{.dataDir = tmp.path, .dir = tmp.file("clips")});
         return "";
       }},
      {"service host's core task", 0,
       [&](const krvtest::pidsCgroup&) -> std::string {
         int manager = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::strncpy(a.sun_path, tmp.file("notify").c_str(), sizeof a.sun_path - 1);
         ::bind(manager, reinterpret_cast<sockaddr*>(&a), sizeof a);
         ::setenv("NOTIFY_SOCKET", a.sun_path, 1);
         bool ran = false, cleaned = false;
         serviceHandler h;
         h.prepare = [&]() -> Result<std::function<void()>> { return std::function<void()>([&] { cleaned = true; }); };
         h.run = [&](const Context&, std::function<void()>) -> Status {
           ran = true;
           return {};
         };
         serviceHostTimes t;
         t.stopFd = ::eventfd(0, EFD_CLOEXEC);
         int code = runServiceHost(h, t);
         ::close(t.stopFd);
         ::close(manager);
         if (code != 1) return "exit " + std::to_string(code) + ", not 1";
         if (ran) return "the core ran";
         if (!cleaned) return "the preparation was not undone";
         return "";
       }},
      {"channel server without its first acceptor", 0,
       [&](const krvtest::pidsCgroup& cg) -> std::string {
         auto s = newPipeServer(front, {.path = sock});
         if (s) return "a server that accepts nothing was made";
         if (auto e = noThread(s.error()); !e.empty()) return e;
         cg.setMax("max");
         auto again = newPipeServer(front, {.path = sock});
         if (!again) return "the refused start left its lock or socket behind: " + again.error().message();
         channel = *again;  // one acceptor: the next case's calls find none idle beside it
         return "";
       }},
      {"channel calls without another acceptor", 0,
       [&](const krvtest::pidsCgroup&) -> std::string {
         // The acceptor that takes a call finds no other one waiting, cannot start one, and
         // serves the call itself before it accepts again.
         if (!channel) return "no server";
         for (int i = 0; i < 3; ++i)
           if (auto r = callChannel(sock, statusLine); r.empty() || r[0] != '{') return "call " + std::to_string(i) + ": no reply";
         return "";
       }},
      {"WebSocket without its network thread", 0,
       wsDial},
      {"WebSocket without its resolver's thread", 1,
       wsDial},
      {"LAN scan and WS-Discovery on the calling thread", 0,
       [&](const krvtest::pidsCgroup&) -> std::string {
         localSubnet net;
         net.ifaceIP = {127, 0, 0, 200};
         net.base = {127, 0, 0};
         auto open = scanPorts(Context::background(), {net}, {.ports = {kOnvifPort}, .workers = 8});
         if (open != std::map<std::string, std::vector<int>>{{"127.0.0.1", {kOnvifPort}}})
           return "open ports: " + std::to_string(open.size()) + " addresses";
         (void)discoverONVIF(Context::background(), {{127, 0, 0, 1}}, 100ms);
         return "";
       }},
      {"ONVIF detection on the calling thread", 0,
       [&](const krvtest::pidsCgroup&) -> std::string {
         auto det = detectOnvif(Context::background(), "127.0.0.1");
         if (!det) return "no ONVIF found on port " + std::to_string(kOnvifPort);
         if (det->port != kOnvifPort) return "found on port " + std::to_string(det->port);
         return "";
       }},
  };
  res << "cases\t" << cases.size() << "\n";
  for (const auto& c : cases) {
    res << c.name << "\t" << std::flush;
    std::string got;
    if (!cg->allow(c.extra)) {
      got = "pids.max not set";
    } else {
      try {
        got = c.run(*cg);
      } catch (const std::exception& e) {
        got = std::string("exception: ") + e.what();
      }
    }
    cg->setMax("max");
    res << (got.empty() ? "ok" : got) << "\n" << std::flush;
  }
  if (channel) channel->Close();
  ::kill(onvif, SIGKILL);
  ::waitpid(onvif, nullptr, 0);
}

TEST(ThreadLimits, EveryStarterFailsOnlyItsStartAndTheProcessGoesOn) {
  if (const char* out = std::getenv(kChildOut)) {
    const char* dir = std::getenv(kChildCgroup);
    runCases(out, dir ? dir : "");
    return;
  }
  auto cg = krvtest::pidsCgroup::make("starters");
  if (!cg) GTEST_SKIP() << "no pids cgroup can be made here";
  krvtest::tmpDir tmp("limits-out");
  const std::string out = tmp.file("cases");
  // Everything the child needs is made before the fork: it only calls execve.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> args = {"/proc/self/exe", std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
  std::vector<std::string> env = {std::string(kChildOut) + "=" + out, std::string(kChildCgroup) + "=" + cg->dir()};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    ::execve("/proc/self/exe", argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::map<std::string, std::string> got;
  std::vector<std::string> order;
  {
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
      auto tab = line.find('\t');
      order.push_back(line.substr(0, tab));
      got[order.back()] = tab == std::string::npos ? "" : line.substr(tab + 1);
    }
  }
  std::string seen;
  for (const auto& n : order) seen += "\n  " + n + ": " + (got[n].empty() ? "(did not finish)" : got[n]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "the child ended by signal " + std::to_string(WTERMSIG(status))
                              : "the child's exit status " + std::to_string(WEXITSTATUS(status)))
      << seen;
  EXPECT_FALSE(got.contains("setup")) << got["setup"];
  ASSERT_TRUE(got.contains("cases")) << "the child wrote nothing";
  EXPECT_EQ(std::to_string(order.size() - 1), got["cases"]) << "cases that did not run:" << seen;
  for (const auto& n : order) {
    if (n == "cases") continue;
    EXPECT_EQ(got[n], "ok") << n;
  }
}

}  // namespace
}  // namespace krv
