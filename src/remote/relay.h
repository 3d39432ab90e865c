// The live-video relay: a video session of the hub relayed to go2rtc's own WebRTC. The host opens
// a WebSocket to go2rtc's "/api/ws" for the camera's stream and passes signalling both ways,
// rebuilding every message from its parsed `type` and `value`.
//
// A session's `wmu` guards `g2` and `closed` and is taken before the hub connection's `mu`. The
// pump task is the only reader of `g2` and owns it; ending a session only shuts it down, so a
// read or write in flight never meets a freed stream.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "remote/ws_link.h"

namespace krv {

inline constexpr size_t kGo2rtcReadLimit = 65536;

struct bridgeSess {
  std::string sid;
  std::string stream;  // go2rtc's stream name
  bool main = false;
  std::mutex wmu;
  std::shared_ptr<wsLink> g2;  // absent until open
  bool closed = false;
};

// "ws://" addr "/api/ws?src=" plus the URL-encoded stream name; "ws://localhost/…" when addr is
// go2rtc's Unix socket (dialled through wsDialOpts::unixSocket).
std::string go2rtcSignalURL(const std::string& addr, const std::string& stream);

}  // namespace krv
