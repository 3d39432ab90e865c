// Data sessions: a remote viewer fetching clips over a WebRTC data channel that the host's own
// engine answers (webrtc_engine.h). The hub connection calls `onOpenData`, `enqueue` and
// `close`; the session runs the request protocol (dc_proto.h) on its one channel "kx-ev1".
//
// Ownership and threads. The hub connection's table `dsess` owns its sessions. Per session: the
// `run` task (signalling in order) and the watchdog, both tasks of the hub connection, and the
// engine's event threads. Events never end a session themselves: they start a task of the
// connection that calls `endSession`. `close` only signals and hands the teardown (the protocol
// stops and waits for its transfers, then the channel is closed and the peer ends the
// connection on the wire before it is released) to a task of the stack, which outlives every
// connection. `mu` guards the fields marked below; the answer
// and the buffered candidates are sent while it is held, so every candidate follows the answer.
// The session's lock is never taken while the connection's `mu` is held.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/task.h"
#include "remote/data_net.h"
#include "remote/dc_proto.h"
#include "remote/hub_env.h"
#include "remote/webrtc_engine.h"

namespace krv {

class hubConn;

// The data-session stack of one bridge; absent means data sessions are refused.
struct dataStackOpts {
  std::shared_ptr<rtcEngine> api;
  std::shared_ptr<clipSource> src;
  Duration iceTimeout = std::chrono::seconds(30);
  Duration idleWithClips = std::chrono::minutes(10);
  Duration idleNoClips = std::chrono::minutes(2);
  Duration maxWithClips = std::chrono::hours(1);
  Duration maxNoClips = std::chrono::minutes(10);
  Duration tick = std::chrono::seconds(1);
  std::function<TimePoint()> now;  // steady_clock::now when absent
  // Where ".local" names of viewers' candidates are asked for, and for how long.
  std::function<std::vector<ifaceAddr>()> mdnsIfaces;
  Duration mdnsBound = std::chrono::seconds(2);
};

class dataStack {
 public:
  explicit dataStack(dataStackOpts o);
  ~dataStack();
  dataStack(const dataStack&) = delete;
  dataStack& operator=(const dataStack&) = delete;

  const dataStackOpts o;
  TimePoint now() const { return o.now ? o.now() : Clock::now(); }
  // Runs fn on a task of the stack (session teardown); joined by the destructor.
  void spawn(std::function<void()> fn);

 private:
  TaskGroup tasks_;
};

// One data session, in its hub connection's `dsess`.
class dataSess : public std::enable_shared_from_this<dataSess> {
 public:
  static constexpr size_t inCap = 80;
  static constexpr int maxCandidatesIn = 64;
  static constexpr size_t maxPending = 128;
  static constexpr size_t maxAnswer = 16384;

  dataSess(hubConn& h, std::shared_ptr<dataStack> st, std::string sid, bool clips, std::shared_ptr<clipSource> src);
  ~dataSess();

  // One "msg" payload of this session that passed the hub's filter (the hub reading task).
  void enqueue(const hubMsg& m);
  // Ends the session; called once by `endSession`, which has already removed it from the table,
  // with the reason it gives the hub (empty: the hub's close or the connection's end). A session
  // that ends before its channel was accepted logs how far it came.
  void close(std::string_view reason = {});
  // The session's body: peer, "opened", watchdog, signalling. A task of the hub connection.
  void run(const Context& taskCtx);

  const std::string sid;
  const bool clips;

 private:
  void answer(const std::string& offer);
  void addRemote(const std::string& line);
  void onLocalCandidate(const std::string& line);
  void onChannel(std::shared_ptr<rtcChannel> ch);
  void onState(std::string_view state);
  void watch(const Context& c);
  // Ends the session with reason (notifying the hub) from a new task of the connection; nothing
  // once the session has ended.
  void endLater(std::string reason);
  void endLaterLocked(std::string reason);

  hubConn* h_;
  const std::shared_ptr<dataStack> st_;
  const std::shared_ptr<clipSource> src_;
  const TimePoint started_;
  // When the peer connection existed: ICE cannot start before, and the first peer may wait long
  // for the engine to load. Written by `run` before it starts the watchdog, which alone reads it.
  TimePoint peerAt_{};
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> connected_{false};
  std::once_flag closeOnce_;

  std::mutex inMu_;
  std::deque<hubMsg> in_;  // guarded by inMu_
  int nOffer_ = 0, nCand_ = 0;  // the hub reading task alone
  Wake inWake_;
  std::map<std::string, std::optional<std::string>> mdnsCache_;  // the run task alone

  std::mutex mu_;
  // ---- guarded by mu_ ----
  bool closed_ = false;
  std::shared_ptr<rtcPeer> pc_;
  std::shared_ptr<dcProto> proto_;
  std::shared_ptr<rtcChannel> ch_;
  bool chSeen_ = false;
  bool offered_ = false;
  bool answered_ = false;
  std::vector<std::string> pend_;
  std::string state_ = "new";  // the peer connection's last state
  int nLocal_ = 0, nRemote_ = 0;  // candidates gathered and given to the engine
};


}  // namespace krv
