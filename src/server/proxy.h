// The "/go2rtc/" proxy: the live player's only way to go2rtc. It admits exactly three sub-paths,
// "/api/ws" (WebSocket signalling and MSE media, with an Origin header and a `src` naming a known
// camera stream, given once), "/video-rtc.js" and "/video-stream.js"; everything else under
// "/go2rtc/" is 404, and so is every request while go2rtc is down. Admitted requests are sent to
// the go2rtc process they were admitted against, over its API socket (a Unix socket in go2rtc's
// private folder, or the loopback address given on the command line), with go2rtc's own Basic
// credentials, Host set to its API address ("localhost" over the Unix socket), no Origin and no forwarding headers; hop-by-hop headers are dropped (the
// upgrade pair is kept for WebSocket), and so are the hosts' session cookies ("krv_session_*")
// from the Cookie header, whose other cookies pass. A go2rtc that cannot be reached answers 502.
//
// The proxied exchange runs on the server's connection task through the connection take-over
// hook: after go2rtc's reply head has been passed on, bytes are copied both ways through two
// fixed 64 KiB buffers, reading from one side only when the other has taken what was read, so a
// slow reader slows the sender down (TCP back-pressure) and memory stays bounded; what was read
// is written at once, and a read that filled its buffer is followed by the next without a poll
// (four at most), so a busy session costs little more than a blocking copy. The copy ends
// when either side closes, the request's context ends (server shutdown) or the view's stream is
// ended through `views` (a deleted camera, a new stream address). `localViews` counts proxied
// WebSocket sessions and is decremented on every way out.
//
// The handler is safe to call from any number of connection tasks at once; the hooks must be too.
// The app fills the hooks from the camera table (app/proxy_hooks.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.h"
#include "server/view_registry.h"

namespace krv {

inline constexpr std::string_view kGo2rtcUnreachableText = "go2rtc не найден, запустите scripts/fetch-go2rtc";

// The go2rtc process a request is admitted against.
struct proxyTarget {
  std::string addr;  // the API socket's path, or "127.0.0.1:port"; empty when none
  std::string auth;  // "Basic ..."
  // True when the process has a launch error or has ended (checked again before forwarding).
  std::function<bool()> down;
  std::shared_ptr<const void> keep;  // keeps the process record alive for the exchange
};

struct proxyHooks {
  std::function<proxyTarget()> current;                   // the current go2rtc record
  std::function<bool(const std::string& src)> srcAllowed; // a known camera stream
  // Usage event `camera_stream_view` with an outcome ("ok", "go2rtc_down") and detail ("main"/"sub").
  std::function<void(const std::string& outcome, const std::string& detail)> recordView;
  std::atomic<int64_t>* localViews = nullptr;
  // The proxied WebSocket sessions by stream name, for ending a stream's views; optional.
  std::shared_ptr<viewRegistry> views;
  // Time-outs of the upstream connect and of go2rtc's reply head.
  int connectTimeoutMs = 3000;
  int headTimeoutMs = 10000;
};

// The handler to mount for the "/go2rtc/" subtree, every method.
HttpHandler go2rtcProxy(proxyHooks hooks);

// go2rtc's reply head (through its blank line) rewritten for the client, with its status code:
// hop-by-hop headers of a plain reply dropped ("Connection: close" added, since the connection
// ends with the body); the upgrade pair of a 101 kept; the guard's headers added where go2rtc did
// not set them. nullopt unless the status line is "HTTP/x.y NNN", three digits from 100 to 599.
std::optional<std::pair<int, std::string>> proxyReplyHead(std::string_view head,
                                                          const std::vector<std::pair<std::string, std::string>>& guard);

}  // namespace krv
