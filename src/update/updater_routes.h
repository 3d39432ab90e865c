// The four update routes of the local API. Without an updater they answer as updates being off:
// a status with `enabled` false, and UPDATE_NONE for every step.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/http.h"
#include "update/updater.h"

namespace krv {

struct updateRouteHooks {
  std::shared_ptr<updater> upd;      // absent when updates are off
  std::function<bool()> required;    // the cloud refuses this version; none: false
  bool service = false;              // service mode: the launch goes through the session's agent
  // Service mode: the agent notifier as it is when the request arrives (none while no channel
  // serves).
  std::function<std::optional<updateNotifier>()> notifier;
  std::string current;               // the running version
};

HttpHandler updateStatusRoute(updateRouteHooks h);
HttpHandler updateCheckRoute(updateRouteHooks h);
HttpHandler updateDownloadRoute(updateRouteHooks h);
HttpHandler updateApplyRoute(updateRouteHooks h);

inline constexpr size_t kApplyBodyMax = 1024;

}  // namespace krv
