#include "remote/relay.h"

#include "core/urlcodec.h"
#include "remote/hub.h"

namespace krv {

std::string go2rtcSignalURL(const std::string& addr, const std::string& stream) {
  return "ws://" + addr + "/api/ws?src=" + queryEscape(stream);
}

// Not built yet: every video "open" is refused as if go2rtc were down.
void hubConn::onOpen(const hubEnv& e) { refuse(e.sid, "go2rtc_down"); }

void hubConn::onVideoMsg(const std::shared_ptr<bridgeSess>&, const hubMsg&) {}

void hubConn::endVideo(const std::shared_ptr<bridgeSess>& s) {
  std::shared_ptr<wsLink> g2;
  {
    std::lock_guard lk(s->wmu);
    s->closed = true;
    g2 = s->g2;
  }
  if (g2) g2->shutdown();
}

}  // namespace krv
