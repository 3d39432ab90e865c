// `agentCore`: the tray agent's link to the core, over the service channel's agent side
// (service/pipe_client.h). It turns the channel's replies into the shell's records and keeps the
// site base of the last ticket and a short cache of the update offer.
//
// Thread safety: every call may run from several threads at once; `mu_` guards the site base and
// the offer cache and is never held during a channel call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "desktop/shell.h"
#include "service/pipe_client.h"

namespace krv {

// The tray agent's core link over the channel.
class agentCore : public agentLink {
 public:
  using clockFn = std::function<TimePoint()>;
  agentCore(std::shared_ptr<agentChannel> ch, std::function<void()> quit, clockFn now = {});
  agentStatus AgentStatus() override;
  coreStatus Status() override { return AgentStatus().Core; }
  std::string SessionURL() override;
  std::string SiteBase() override;
  updateOffer UpdateOffer() override;
  void Quit() override;

 private:
  std::shared_ptr<agentChannel> ch_;
  std::function<void()> quit_;
  clockFn now_;
  std::mutex mu_;
  std::string siteBase_;
  std::optional<TimePoint> offerAt_;
  std::string offerVer_;
  bool offerOK_ = false;
};

}  // namespace krv
