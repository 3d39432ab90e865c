// The HTTP client of the development loader, the cloud account, usage reporting and the
// updater: no proxy, never follows a redirect (a 3xx comes back as the reply), no overall
// time-out of its own beyond the one each user sets. Connecting may take the whole time-out; the
// reply body is kept up to `cap` bytes (4 MiB for the cloud, 4096 for usage reports, 1 MiB for
// the development loader).
#pragma once

#include "core/httpclient.h"

namespace krv {

inline HttpClient newDevClient(Duration total, size_t cap) {
  httpClientOpts o;
  o.totalTimeout = total;
  o.connectTimeout = total;
  o.bodyCap = cap;
  return HttpClient(o);
}

}  // namespace krv
