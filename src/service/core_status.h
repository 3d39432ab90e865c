// The core's state as the tray shows it: the camera count and remote viewing. The service channel
// carries it from the core to the tray agent; the desktop application's in-process link reads it
// from the core directly. Plain values, copied freely between threads.
#pragma once

namespace krv {

// Remote viewing as the tray shows it: 0 not linked, 1 linked but the hub not connected, 2 on.
enum class remoteState : int { none = 0, offline = 1, on = 2 };

struct coreStatus {
  int Cameras = 0;
  remoteState Remote = remoteState::none;
};

}  // namespace krv
