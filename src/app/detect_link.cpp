#include "app/detect_link.h"

#include "cloud/account.h"

namespace krv {

detectHooks detectHooksOf(app& a) {
  detectHooks h;
  h.records = [&a] { return a.t.snapshotRecords(); };
  h.cloudIdentity = [&a]() -> std::optional<cloudIdent> {
    auto acct = a.acct;
    if (!acct) return std::nullopt;
    auto id = acct->cloudIdentity();
    return cloudIdent{id.hostID, id.link, id.events};
  };
  return h;
}

}  // namespace krv
