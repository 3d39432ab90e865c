// The channel server against real callers: socat run as test accounts under setpriv, each in a
// fresh kernel login session unless a case needs none. Replies are compared byte for byte.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <filesystem>

#include <gtest/gtest.h>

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
using krvtest::as;
using krvtest::callAs;
using krvtest::channelUsers;
using krvtest::clientAs;

const std::string kBadRequest = "{\"error\":{\"code\":\"BAD_REQUEST\"}}\n";
const std::string kUnknownPeer = "{\"error\":{\"code\":\"UNKNOWN_PEER\"}}\n";
const std::string kOwnerOnly = "{\"error\":{\"code\":\"OWNER_ONLY\"}}\n";
const std::string kAdminOnly = "{\"error\":{\"code\":\"ADMIN_ONLY\"}}\n";
const std::string kNotPinned = "{\"running\":true,\"is_owner\":false,\"owner_pinned\":false}\n";

// A request line of exactly n bytes before its line feed.
std::string statusOfLength(size_t n) {
  std::string head = R"({"v":1,"op":"status","pad":")";
  std::string tail = "\"}";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

// A running server over a fresh owner store, with the app parts the front uses.
class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(base.path.empty());
    ::chmod(base.path.c_str(), 0755);  // the test accounts must reach the socket
    std::filesystem::create_directories(base.file("data"));
    sock = base.file("run/host.sock");
    a.sess = std::make_unique<sessionStore>();
    a.svc = std::make_shared<serviceState>();
    own = std::make_shared<ownerStore>(base.file("data/owner.json"));
    a.svc->own = own;
    front = std::make_shared<serviceFront>();
    front->sess = a.sess.get();
    front->svc = a.svc;
    front->own = own;
    front->port = 8123;
    front->siteBase = "https://cloud.example.test";
    front->statusOf = [this] { return coreStatus{cameras.load(), remoteState::none}; };
  }
  // The server's options: its socket in the test's folder, its identification through `steps`.
  pipeServerOpts opts(pipeTimes t = {}) { return {.path = sock, .times = t, .peer = steps}; }
  void start(pipeTimes t = {}) {
    auto s = startServicePipe(front, opts(t));
    ASSERT_TRUE(s) << s.error().message();
    stop = *s;
  }
  void TearDown() override {
    if (stop) stop();
  }
  std::string call(const clientAs& c, const std::string& bytes) { return callAs(c, sock, bytes); }
  std::string pin(const krvtest::testUser& u) {
    std::string out = call(as(u), R"({"v":1,"op":"ticket"})"
                                   "\n");
    EXPECT_NE(out.find("\"ticket\":"), std::string::npos) << out;
    return out;
  }

  krvtest::tmpDir base{"chan"};
  std::string sock;
  peerOps steps = peerOps::real();
  krvtest::frontParts a;
  std::shared_ptr<ownerStore> own;
  std::shared_ptr<serviceFront> front;
  std::atomic<int> cameras{0};
  pipeStopFn stop;
};

TEST_F(Channel, RequestLinesAndVersionsByteForByte) {
  KRV_NEED_USERS();
  start();
  auto alice = as(channelUsers::get()["alice"]);
  struct tc {
    std::string name, bytes, reply;
  } cases[] = {
      {"4096 bytes are served", statusOfLength(4096) + "\n", kNotPinned},
      {"4097 bytes are too long", statusOfLength(4097) + "\n", kBadRequest},
      {"5000 bytes without a line feed", std::string(5000, 'x'), kBadRequest},
      {"no line feed: no reply", R"({"v":1,"op":"status"})", ""},
      {"carriage return is harmless", "{\"v\":1,\"op\":\"status\"}\r\n", kNotPinned},
      {"bytes after the line feed are dropped", "{\"v\":1,\"op\":\"status\"}\ngarbage\n", kNotPinned},
      {"v 2", R"({"v":2,"op":"status"})" "\n", "{\"error\":{\"code\":\"UNSUPPORTED_VERSION\"}}\n"},
      {"no v", R"({"op":"status"})" "\n", kBadRequest},
      {"v as a string", R"({"v":"1","op":"status"})" "\n", kBadRequest},
      {"v null", R"({"v":null,"op":"status"})" "\n", kBadRequest},
      {"op missing", R"({"v":1})" "\n", kBadRequest},
      {"op not a string", R"({"v":1,"op":7})" "\n", kBadRequest},
      {"empty op", R"({"v":1,"op":""})" "\n", "{\"error\":{\"code\":\"UNKNOWN_OP\"}}\n"},
      {"unknown op", R"({"v":1,"op":"reboot"})" "\n", "{\"error\":{\"code\":\"UNKNOWN_OP\"}}\n"},
      {"not an object", "[1,2]\n", kBadRequest},
      {"not JSON", "hello\n", kBadRequest},
      {"unknown members are ignored", R"({"v":1,"op":"status","extra":{"a":[1]}})" "\n", kNotPinned},
      {"update with no owner", R"({"v":1,"op":"update"})" "\n", kOwnerOnly},
      {"apply with no owner", R"({"v":1,"op":"apply","result":"launched"})" "\n", kOwnerOnly},
  };
  for (const auto& c : cases) EXPECT_EQ(call(alice, c.bytes), c.reply) << c.name;
}

TEST_F(Channel, OwnerAndOthersSeeTheirOwnStatus) {
  KRV_NEED_USERS();
  start();
  auto& u = channelUsers::get();
  std::string ticket = pin(u["alice"]);
  EXPECT_EQ(ticket.rfind("{\"port\":8123,\"ticket\":\"", 0), 0u) << ticket;
  EXPECT_NE(ticket.find("\",\"site_base\":\"https://cloud.example.test\"}\n"), std::string::npos) << ticket;
  EXPECT_EQ(own->Owner(), "S-1-22-1-" + std::to_string(u["alice"].uid));

  std::string ownerLine = "{\"running\":true,\"is_owner\":true,\"owner_pinned\":true,\"owner_name\":\"" +
                          u["alice"].name + "\",\"cameras\":0,\"remote\":\"none\"}\n";
  EXPECT_EQ(call(as(u["alice"]), "{\"v\":1,\"op\":\"status\"}\n"), ownerLine);
  cameras = 3;
  EXPECT_NE(call(as(u["alice"]), "{\"v\":1,\"op\":\"status\"}\n").find("\"cameras\":3,"), std::string::npos);
  EXPECT_EQ(call(as(u["bob"]), "{\"v\":1,\"op\":\"status\"}\n"),
            "{\"running\":true,\"is_owner\":false,\"owner_pinned\":true,\"owner_name\":\"" + u["alice"].name + "\"}\n");

  // A second user gets a ticket of their own; the owner stays.
  std::string bobTicket = pin(u["bob"]);
  EXPECT_EQ(own->Owner(), "S-1-22-1-" + std::to_string(u["alice"].uid));
  auto t = parseJson(bobTicket);
  ASSERT_TRUE(t);
  auto redeemed = a.sess->redeem((*t)["ticket"].get<std::string>());
  ASSERT_TRUE(redeemed);

  // Owner-only operations.
  EXPECT_EQ(call(as(u["bob"]), "{\"v\":1,\"op\":\"update\"}\n"), kOwnerOnly);
  EXPECT_EQ(call(as(u["alice"]), "{\"v\":1,\"op\":\"update\"}\n"),
            "{\"available\":false,\"version\":\"\",\"state\":\"idle\"}\n");
  struct tc {
    std::string bytes, reply;
  } applies[] = {
      {R"({"v":1,"op":"apply","result":"launched"})" "\n", "{}\n"},
      {R"({"v":1,"op":"apply","result":"uac_denied"})" "\n", "{}\n"},
      {R"({"v":1,"op":"apply","result":"failed"})" "\n", "{}\n"},
      {R"({"v":1,"op":"apply","result":"done"})" "\n", kBadRequest},
      {R"({"v":1,"op":"apply","result":7})" "\n", kBadRequest},
      {R"({"v":1,"op":"apply"})" "\n", kBadRequest},
  };
  for (const auto& c : applies) EXPECT_EQ(call(as(u["alice"]), c.bytes), c.reply) << c.bytes;
  EXPECT_EQ(call(as(u["bob"]), R"({"v":1,"op":"apply","result":"launched"})" "\n"), kOwnerOnly);
}

TEST_F(Channel, TicketsAreBoundToTheCallersSession) {
  KRV_NEED_USERS();
  start();
  auto& u = channelUsers::get();
  auto ch = krvtest::socatAs(as(u["alice"]), sock);
  std::string session = ch->errLine(5s);
  ch->write("{\"v\":1,\"op\":\"ticket\"}\n");
  ch->closeIn();
  auto t = parseJson(ch->read(8s));
  ASSERT_TRUE(t && t->is_object());
  auto sid = a.sess->redeem((*t)["ticket"].get<std::string>());
  ASSERT_TRUE(sid);
  auto who = a.sess->lookup(*sid);
  ASSERT_TRUE(who);
  EXPECT_EQ(who->sid, "S-1-22-1-" + std::to_string(u["alice"].uid));
  EXPECT_EQ(who->session, session);
  EXPECT_NE(session, "4294967295");
}

TEST_F(Channel, CallersThatAreNoInteractiveUser) {
  KRV_NEED_USERS();
  start();
  auto& u = channelUsers::get();
  clientAs root{0, 0, "", false};
  clientAs nobody{65534, 65534, "", true};
  clientAs dynamicUser{61184, 61184, "", true};
  std::string status = "{\"v\":1,\"op\":\"status\"}\n";
  EXPECT_EQ(call(as(u["alice"], false), status), kUnknownPeer) << "no login session";
  EXPECT_EQ(call(as(u["alice"], false), "{\"v\":1,\"op\":\"ticket\"}\n"), kUnknownPeer);
  EXPECT_EQ(call(nobody, status), kUnknownPeer) << "nobody";
  EXPECT_EQ(call(dynamicUser, status), kUnknownPeer) << "systemd dynamic user";
  EXPECT_EQ(call(root, status), kUnknownPeer) << "the system account";
  EXPECT_EQ(call(root, "{\"v\":1,\"op\":\"ticket\"}\n"), kUnknownPeer);
  EXPECT_EQ(own->Owner(), "");

  // quit_agents: the system account (with or without a session), or an administrator.
  std::string quit = "{\"v\":1,\"op\":\"quit_agents\"}\n";
  EXPECT_EQ(call(root, quit), "{}\n");
  EXPECT_EQ(call(as(u["admin"]), quit), "{}\n");
  EXPECT_EQ(call(as(u["alice"]), quit), kAdminOnly);
  EXPECT_EQ(call(as(u["admin"], false), quit), kUnknownPeer) << "an administrator without a session";
  EXPECT_EQ(call(nobody, quit), kUnknownPeer);
}

TEST_F(Channel, ConnectionLimits) {
  KRV_NEED_USERS();
  start();
  auto& u = channelUsers::get();
  // Eight events streams of alice are held open; her ninth connection is closed without a reply.
  std::vector<std::unique_ptr<krvtest::child>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(krvtest::socatAs(as(u["alice"]), sock));
    held.back()->write("{\"v\":1,\"op\":\"events\"}\n");
  }
  // Every stream holds its place once delivery to its session succeeds.
  auto notifier = a.svc->notifyAgent.load();
  ASSERT_TRUE(notifier);
  for (auto& h : held) {
    std::string session = h->errLine(5s);
    ASSERT_TRUE(krvtest::eventually([&] { return (*notifier)(session, {"ping", ""}); }, 10s));
  }
  krvtest::logCapture log;
  auto ninth = krvtest::socatAs(as(u["alice"]), sock);
  ninth->write("{\"v\":1,\"op\":\"status\"}\n");
  ninth->closeIn();
  // The ninth may race the eighth's identification; wait until it is refused.
  std::string out = ninth->read(8s);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(krvtest::eventually([&] { return log.count("канал: предел 8 соединений одной учётки") == 1; }, 5s));
  // Another user is not held up by alice's limit.
  EXPECT_EQ(call(as(u["bob"]), "{\"v\":1,\"op\":\"status\"}\n"), kNotPinned);
}

TEST_F(Channel, EventsStreamsPingsAndEnds) {
  KRV_NEED_USERS();
  pipeTimes t;
  t.ping = 400ms;
  start(t);
  auto& u = channelUsers::get();
  auto ch = krvtest::socatAs(as(u["alice"]), sock);
  ch->write("{\"v\":1,\"op\":\"events\"}\n");
  auto begun = std::chrono::steady_clock::now();
  std::string out = ch->read(5s, "\n");
  EXPECT_EQ(out, "{\"event\":\"ping\"}\n");
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 350ms) << "nothing is written when the stream begins";
  // Any byte from the client ends the stream: socat then sees the server's end of stream and
  // ends within its 5 s of lingering.
  ch->write("x");
  ch->read(9s);
  EXPECT_TRUE(ch->eof());
}

TEST_F(Channel, DeliveryReachesOnlyTheAskingSession) {
  KRV_NEED_USERS();
  start();
  auto& u = channelUsers::get();
  auto one = krvtest::socatAs(as(u["alice"]), sock);
  auto two = krvtest::socatAs(as(u["alice"]), sock);
  std::string s1 = one->errLine(5s), s2 = two->errLine(5s);
  ASSERT_NE(s1, s2);
  one->write("{\"v\":1,\"op\":\"events\"}\n");
  two->write("{\"v\":1,\"op\":\"events\"}\n");
  auto notifier = a.svc->notifyAgent.load();
  ASSERT_TRUE(notifier);
  eventLine ev{"update_ready_to_launch", "korvane-setup-1.2.3.deb"};
  ASSERT_TRUE(krvtest::eventually([&] { return (*notifier)(s2, ev); }, 10s));
  EXPECT_EQ(two->read(5s, "\n"), "{\"event\":\"update_ready_to_launch\",\"name\":\"korvane-setup-1.2.3.deb\"}\n");
  EXPECT_EQ(one->read(500ms), "");
  EXPECT_FALSE((*notifier)("999999", ev)) << "a session without a stream";

  // After the stop function the published notifier is gone; an old copy answers false.
  stop();
  stop = nullptr;
  EXPECT_FALSE(a.svc->notifyAgent.load());
  EXPECT_FALSE((*notifier)(s2, ev));
}

TEST_F(Channel, QuitAgentsWaitsForStreamsAtMostTheBound) {
  KRV_NEED_USERS();
  pipeTimes t;
  t.quitWait = 1500ms;
  start(t);
  auto& u = channelUsers::get();
  clientAs root{0, 0, "", false};
  std::string quit = "{\"v\":1,\"op\":\"quit_agents\"}\n";
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(call(root, quit), "{}\n");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1000ms) << "no streams: at once";

  // An agent that never disconnects holds the reply until the bound.
  auto agent = krvtest::socatAs(as(u["bob"]), sock);
  agent->write("{\"v\":1,\"op\":\"events\"}\n");
  ASSERT_TRUE(krvtest::eventually([&] { return (*a.svc->notifyAgent.load())(agent->errLine(1s), {"ping", ""}); }, 10s));
  EXPECT_EQ(agent->read(2s, "\n"), "{\"event\":\"ping\"}\n");
  begun = std::chrono::steady_clock::now();
  EXPECT_EQ(call(root, quit), "{}\n");
  auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 5000ms);
  EXPECT_NE(agent->read(2s).find("{\"event\":\"quit_for_update\"}\n"), std::string::npos);
}

// The in-process cases below need callers the test makes itself; the identification step is
// replaced by a fixed identity for them.
class ChannelFixedPeer : public Channel {
 protected:
  void SetUp() override {
    Channel::SetUp();
    steps.identifyPipePeer = [this](const peerOps&, int, const peerCred&, int) -> Result<pipePeer> {
      return identify ? identify() : Result<pipePeer>(peer);
    };
  }
  int dialRaw() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, sock.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }
  pipePeer peer{{"S-1-22-1-1500", "7"}, false, 0};
  std::function<Result<pipePeer>()> identify;  // set: what every identification gives instead
};

TEST_F(ChannelFixedPeer, FullQueueDropsAndTheNotifierSaysFalse) {
  start();
  int fd = dialRaw();
  std::string req = "{\"v\":1,\"op\":\"events\"}\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  auto notifier = a.svc->notifyAgent.load();
  ASSERT_TRUE(notifier);
  // One event far larger than the socket's buffer holds the stream's writer, since the client
  // reads nothing.
  eventLine big{"update_ready_to_launch", std::string(4 << 20, 'n')};
  ASSERT_TRUE(krvtest::eventually([&] { return (*notifier)("7", big); }, 10s));
  // The writer takes the big event off the queue before it writes it: once more of it waits in
  // the client's socket than the stream's small lines make, the queue is empty and stays so.
  ASSERT_TRUE(krvtest::eventually([&] {
    int queued = 0;
    return ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 16 * 1024;
  }, 10s));
  int taken = 0;
  for (int i = 0; i < 12; ++i) taken += (*notifier)("7", eventLine{"update_ready_to_launch", "x" + std::to_string(i)});
  EXPECT_EQ(taken, 8);
  EXPECT_FALSE((*notifier)("7", eventLine{"update_ready_to_launch", "late"}));
  ::close(fd);
}

TEST_F(ChannelFixedPeer, IdentificationFailuresAreUnknownPeer) {
  start();
  krvtest::logCapture log;
  identify = []() -> Result<pipePeer> { return fail(peerStep("pidfd", Error::os(ESRCH))); };
  int fd = dialRaw();
  std::string req = "{\"v\":1,\"op\":\"status\"}\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  pipeConn c(fd);
  auto line = c.readLine(Clock::now() + 5s);
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "{\"error\":{\"code\":\"UNKNOWN_PEER\"}}");
  EXPECT_TRUE(krvtest::eventually([&] { return log.count("канал: клиент не опознан: опознание: pidfd: код 3") == 1; }, 5s));
}

TEST_F(ChannelFixedPeer, CloseEndsStreamsAndStopsServing) {
  start();
  int fd = dialRaw();
  std::string req = "{\"v\":1,\"op\":\"events\"}\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  auto notifier = a.svc->notifyAgent.load();
  ASSERT_TRUE(krvtest::eventually([&] { return (*notifier)("7", {"ping", ""}); }, 10s));
  auto begun = std::chrono::steady_clock::now();
  stop();
  stop = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  pipeConn c(fd);
  auto line = c.readLine(Clock::now() + 2s);
  ASSERT_TRUE(line);
  // What was queued may still arrive; the stream then ends.
  while (line && *line) line = c.readLine(Clock::now() + 2s);
  ASSERT_TRUE(line);
  EXPECT_FALSE(*line) << "end of stream";
  struct stat st{};
  EXPECT_NE(::lstat(sock.c_str(), &st), 0) << "the socket is removed";
  // The front answers as if the core were gone once the stop function has returned.
  EXPECT_FALSE(front->Ticket("S-1-22-1-1500", "7"));
}

// One request on a raw connection; the reply line without its line feed, or nullopt at end of
// stream.
std::optional<std::string> rawCall(int fd, const std::string& req) {
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  pipeConn c(fd);
  auto line = c.readLine(Clock::now() + 10s);
  if (!line) return std::nullopt;
  return *line;
}

TEST_F(ChannelFixedPeer, TicketFailuresAreInternal) {
  start();
  std::filesystem::create_directory(base.file("data/owner.json"));  // a folder: the store is broken
  krvtest::logCapture log;
  EXPECT_EQ(rawCall(dialRaw(), "{\"v\":1,\"op\":\"ticket\"}\n"), "{\"error\":{\"code\":\"INTERNAL\"}}");
  EXPECT_TRUE(krvtest::eventually([&] { return log.count("канал: билет не выдан: owner.json") == 1; }, 5s)) << log.text();
  EXPECT_EQ(a.sess->ticketCount(), 0u);
}

TEST_F(ChannelFixedPeer, CloseIsBoundedAndTheFrontOutlivesLateHandlers) {
  pipeTimes t;
  t.handlerWait = 300ms;
  start(t);
  ASSERT_TRUE(own->PinIfNone(peer.ID.sid));
  std::atomic<bool> inside{false}, finished{false};
  front->statusOf = [&] {
    inside = true;
    std::this_thread::sleep_for(1500ms);
    finished = true;
    return coreStatus{};
  };
  int fd = dialRaw();
  std::string req = "{\"v\":1,\"op\":\"status\"}\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(krvtest::eventually([&] { return inside.load(); }, 5s));
  krvtest::logCapture log;
  stop();
  stop = nullptr;
  // Close gave up on the handler after its bound; the stop function returned only once the
  // handler had left the front, so nothing of the core is used after it.
  EXPECT_EQ(log.count("канал: обработчики не завершились за 3 с"), 1u);
  EXPECT_TRUE(finished.load());
  front->statusOf = []() -> coreStatus { ADD_FAILURE() << "the front was used after the stop"; return {}; };
  EXPECT_FALSE(front->Status(peer.ID.sid, "7").is_owner);
  ::close(fd);
}

TEST_F(ChannelFixedPeer, ACallHeldInTheCoreHoldsUpNoOtherCaller) {
  start();
  ASSERT_TRUE(own->PinIfNone(peer.ID.sid));  // the owner's status asks the core
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> inside{0};
  front->statusOf = [&] {
    ++inside;
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return release; });
    return coreStatus{};
  };
  // Two calls held in the core at once, then callers of other operations, one after another:
  // each is answered while the held ones still wait.
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(dialRaw());
    std::string req = "{\"v\":1,\"op\":\"status\"}\n";
    ASSERT_EQ(::send(held.back(), req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    ASSERT_TRUE(krvtest::eventually([&] { return inside.load() == i + 1; }, 5s));
  }
  for (int i = 0; i < 5; ++i) {
    auto line = rawCall(dialRaw(), "{\"v\":1,\"op\":\"ticket\"}\n");
    ASSERT_TRUE(line) << i;
    EXPECT_NE(line->find("\"ticket\":"), std::string::npos) << *line;
  }
  EXPECT_EQ(rawCall(dialRaw(), "{\"v\":1,\"op\":\"nope\"}\n"), "{\"error\":{\"code\":\"UNKNOWN_OP\"}}");
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (int fd : held) {
    pipeConn c(fd);
    auto line = c.readLine(Clock::now() + 5s);
    ASSERT_TRUE(line && *line);
    EXPECT_NE((*line)->find("\"is_owner\":true"), std::string::npos) << **line;
  }
}

TEST_F(ChannelFixedPeer, ConcurrentCallsThenACloseInTheirMidst) {
  start();
  ASSERT_TRUE(own->PinIfNone(peer.ID.sid));  // "update" is the owner's
  const serviceQuery manager{[] { return svcReport{svcInfo{true, true, int(::getpid())}, {}}; }, {}};
  std::atomic<int> ok{0}, failed{0};
  std::atomic<bool> closing{false};
  std::vector<std::thread> ts;
  // Eight callers of one account stay within its limit while the server runs.
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 40; ++k) {
        auto r = pipeCallReq(1, k % 2 ? "status" : "update", "", 5s, manager, sock);
        if (r)
          ++ok;
        else if (!closing)
          ++failed;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 320);
  EXPECT_EQ(failed.load(), 0);
  ts.clear();
  // Calls racing the stop end one way or the other, and nothing is used after it.
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 40; ++k) (void)pipeCallReq(1, "status", "", 2s, manager, sock);
    });
  std::this_thread::sleep_for(50ms);
  closing = true;
  stop();
  stop = nullptr;
  for (auto& t : ts) t.join();
}

TEST_F(ChannelFixedPeer, OneServerPerSocketAndStaleSocketsReplaced) {
  start();
  auto second = newPipeServer(front, opts());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(errChannelBusy));
  struct stat st{};
  EXPECT_EQ(::lstat(sock.c_str(), &st), 0) << "the loser leaves the live socket alone";
  stop();
  stop = nullptr;

  // A socket left by a server that is gone (nobody holds the lock) is replaced.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
  start();
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat(base.file("run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(ChannelFixedPeer, RuntimeFolderOthersMayWriteIsRefused) {
  std::filesystem::create_directories(base.file("run"));
  ::chmod(base.file("run").c_str(), 0777);
  auto s = startServicePipe(front, opts());
  ASSERT_FALSE(s);
  ::chmod(base.file("run").c_str(), 0755);
  std::filesystem::remove(base.file("run"));
  std::filesystem::create_directory_symlink(base.file("data"), base.file("run"));
  EXPECT_FALSE(startServicePipe(front, opts())) << "a link in place of the folder";
}

// Callers of many accounts from this one process: a client socket bound to the abstract name
// "krvchan-<uid>-..." is reported by the socket's credentials as that uid, and every caller is
// identified as the account of its credentials, with a session of its own account.
class ChannelManyCallers : public Channel {
 protected:
  void SetUp() override {
    Channel::SetUp();
    steps.peerCredOf = [real = steps.peerCredOf](int fd) -> Result<peerCred> {
      auto c = real(fd);
      if (!c) return c;
      sockaddr_un sa{};
      socklen_t len = sizeof sa;
      constexpr std::string_view prefix = "krvchan-";
      size_t head = offsetof(sockaddr_un, sun_path) + 1;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && len > head && sa.sun_path[0] == '\0') {
        std::string_view name(sa.sun_path + 1, len - head);
        if (name.starts_with(prefix)) c->uid = uid_t(std::atoi(std::string(name.substr(prefix.size())).c_str()));
      }
      return c;
    };
    steps.identifyPipePeer = [](const peerOps&, int, const peerCred& c, int) -> Result<pipePeer> {
      return pipePeer{{sidOfUID(c.uid), std::to_string(c.uid)}, false, 0};
    };
  }
  int dialAs(uid_t uid) {
    static std::atomic<int> n{0};
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string name = "krvchan-" + std::to_string(uid) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    sockaddr_un own{};
    own.sun_family = AF_UNIX;
    std::memcpy(own.sun_path + 1, name.data(), name.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&own), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())), 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, sock.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }
};

// True once the server has ended the connection without writing anything.
bool endedSilently(int fd) {
  char b;
  return ::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

// Connections that never send their request line hold places until their read bound; the bound
// here outlasts the test, so only the limits decide who is let in.
TEST_F(ChannelManyCallers, SilentConnectionsOfOneCallerLeaveRoomForOthers) {
  pipeTimes t;
  t.read = 60s;
  struct tc {
    std::string name;
    std::vector<std::pair<uid_t, int>> holders;  // account, silent connections, dialled in order
    size_t held;                                 // places they keep
    bool newcomerAnswered;                       // a status call of another account
  } cases[] = {
      {"one caller's 64 keep only its own 8", {{1501, 64}}, 8, true},
      {"a caller's connections over its 8 take no place of the 64",
       {{1501, 20}, {1502, 8}, {1503, 8}, {1504, 8}, {1505, 8}, {1506, 8}, {1507, 8}}, 56, true},
      {"eight callers fill the 64: the 65th is closed at once", {{1501, 8}, {1502, 8}, {1503, 8}, {1504, 8},
                                                                 {1505, 8}, {1506, 8}, {1507, 8}, {1508, 8}}, 64, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    krvtest::logCapture log;
    auto srv = newPipeServer(front, opts(t));
    ASSERT_TRUE(srv) << srv.error().message();
    std::vector<int> fds;
    for (auto [uid, count] : c.holders)
      for (int i = 0; i < count; ++i) fds.push_back(dialAs(uid));
    auto silentlyEnded = [&] { return size_t(std::count_if(fds.begin(), fds.end(), endedSilently)); };
    // Every holder has been let in or turned away once the two add up.
    ASSERT_TRUE(krvtest::eventually([&] { return (*srv)->activeCount() + silentlyEnded() == fds.size(); }, 20s))
        << (*srv)->activeCount() << " held, " << silentlyEnded() << " ended";
    EXPECT_EQ((*srv)->activeCount(), c.held);
    size_t refused = fds.size() - c.held;
    EXPECT_TRUE(krvtest::eventually([&] { return log.count("канал: предел 8 соединений одной учётки") == refused; }, 5s))
        << log.text();

    auto reply = rawCall(dialAs(1600), "{\"v\":1,\"op\":\"status\"}\n");
    if (c.newcomerAnswered)
      EXPECT_EQ(reply, "{\"running\":true,\"is_owner\":false,\"owner_pinned\":false}");
    else
      EXPECT_EQ(reply, std::nullopt) << "closed without a reply";
    EXPECT_EQ(fds.size() - silentlyEnded(), c.held) << "the holders still hold their places";
    for (int fd : fds) ::close(fd);
    (*srv)->Close();
  }
}

}  // namespace
}  // namespace krv
