#include "desktop/agent_core.h"

#include "core/log.h"

namespace krv {

agentCore::agentCore(std::shared_ptr<agentChannel> ch, std::function<void()> quit, clockFn now)
    : ch_(std::move(ch)), quit_(std::move(quit)), now_(now ? std::move(now) : clockFn([] { return Clock::now(); })) {}

agentStatus agentCore::AgentStatus() {
  agentStatus s;
  auto r = ch_->Status();
  if (!r) return s;
  s.Running = r->running;
  s.IsOwner = r->is_owner;
  s.OwnerPinned = r->owner_pinned;
  s.OwnerName = r->owner_name;
  s.OwnerUnknown = r->owner_unknown;
  s.Core.Cameras = r->cameras.value_or(0);
  std::string remote = r->remote.value_or("");
  s.Core.Remote = remote == "on" ? remoteState::on : remote == "offline" ? remoteState::offline : remoteState::none;
  return s;
}

std::string agentCore::SessionURL() {
  auto r = ch_->Ticket();
  if (!r) {
    logf("служба: билет не получен: {}", r.error().message());
    return {};
  }
  if (r->port < 1 || r->port > 65535 || r->ticket.empty()) {
    logLine("служба: билет не получен: ответ службы неполный");
    return {};
  }
  {
    std::lock_guard lk(mu_);
    siteBase_ = r->site_base;
  }
  return "http://127.0.0.1:" + std::to_string(r->port) + "/session?t=" + r->ticket;
}

std::string agentCore::SiteBase() {
  std::lock_guard lk(mu_);
  return siteBase_;
}

updateOffer agentCore::UpdateOffer() {
  auto now = now_();
  {
    std::lock_guard lk(mu_);
    if (offerAt_ && now - *offerAt_ < std::chrono::seconds(5)) return {offerVer_, offerOK_};
  }
  auto r = ch_->Update();
  bool ok = r && r->available && !r->version.empty();
  std::string ver = ok ? r->version : std::string();
  std::lock_guard lk(mu_);
  offerAt_ = now;
  offerVer_ = ver;
  offerOK_ = ok;
  return {ver, ok};
}

void agentCore::Quit() {
  if (quit_) quit_();
}

}  // namespace krv
