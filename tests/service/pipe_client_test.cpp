// The channel client against a scripted server at the socket path (and, at the end, the real
// one): dialling and the server check, calls and their failures, the events stream's schedule and
// queue, and the agent's core link.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/agent_core.h"
#include "support/tmp_dir.h"
#include "support/eventually.h"
#include "service/owner.h"
#include "service/pipe_client.h"
#include "service/pipe_peer.h"
#include "service/pipe_server.h"
#include "service/pipe_test_util.h"
#include "service/service_query.h"

namespace krv {
namespace {

using namespace std::chrono_literals;

// A listener at a path that answers each connection with a script.
class scriptedServer {
 public:
  using script = std::function<void(int fd, const std::string& request)>;
  scriptedServer(const std::string& path, script s, int backlog = 16, bool accepting = true) : s_(std::move(s)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    if (accepting) startAccepting();
  }
  ~scriptedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (t_.joinable()) t_.join();
    for (auto& w : workers_) w.join();
    ::close(fd_);
  }
  void startAccepting() {
    t_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++conns;
        workers_.emplace_back([this, c] {
          std::string req = readLine(c);
          {
            std::lock_guard lk(mu);
            requests.push_back(req);
          }
          s_(c, req);
          ::close(c);
        });
      }
    });
  }
  // Reads the request line (or what came before the client closed), at most 5 s.
  static std::string readLine(int fd) {
    std::string buf;
    auto end = std::chrono::steady_clock::now() + 5s;
    while (buf.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char b[512];
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      buf.append(b, size_t(n));
    }
    return buf;
  }
  static void send(int fd, const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

  std::atomic<int> conns{0};
  std::mutex mu;
  std::vector<std::string> requests;
  std::atomic<bool> stop_{false};

 private:
  script s_;
  int fd_ = -1;
  std::thread t_;
  std::vector<std::thread> workers_;
};

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    sock = dir.file("host.sock");
    manager.serviceStateFn = [this] { return svcReport{svcInfo{true, running, pid}, {}}; };
  }
  // A server that answers every request with one line.
  std::unique_ptr<scriptedServer> replying(const std::string& line) {
    return std::make_unique<scriptedServer>(sock, [line](int fd, const std::string&) { scriptedServer::send(fd, line); });
  }
  krvtest::tmpDir dir{"chancli"};
  std::string sock;
  bool running = true;
  int pid = ::getpid();
  serviceQuery manager;  // the service as the fixture's `running` and `pid` say
};

TEST_F(Client, CallsSendOneLineAndReadOneReply) {
  auto srv = replying("{\"running\":true,\"is_owner\":true,\"owner_pinned\":true,\"owner_name\":\"alice\",\"cameras\":2,\"remote\":\"on\"}\n");
  pipeAgent ag({}, {}, manager, sock);
  auto st = ag.Status();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->is_owner);
  EXPECT_EQ(st->cameras, 2);
  ASSERT_TRUE(ag.Apply("launched"));
  ag.Close();
  std::lock_guard lk(srv->mu);
  // The events stream of the agent may have asked too; the calls' lines are exact.
  EXPECT_NE(std::find(srv->requests.begin(), srv->requests.end(), "{\"v\":1,\"op\":\"status\"}\n"), srv->requests.end());
  EXPECT_NE(std::find(srv->requests.begin(), srv->requests.end(), "{\"v\":1,\"op\":\"apply\",\"result\":\"launched\"}\n"),
            srv->requests.end());
}

TEST_F(Client, CallFailures) {
  struct tc {
    std::string name, reply, text, code;
  } cases[] = {
      {"error reply", "{\"error\":{\"code\":\"OWNER_ONLY\"}}\n", "служба ответила ошибкой OWNER_ONLY", "OWNER_ONLY"},
      {"closed without a reply", "", "служба закрыла соединение без ответа", ""},
      {"not JSON", "nonsense\n", "", ""},
      {"a reply above 64 KiB", "{\"x\":\"" + std::string(70000, 'a') + "\"}\n", "ответ службы длиннее 64 КиБ", ""},
      {"a member of the wrong type", "{\"available\":\"yes\"}\n", "", ""},
  };
  for (const auto& c : cases) {
    auto srv = replying(c.reply);
    auto r = pipeCallReq(1, "update", "", 2s, manager, sock);
    ASSERT_FALSE(r && updateFromJson(*r)) << c.name;
    Error e = r ? updateFromJson(*r).error() : r.error();
    if (!c.text.empty()) {
      EXPECT_EQ(e.message(), c.text) << c.name;
    }
    EXPECT_EQ(pipeErrorCode(e), c.code) << c.name;
  }
  // A reply of exactly 64 KiB is read.
  std::string line = "{\"x\":\"" + std::string(65536 - 8, 'a') + "\"}";
  ASSERT_EQ(line.size(), 65536u);
  auto srv = replying(line + "\n");
  EXPECT_TRUE(pipeCallReq(1, "status", "", 2s, manager, sock));
}

TEST_F(Client, OnlyTheRunningServiceIsSpokenTo) {
  std::atomic<int> bytes{-1};
  scriptedServer foreign(sock, [&](int fd, const std::string& req) { bytes = int(req.size()); });
  struct tc {
    std::string name;
    bool running;
    int pid;
  } cases[] = {{"another process", true, 1}, {"service stopped", false, ::getpid()}, {"no main pid", true, 0}};
  for (const auto& c : cases) {
    running = c.running;
    pid = c.pid;
    bytes = -1;
    auto r = pipeCallReq(1, "ticket", "", 2s, manager, sock);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(errNotService)) << c.name << ": " << r.error().message();
    ASSERT_TRUE(krvtest::eventually([&] { return bytes.load() >= 0; }, 5s));
    EXPECT_EQ(bytes.load(), 0) << c.name << ": the foreign listener got no byte";
  }
  // A failing service query is returned as it came.
  manager.serviceStateFn = [] { return svcReport{svcInfo{}, Error::text("шина недоступна")}; };
  auto r = pipeCallReq(1, "status", "", 2s, manager, sock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "шина недоступна");
}

TEST_F(Client, DialRetriesAFullBacklogWithinItsBound) {
  // Backlog 0 and nobody accepting: one connection fills the queue, the next one is refused with
  // EAGAIN until the server accepts.
  scriptedServer srv(sock, [](int, const std::string&) {}, 0, false);
  int first = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, sock.c_str());
  ASSERT_EQ(::connect(first, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto begun = std::chrono::steady_clock::now();
  auto r = dialServicePipeWithin(300ms, manager, sock);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isErrno(EAGAIN)) << r.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 250ms);

  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    srv.startAccepting();
  });
  r = dialServicePipeWithin(3s, manager, sock);
  later.join();
  EXPECT_TRUE(r) << r.error().message();
  ::close(first);
  // No socket at all fails at once.
  ::unlink(sock.c_str());
  begun = std::chrono::steady_clock::now();
  r = dialServicePipeWithin(3s, manager, sock);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
}

pipeClientTimes quickTimes() {
  pipeClientTimes t;
  t.call = 2s;
  t.eventsIdle = 400ms;
  t.retryMin = 10ms;
  t.retryMax = 300ms;
  t.healthyAfter = 1s;
  return t;
}

TEST_F(Client, StoppedServiceRetriesOnTheDoublingScheduleAndLogsOnce) {
  krvtest::logCapture log;
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
  pipeAgent ag(
      quickTimes(),
      [&](std::chrono::milliseconds w) {
        std::lock_guard lk(mu);
        waits.push_back(w);
      },
      serviceQuery::real(), sock);
  ASSERT_TRUE(krvtest::eventually([&] {
    std::lock_guard lk(mu);
    return waits.size() >= 8;
  }));
  ag.Close();
  ASSERT_TRUE(ag.waitLoop(5s));
  std::lock_guard lk(mu);
  std::vector<std::chrono::milliseconds> want{10ms, 20ms, 40ms, 80ms, 160ms, 300ms, 300ms, 300ms};
  EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 8), want);
  EXPECT_EQ(log.count("агент: события службы: подключение:"), 1u);
  EXPECT_TRUE(ag.Events().closed());
}

TEST_F(Client, PingsKeepAStreamSilenceDropsIt) {
  std::atomic<bool> talk{true};
  scriptedServer srv(sock, [&](int fd, const std::string&) {
    auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end && !srv.stop_) {
      if (talk) scriptedServer::send(fd, "{\"event\":\"ping\"}\n");
      std::this_thread::sleep_for(100ms);
    }
  });
  krvtest::logCapture log;
  pipeAgent ag(quickTimes(), {}, manager, sock);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(srv.conns.load(), 1) << "pings every 100 ms keep a stream with a 400 ms idle bound";
  EXPECT_EQ(ag.Events().size(), 0u) << "pings are not events";
  talk = false;
  EXPECT_TRUE(krvtest::eventually([&] { return srv.conns.load() >= 2; }, 5s)) << "silence drops and reopens";
  EXPECT_TRUE(krvtest::eventually([&] { return log.count("агент: события службы: чтение events: время ожидания истекло") >= 1; }, 5s));
  ag.Close();
}

TEST_F(Client, AFullQueueHoldsTheStreamUntilTheAgentTakesOne) {
  scriptedServer srv(sock, [&](int fd, const std::string&) {
    for (int i = 0; i < 9; ++i)
      scriptedServer::send(fd, "{\"event\":\"update_ready_to_launch\",\"name\":\"f" + std::to_string(i) + "\"}\n");
    scriptedServer::send(fd, "not json\n{\"event\":\"\"}\n{\"event\":\"quit_for_update\"}\n");
    while (!srv.stop_) std::this_thread::sleep_for(20ms);
  });
  pipeAgent ag(quickTimes(), {}, manager, sock);
  auto& q = ag.Events();
  ASSERT_TRUE(krvtest::eventually([&] { return q.size() == 8; }, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(q.size(), 8u);
  auto first = q.tryPop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "f0");
  ASSERT_TRUE(krvtest::eventually([&] { return q.size() == 8; }, 5s)) << "the ninth came in";
  std::vector<std::string> got;
  while (auto e = q.tryPop()) got.push_back(e->event + ":" + e->name);
  ASSERT_TRUE(krvtest::eventually([&] {
    while (auto e = q.tryPop()) got.push_back(e->event + ":" + e->name);
    return got.size() == 9;
  }, 5s));
  EXPECT_EQ(got.back(), "quit_for_update:") << "bad and empty lines are skipped";
  EXPECT_EQ(got[7], "update_ready_to_launch:f8");
  ag.Close();
}

TEST_F(Client, CloseDuringABlockedReadEndsAtOnce) {
  scriptedServer srv(sock, [&](int, const std::string&) {
    while (!srv.stop_) std::this_thread::sleep_for(20ms);
  });
  std::atomic<int> waits{0};
  pipeClientTimes t = quickTimes();
  t.eventsIdle = 60s;
  pipeAgent ag(t, [&](std::chrono::milliseconds) { ++waits; }, manager, sock);
  ASSERT_TRUE(krvtest::eventually([&] { return srv.conns.load() == 1; }, 5s));
  std::this_thread::sleep_for(100ms);
  auto begun = std::chrono::steady_clock::now();
  ag.Close();
  ASSERT_TRUE(ag.waitLoop(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
  EXPECT_EQ(waits.load(), 0) << "no further attempt";
  EXPECT_EQ(srv.conns.load(), 1);
  EXPECT_TRUE(ag.Events().closed());
  EXPECT_FALSE(ag.Events().pop(Context::background()));
}

// A channel whose answers the test sets.
struct fakeChannel : agentChannel {
  Result<statusReply> status = fail(Error::text("нет службы"));
  Result<ticketReply> ticket = fail(Error::text("нет службы"));
  Result<updateReply> update = updateReply{};
  std::atomic<int> updates{0};
  eventQueue q;
  krv::Status Apply(const std::string&) override { return {}; }
  void Close() override { q.close(); }
  eventQueue& Events() override { return q; }
  Result<statusReply> Status() override { return status; }
  Result<ticketReply> Ticket() override { return ticket; }
  Result<updateReply> Update() override {
    ++updates;
    return update;
  }
};

TEST(AgentCore, StatusFromTheReply) {
  auto ch = std::make_shared<fakeChannel>();
  agentCore core(ch, {});
  agentStatus down = core.AgentStatus();
  EXPECT_FALSE(down.Running);
  EXPECT_EQ(down.Core.Cameras, 0);
  struct tc {
    std::optional<std::string> remote;
    remoteState want;
  } cases[] = {{"none", remoteState::none}, {"offline", remoteState::offline}, {"on", remoteState::on},
               {std::nullopt, remoteState::none}, {"later", remoteState::none}};
  for (const auto& c : cases) {
    statusReply r;
    r.is_owner = true;
    r.owner_pinned = true;
    r.owner_name = "alice";
    r.remote = c.remote;
    ch->status = r;
    agentStatus s = core.AgentStatus();
    EXPECT_TRUE(s.Running);
    EXPECT_EQ(s.Core.Remote, c.want) << c.remote.value_or("(absent)");
    EXPECT_EQ(s.Core.Cameras, 0);
    EXPECT_EQ(s.OwnerName, "alice");
  }
}

TEST(AgentCore, SessionAddressNeedsAWholeTicketReply) {
  auto ch = std::make_shared<fakeChannel>();
  agentCore core(ch, {});
  krvtest::logCapture log;
  struct tc {
    int port;
    std::string ticket;
  } bad[] = {{0, "t"}, {8080, ""}, {70000, "t"}, {-1, "t"}};
  for (const auto& c : bad) {
    ch->ticket = ticketReply{c.port, c.ticket, "https://site.test"};
    EXPECT_EQ(core.SessionURL(), "");
  }
  EXPECT_EQ(log.count("служба: билет не получен: ответ службы неполный"), 4u);
  EXPECT_EQ(core.SiteBase(), "") << "an incomplete reply leaves the site base";
  ch->ticket = ticketReply{8123, "abc", "https://site.test"};
  EXPECT_EQ(core.SessionURL(), "http://127.0.0.1:8123/session?t=abc");
  EXPECT_EQ(core.SiteBase(), "https://site.test");
  ch->ticket = fail(makePipeError("INTERNAL"));
  EXPECT_EQ(core.SessionURL(), "");
  EXPECT_EQ(log.count("служба: билет не получен: служба ответила ошибкой INTERNAL"), 1u);
}

TEST(AgentCore, UpdateOfferIsAskedAtMostEveryFiveSeconds) {
  auto ch = std::make_shared<fakeChannel>();
  TimePoint now = Clock::now();
  agentCore core(ch, {}, [&] { return now; });
  ch->update = updateReply{true, "1.4.0", "ready"};
  EXPECT_EQ(core.UpdateOffer(), updateOffer("1.4.0", true));
  ch->update = updateReply{false, "", "idle"};
  now += 4s;
  EXPECT_EQ(core.UpdateOffer(), updateOffer("1.4.0", true));
  EXPECT_EQ(ch->updates.load(), 1);
  now += 2s;
  EXPECT_EQ(core.UpdateOffer(), updateOffer("", false));
  ch->update = updateReply{true, "", "ready"};
  now += 6s;
  EXPECT_EQ(core.UpdateOffer(), updateOffer("", false)) << "an offer needs a version";
  EXPECT_EQ(ch->updates.load(), 3);
}

// The real server and the real client together; the caller's identity is fixed, since the test
// process itself has no login session.
TEST_F(Client, AgentAgainstTheRealServer) {
  pipeServerOpts so{.path = sock};
  so.peer.identifyPipePeer = [](const peerOps&, int, const peerCred&, int) -> Result<pipePeer> {
    return pipePeer{{"S-1-22-1-1500", "7"}, false, 0};
  };
  krvtest::tmpDir data{"chanreal"};
  krvtest::frontParts a;
  a.sess = std::make_unique<sessionStore>();
  a.svc = std::make_shared<serviceState>();
  auto own = std::make_shared<ownerStore>(data.file("owner.json"));
  own->lookupAccount = [](std::string_view) -> Result<std::string> { return fail(errAccountUnknown); };
  a.svc->own = own;
  auto front = std::make_shared<serviceFront>();
  front->sess = a.sess.get();
  front->svc = a.svc;
  front->own = own;
  front->port = 8123;
  front->siteBase = "https://cloud.test";
  auto stop = startServicePipe(front, so);
  ASSERT_TRUE(stop) << stop.error().message();
  {
    auto ch = std::make_shared<pipeAgent>(quickTimes(), nullptr, manager, sock);
    agentCore core(ch, {});
    std::string url = core.SessionURL();
    ASSERT_EQ(url.rfind("http://127.0.0.1:8123/session?t=", 0), 0u) << url;
    EXPECT_TRUE(a.sess->redeem(url.substr(url.find("t=") + 2)));
    EXPECT_EQ(core.SiteBase(), "https://cloud.test");
    agentStatus s = core.AgentStatus();
    EXPECT_TRUE(s.IsOwner);
    EXPECT_EQ(s.OwnerName, "S-1-22-1-1500");
    EXPECT_TRUE(s.OwnerUnknown);
    auto notifier = a.svc->notifyAgent.load();
    ASSERT_TRUE(krvtest::eventually([&] { return (*notifier)("7", {"update_ready_to_launch", "setup.deb"}); }));
    auto ev = ch->Events().pop(Context::withTimeout(Context::background(), 5s).first);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->name, "setup.deb");
    ch->Close();
    EXPECT_TRUE(ch->waitLoop(2s));
  }
  (*stop)();
}

}  // namespace
}  // namespace krv
