// The service channel's server: a Unix stream socket (`pipePath`, 0666, in a 0755 runtime folder
// that only the service user may write) through which each signed-in user's tray agent asks the
// service for interface tickets, its tray status and the update offer, reports update launches,
// and keeps one events stream open; the "service quit-agents" command asks it to make every agent
// quit.
//
// Wire format: one JSON request line per connection ({"v":1,"op":...}), one JSON reply line, then
// the server closes; "events" turns the connection into a stream of event lines. Who calls comes
// from the socket's peer credentials (service/pipe_peer.h); who owns the host from the owner
// store.
//
// Ownership and threads: `startServicePipe` builds a `pipeServer` shared by its acceptor threads
// (reaper threads, counted by the server's wait group), so a handler that outlives the bounded
// `Close` still holds what it uses. Each acceptor serves the connection it accepted itself, after
// making sure another one waits on the listener; when no thread can be made for that one, it
// serves the call and then accepts again. A server whose first acceptor cannot start is not made
// (errNoThread). The front is shared the same way; its
// operations run under its use lock, and the stop function detaches it after `Close`, so no
// handler reaches the core's objects once the stop function has returned. `mu` of the server
// guards the connection set and the per-SID counts, `subMu` the events subscribers; both are
// held only for their updates and for non-blocking queueing, never while a line is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "service/core_status.h"
#include "service/pipe_peer.h"
#include "service/service_state.h"

namespace krv {

class ownerStore;
class sessionStore;
class updater;

using namespace std::chrono_literals;

// The socket: "/run/korvane/host.sock"; in test builds KRV_TEST_PIPE_PATH replaces it. The
// default of the server's and the client's options.
std::string pipePath();
inline constexpr std::string_view kPipeDefaultPath = "/run/korvane/host.sock";
inline constexpr std::string_view kPipeLockName = "host.lock";  // beside the socket

inline constexpr auto pipeReadTimeout = 5s;
inline constexpr auto pipeWriteTimeout = 5s;
inline constexpr auto pipePingEvery = 30s;
inline constexpr auto pipeQuitWait = 10s;
inline constexpr auto pipeListenerCloseWait = 2s;
inline constexpr auto pipeHandlerWait = 3s;
inline constexpr auto pipeAcceptRetry = 500ms;
inline constexpr size_t kPipeMaxLine = 4096;
inline constexpr size_t kPipeReadChunk = 512;
inline constexpr size_t kPipeMaxConns = 64;
inline constexpr size_t kPipeMaxPerSID = 8;
inline constexpr size_t kPipeEventQueue = 8;

// The error codes of the channel.
inline constexpr std::string_view kCodeBadRequest = "BAD_REQUEST";
inline constexpr std::string_view kCodeUnsupportedVersion = "UNSUPPORTED_VERSION";
inline constexpr std::string_view kCodeUnknownOp = "UNKNOWN_OP";
inline constexpr std::string_view kCodeUnknownPeer = "UNKNOWN_PEER";
inline constexpr std::string_view kCodeOwnerOnly = "OWNER_ONLY";
inline constexpr std::string_view kCodeAdminOnly = "ADMIN_ONLY";
inline constexpr std::string_view kCodeInternal = "INTERNAL";

inline const ErrorId errRequestTooLong{"запрос длиннее предела"};
inline const ErrorId errNoCaller{"клиент канала не опознан"};
inline const ErrorId errBadLaunchResult{"результат запуска не распознан"};
inline const ErrorId errChannelBusy{"канал службы уже обслуживает другой процесс", "PIPE_BUSY"};

// The request: `v`, `op`, and `result` (with "apply" only; omitted when empty).
struct channelRequest {
  int v = 1;
  std::string op;
  std::string result;
};
std::string encodeRequest(const channelRequest& r);
// A request line as the server reads it: an object with an integer `v` and a text `op`, else
// an error with the code BAD_REQUEST; a `v` other than 1 has UNSUPPORTED_VERSION. `result` is
// the member's text when it is one, else empty. The op itself is not checked here.
inline const ErrorId errBadRequestLine{"запрос канала не разобран", kCodeBadRequest};
inline const ErrorId errRequestVersion{"версия запроса канала не поддерживается", kCodeUnsupportedVersion};
Result<channelRequest> decodeRequestLine(std::string_view line);

// {"error":{"code":"..."}}
std::string errorReplyLine(std::string_view code);

struct statusReply {
  bool running = true;
  bool is_owner = false;
  bool owner_pinned = false;
  std::string owner_name;        // omitted when empty
  bool owner_unknown = false;    // omitted when false
  std::optional<int> cameras;    // the owner only
  std::optional<std::string> remote;  // the owner only: "none", "offline", "on"
};
struct ticketReply {
  int port = 0;
  std::string ticket;
  std::string site_base;
};
struct updateReply {
  bool available = false;
  std::string version;
  std::string state;
};

// The wire forms, members in the order the protocol gives them.
OrderedJson toJson(const statusReply& r);
OrderedJson toJson(const ticketReply& r);
OrderedJson toJson(const updateReply& r);
OrderedJson toJson(const eventLine& e);
// The reading side: the members' types are checked; missing ones keep their defaults.
Result<statusReply> statusFromJson(const Json& j);
Result<ticketReply> ticketFromJson(const Json& j);
Result<updateReply> updateFromJson(const Json& j);
Result<eventLine> eventFromJson(const Json& j);

// "offline" for 1, "on" for 2, "none" for everything else.
std::string_view remoteName(remoteState s);

// The service's answers to the channel. Built by the core in service mode and shared with the
// server; `detach` (called by the stop function) makes later calls answer as if the core were
// gone, and waits for calls in progress, which are short and never wait on a client. The core's
// parts it uses are owned by the core and outlive the front's last call before `detach`.
struct serviceFront {
  sessionStore* sess = nullptr;  // the interface's sessions; absent: no ticket is issued
  updater* upd = nullptr;        // absent when updates are off
  std::shared_ptr<serviceState> svc;  // where the channel publishes its agent notifier; may be absent
  std::shared_ptr<ownerStore> own;
  int port = 0;           // the core's HTTP port on 127.0.0.1
  std::string siteBase;   // the cloud base the core runs with
  // The core's state for the owner's status: camera count and remote state.
  std::function<coreStatus()> statusOf;

  Result<ticketReply> Ticket(const std::string& sid, const std::string& session);
  statusReply Status(const std::string& sid, const std::string& session);
  updateReply Update(const std::string& sid, const std::string& session);
  krv::Status ApplyResult(const std::string& sid, const std::string& session, const std::string& result);
  // The owner SID now (empty: none, or no owner store).
  std::string ownerSID();

  void detach();

 private:
  std::shared_mutex useMu_;
  bool detached_ = false;
};

// The server's times, replaceable as a whole by tests.
struct pipeTimes {
  std::chrono::milliseconds read = pipeReadTimeout;
  std::chrono::milliseconds write = pipeWriteTimeout;
  std::chrono::milliseconds ping = pipePingEvery;
  std::chrono::milliseconds quitWait = pipeQuitWait;
  std::chrono::milliseconds listenerCloseWait = pipeListenerCloseWait;
  std::chrono::milliseconds handlerWait = pipeHandlerWait;
  std::chrono::milliseconds acceptRetry = pipeAcceptRetry;
};

class pipeServer {
 public:
  virtual ~pipeServer() = default;
  // Delivers an event to the events streams of one session (every stream when `session` is
  // nullopt); true when it was queued for at least one of them.
  virtual bool notify(const std::optional<std::string>& session, const eventLine& ev) = 0;
  // Stops the server: no new connection, every open one ends, handlers are awaited for at most
  // the handler bound. Safe to call more than once and from several threads.
  virtual void Close() = 0;
  // Open connections being handled, and events streams (tests, diagnostics).
  virtual size_t activeCount() = 0;
  virtual size_t subscriberCount() = 0;
};

// What a server is built with; tests shorten the times, put the socket in a folder of their own
// and replace identification steps.
struct pipeServerOpts {
  std::string path = pipePath();
  pipeTimes times;
  peerOps peer = peerOps::real();
};

// Listens on `o.path` (the lock beside it held while serving) and starts the accept task.
Result<std::shared_ptr<pipeServer>> newPipeServer(std::shared_ptr<serviceFront> front, pipeServerOpts o = {});

// The core's start of the channel: listens on `o.path`, publishes the notifier in the front's
// service state, and returns the stop function (clear the notifier, close, detach the front).
// The service mode's core options carry it as their `pipeServerStart`.
using pipeStopFn = std::function<void()>;
Result<pipeStopFn> startServicePipe(std::shared_ptr<serviceFront> front, pipeServerOpts o = {});

}  // namespace krv
