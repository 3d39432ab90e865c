// The desktop application run: data directory, single instance, log, WebRTC port check, the
// core, then the shell with its window host and the tray until the quit signal (the tray's quit
// item, the instance's quit event, SIGINT/SIGTERM, a closed window without a tray).
#include "app/desktop_run.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/core.h"
#include "app/local_core.h"
#include "cameras/devcameras.h"
#include "core/datadir.h"
#include "core/hang_watch.h"
#include "core/instance.h"
#include "core/log.h"
#include "core/log_level.h"
#include "core/quit_signal.h"
#include "core/settings.h"
#include "core/task.h"
#include "desktop/browser_open.h"
#include "desktop/proc_window.h"
#include "desktop/shell.h"
#include "desktop/tray.h"
#include "server/listener.h"
#include "server/session.h"
#include "service/service_info.h"

namespace krv {

namespace {

using namespace std::chrono_literals;

struct coreSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<core> ready;
  std::optional<Status> result;
};

int webrtcCheckApp(int port, std::string& msg) {
  if (!probePortBusy(port)) return 0;
  auto st = queryServiceState();
  if (!st.err && st.info.Running) {
    msg = "Korvane работает как системная служба; откройте его из трея или меню приложений, а для проверочного экземпляра задайте --webrtc-port.";
    return 5;
  }
  msg = fmt::format("порт WebRTC {} занят другой программой; задайте другой через --webrtc-port.", port);
  return 1;
}

// The core on a task of its own, until it serves or fails to start: the thread that runs it and
// the core's handles, or nothing when it did not start (said in the log; the thread is joined).
struct runningCore {
  std::jthread thread;
  core c;
};

std::optional<runningCore> startCoreTask(const coreOpts& o, const Context& coreCtx) {
  auto slot = std::make_shared<coreSlot>();
  auto coreStarted = startThread([slot, o, coreCtx = coreCtx] {
    Status r;
    try {
      r = runCore(coreCtx, o, [slot](core& c) {
        std::lock_guard lk(slot->mu);
        slot->ready = c;
        slot->cv.notify_all();
      });
    } catch (const std::bad_alloc&) {
      // An address-space or memory limit too small for the host: said, and exit 1.
      r = failf("ядро не запущено: {}", noMemoryError().message());
    }
    std::lock_guard lk(slot->mu);
    slot->result = std::move(r);
    slot->cv.notify_all();
  });
  if (!coreStarted) {
    logf("ядро не запущено: {}", coreStarted.error().message());
    return std::nullopt;
  }
  std::jthread coreThread = std::move(*coreStarted);
  core c;
  {
    std::unique_lock lk(slot->mu);
    slot->cv.wait(lk, [&] { return slot->ready || slot->result; });
    if (!slot->ready) {
      logf("{}", slot->result->error().message());
      lk.unlock();
      coreThread.join();
      return std::nullopt;
    }
    c = *slot->ready;
  }
  return runningCore{std::move(coreThread), c};
}

// The thread that hears the quit signals: it unblocks them for itself and calls requestQuit at the
// first one, or ends when quitCtx is done.
Result<std::jthread> startQuitThread(const sigset_t& quitSigs, const Context& quitCtx, CancelFunc requestQuit) {
  return startThread([quitSigs, quitCtx = quitCtx, requestQuit = requestQuit] {
    ::pthread_sigmask(SIG_UNBLOCK, &quitSigs, nullptr);
    pollfd p{quitSignalFd(), POLLIN, 0};
    while (!quitCtx.done()) {
      if (::poll(&p, 1, 200) == 1 && (p.revents & POLLIN)) {
        requestQuit();
        return;
      }
    }
  });
}

}  // namespace

int runApp(const appFlags& f) {
  // Quit signals are caught by the handler the entry installed (core/quit_signal.h). They are
  // blocked here while the run starts its threads, which inherit the mask, so that no call of
  // ours is interrupted by one; the quit thread of step 10 unblocks them for itself. A signal
  // that comes earlier stays pending, or raises the descriptor from a library's thread, and is
  // taken there.
  installQuitSignals();
  const sigset_t quitSigs = quitSignalSet();
  pthread_sigmask(SIG_BLOCK, &quitSigs, nullptr);
  // The test build names a request or a stop that hangs (core/hang_watch.h).
  hangWatch::arm();

  // 1.-2.
  auto dir = resolveDataDir(f.dataDir);
  if (!dir) {
    logErrorf("--data-dir: {}", dir.error().message());
    return 1;
  }
  if (!go2rtcListenAddr.empty() && !loopbackHostPort(go2rtcListenAddr)) {
    logLine("--go2rtc-addr: нужен loopback-адрес вида 127.0.0.1:1984");
    return 1;
  }
  // 3. Single instance.
  auto acq = acquireInstance(*dir);
  if (!acq) {
    logErrorf("экземпляр: {}", acq.error().message());
    return 1;
  }
  if (acq->code == acquireCode::heldByOther) {
    std::fputs("Korvane уже запущен другим пользователем.\n", stderr);
    return 3;
  }
  if (acq->code == acquireCode::held) {
    if (!notifyRunningInstance(*dir)) {
      // The running copy did not take the signal: saying it was raised would be untrue.
      std::fputs("Korvane уже запущен, но не ответил: окно не открыто.\n", stderr);
      return 1;
    }
    std::fputs("Korvane уже запущен: открываю его окно.\n", stderr);
    return 0;
  }
  std::unique_ptr<instance> inst = std::move(acq->inst);

  // 4. Log file.
  if (auto st = setupLogFile(*dir); !st) {
    logErrorf("журнал: {}", st.error().message());
    return 1;
  }
  struct logCloser {
    ~logCloser() { closeLogFile(); }
  } closeLog;

  // 5. Development cameras.
  std::shared_ptr<devSetup> dev;
  auto devPath = resolveDevCamerasPath(f.dev);
  if (!devPath) {
    logErrorf("--dev-cameras: {}", devPath.error().message());
    return 1;
  }
  if (!devPath->empty()) {
    auto file = readDevCameras(*devPath);
    if (!file) {
      logf("{}", file.error().message());
      return 1;
    }
    dev = std::make_shared<devSetup>(devSetup{file->cams, file->resolved + ".state.json"});
  }

  // 6. WebRTC port.
  std::string msg;
  if (int code = webrtcCheckApp(webrtcPort, msg); code != 0) {
    logLine(msg);
    std::fprintf(stderr, "%s\n", msg.c_str());
    return code;
  }

  // 7.-8. The core in its own task.
  coreOpts o;
  o.dataDir = *dir;
  o.apiBase = f.apiBase;
  o.addr = f.addr;
  o.requireLogin = f.requireLogin;
  o.passwordLogin = f.passwordLogin;
  o.dev = dev;
  o.service = false;
  o.updateDir = *dir + "/updates";
  o.funnelTest = f.funnelTest;
  auto [coreCtx, coreCancel] = Context::withCancel(Context::background());
  auto running = startCoreTask(o, coreCtx);
  if (!running) return 1;
  std::jthread coreThread = std::move(running->thread);
  core c = running->c;

  // 9. The one-time address on standard output only, never in the log.
  if (f.printSessionURL) {
    std::string line = "http://" + c.hostPort + "/session?t=" + c.a->sess->ticketFor({}) + "\n";
    (void)!::write(1, line.data(), line.size());  // no output: nobody to tell
  }

  // 10. The quit signal: a context cancelled once by requestQuit.
  auto [quitCtx, requestQuit] = Context::withCancel(Context::background());
  auto stopWatched = quitCtx.onCancel([] { hangWatch::stopBegan("выход запрошен"); });
  auto sigStarted = startQuitThread(quitSigs, quitCtx, requestQuit);
  if (!sigStarted) {
    // Nothing would hear a quit signal: the program ends now rather than become unstoppable.
    logf("приложение: сигналы завершения не слушаются: {}", sigStarted.error().message());
    coreCancel();
    coreThread.join();
    return 1;
  }
  std::jthread sigThread = std::move(*sigStarted);

  // 11. The core link, the window host and the shell.
  browserOpener browser;
  const std::string pageDir = instanceRuntimeDir(*dir).value_or("");
  browser.pageDir = pageDir;
  // A session page goes as soon as its ticket is redeemed.
  browser.stillNeeded = [sess = c.a->sess.get()](const std::string& url) {
    auto p = url.rfind("?t=");
    return p == std::string::npos || sess->ticketPending(std::string_view(url).substr(p + 3));
  };
  auto openBrowser = [&browser](const std::string& url) { browser.open(url); };
  std::shared_ptr<windowHost> host;
  if (f.web) {
    host = std::make_shared<browserHost>(openBrowser);
  } else {
    auto pw = std::make_shared<procWindow>(*dir, f.noBrowser, openBrowser);
    pw->onChildEnd = [pageDir] { sweepOpenPages(pageDir); };
    host = pw;
  }
  auto link = std::make_shared<localCore>(*c.a, c.hostPort, [requestQuit = requestQuit] { requestQuit(); }, f.apiBase);
  shell sh(link, host, [] { trayNotifyHint(); }, *dir);

  // 12. The updater's hooks.
  setUpdateHooks(*c.a, [&sh] { return sh.windowOpen(); }, [requestQuit = requestQuit] { requestQuit(); });

  // 13.-14. Instance events; in quiet web mode a show event opens nothing.
  const bool quietWeb = f.web && f.noBrowser;
  auto eventStarted = readInstanceSignals(*inst, quitCtx, requestQuit, [&] {
    if (!quietWeb) sh.OpenUI();
  });
  if (!eventStarted) logf("приложение: события второго запуска не читаются: {}", eventStarted.error().message());
  std::jthread eventThread = eventStarted ? std::move(*eventStarted) : std::jthread();

  // 15.
  if (!f.background && !quietWeb) sh.OpenUI();

  // 16. The tray until the quit signal (or the tray's own end).
  runTray(sh, quitCtx);

  // 17.-18.
  sh.Quit();
  requestQuit();
  if (eventThread.joinable()) eventThread.join();
  sigThread.join();
  // The pages' waits read the core's session store: they end before the core does.
  browser.stop();
  coreCancel();
  coreThread.join();
  logLine("приложение: завершено");
  return 0;
}

}  // namespace krv
