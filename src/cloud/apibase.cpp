#include "cloud/apibase.h"

#include <fmt/format.h>

#include "core/settings.h"

namespace krv {

Result<std::string> validateAPIBase(std::string_view base) {
  auto u = parseURL(base);
  // The shape: a host, no user information, no query or fragment (not even a bare "?" or "#"),
  // and nothing of a path but "/".
  bool shaped = u && !u->opaque && !u->hostname.empty() && !u->hasUserinfo && !u->hasQuery && !u->hasFragment &&
                (u->rawPath.empty() || u->rawPath == "/");
  if (!shaped) return failf("--api-base: нужен адрес вида https://{}", defaultAPIHost);
  if (u->scheme == "http") {
    if (!isLoopbackHost(u->hostname)) return failf("--api-base: http:// разрешён только для loopback-хоста");
  } else if (u->scheme != "https") {
    return failf("--api-base: нужна схема https://");
  }
  return u->scheme + "://" + u->host;
}

}  // namespace krv
