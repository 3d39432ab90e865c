// The bridge over the running core: go2rtc and the camera table, the camera sync and the
// account manager's cloud client; and the data stack over GStreamer's engine and the core's clips.
#include "app/remote_bridge.h"

#include <cstdlib>
#include <mutex>

#include "app/app.h"
#include "cloud/account.h"
#include "cloud/client.h"
#include "cloud/sync.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/version.h"
#include "remote/clip_source.h"
#include "remote/data_net.h"

namespace krv {

std::shared_ptr<dataStack> newDataStack(app& a, const std::string& stunURL) {
  auto stun = stunServerFor(stunURL);
  if (stun.overTLS) {
    static std::once_flag once;
    std::call_once(once, [] { logLine("данные: STUN по TLS не поддерживается, сессии данных только с локальными кандидатами"); });
  }
  bool loopback = false;
#ifdef KRV_TEST_BUILD
  // Test switch: namespaces with only "lo" need loopback candidates.
  if (const char* v = std::getenv("KRV_TEST_DATA_LOOPBACK"); v && std::string_view(v) == "1") loopback = true;
#endif
  gstEngineConfig cfg;
  cfg.stunServer = stun.server;
  cfg.allowLoopback = loopback;
  dataStackOpts o;
  o.api = newGstEngine(cfg);
  o.src = newAppClipSource([&a] { return a.detect; });
  o.mdnsIfaces = [] { return dataLocalAddrs(systemIfaceAddrs(), false); };
  return std::make_shared<dataStack>(std::move(o));
}

std::shared_ptr<signalBridge> newSignalBridge(app& a, const std::string& apiBase, int maxMain) {
  app* ap = &a;
  std::weak_ptr<accountMgr> wa = a.acct;
  std::weak_ptr<cloudSync> ws = a.cloudSync;
  bridgeHooks h;
  h.go2rtcAlive = [ap] { return ap->t.g && ap->t.g->alive(); };
  h.go2rtcCur = [ap]() -> std::optional<streamServer> {
    auto p = ap->t.curProc();
    if (!p || p->err || p->exited()) return std::nullopt;
    return streamServer{p->addr, p->auth};
  };
  h.localKey = [ws](std::string_view id) -> std::optional<std::string> {
    auto s = ws.lock();
    return s ? s->localKey(id) : std::nullopt;
  };
  h.cameraHasSub = [ap](std::string_view name) -> std::optional<bool> {
    auto c = ap->t.find(std::string(name));
    if (!c) return std::nullopt;
    return c->hasSub;
  };
  h.session = [wa]() -> std::pair<std::string, uint64_t> {
    auto m = wa.lock();
    return m ? m->client().session() : std::pair<std::string, uint64_t>{};
  };
  h.refreshAccess = [wa](const Context& ctx, uint64_t gen, const std::string& stale) -> Status {
    auto m = wa.lock();
    if (!m) return fail(errRevoked);
    return m->client().refreshAccess(ctx, gen, stale);
  };
  h.onRevoked = [wa](uint64_t gen) {
    if (auto m = wa.lock(); m && m->client().onRevoked) m->client().onRevoked(gen);
  };
  h.markUnsupported = [wa] {
    if (auto m = wa.lock()) m->markUnsupported();
  };
  bridgeOpts o;
  o.apiBase = apiBase;
  o.maxMain = maxMain;
  o.version = std::string(kAppVersion);
  return std::make_shared<signalBridge>(std::move(h), std::move(o), newDataStack(a, stunURL));
}

}  // namespace krv
