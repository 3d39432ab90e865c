// The window child's open function: the raise watcher on the data directory's Window event, then
// the window itself on the calling thread.
#include <cstdio>

#include "core/instance.h"
#include "desktop/entry_points.h"
#include "desktop/window.h"

namespace krv {

windowOpenFn windowOpenFor(const std::string& dataDir) {
  return [dataDir](const std::string& url, const std::string& siteBase) {
    windowOptions o;
    o.url = url;
    o.siteBase = siteBase;
    if (auto names = newInstanceNames(dataDir)) o.raiseEvent = names->window;
    if (auto rt = instanceRuntimeDir(dataDir)) o.pageDir = *rt;
    auto r = runWindow(o);
    if (!r) {
      std::fprintf(stderr, "--window-only: %s\n", r.error().message().c_str());
      return 2;
    }
    return 0;
  };
}

}  // namespace krv
