// The HTTP client of the development loader, the cloud account, usage reporting and the
// updater: no proxy, never follows a redirect (a 3xx comes back as the reply), no overall
// time-out of its own beyond the one each user sets.
#pragma once

#include "core/httpclient.h"

namespace krv {

inline HttpClient newDevClient(Duration total) {
  httpClientOpts o;
  o.totalTimeout = total;
  o.bodyCap = 1 << 20;
  return HttpClient(o);
}

}  // namespace krv
