// The desktop application's core link: answered in process over the running core.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "desktop/shell.h"

namespace krv {

struct app;

// The core's state for the tray: the camera count (under the camera-table lock only) and the
// remote-viewing state from the account link and the signalling bridge.
coreStatus status(app& a);

// Whether the remote-viewing bridge of the core exists and reports itself connected to the hub.
bool remoteBridgeConnected(app& a);
// The bridge's count of open remote video sessions; 0 while no bridge runs.
int64_t remoteBridgeViews(app& a);

class localCore : public coreLink, public siteBaser {
 public:
  localCore(app& a, std::string hostPort, std::function<void()> quit, std::string siteBase)
      : a_(a), hostPort_(std::move(hostPort)), quit_(std::move(quit)), siteBase_(std::move(siteBase)) {}
  void Quit() override;
  std::string SessionURL() override;
  coreStatus Status() override { return status(a_); }
  updateOffer UpdateOffer() override;
  std::string SiteBase() override { return siteBase_; }

 private:
  app& a_;
  std::string hostPort_;
  std::function<void()> quit_;
  std::string siteBase_;
};

// The updater's side of the desktop run. No updater is part of this build: the hooks are not
// kept and no update is ever offered.
void setUpdateHooks(app& a, std::function<bool()> windowOpen, std::function<void()> requestQuit);
updateOffer updateOfferOf(app& a);

}  // namespace krv
