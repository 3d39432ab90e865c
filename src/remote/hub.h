// signalBridge: while the host is linked and not blocked by the version gate, keeps one WebSocket
// connection to the cloud's signalling hub, redials it with a growing, randomised delay, and
// serves the remote sessions the hub announces: video sessions relayed to go2rtc (relay.h) and
// data sessions answered by the host's own WebRTC stack (data_session.h).
//
// Ownership and threads: the core owns the bridge; the camera sync calls `start` and `stop`
// (both only signal, under the account lock, and may come from the bridge's own task through
// "revoked" or a version refusal). The connection loop is one task; each live connection adds a
// network thread (the strand: reads, pongs and writes), its reading task (the loop's own thread,
// fed by a bounded queue) and the tasks its sessions spawn. `close` joins every one of them and
// must run outside every lock, never on a bridge task.
//
// hubConn: one per live connection. `mu` guards `sess`, `dsess` and `nMain`; it is never held
// while writing to the hub or to go2rtc, and a session's own lock is always taken before it.
// `send` is safe from any thread except the connection's network thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/sync.h"
#include "core/context.h"
#include "core/error.h"
#include "core/task.h"
#include "remote/hub_env.h"

namespace krv {

class accountMgr;
struct bridgeSess;  // relay.h
class wsLink;       // ws_link.h
class dataSess;     // data_session.h
class dataStack;    // data_session.h
class signalBridge;

inline const ErrorId errHubUnreachable{"хаб недоступен", "HUB_UNREACHABLE"};
inline const ErrorId errHubClosed{"соединение с хабом закрыто", "HUB_CLOSED"};
inline const ErrorId errHubReplaced{"хаб вытеснил соединение (другой экземпляр хоста)", "HUB_REPLACED"};
inline const ErrorId errHubHello{"хаб не принял hello", "HUB_HELLO"};

// Video sessions one hub connection carries, and main-quality ones by default.
inline constexpr size_t kVideoSessions = 4;
inline constexpr int kMaxMainDefault = 1;

// The hub address of an API base: "https…" -> "wss…", "http://…" -> "ws://…", plus
// "/api/v1/host/ws".
std::string hubAddress(std::string_view apiBase);

// go2rtc as the relay dials it.
struct streamServer {
  std::string addr;  // the API socket's path, or "127.0.0.1:port"
  std::string auth;  // the Authorization value; never logged
};

// What the bridge reads of the rest of the host. Every member is set; tests give stubs.
struct bridgeHooks {
  std::function<bool()> go2rtcAlive;
  // The current go2rtc process, nullopt when it failed to start or has exited.
  std::function<std::optional<streamServer>()> go2rtcCur;
  // Cloud camera id -> local camera name (`localKey` of the camera sync).
  std::function<std::optional<std::string>(std::string_view cloudID)> localKey;
  // Whether a local camera of that name is in the camera table (under its lock) and whether it
  // has a sub stream; nullopt when it is not.
  std::function<std::optional<bool>(std::string_view name)> cameraHasSub;
  // The cloud client: access token and link generation, one refresh, the revoked hook.
  std::function<std::pair<std::string, uint64_t>()> session;
  std::function<Status(const Context&, uint64_t gen, const std::string& stale)> refreshAccess;
  std::function<void(uint64_t gen)> onRevoked;
  // The version gate of the account manager.
  std::function<void()> markUnsupported;
};

// Times and the sleep of the connection loop; tests shorten them and record the waits.
struct bridgeSeams {
  std::function<TimePoint()> now;
  // Waits d; false when ctx ended first.
  std::function<bool(const Context&, Duration)> wait;
  // A uniformly random extra in [0, max].
  std::function<Duration(Duration max)> jitter;
  Duration handshake = std::chrono::seconds(15);
  Duration idle = std::chrono::seconds(60);
  Duration writeDeadline = std::chrono::seconds(10);
  Duration aliveRecheck = std::chrono::seconds(5);
  static bridgeSeams real();
};

struct bridgeOpts {
  std::string apiBase;
  int maxMain = kMaxMainDefault;  // 1 or 2
  std::string version;            // app_version and the User-Agent's
};

// Local camera names a data session may read, or the refusal reason when it may read none.
struct dataAllow {
  std::set<std::string> names;
  std::string reason;
};

// One live hub connection. The connection's stop signal ends all its sessions; tasks started
// with `spawn` may use the connection (by plain pointer) until they return, since its owner
// waits for them before letting it go.
class hubConn : public std::enable_shared_from_this<hubConn> {
  std::pair<Context, CancelFunc> stop_;  // first: `ctx` and the task group are built from it

 public:
  // Writes one text message to the hub and returns the write error; serialised by the caller.
  using writeFn = std::function<Status(std::string_view text)>;

  hubConn(signalBridge& bridge, const Context& parent, uint64_t gen, writeFn write);
  ~hubConn();
  hubConn(const hubConn&) = delete;
  hubConn& operator=(const hubConn&) = delete;

  signalBridge& b;
  const uint64_t gen;  // the link generation this connection was opened under
  const Context ctx;

  std::mutex mu;
  std::map<std::string, std::shared_ptr<bridgeSess>, std::less<>> sess;
  std::map<std::string, std::shared_ptr<dataSess>, std::less<>> dsess;
  int nMain = 0;

  // One envelope as JSON text under the write lock; the write error.
  Status send(const hubEnv& e);
  // Sends "close" with the sid and the reason cut to 32 bytes; the write error is dropped.
  void refuse(std::string_view sid, std::string_view reason);
  // Removes the session from its table and ends it; with `notify` then sends "close". An unknown
  // sid does nothing and sends nothing.
  void endSession(std::string_view sid, std::string_view reason, bool notify);
  // Ends every video, then every data session, without notifying.
  void closeAll();
  // Starts fn as a task of this connection; false once the connection has ended.
  bool spawn(std::function<void(const Context&)> fn);
  // True once the connection's stop signal has been given.
  bool ending() const { return ctx.done(); }

  // One text message from the hub, on the reading task. errRevoked for "revoked".
  Status onText(std::string_view text);
  // Gives the stop signal, ends all sessions and waits for every spawned task. Once, by the
  // owner, never on a spawned task.
  void finish();

  // Video sessions (relay.cpp).
  void onOpen(const hubEnv& e);
  void onVideoMsg(const std::shared_ptr<bridgeSess>& s, const hubMsg& m);
  // Ends every video session of go2rtc's stream `stream` and sends each a "close" with `reason`
  // (from a task of the connection); safe from any thread but the connection's network thread.
  void endStream(std::string_view stream, std::string_view reason);
  // Data sessions (data_session.cpp).
  void onOpenData(const std::set<std::string>& allowed, const hubEnv& e);

 private:
  void openStream(const std::shared_ptr<bridgeSess>& s, const std::string& stream);
  void pumpFromGo2rtc(const std::shared_ptr<bridgeSess>& s, const std::shared_ptr<wsLink>& g2);
  void endVideo(const std::shared_ptr<bridgeSess>& s);
  // endSession for this very session: a later session that reuses the sid is left alone. False
  // when the session had already ended.
  bool endOwn(const std::shared_ptr<bridgeSess>& s, std::string_view reason, bool notify);

  writeFn write_;
  std::mutex wmu_;
  TaskGroup tasks_;
};

class signalBridge final : public syncBridge {
 public:
  signalBridge(bridgeHooks h, bridgeOpts o, std::shared_ptr<dataStack> data, bridgeSeams s = bridgeSeams::real());
  ~signalBridge() override;
  signalBridge(const signalBridge&) = delete;
  signalBridge& operator=(const signalBridge&) = delete;

  // syncBridge: both only signal; neither joins.
  void start() override;
  void stop() override;
  bool connected() const override { return connected_.load(); }
  int64_t views() const { return views_.load(); }
  // Stops the loop for good and joins every task of the bridge. Outside every lock.
  void close();
  // Whether a loop of this bridge is still running (a stopped one until it has returned).
  bool running() const;
  // Ends the live connection's video sessions of go2rtc's stream `stream` (a deleted camera, a
  // new stream address), each told with "close" and `reason`. Safe from any thread, outside
  // every lock of the bridge; does nothing while no connection is live.
  void endStream(std::string_view stream, std::string_view reason);

  // Data sessions (data_session.cpp): the allowed local cameras of a data "open".
  dataAllow dataAllowlist(const std::vector<std::string>& cameras) const;

  // One connection: connect, hello, read until it ends. For the loop and for tests.
  struct served {
    Duration up{0};
    bool replaced = false;
    Error err;
  };
  served serve(const Context& ctx);

  const bridgeHooks h;
  const std::string wsURL;
  const int maxMain;
  const std::string version;
  const std::shared_ptr<dataStack> data;  // absent: data sessions are refused
  const bridgeSeams s;

  std::atomic<bool> connected_{false};
  std::atomic<int64_t> views_{0};

 private:
  struct dialed;
  void run(const Context& ctx);
  Result<dialed> connect(const Context& ctx);

  // The connection `serve` is serving, for `endStream`. `liveMu_` is a leaf: nothing is called
  // under it.
  std::mutex liveMu_;
  std::weak_ptr<hubConn> live_;

  mutable std::mutex runMu_;
  std::unique_ptr<Task> cur_;
  std::list<std::unique_ptr<Task>> ended_;
  CancelFunc cancel_;
  bool closed_ = false;
};


}  // namespace krv
