// The remote-viewing glue over the running core: the hub's bridge and the data sessions' stack,
// built from the core's objects. The core builds them once, on its starting thread; what they
// capture of `app` lives as long as the core.
#pragma once

#include <memory>
#include <string>

#include "remote/data_session.h"
#include "remote/hub.h"

namespace krv {

struct app;

// The stack over the application's clips and the STUN URL (empty: no ICE server).
std::shared_ptr<dataStack> newDataStack(app& a, const std::string& stunURL);

// The bridge of the core over its camera table and go2rtc, the camera sync's `localKey` and the
// cloud client of the account manager (both from `a`, which must hold them), with the data stack
// over the application's clips and the `stun-url` setting.
std::shared_ptr<signalBridge> newSignalBridge(app& a, const std::string& apiBase, int maxMain);

}  // namespace krv
