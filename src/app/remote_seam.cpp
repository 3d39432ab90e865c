// The remote-viewing bridge's `connected` flag as the tray reads it, and its count of remote video
// sessions; remote viewing is not part of the build yet, so the bridge never exists: never
// connected, no remote views.
#include "app/local_core.h"

namespace krv {

bool remoteBridgeConnected(app&) { return false; }

int64_t remoteBridgeViews(app&) { return 0; }

}  // namespace krv
