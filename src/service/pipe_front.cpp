// The service's answers to the channel: tickets (which pin the first asking user as the owner),
// the tray status, the update offer and the launch result.
#include "core/log.h"
#include "server/session.h"
#include "service/owner.h"
#include "service/pipe_server.h"
#include "update/updater.h"

namespace krv {

namespace {
inline const ErrorId errFrontGone{"служба останавливается", "SERVICE_STOPPING"};
inline const ErrorId errNoOwnerStore{"хранилище владельца отсутствует"};
}  // namespace

std::string serviceFront::ownerSID() {
  std::shared_lock lk(useMu_);
  if (detached_ || !own) return {};
  return own->Owner();
}

Result<ticketReply> serviceFront::Ticket(const std::string& sid, const std::string& session) {
  if (sid.empty()) return fail(errNoCaller);
  std::shared_lock lk(useMu_);
  if (detached_ || !sess) return fail(errFrontGone);
  if (!own) return fail(errNoOwnerStore);
  if (auto pinned = own->PinIfNone(sid); !pinned) return fail(pinned.error());
  ticketReply r;
  r.port = port;
  r.ticket = sess->ticketFor(peerIdentity{sid, session});
  r.site_base = siteBase;
  return r;
}

statusReply serviceFront::Status(const std::string& sid, const std::string&) {
  statusReply r;
  std::shared_lock lk(useMu_);
  if (detached_ || !own) return r;
  std::string owner = own->Owner();
  r.is_owner = !sid.empty() && sid == owner;
  r.owner_pinned = !owner.empty();
  if (r.owner_pinned) {
    auto desc = own->DescribeOwner(owner);
    r.owner_name = desc.name;
    r.owner_unknown = desc.unknown;
  }
  if (r.is_owner) {
    coreStatus cs = statusOf ? statusOf() : coreStatus{};
    r.cameras = cs.Cameras;
    r.remote = std::string(remoteName(cs.Remote));
  }
  return r;
}

updateReply serviceFront::Update(const std::string&, const std::string&) {
  updateReply r{false, "", "idle"};
  std::shared_lock lk(useMu_);
  if (detached_ || !upd) return r;
  const updateStatus u = upd->status();
  return updateReply{u.available, u.latest, u.state};
}

Status serviceFront::ApplyResult(const std::string&, const std::string& session, const std::string& result) {
  if (result != "launched" && result != "uac_denied" && result != "failed") return fail(errBadLaunchResult);
  std::shared_lock lk(useMu_);
  if (detached_) return fail(errFrontGone);
  if (!upd) {
    logLine("обновления: результат запуска от агента при выключенном обновителе проигнорирован");
    return {};
  }
  upd->applyResult(session, result);
  return {};
}

void serviceFront::detach() {
  std::unique_lock lk(useMu_);
  detached_ = true;
}

}  // namespace krv
