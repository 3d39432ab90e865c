// The remote-viewing bridge's `connected` flag as the tray reads it; remote viewing is not part
// of the build yet, so the bridge never exists and never counts as connected.
#include "app/local_core.h"

namespace krv {

bool remoteBridgeConnected(app&) { return false; }

}  // namespace krv
