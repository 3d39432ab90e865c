// The updater's hooks in the desktop run, empty until self-update is part of the build: nothing
// is kept, and no update is offered.
#include "app/local_core.h"

namespace krv {

void setUpdateHooks(app&, std::function<bool()>, std::function<void()>) {}

updateOffer updateOfferOf(app&) { return {"", false}; }

}  // namespace krv
