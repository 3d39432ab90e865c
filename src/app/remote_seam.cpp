// The remote-viewing bridge's `connected` flag as the tray reads it, and its count of remote video
// sessions; without a bridge (no account manager), never connected and no remote views.
#include "app/app.h"
#include "app/local_core.h"
#include "remote/hub.h"

namespace krv {

bool remoteBridgeConnected(app& a) { return a.bridge && a.bridge->connected(); }

int64_t remoteBridgeViews(app& a) { return a.bridge ? a.bridge->views() : 0; }

}  // namespace krv
