// runCore: the one place that builds every object of the core, registers every route and
// starts and stops every task, in a fixed order: each subsystem's step is a named function in
// its place of the order.
#include "app/core.h"
#include "cameras/go2rtc_supervise.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "app/detect_link.h"
#include "app/local_core.h"
#include "app/remote_bridge.h"
#include "app/routes.h"
#include "service/service_state.h"
#include "cloud/account.h"
#include "cloud/apibase.h"
#include "cloud/funnel.h"
#include "cloud/sync.h"
#include "cloud/upload.h"
#include "core/datadir.h"
#include "core/files.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/task.h"
#include "core/text.h"
#include "core/version.h"
#include "detection/detect_manager.h"
#include "remote/hub.h"
#include "server/listener.h"
#include "server/server.h"
#include "update/keys.h"
#include "update/updater.h"
#include "service/owner.h"
#include "service/pipe_server.h"

namespace krv {

namespace {

// One bind attempt on 0.0.0.0:port; true when the port is taken (in use, or access denied).
bool bindTaken(int type, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (type == SOCK_STREAM) {
    // Connections of an earlier run lingering in TIME_WAIT do not make the port taken.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  bool taken = false;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 1) != 0))
    taken = errno == EADDRINUSE || errno == EACCES;
  ::close(fd);
  return taken;
}

// ---- steps of subsystems still to land: each does nothing yet --------------------------------

// Service mode: the owner store for "owner.json" in the data directory and the service state
// (svc) with the WebRTC port and whether it was found taken.
void buildServiceState(app& a, const coreOpts& o, int port, bool busy) {
  auto svc = std::make_shared<serviceState>();
  svc->own = std::make_shared<ownerStore>(joinPath(o.dataDir, kOwnerFile));
  svc->webrtcPort = port;
  svc->webrtcBusy = busy;
  a.svc = std::move(svc);
}
// The detection manager with its clip manager; skipped in development mode. Without an account
// manager every event stays local.
// The uploader reaches the account and the camera sync through `cloud`, filled once they exist.
void buildDetection(app& a, const std::string& dataDir, std::shared_ptr<uploadCloud> cloud) {
  detectManagerOpts o = detectOptsOf(a.t.g, a.svc ? a.svc->own : nullptr);
  o.makeUploader = [cloud](uploaderEnv env) {
    return std::make_shared<cloudUploader>(std::move(env), uploadLinkOf(cloud));
  };
  a.detect = detectManager::create(detectHooksOf(a), dataDir, std::move(o));
}
// The camera store for "cameras.dat", loaded into the table and go2rtc.
void loadCameraStore(app& a, const std::string& dataDir) {
  a.t.store = std::make_shared<camStore>(dataDir + "/cameras.dat");
  a.t.loadStoredCameras();  // logs its own outcome
}
// The account manager (with requireLogin) and its client-configuration poll.
void buildAccount(app& a, const std::string& dataDir, const std::string& apiBase, bool requireLogin) {
  a.acct = std::make_shared<accountMgr>(dataDir, apiBase, a.installID);
  a.acct->requireLogin = requireLogin;
  app* ap = &a;
  a.acct->record = [ap](const std::string& step, const std::string& outcome, const std::string& detail) {
    ap->recordUsage(step, outcome, detail);
  };
  a.acct->init();
  a.acct->startClientConfig();
}
// The cloud sync with its kick channel and state, the signalling bridge, the blocked test and
// the syncer link, the data-health flags of the account file; the sync starts when linked.
void buildCloudSync(app& a, const std::string& dataDir, const std::string& apiBase) {
  if (a.acct) {
    cloudSync::hooks h;
    app* ap = &a;
    std::weak_ptr<accountMgr> wa = a.acct;
    h.records = [ap] { return ap->t.snapshotRecords(); };
    h.storeBlocked = [ap] { return ap->t.store && ap->t.store->blocksSync(); };
    h.go2rtcAlive = [ap] { return ap->t.g && ap->t.g->alive(); };
    h.blocked = [wa] {
      auto m = wa.lock();
      return !m || m->cloudBlocked();
    };
    // The syncer calls it under the account's lock (its reset), which is not named here.
    h.linkedHostLocked = [wa]() NO_THREAD_SAFETY_ANALYSIS {
      auto m = wa.lock();
      return m ? m->cloudIdentityLocked().hostID : std::string();
    };
    std::weak_ptr<detectManager> wd = a.detect;
    h.dropPending = [wd](const std::string& host) {
      if (auto d = wd.lock()) d->dropPending(host);
    };
    h.call = [wa](const Context& ctx, std::string_view method, std::string_view path, const Json* body, Json* out) {
      auto m = wa.lock();
      if (!m) return Status(fail(errNotLinked));
      return m->client().doCall(ctx, method, path, body, out);
    };
    a.cloudSync = std::make_shared<cloudSync>(std::move(h), dataDir);
    a.cloudSync->loadState();
    a.bridge = newSignalBridge(a, apiBase, maxMainSessions);
    a.cloudSync->attachBridge(a.bridge);
    a.acct->setSyncer(a.cloudSync.get());
    if (a.acct->isLinked()) a.cloudSync->start();
  }
  if (a.acct) a.acct->attachHealth(&a.t.dataState);
}
void setPasswordFlag(app& a, bool on) {
  if (a.acct) a.acct->passwordFlag = on;
}
void startDetection(app& a, const Context& ctx) {
  if (a.detect) a.detect->start(ctx);
}
// Threads that overran the bounded stop keep the manager's parts alive; none reads the app
// after detach.
void stopDetection(app& a) {
  if (!a.detect) return;
  a.detect->stop();
  a.detect->detach();
}
// The usage reporter; sets funnelMode. The account manager records through recordUsage, so it
// reaches the same reporter.
void initFunnel(app& a, const Context& ctx, const std::string& dataDir, const std::string& base, bool service,
                bool test) {
  a.funnelMode = service ? "service" : "app";
  funnelReporter::options fo;
  fo.dataDir = dataDir;
  fo.apiBase = base;
  fo.test = test;
  a.funnel = std::make_shared<funnelReporter>(ctx, std::move(fo));
}
// Drains what is queued (at most 2 s once the core's context has ended) and stops recording.
void closeFunnel(app& a) {
  if (a.funnel) a.funnel->close();
}
// The updater over the updates folder (none without one), on a context of its own under the
// core's; stopUpdates joins its tasks before the app goes.
void initUpdates(app& a, const Context& ctx, const std::string& updateDir) {
  if (updateDir.empty()) return;
  updater::options o;
  o.dir = updateDir;
  o.base = updateBaseFrom(updateBase);
  o.keys = updateKeysFor(o.base);
  app* ap = &a;
  o.views = [ap] { return ap->activeViews(); };
  o.current = std::string(kAppVersion);
  a.upd = updater::create(std::move(o));
  if (a.upd) a.upd->start(ctx);
}
void stopUpdates(app& a) {
  if (a.upd) a.upd->stop();
}
// The go2rtc supervisor; its result goes into the one-slot channel. webrtcBusy is
// the WebRTC port's mark taken at start (the service state's): a port taken by another program
// makes go2rtc fail for a reason a restart cannot cure, so the supervisor must then never give
// up and end the core.
std::optional<Status> runSupervisor(const Context& ctx, app& a, bool webrtcBusy) {
  return krv::superviseGo2rtc(ctx, a.t, webrtcBusy);
}
// Service mode: the front of the service channel (kept in `front` and in the core record) and
// the channel itself; returns its stop function. A channel that cannot start is only logged.
std::function<void()> startServiceChannel(app& a, core& c, int port, const coreOpts& o,
                                          std::shared_ptr<serviceFront>& front) {
  front = std::make_shared<serviceFront>();
  front->sess = a.sess.get();
  front->upd = a.upd.get();
  front->svc = a.svc;
  front->own = a.svc ? a.svc->own : nullptr;
  front->port = port;
  front->siteBase = o.apiBase;
  front->statusOf = [&a] { return status(a); };
  c.front = front.get();
  if (!o.pipeServerStart) {
    logLine("канал службы не включён в эту сборку: трей-агент к службе не подключится");
    return [] {};
  }
  auto stop = o.pipeServerStart(front);
  if (!stop) {
    logf("канал службы не запущен: {}", stop.error().message());
    return [] {};
  }
  if (!*stop) return [] {};
  return *stop;
}

// initCloud: the install identity, the camera store, the account and the cloud sync.
Status initCloud(app& a, const std::string& dataDir, const std::string& apiBase, bool persist, bool requireLogin) {
  auto id = loadInstallID(dataDir);
  if (!id) return fail(id.error());
  a.installID = id->id;
  a.installNewer = id->newer;
  if (persist) loadCameraStore(a, dataDir);
  buildAccount(a, dataDir, apiBase, requireLogin);
  buildCloudSync(a, dataDir, apiBase);
  return {};
}

void closeCloud(app& a) {
  // Closes the account manager, then stops the cloud sync and joins its loops, outside all locks.
  if (a.acct) a.acct->close();
  if (a.cloudSync) {
    a.cloudSync->stop();
    a.cloudSync->close();
  }
  // The bridge's loop has been told to stop by the sync; its tasks are joined here.
  if (a.bridge) a.bridge->close();
}

}  // namespace

bool probePortBusy(int port) { return bindTaken(SOCK_STREAM, port) || bindTaken(SOCK_DGRAM, port); }

coreOps coreOps::real() {
  coreOps ops;
  ops.webrtcPortBusy = probePortBusy;
  ops.devLoader = [](const Context& ctx, app& a, const std::string& base, const devSetup& dev) {
    devLoaderEnv env;
    env.go2rtcFailed = [&a] { return a.t.g && static_cast<bool>(a.t.g->lastErr()); };
    env.go2rtcUnhealthy = [&a](const Context&) { return !a.t.g || a.t.g->lastErr() || !a.t.g->alive(); };
    env.mintSession = [&a] { return a.sess->mintFor({}); };
    env.port = static_cast<int>(parseUint<uint16_t>(a.port).value_or(0));
    env.attempt = devAttempt;
    loadDevCameras(ctx, env, base, dev.statePath, dev.cams);
  };
  return ops;
}

std::string devFunnelAPIBase() {
  const char* env = std::getenv("KORVANE_FUNNEL_API_BASE");
  std::string v(trimSpace(env ? env : ""));
  if (v.empty()) return {};
  auto ok = validateAPIBase(v);
  if (!ok) {
    logf("KORVANE_FUNNEL_API_BASE: {}; события dev-режима не отправляются", ok.error().message());
    return {};
  }
  return *ok;
}

Status runCore(const Context& ctx, const coreOpts& o, coreReadyFn ready) {
  // 1. Listen.
  auto lis = listenLoopback(o.addr);
  if (!lis) return failf("ошибка: {} (порт занят другой программой или копией Korvane?)", lis.error().message());
  const std::string hostPort = lis->hostPort();
  const int port = lis->port();

  // 2. Folders of go2rtc left by hosts that died (each mode; a live host's folder is locked);
  // service mode: the WebRTC port.
  cleanOrphanGo2rtcDirs(o.go2rtc.cfgRoot.empty() ? go2rtcRuntimeRoot() : o.go2rtc.cfgRoot);
  // The temporaries of state-file writes that a crash or a power cut cut short: this host holds
  // the data folder, so none of them is still being written.
  int leftovers = 0;
  if (!o.dataDir.empty()) leftovers += removeAtomicLeftovers(o.dataDir, {".host-", ".dev-state-"});
  if (!o.updateDir.empty()) leftovers += removeAtomicLeftovers(o.updateDir);
  if (leftovers > 0) logf("удалено временных файлов незавершённой записи: {}", leftovers);
  bool webrtcBusy = false;
  if (o.service) {
    webrtcBusy = o.ops.webrtcPortBusy(webrtcPort);
    if (webrtcBusy)
      logf("порт WebRTC {} занят другой программой: удалённый просмотр недоступен, остальное работает", webrtcPort);
  }

  // 3. go2rtc; a failed launch is only logged.
  auto g = startGo2rtcWith(o.go2rtc);
  bool go2rtcFailed = false;
  if (auto e = g->lastErr()) {
    go2rtcFailed = true;
    logf("go2rtc недоступен: {}", e.message());
  }

  // 4. The app.
  auto a = std::make_unique<app>();
  a->port = std::to_string(port);
  a->hostPort = hostPort;
  a->t.g = g;
  a->sess = std::make_unique<sessionStore>();
  a->t.retryCtx = ctx;

  // 5.-6.
  if (o.service) buildServiceState(*a, o, webrtcPort, webrtcBusy);
  auto uploadTo = std::make_shared<uploadCloud>();
  if (!o.dev) buildDetection(*a, o.dataDir, uploadTo);

  // 7. The cloud side.
  if (auto st = initCloud(*a, o.dataDir, o.apiBase, !o.dev, o.requireLogin); !st) {
    g->stop();
    lis->close();
    return fail(Error::wrap("данные хоста", st.error()));
  }
  uploadTo->acct.store(a->acct);
  uploadTo->sync.store(a->cloudSync);
  // 8.-9.
  setPasswordFlag(*a, o.passwordLogin);
  startDetection(*a, ctx);

  // 10.-12. Usage reporting.
  std::string reportBase = o.dev ? devFunnelAPIBase() : o.apiBase;
  initFunnel(*a, ctx, o.dataDir, reportBase, o.service, o.funnelTest || o.dev != nullptr);
  a->recordUsage("host_started", go2rtcFailed ? "go2rtc_failed" : (o.service && webrtcBusy) ? "webrtc_port_busy" : "ok",
                 a->funnelMode);

  // 13. The updater.
  initUpdates(*a, ctx, o.updateDir);

  // 14. The supervisor, in both modes (only the service's gives up and ends the core).
  auto [supCtx, supCancel] = Context::withCancel(ctx);
  struct supResult {
    std::mutex mu;
    std::optional<Status> result;
    Wake wake;
  };
  auto sup = std::make_shared<supResult>();
  Task supTask;
  auto supStarted = supTask.start(supCtx, [sup, &a, webrtcBusy](const Context& c) {
    auto r = runSupervisor(c, *a, webrtcBusy);
    if (!r) return;
    std::lock_guard lk(sup->mu);
    sup->result = std::move(*r);
    sup->wake.notify();
  });
  if (!supStarted) logf("go2rtc: надзор не запущен, упавший go2rtc не перезапустится: {}", supStarted.error().message());

  // 15.-16. The HTTP server.
  auto routes = buildRoutes(*a);
  auto server = std::make_unique<httpServer>(routes.service);
  auto served = server->start(std::move(*lis), [](const Error& e) { logf("сервер остановлен: {}", e.message()); });
  Status result;
  if (served) {
    logf("сервер: http://{}/", hostPort);
  } else {
    result = fail(served.error());
  }


  // 17. Core record; service mode: the service channel.
  core c{a.get(), hostPort, nullptr};
  std::function<void()> stopChannel = [] {};
  std::shared_ptr<serviceFront> front;  // outlives every use through c.front
  if (o.service) stopChannel = startServiceChannel(*a, c, port, o, front);

  // 18. Development loader on a context of its own.
  auto [loaderCtx, loaderCancel] = Context::withCancel(Context::background());
  Task loader;
  if (o.dev && o.ops.devLoader) {
    auto dev = o.dev;
    std::string base = "http://" + hostPort;
    app* ap = a.get();
    auto st = loader.start(loaderCtx, [dev, base, ap, load = o.ops.devLoader](const Context& lc) { load(lc, *ap, base, *dev); });
    if (!st) logf("dev-камеры: загрузчик не запущен: {}", st.error().message());
  }

  // 19. Ready.
  if (served && ready) ready(c);

  // 20. Wait for cancellation or the supervisor.
  if (served) {
    auto reg = ctx.onCancel([sup] { sup->wake.notify(); });
    while (true) {
      {
        std::lock_guard lk(sup->mu);
        if (sup->result) {
          result = std::move(*sup->result);
          if (!result) logf("go2rtc не поднимается, ядро завершается: {}", result.error().message());
          break;
        }
      }
      if (ctx.done()) break;
      sup->wake.waitFor(Context::background(), std::chrono::seconds(1));
    }
  }

  // Stop, in this order.
  stopChannel();
  loaderCancel();
  if (!loader.waitFor(o.ops.devLoaderStopWait))
    logf("dev-камеры: загрузчик не остановился за {} с", std::chrono::duration<double>(o.ops.devLoaderStopWait).count());
  stopDetection(*a);
  closeCloud(*a);
  a->t.stopRetry();
  closeFunnel(*a);
  stopUpdates(*a);
  supCancel();
  supTask.stop();
  g->stop();
  server->shutdown(kHTTPGrace);
  // The server joins its connection threads before the app they borrow goes away. A loader
  // that overran its bound is joined here too, for the same reason.
  server.reset();
  loader.stop();
  return result;
}

}  // namespace krv
