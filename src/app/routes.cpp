// Where every request of the local server goes: one table, in the order of the interface's
// API. Handlers of a subsystem that is absent in a run (no detection manager, no updater, no
// account manager) answer what that subsystem answers when absent, never a made-up success.
#include "app/routes.h"

#include <cstdlib>

#include "app/proxy_hooks.h"
#include "service/service_state.h"
#include "cameras/camera_api.h"
#include "cameras/go2rtc.h"
#include "cameras/scan_api.h"
#include "clips/clip_serve.h"
#include "cloud/account.h"
#include "cloud/funnel.h"
#include "cloud/sync.h"
#include "cloud/relays.h"
#include "core/reply.h"
#include "core/settings.h"
#include "core/version.h"
#include "detection/detect_api.h"
#include "detection/detect_manager.h"
#include "remote/hub.h"
#include "server/chain.h"
#include "server/proxy.h"
#include "server/small_routes.h"
#include "server/static_files.h"
#include "update/updater_routes.h"
#include "service/owner.h"

namespace krv {

namespace {

// The update routes' view of the app: the updater, the cloud's version gate and, in service
// mode, the channel's agent notifier as it is when a request arrives.
updateRouteHooks updateHooksFor(app& a) {
  updateRouteHooks h;
  h.upd = a.upd;
  h.current = std::string(kAppVersion);
  std::weak_ptr<accountMgr> wa = a.acct;
  h.required = [wa] {
    auto m = wa.lock();
    return m && m->cloudBlocked();
  };
  if (auto svc = a.svc) {
    h.service = true;
    h.notifier = [svc]() -> std::optional<updateNotifier> {
      auto n = svc->notifyAgent.load();
      if (!n) return std::nullopt;
      return updateNotifier([n](const std::string& session, const std::string& name) {
        return (*n)(session, eventLine{"update_ready_to_launch", name});
      });
    };
  }
  return h;
}

usageHooks usageFor(app& a) {
  usageHooks h;
  // Without a reporter consent reads "none" and cannot be stored, and no interface event is known.
  if (auto f = a.funnel) {
    h.consentState = [f] { return f->consentState(); };
    h.setConsent = [f](const std::string& answer, const std::string& source) { return f->setConsent(answer, source); };
    h.validUIFunnelEvent = [](const std::string& step, const std::string& outcome, const std::string& detail,
                              std::optional<int64_t> count) -> std::optional<usageHooks::uiEvent> {
      auto ev = krv::validUIFunnelEvent(step, outcome, detail, count);
      if (!ev) return std::nullopt;
      return usageHooks::uiEvent{std::string(ev->detail), ev->count};
    };
    h.recordUI = [f](const std::string& step, const std::string& outcome, const std::string& detail,
                     std::optional<int64_t> count) { f->recordUI(step, outcome, detail, count); };
  } else {
    h.consentState = [] { return std::string("none"); };
  }
  h.record = [&a](const std::string& step, const std::string& outcome, const std::string& detail,
                  std::optional<int64_t> count) { a.recordUsage(step, outcome, detail, count); };
  return h;
}

// A count of the camera and scan hooks: negative means none.
std::optional<int64_t> usageCount(int n) { return n < 0 ? std::nullopt : std::optional<int64_t>(n); }

bool benchBypass() {
#ifdef KRV_BENCH_BUILD
  // Benchmark builds only: measure the route with the guard and the session check switched off.
  const char* v = std::getenv("KRV_BENCH_NO_GUARD");
  return v && std::string_view(v) == "1";
#else
  return false;
#endif
}

}  // namespace

healthView gatherHealth(app& a, const HttpRequest& req) {
  healthView v;
  if (a.t.g) {
    auto p = a.t.g->cur();
    // Health goes to a request thread whenever a ping is due (its route's rule); one that finds
    // go2rtc launched on an event loop all the same (the launch came between the header and
    // this) counts it alive without the ping, which must not hold up the loop's connections.
    v.go2rtcAlive = p->running() && (req.onEventLoop || p->ping());
    auto c = a.t.g->condition(*p, v.go2rtcAlive);
    v.go2rtcError = std::move(c.text);
    v.go2rtcState = std::string(c.state);
    v.go2rtcRestartIn = c.restartIn;
    v.go2rtcRestarts = a.t.g->restarts.load();
  }
  v.dataNewer = a.dataNewer();
  v.dataTemp = a.t.dataState.temp.load();
  v.dataGone = a.t.dataState.gone.load();
  if (a.detect) {
    v.detectRunning = a.detect->runningCount();
    v.clipRecorders = a.detect->clipRecorders();
    v.clipReconnects = a.detect->clipReconnects();
  }
  v.camerasNotice = a.t.notice();
  v.stunURL = stunURL;
  // Service mode: a session of anyone but the owner gets the reduced reply.
  if (auto svc = a.svc) {
    healthView::service s;
    if (svc->own) {
      const std::string& sid = requestPeer(req).sid;
      // One read of the owner file for both answers.
      const std::string owner = svc->own->Owner();
      s.isOwner = !sid.empty() && sid == owner;
      auto d = svc->own->DescribeOwner(owner);
      s.ownerName = d.name;
      s.ownerUnknown = d.unknown;
    }
    s.webrtcBusy = svc->webrtcBusy;
    s.webrtcPort = svc->webrtcPort;
    v.svc = s;
  }
  return v;
}

coreRoutes buildRoutes(app& a) {
  auto r = std::make_shared<router>();
  app* ap = &a;
  auto usage = usageFor(a);

  r->handle("GET", "/session", sessionRoute(*a.sess, a.port, [ap](const peerIdentity& p) {
    // Service mode: only the owner's opening counts; another user's session reaches health only.
    if (auto svc = ap->svc; svc && !(svc->own && svc->own->IsOwner(p.sid))) return;
    ap->recordUsage("ui_opened", "ok", ap->funnelMode);
  }));
  // Health reads counters, so it is answered on the server's event loops, except while go2rtc
  // runs (its ping waits for go2rtc's answer, up to the API client's time-out) and in service
  // mode with an owner (it may look the owner's name up in the user database).
  const bool healthWaits = a.svc && a.svc->own;
  r->handle("GET", "/api/health", healthRoute([ap](const HttpRequest& req) { return gatherHealth(*ap, req); }),
            [ap, healthWaits](const HttpRequest&) {
              bool waits = healthWaits || (ap->t.g && ap->t.g->running());
              return waits ? handlerKind::blocking : handlerKind::nonBlocking;
            });
  auto scan = std::make_shared<scanState>();
  scan->record = [ap](std::string_view step, std::string_view outcome, std::string_view detail, int count) {
    ap->recordUsage(std::string(step), std::string(outcome), std::string(detail), usageCount(count));
  };
  r->handle("POST", "/api/scan", scanHandler(scan));

  auto upd = updateHooksFor(a);
  r->handle("GET", "/api/update", updateStatusRoute(upd));
  r->handle("POST", "/api/update/check", updateCheckRoute(upd));
  r->handle("POST", "/api/update/download", updateDownloadRoute(upd));
  r->handle("POST", "/api/update/apply", updateApplyRoute(upd));

  // The proxy's WebSocket sessions by stream name, ended with the remote relay's sessions of a
  // deleted camera or a replaced stream.
  auto proxyViews = std::make_shared<viewRegistry>();
  camApiHooks camHooks;
  if (auto m = a.detect) camHooks.reconcile = [m](const std::string& name) { m->reconcile(name); };
  camHooks.endViews = [proxyViews, wb = std::weak_ptr<signalBridge>(a.bridge)](const std::string& stream, bool gone) {
    proxyViews->end(stream);
    // A remote viewer is told what a new open would answer: the camera is gone, or its stream
    // ended and may be opened again.
    if (auto b = wb.lock()) b->endStream(stream, gone ? "not_found" : "go2rtc_closed");
  };
  if (auto s = a.cloudSync) camHooks.kickSync = [s] { s->kick(); };
  camHooks.record = [ap](std::string_view step, std::string_view outcome, std::string_view detail, int count) {
    ap->recordUsage(std::string(step), std::string(outcome), std::string(detail), usageCount(count));
  };
  auto cams = std::make_shared<camApi>(camApi{a.t, camHooks});
  r->handle("GET", "/api/cameras", [cams](HttpRequest& req, HttpResponse& res) { cams->listCameras(req, res); });
  r->handle("POST", "/api/cameras", [cams](HttpRequest& req, HttpResponse& res) { cams->addCamera(req, res); });
  r->handle("PATCH", "/api/cameras/{name}", [cams](HttpRequest& req, HttpResponse& res) { cams->patchCamera(req, res); });
  r->handle("DELETE", "/api/cameras/{name}", [cams](HttpRequest& req, HttpResponse& res) { cams->deleteCamera(req, res); });

  r->handle("POST", "/api/funnel/view", streamViewRoute(usage));
  r->handle("POST", "/api/funnel/ui", uiEventRoute(usage));
  r->handle("GET", "/api/consent", getConsentRoute(usage));
  r->handle("POST", "/api/consent", postConsentRoute(usage));

  // Detection routes, with the two clip routes; without a detection manager every one answers
  // 404 DETECTION_UNAVAILABLE.
  r->handle("GET", "/api/detection", handleDetection(a.detect));
  r->handle("PUT", "/api/detection/cameras/{name}", handleDetectionCamera(a.detect));
  r->handle("PUT", "/api/detection/settings", handleDetectionSettings(a.detect));
  r->handle("POST", "/api/detection/clips-dir/check", handleClipsDirCheck(a.detect));
  r->handle("GET", "/api/detection/events", handleDetectionEvents(a.detect));
  {
    auto clips = a.detect ? std::dynamic_pointer_cast<clipAccess>(a.detect->core()->clips) : nullptr;
    for (auto& e : clipRoutes(clips)) r->handle(e.method, e.path, e.handler);
  }

  // The fourteen account and cloud routes are mounted only when the account manager exists.
  if (a.acct) {
    for (auto& e : accountRoutes(a.acct)) r->handle(e.method, e.path, e.handler);
    for (auto& e : passwordRoutes(a.acct)) r->handle(e.method, e.path, e.handler);
    accountMgr* m = a.acct.get();
    r->handle("GET", "/api/cloud/sites", m->cloudGate(cloudSitesHandler(m)));
    r->handle("GET", "/api/cloud/subscription", m->cloudGate(cloudSubscriptionHandler(m)));
    r->handle("POST", "/api/cloud/view-tickets", m->cloudGate(viewTicketHandler(m)));
  }

  auto proxy = go2rtcProxyHooks(a.t, a.localViews, [ap](const std::string& outcome, const std::string& detail) {
    ap->recordUsage("camera_stream_view", outcome, detail);
  });
  proxy.views = proxyViews;
  r->subtree("/go2rtc/", go2rtcProxy(std::move(proxy)));
  // The overlay's model is the user's file beside the executable, not part of the build.
  r->handle("GET", "/vendor/models/yolox_tiny.onnx", diskFile(overlayModelPath, "application/octet-stream"));
  r->fallback(staticFiles(uiFiles()), handlerKind::nonBlocking);  // from memory

  chainOptions co;
  co.port = a.port;
  co.listenAddr = a.hostPort;
  co.sess = a.sess.get();
  co.routes = r.get();
  co.benchBypass = benchBypass();
  if (auto svc = a.svc) {
    // Without an owner store nobody is the owner.
    co.isOwner = [own = svc->own](const peerIdentity& p) { return own && own->IsOwner(p.sid); };
  }
  return {r, buildChain(co)};
}

}  // namespace krv
