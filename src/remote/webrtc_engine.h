// The WebRTC engine of data sessions: an answerer with data channels only.
//
// `rtcEngine` makes one `rtcPeer` per session; the GStreamer engine (`newGstEngine`) builds each
// peer as its own pipeline holding one webrtcbin whose ICE agent gathers UDP candidates on the
// given addresses only (no TCP candidates, no UPnP, no automatic interface discovery). Tests of
// the session logic put a scripted engine in its place.
//
// Threads: the events of a peer and of its channels run on the engine's own threads. They must
// not block for long and must never close the peer themselves: ending a session from an event
// goes through a task of its own. `close` of a peer blocks until no event of that peer runs
// any more and its pipeline is down, so it must be called from such a task, never from an
// event. After `close` no event of the peer runs again. A connected peer first ends the
// connection on the wire, so that the viewer sees it end at once: each channel is closed both
// ways, then DTLS sends close_notify. That holds `close` up for at most 2 s (1 s of it for the
// channels, when the viewer does not answer).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "remote/data_net.h"

namespace krv {

inline const ErrorId errRtcOffer{"предложение WebRTC не принято", "bad_request"};
inline const ErrorId errRtcEngine{"WebRTC-движок не справился", "internal"};
inline const ErrorId errRtcNoAddress{"нет сетевых адресов для сеансов данных", "internal"};

// One data channel. Sends and reads of the buffered amount are safe from any thread.
class rtcChannel {
 public:
  virtual ~rtcChannel() = default;
  virtual std::string label() const = 0;
  virtual uint64_t bufferedAmount() const = 0;
  virtual void setBufferedAmountLowThreshold(uint64_t n) = 0;
  virtual Status send(std::span<const uint8_t> data) = 0;
  virtual Status sendText(std::string_view text) = 0;
  virtual void close() = 0;
  // The channel's events; set them inside the peer's onChannel event so that no message is
  // missed. Replacing them later is safe; an event that is not set is dropped.
  struct events {
    std::function<void(std::span<const uint8_t> data, bool text)> onMessage;
    std::function<void()> onBufferedAmountLow;
    std::function<void()> onClose;
  };
  virtual void setEvents(events ev) = 0;
};

struct rtcPeerEvents {
  // A local candidate line ("candidate:..."), or empty once gathering has ended.
  std::function<void(const std::string& line)> onCandidate;
  std::function<void(std::shared_ptr<rtcChannel> ch)> onChannel;
  // "new", "connecting", "connected", "disconnected", "failed", "closed".
  std::function<void(std::string_view state)> onState;
};

class rtcPeer {
 public:
  virtual ~rtcPeer() = default;
  virtual void setEvents(rtcPeerEvents ev) = 0;
  // Takes the offer, makes the answer and sets it as the local description; returns its SDP.
  // A refused offer fails with errRtcOffer, anything else with errRtcEngine.
  virtual Result<std::string> answer(std::string_view offerSDP) = 0;
  // Adds one remote candidate line at m-line 0; failures are ignored.
  virtual void addRemoteCandidate(std::string_view line) = 0;
  // "локальный host, удалённый srflx" for the selected pair, or "пара не определена".
  virtual std::string selectedPair() const = 0;
  virtual void close() = 0;
};

class rtcEngine {
 public:
  virtual ~rtcEngine() = default;
  virtual Result<std::shared_ptr<rtcPeer>> newPeer() = 0;
};

struct gstEngineConfig {
  std::string stunServer;   // "stun://h:p" or empty
  bool allowLoopback = false;  // test switch: gather on loopback too
  std::chrono::milliseconds alertLag{0};  // test switch: the ICE sink holds a DTLS alert this long
  std::function<std::vector<ifaceAddr>()> ifaces = systemIfaceAddrs;
};
std::shared_ptr<rtcEngine> newGstEngine(gstEngineConfig cfg);

}  // namespace krv
