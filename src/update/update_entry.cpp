#include "update/update_entry.h"

#include <charconv>

#include "core/safeurl.h"

namespace krv {

bool updateBaseShape(std::string_view base) {
  if (base.find_first_of("?#") != std::string_view::npos) return false;
  auto u = parseURL(base);
  return u && !u->hostname.empty() && !u->hasUserinfo;
}

bool loopbackUpdateBase(std::string_view base) {
  auto u = parseURL(base);
  if (!u || u->scheme != "http" || u->hostname != "127.0.0.1" || u->port.empty()) return false;
  unsigned port = 0;
  auto [p, ec] = std::from_chars(u->port.data(), u->port.data() + u->port.size(), port);
  return ec == std::errc() && p == u->port.data() + u->port.size() && port >= 1 && port <= 65535;
}

Status validateUpdateBase(std::string_view base) {
  if (base.empty()) return {};
  if (!updateBaseShape(base))
    return failf("--update-base: нужен адрес вида https://хост или http://127.0.0.1:порт");
  auto u = parseURL(base);
  if (u->scheme == "https" || loopbackUpdateBase(base)) return {};
  return failf("--update-base: http допустим только для 127.0.0.1:порт");
}

}  // namespace krv
