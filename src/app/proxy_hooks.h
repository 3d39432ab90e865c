// The "/go2rtc/" proxy's hooks over the camera table and its go2rtc handle: the core's wiring of
// server/proxy.h to the cameras module, used where the route table mounts the proxy:
//   r.subtree("/go2rtc/", go2rtcProxy(go2rtcProxyHooks(a.t, a.localViews, record)));
// The table and the counter must outlive the handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "cameras/camstore.h"
#include "cameras/go2rtc.h"
#include "server/proxy.h"

namespace krv {

inline proxyHooks go2rtcProxyHooks(camTable& t, std::atomic<int64_t>& localViews,
                                   std::function<void(const std::string&, const std::string&)> recordView) {
  proxyHooks h;
  h.current = [&t] {
    auto p = t.curProc();
    return proxyTarget{p->addr, p->auth, [p] { return static_cast<bool>(p->err) || p->exited(); }, p};
  };
  h.srcAllowed = [&t](const std::string& src) { return t.srcAllowed(src); };
  h.recordView = std::move(recordView);
  h.localViews = &localViews;
  return h;
}

}  // namespace krv
