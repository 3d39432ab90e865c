#include "app/app.h"

#include "cloud/account.h"
#include "cloud/funnel.h"
#include "app/local_core.h"

namespace krv {

bool app::dataNewer() const {
  return installNewer || (t.store && t.store->readOnly.load()) || (acct && acct->newer());
}

int64_t app::activeViews() { return localViews.load() + remoteBridgeViews(*this); }

void app::recordUsage(const std::string& step, const std::string& outcome, const std::string& detail,
                      std::optional<int64_t> count) {
  if (funnel) funnel->record(step, outcome, detail, count);
}

}  // namespace krv
