#include "cameras/scan_api.h"

#include <algorithm>

#include "core/log.h"
#include "core/reply.h"

namespace krv {

void handleScan(const scanState& st, HttpRequest& req, HttpResponse& res) {
  scanResult r = scanNetwork(req.ctx, st.opts);
  logf("сканирование: найдено {}, подсетей {}", r.cameras.size(), r.subnets);
  if (st.record) {
    int nets = std::min(r.subnets, 1024);
    if (!r.cameras.empty()) st.record("camera_scan", "found", "", nets);
    else st.record("camera_scan", "empty", r.reason, nets);
  }
  writeJSON(res, 200, r.toJSON());
}

HttpHandler scanHandler(std::shared_ptr<const scanState> st) {
  return [st = std::move(st)](HttpRequest& req, HttpResponse& res) { handleScan(*st, req, res); };
}

}  // namespace krv
