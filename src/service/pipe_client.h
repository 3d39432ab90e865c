// The client end of the service channel: dialling the socket and proving that it leads to the
// running service (the server's pid from SO_PEERCRED must be the MainPID the service manager
// reports), one request and one reply per call under one deadline, the long-lived events stream
// that is reopened on a doubling schedule. The tray agent's link to the core over it is
// desktop/agent_core.h.
//
// Thread safety: the calls of `pipeAgent` (`Status`, `Ticket`, `Update`, `Apply`) may run from
// several threads at once, each on its own connection. The event loop is one task owned by the
// `pipeAgent`; `Close` ends it without waiting, the destructor joins it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/service_state.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/task.h"
#include "service/pipe_server.h"
#include "service/service_query.h"

namespace krv {

inline constexpr auto pipeDialTimeout = 5s;
inline constexpr auto pipeCallTimeout = 5s;
inline constexpr auto pipeQuitTimeout = 15s;
inline constexpr auto pipeEventsIdle = 75s;
inline constexpr auto pipeRetryMin = 1s;
inline constexpr auto pipeRetryMax = 30s;
inline constexpr auto pipeHealthyAfter = 5s;
inline constexpr size_t kPipeReplyStart = 4096;
inline constexpr size_t kPipeReplyMax = 65536;

inline const ErrorId errNotService{"сервер канала не является службой KorvaneHost", "NOT_SERVICE"};
inline const ErrorId errNoReply{"служба закрыла соединение без ответа"};
inline const ErrorId errEventsClosed{"служба закрыла соединение events"};
inline const ErrorId errReplyTooLong{"ответ службы длиннее 64 КиБ"};

// A failure the service answered with: the code, also as the error's code. Its text is
// "служба ответила ошибкой " followed by the code.
struct pipeError : ErrorDetail {
  std::string code;
};
Error makePipeError(const std::string& code);
// The code of a pipeError somewhere in err's chain; empty when there is none.
std::string pipeErrorCode(const Error& err);

// One connection to the service. Closes its socket when destroyed.
class pipeConn {
 public:
  pipeConn() = default;
  explicit pipeConn(int fd) : fd_(fd) {}
  pipeConn(pipeConn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  pipeConn& operator=(pipeConn&& o) noexcept;
  pipeConn(const pipeConn&) = delete;
  pipeConn& operator=(const pipeConn&) = delete;
  ~pipeConn() { close(); }

  int fd() const { return fd_; }
  // Writes all of data by `deadline`.
  Status writeAll(std::string_view data, TimePoint deadline);
  // One line without its line feed, by `deadline`; errNoReply-like end of stream is reported as
  // a nullopt value, a line above 64 KiB as errReplyTooLong.
  Result<std::optional<std::string>> readLine(TimePoint deadline);
  // Ends the connection's reads and writes from another thread; the fd stays until close.
  void shutdown();
  void close();

 private:
  int fd_ = -1;
  std::string buf_;
};

// Opens the socket at `path` within the dial bound (a full backlog is retried) and accepts it
// only when its server is the running service as `manager` reports it; else errNotService, with
// nothing written.
Result<pipeConn> dialServicePipe(const serviceQuery& manager, const std::string& path = pipePath());
// The dial with its own bound (tests).
Result<pipeConn> dialServicePipeWithin(std::chrono::milliseconds limit, const serviceQuery& manager,
                                       const std::string& path = pipePath());

// One request, one reply under one deadline: an error reply is a pipeError; else the reply line
// parsed as JSON.
Result<Json> pipeCallReq(int v, const std::string& op, const std::string& result, std::chrono::milliseconds limit,
                         const serviceQuery& manager, const std::string& path = pipePath());

// A bounded queue of event lines: the stream waits while it is full; `close` ends both sides.
class eventQueue {
 public:
  explicit eventQueue(size_t cap = kPipeEventQueue) : cap_(cap) {}
  // Waits for room; false when the queue was closed or ctx ended first.
  bool push(eventLine ev, const Context& ctx);
  // Waits for a line; nullopt once the queue is closed and empty, or when ctx ends.
  std::optional<eventLine> pop(const Context& ctx);
  std::optional<eventLine> tryPop();
  void close();
  bool closed() const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<eventLine> q_;
  size_t cap_;
  bool closed_ = false;
};

// The agent side of the channel.
class agentChannel {
 public:
  virtual ~agentChannel() = default;
  virtual krv::Status Apply(const std::string& result) = 0;
  virtual void Close() = 0;
  virtual eventQueue& Events() = 0;
  virtual Result<statusReply> Status() = 0;
  virtual Result<ticketReply> Ticket() = 0;
  virtual Result<updateReply> Update() = 0;
};

// The client's times, replaceable as a whole by tests.
struct pipeClientTimes {
  std::chrono::milliseconds call = pipeCallTimeout;
  std::chrono::milliseconds eventsIdle = pipeEventsIdle;
  std::chrono::milliseconds retryMin = pipeRetryMin;
  std::chrono::milliseconds retryMax = pipeRetryMax;
  std::chrono::milliseconds healthyAfter = pipeHealthyAfter;
};

class pipeAgent : public agentChannel {
 public:
  // Starts the event loop over the socket at `path`. `onWait` is told each wait before the stream
  // is reopened (tests); every dial asks `manager` who the running service is.
  explicit pipeAgent(pipeClientTimes times = {}, std::function<void(std::chrono::milliseconds)> onWait = {},
                     serviceQuery manager = serviceQuery::real(), std::string path = pipePath());
  ~pipeAgent() override;
  krv::Status Apply(const std::string& result) override;
  void Close() override;
  eventQueue& Events() override;
  Result<statusReply> Status() override;
  Result<ticketReply> Ticket() override;
  Result<updateReply> Update() override;
  // Waits for the event loop to end (after Close), at most d; true when it has.
  bool waitLoop(std::chrono::milliseconds d);

 private:
  struct state;
  std::shared_ptr<state> st_;
  Task loop_;
};

// The agent's channel (what the tray agent's ops open) and the quit-agents call of the service
// command ("quit_agents" within the quit bound; the reply's content is not used). Each caller
// reaches them through its own ops table (agentOps::openChannel, the command's quitViaChannel).
std::shared_ptr<agentChannel> newPipeAgent();
Status quitAgentsViaChannel();

}  // namespace krv
