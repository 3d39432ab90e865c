#include "desktop/agent.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <thread>

#include "core/datadir.h"
#include "core/files.h"
#include "core/instance.h"
#include "core/log.h"
#include "core/reaper.h"
#include "core/task.h"
#include "core/text.h"
#include "desktop/agent_core.h"
#include "desktop/browser_open.h"
#include "desktop/entry_points.h"
#include "desktop/proc_window.h"
#include "desktop/tray.h"
#include "service/service_info.h"

namespace krv {

namespace {

using namespace std::chrono_literals;

inline const ErrorId errNoChannel{"канал службы не создан"};

bool isLaunchAnswer(const std::string& a) { return a == "launched" || a == "uac_denied" || a == "failed"; }

}  // namespace

Status makeAgentStateDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(Error::lastOS("stat", dir));
    std::string parent = dirName(dir);
    if (parent != dir && ::access(parent.c_str(), F_OK) != 0) {
      if (auto s = makeAgentStateDir(parent); !s) return s;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::lastOS("mkdir", dir));
    if (::lstat(dir.c_str(), &st) != 0) return fail(Error::lastOS("stat", dir));
  }
  if (!S_ISDIR(st.st_mode)) return fail(Error::os(ENOTDIR, dir));
  return {};
}

void cleanUpdateWaiters(const std::string& stateDir) {
  int dfd = ::open(stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string l = asciiLower(e->d_name);
    if (!l.starts_with("update-wait-") || !l.ends_with(".exe")) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    names.emplace_back(e->d_name);
  }
  // unlinkat removes the entry itself (a link, never its target).
  for (const auto& n : names) ::unlinkat(dfd, n.c_str(), 0);
  ::closedir(d);
}

void finishLock::lock() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !held_; });
  held_ = true;
}

void finishLock::unlock() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

bool finishLock::waitFree(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return !held_; });
}

void agentEventLoop(eventQueue& q, const std::function<void()>& quit,
                    std::function<void(const std::string& name)> launch) {
  auto updating = std::make_shared<std::atomic<bool>>(false);
  while (auto ev = q.pop(Context::background())) {
    if (ev->event == "quit_for_update") {
      if (quit) quit();
    } else if (ev->event == "update_ready_to_launch") {
      bool idle = false;
      if (!launch || !updating->compare_exchange_strong(idle, true)) continue;
      // The launch outlives the loop if it must: it holds what it uses.
      auto st = spawnReaped([updating, launch, name = ev->name] {
        launch(name);
        updating->store(false);
      });
      if (!st) {
        updating->store(false);
        logf("агент: установка обновления не запущена: {}", st.error().message());
      }
    }
  }
}

void agentApplyUpdateWith(agentChannel& ch, const std::string& name, const std::string& stateDir,
                          const std::function<bool()>& windowOpen, finishLock& finishMu,
                          const agentUpdateOps& ops) {
  // 1. The service's pid before anything is launched: the watcher tells a restarted service
  // from the old one by it.
  int oldPID = 0;
  if (!stateDir.empty() && ops.startWaiter && ops.servicePID) oldPID = ops.servicePID();
  // 2.
  std::string answer = "failed";
  if (ops.validName && ops.launchElevated && ops.validName(name)) {
    answer = ops.launchElevated(name);
    if (!isLaunchAnswer(answer)) answer = "failed";
  } else {
    logLine("агент: запуск обновления отклонён");
  }
  // 3.-6.
  std::lock_guard lk(finishMu);
  if (answer == "launched" && !stateDir.empty() && oldPID != 0 && ops.startWaiter) {
    bool open = windowOpen && windowOpen();
    if (auto st = ops.startWaiter(stateDir, oldPID, open); !st)
      logf("агент: наблюдатель перезапуска не запущен: {}", st.error().message());
  }
  if (auto st = ch.Apply(answer); !st) logf("агент: результат запуска обновления не передан: {}", st.error().message());
}

agentOps defaultAgentOps() {
  agentOps o;
  o.stateDir = agentStateDir;
  o.acquire = acquireAgentInstance;
  o.notifyRunning = notifyAgentInstance;
  o.setupLog = setupLogFile;
  o.closeLog = closeLogFile;
  o.openChannel = []() -> Result<std::shared_ptr<agentChannel>> {
    auto ch = newPipeAgent();
    if (!ch) return fail(errNoChannel);
    return ch;
  };
  o.window = [](const std::string& dir) -> std::shared_ptr<windowHost> {
    auto browser = std::make_shared<browserOpener>();
    const std::string pageDir = instanceRuntimeDir(dir).value_or("");
    browser->pageDir = pageDir;
    auto w = std::make_shared<procWindow>(dir, false, [browser](const std::string& url) { browser->open(url); });
    w->onChildEnd = [pageDir] { sweepOpenPages(pageDir); };
    return w;
  };
  o.tray = [](shell& sh, const Context& quit) { runTray(sh, quit); };
  o.hint = [] { trayNotifyHint(); };
  o.serviceInstalled = [] {
    auto r = queryServiceState();
    return r.err || r.info.Registered;
  };
  o.update.servicePID = [] {
    auto r = queryServiceState();
    return r.err ? 0 : r.info.PID;
  };
  return o;
}

int runAgent(bool open, bool restore, const agentOps& ops) {
  std::ostream& err = ops.err ? *ops.err : std::cerr;
  // 1. The state directory.
  auto dirR = ops.stateDir();
  Status made = dirR ? makeAgentStateDir(*dirR) : Status(fail(dirR.error()));
  if (!made) {
    err << "--tray: каталог состояния агента: " << made.error().message() << "\n";
    return 1;
  }
  const std::string dir = *dirR;

  // 2.-3. The single-instance lock; another agent is raised instead.
  auto acq = ops.acquire(dir);
  if (!acq) {
    err << "--tray: " << acq.error().message() << "\n";
    return 1;
  }
  if (acq->code != acquireCode::owner) {
    if (restore) cleanUpdateWaiters(dir);
    if (!restore || open) ops.notifyRunning(dir);
    return 0;
  }
  std::unique_ptr<instance> inst = std::move(acq->inst);

  // 4. The user may have switched the icon off at sign-in; and the sign-in's start (the
  // package's autostart entry) finds nothing to show while the service is not installed.
  cleanUpdateWaiters(dir);
  const bool plain = !open && !restore;
  if (plain && (!uiStateBool(dir, "tray_autostart", true) || (ops.serviceInstalled && !ops.serviceInstalled()))) {
    inst->close();
    return 0;
  }

  // 5. One more clean-up 2 s later (a watcher copy may still have been running at start).
  Task cleanAgain;
  auto cleaning = cleanAgain.start(Context::background(), [dir](const Context& c) {
    if (!c.sleepFor(agentCleanAgain)) return;
    cleanUpdateWaiters(dir);
  });
  if (!cleaning) cleanUpdateWaiters(dir);

  // 6. The log.
  if (auto st = ops.setupLog(dir); !st) {
    err << "--tray: журнал: " << st.error().message() << "\n";
    cleanAgain.stop();
    inst->close();
    return 1;
  }

  // 7. The service channel.
  auto chR = ops.openChannel();
  if (!chR) {
    logf("агент: канал службы: {}", chR.error().message());
    ops.closeLog();
    cleanAgain.stop();
    inst->close();
    return 1;
  }
  std::shared_ptr<agentChannel> ch = *chR;

  // 8. The quit request, the link, the window host and the shell.
  auto [quitCtx, quitCancel] = Context::withCancel(Context::background());
  CancelFunc requestQuit = quitCancel;
  auto link = std::make_shared<agentCore>(ch, [requestQuit] { requestQuit(); });
  auto sh = std::make_shared<shell>(link, ops.window(dir), ops.hint, dir);
  auto finishMu = std::make_shared<finishLock>();

  // 9. The event loop.
  Task loop;
  {
    std::weak_ptr<shell> weakShell = sh;
    // The launch task may outlive the run, so it holds its own copy of the update parts.
    auto updateOps = std::make_shared<const agentUpdateOps>(ops.update);
    auto launch = [ch, dir, weakShell, finishMu, updateOps](const std::string& name) {
      auto s = weakShell.lock();
      std::function<bool()> windowOpen = [s] { return s && s->windowOpen(); };
      agentApplyUpdateWith(*ch, name, dir, windowOpen, *finishMu, *updateOps);
    };
    auto st = loop.start(Context::background(), [ch, requestQuit, launch](const Context&) {
      agentEventLoop(ch->Events(), [requestQuit] { requestQuit(); }, launch);
    });
    if (!st) logf("агент: события службы не читаются: {}", st.error().message());
  }

  // 10. The instance's signals: Show opens or raises the window, Quit quits.
  auto signalsStarted = readInstanceSignals(*inst, quitCtx, requestQuit, [sh] { sh->OpenUI(); });
  // Without them the agent still quits from its menu and with the service.
  if (!signalsStarted) logf("агент: сигналы экземпляра не читаются: {}", signalsStarted.error().message());
  std::jthread signals = signalsStarted ? std::move(*signalsStarted) : std::jthread();

  // 11.-12.
  if (open) sh->OpenUI();
  ops.tray(*sh, quitCtx);

  // 13. A launch being reported may finish its report.
  finishMu->waitFree(ops.finishWait);
  // 14.
  sh->Quit();
  requestQuit();
  if (signals.joinable()) signals.join();

  // 15. The channel (which ends its event stream and closes the queue), the event loop joined
  // before the channel goes, the log, the timer, the lock.
  ch->Close();
  ch->Events().close();  // the loop ends now even while the stream is still winding down
  loop.stop();
  ops.closeLog();
  cleanAgain.stop();
  inst->close();
  return 0;
}

int runAgentWith(bool open, bool restore, const std::function<void(agentUpdateOps&)>& bindUpdate) {
  agentOps ops = defaultAgentOps();
  if (bindUpdate) bindUpdate(ops.update);
  return runAgent(open, restore, ops);
}

}  // namespace krv
