#include "app/local_core.h"

#include "app/app.h"
#include "cloud/account.h"
#include "server/session.h"

namespace krv {

coreStatus status(app& a) {
  coreStatus s;
  {
    std::lock_guard lk(a.t.mu);
    s.Cameras = int(a.t.cams.size());
  }
  if (!a.acct || !a.acct->isLinked()) return s;
  s.Remote = remoteBridgeConnected(a) ? remoteState::on : remoteState::offline;
  return s;
}

void localCore::Quit() {
  if (quit_) quit_();
}

std::string localCore::SessionURL() { return "http://" + hostPort_ + "/session?t=" + a_.sess->ticketFor({}); }

updateOffer localCore::UpdateOffer() { return updateOfferOf(a_); }

}  // namespace krv
