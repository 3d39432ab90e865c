// The retention sweep and the crash recovery of the clip manager. The sweep fills these bodies;
// until then the manager starts with nothing repaired and an index that only clip ends and
// deletions through the API change.
#include "clips/clip_manager.h"

namespace krv {

void clipMgr::retention(const Context&) {}

void clipMgr::sweepClips() {}

void clipMgr::recoverParts() {}

void clipMgr::recoverRoot(const std::shared_ptr<clipRoot>&, clipFS&) {}

void clipMgr::recoverPart(const std::shared_ptr<clipRoot>&, clipFS&, std::string_view) {}

void clipMgr::recoverLater(const std::shared_ptr<clipRoot>&, std::string_view) {}

void clipMgr::retryRecover() {}

}  // namespace krv
