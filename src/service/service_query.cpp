#include "service/service_query.h"

#include <cstdlib>

#include "core/files.h"

namespace krv {

serviceQuery serviceQuery::real() { return {queryServiceState, startedAsSystemdService}; }

bool cgroupIsService(std::string_view cgroup) {
  // The unified hierarchy's line ("0::/system.slice/korvane-host.service"), else the named
  // systemd hierarchy of a hybrid set-up.
  std::string_view path;
  size_t start = 0;
  while (start < cgroup.size()) {
    size_t nl = cgroup.find('\n', start);
    std::string_view line = cgroup.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.starts_with("0::")) path = line.substr(3);
    else if (path.empty() && line.find(":name=systemd:") != std::string_view::npos) path = line.substr(line.find(":name=systemd:") + 14);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // The unit is the first ".service" component below the slices; a user's own units sit below
  // "user@UID.service" and so never match.
  start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.ends_with(".service")) return seg == serviceUnitName;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

bool startedAsSystemdService() {
#ifdef KRV_TEST_BUILD
  // systemd is not PID 1 on a test machine: the tests say whether this run counts as the service.
  if (const char* v = std::getenv("KRV_TEST_IS_SERVICE")) return std::string_view(v) == "1";
#endif
  auto data = readFileCapped("/proc/self/cgroup", 65536);
  return data && cgroupIsService(*data);
}

}  // namespace krv
