#include "app/app.h"

#include "cloud/account.h"

namespace krv {

bool app::dataNewer() const {
  return installNewer || (t.store && t.store->readOnly.load()) || (acct && acct->newer());
}

void app::recordUsage(const std::string&, const std::string&, const std::string&) {
  // The usage reporter lands with the cloud side; until then there is none, and recording an
  // event without a reporter does nothing.
  if (!funnel) return;
}

}  // namespace krv
