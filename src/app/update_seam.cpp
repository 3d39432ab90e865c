// The updater's hooks in the desktop run: the shell's window-open test and the quit go to the
// updater, and the tray's offer comes from it. Without an updater nothing is kept and no update
// is offered.
#include "app/app.h"
#include "app/local_core.h"
#include "update/updater.h"

namespace krv {

void setUpdateHooks(app& a, std::function<bool()> uiOpen, std::function<void()> quit) {
  if (a.upd) a.upd->setHooks(std::move(uiOpen), std::move(quit));
}

updateOffer updateOfferOf(app& a) {
  if (!a.upd) return {"", false};
  return a.upd->offer();
}

}  // namespace krv
