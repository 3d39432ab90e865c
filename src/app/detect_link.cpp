#include "app/detect_link.h"

#include "clips/clip_manager.h"
#include "cloud/account.h"
#include "service/owner.h"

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

detectManagerOpts detectOptsOf(std::shared_ptr<go2rtc> g, std::shared_ptr<ownerStore> owner) {
  detectManagerOpts o;
  o.clipsFactory = [g, owner](const std::shared_ptr<detectCore>& c, const std::string& dataDir) {
    clipManagerDeps d;
    d.settings = c->settingsP;
    d.store = c->store;
    d.up = c->up;
    d.clock = c->clk;
    d.ages = c->ages;
    // The core owns the clip manager: the camera list is reached through a weak reference.
    std::weak_ptr<detectCore> wc = c;
    d.records = [wc] {
      auto cc = wc.lock();
      return cc ? cc->records() : std::vector<camRecord>{};
    };
    d.go2rtcFn = [g] { return g; };
    d.dataDir = dataDir;
    if (owner) {
      // Clip storage's threads may outlive the core after a bounded stop: the store is held by
      // the function, never by a plain pointer into the app.
      d.rootsOpts = [owner](clipRoots::options& ro) {
        ro.ownerFn = [owner] { return std::pair<std::string, bool>(owner->Owner(), true); };
      };
    }
    return std::static_pointer_cast<clipManager>(newClipManager(std::move(d)));
  };
  return o;
}

}  // namespace krv
