// The health reply, the statistics consent pair and the two routes through which the interface
// reports usage events. The handlers see the core only through the small records below, which
// the core fills from the objects that own the values; a part that is absent reads as zero,
// false or "none", never as a made-up success.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/http.h"
#include "core/json.h"

namespace krv {

// What the health reply shows, gathered per request.
struct healthView {
  bool go2rtcAlive = false;
  std::string go2rtcError;      // launch error, else last restart error; may be empty
  // Why go2rtc is not alive and answering ("missing", "restarting", ...); empty while it is.
  std::string go2rtcState;
  std::optional<int64_t> go2rtcRestartIn;  // with "restarting": seconds to the next launch
  uint64_t go2rtcRestarts = 0;
  bool dataNewer = false;
  uint32_t dataTemp = 0;        // dataHealth bits
  uint32_t dataGone = 0;
  int64_t detectRunning = 0;
  int64_t clipRecorders = 0;
  int64_t clipReconnects = 0;
  std::string camerasNotice;
  // The STUN server the browser's peer connections may use (the host's STUN setting, a text kept
  // for the run); empty means none, so that a view of an own camera contacts nobody outside the
  // LAN.
  std::string_view stunURL;
  // Service mode only; absent in desktop mode.
  struct service {
    bool isOwner = false;
    std::string ownerName;
    bool ownerUnknown = false;
    bool webrtcBusy = false;
    int webrtcPort = 0;
    bool operator==(const service&) const = default;
  };
  std::optional<service> svc;

  bool operator==(const healthView&) const = default;
};

// The health reply's JSON (both the full and, for a non-owner in service mode, the reduced
// form). The two texts shown as they are (`go2rtcError`, `camerasNotice`) are masked too.
Json healthReply(const healthView& v);

// GET "/api/health": the reply of the view `gather` makes for the request. The view is gathered
// for every request, but its text is made again only when the view differs from the last one:
// monitors and the interface ask often, and the view seldom changes between them.
HttpHandler healthRoute(std::function<healthView(const HttpRequest&)> gather);

// The usage reporter as these routes need it; every member may be absent (no reporter yet).
struct usageHooks {
  std::function<std::string()> consentState;                          // "none" when absent
  std::function<Status(const std::string& answer, const std::string& source)> setConsent;
  std::function<void(const std::string& step, const std::string& outcome, const std::string& detail,
                     std::optional<int64_t> count)> record;
  // Tests and normalises an interface event: the cleaned detail and count, or nullopt.
  struct uiEvent {
    std::string detail;
    std::optional<int64_t> count;
  };
  std::function<std::optional<uiEvent>(const std::string& step, const std::string& outcome, const std::string& detail,
                                       std::optional<int64_t> count)> validUIFunnelEvent;
  std::function<void(const std::string& step, const std::string& outcome, const std::string& detail,
                     std::optional<int64_t> count)> recordUI;
};

HttpHandler getConsentRoute(usageHooks hooks);
HttpHandler postConsentRoute(usageHooks hooks);
HttpHandler streamViewRoute(usageHooks hooks);
HttpHandler uiEventRoute(usageHooks hooks);

}  // namespace krv
