// What detection reads of the application: the camera list and the account's cloud identity.
#pragma once

#include "app/app.h"
#include "detection/detect_manager.h"

namespace krv {

class ownerStore;

// The account manager is looked up at every call, not when the hooks are made: the core builds
// detection before the cloud side. Without an account manager the identity is absent, so every
// event stays "local" and the cloud counts as unavailable.
detectHooks detectHooksOf(app& a);

// The detection manager's options with the real clip manager over go2rtc's handle `g`. With an
// owner store (service mode) clip storage follows the host owner: a folder chosen by anyone else
// stops taking new clips.
detectManagerOpts detectOptsOf(std::shared_ptr<go2rtc> g, std::shared_ptr<ownerStore> owner = nullptr);

}  // namespace krv
