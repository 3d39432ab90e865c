// Data sessions are not built yet: the bodies below are the empty seam that the data sessions
// fill. Until then no stack exists, every data "open" is refused with "unsupported" (after a
// "bad_request" from the allow-list, which maps nothing yet) and no data session is ever made.
#include "remote/data_session.h"

#include "remote/hub.h"

namespace krv {

dataAllow signalBridge::dataAllowlist(const std::vector<std::string>& /*cameras*/) const {
  return {{}, "bad_request"};
}

void hubConn::onOpenData(const std::set<std::string>& /*allowed*/, const hubEnv& e) { refuse(e.sid, "unsupported"); }

void dataSess::enqueue(const hubMsg& /*m*/) {}

void dataSess::close() {}

std::shared_ptr<dataStack> newDataStack(app& /*a*/, const std::string& /*stunURL*/) { return nullptr; }

}  // namespace krv
