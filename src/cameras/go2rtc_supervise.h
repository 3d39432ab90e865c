// The go2rtc supervisor (both modes): watches the current go2rtc process, kills it when its API
// stops answering, launches a new one with a growing back-off, registers every camera's streams
// in it under the registration lock and only then publishes it. In service mode, go2rtc that,
// having once worked, fails to come back in five started launches in a row (while the WebRTC
// port was free at start) makes the supervisor give up with an error that ends the core; on the
// desktop it retries for as long as the core runs. The handle carries its plan for health
// (`setRestartAt`).
//
// One task; it takes only addMu of the camera table. Every wait goes through the `sleep` seam and
// every launch through `launch`, so tests run it with short back-offs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cameras/camstore.h"
#include "cameras/go2rtc.h"
#include "core/context.h"
#include "core/error.h"

namespace krv {

struct go2rtcSupervisor {
  camTable* a = nullptr;
  bool busy = false;  // the WebRTC port was taken when the service started
  Duration backoffMin = std::chrono::seconds(1);
  Duration backoffMax = std::chrono::seconds(60);
  Duration stableAfter = std::chrono::seconds(60);
  Duration pingEvery = std::chrono::seconds(10);
  int pingFails = 3;
  int maxRestartFails = 5;
  bool mayGiveUp = true;  // false on the desktop: never gives up
  std::function<TimePoint()> now;
  std::function<bool(const Context&, Duration, const signalChan*)> sleep;
  std::function<std::shared_ptr<go2rtcProc>(const Context&, const go2rtcOpts&, const std::string&)> launch;
  std::function<bool(const go2rtcProc&)> ping;

  // Blocks until ctx ends (no error) or the supervisor gives up (the error).
  Status run(const Context& ctx);
  // False when ctx ended; true when the process ended or is to be replaced.
  bool watch(const Context& ctx, const go2rtcProc& p);
};

go2rtcSupervisor newGo2rtcSupervisor(camTable& a, bool webrtcBusy);
// What the core runs in its own task: the supervisor built by the `newSupervisor` of the handle's
// options (newGo2rtcSupervisor when absent), giving up only in service mode, run until ctx ends
// or it gives up.
Status superviseGo2rtc(const Context& ctx, camTable& a, bool webrtcBusy);

}  // namespace krv
