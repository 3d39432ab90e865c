#include "remote/hub.h"

namespace krv {

struct signalBridge::dialed {};

// Not built yet: no connection is ever made.
Result<signalBridge::dialed> signalBridge::connect(const Context&) { return fail(errHubUnreachable); }

signalBridge::served signalBridge::serve(const Context& ctx) {
  auto d = connect(ctx);
  return served{Duration(0), false, d ? Error() : d.error()};
}

}  // namespace krv
