#include "app/app.h"

namespace krv {

bool app::dataNewer() const {
  // The account manager's "newer" mark joins here when it lands.
  return installNewer || (t.store && t.store->readOnly.load());
}

void app::recordUsage(const std::string&, const std::string&, const std::string&) {
  // The usage reporter lands with the cloud side; until then there is none, and recording an
  // event without a reporter does nothing.
  if (!funnel) return;
}

}  // namespace krv
