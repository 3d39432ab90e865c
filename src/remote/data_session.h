// Data sessions: a remote viewer fetching clips over a WebRTC data channel that the host's own
// stack answers. This header is the seam the hub connection calls; the stack itself is not
// built yet, so `newDataStack` gives none and every data "open" is refused.
#pragma once

#include <memory>
#include <string>

#include "remote/hub_env.h"

namespace krv {

struct app;

// The data-session stack of one bridge; absent means data sessions are refused.
class dataStack;

// One data session, in its hub connection's `dsess`.
class dataSess {
 public:
  // One "msg" payload of this session that passed the hub's filter (the hub reading task).
  void enqueue(const hubMsg& m);
  // Ends the session; called once by `endSession`, which has already removed it from the table.
  void close();
};

// The stack over the application's clips and the STUN URL (empty: no ICE server).
std::shared_ptr<dataStack> newDataStack(app& a, const std::string& stunURL);

}  // namespace krv
