// The desktop application run: data directory, single instance, log, WebRTC port check, the
// core, then the quit signal from the tray, the instance's quit event or SIGINT/SIGTERM.
//
// The interface opens in the default browser through xdg-open. The session address carries a
// one-time ticket, and a command line is readable by every local user (/proc/PID/cmdline), so
// the address never goes on one: xdg-open gets the path of an owner-only page in the user's
// runtime folder that redirects to the address, and the page is removed once the ticket is
// redeemed (or after 60 s).
#include "app/desktop_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/core.h"
#include "cameras/devcameras.h"
#include "core/datadir.h"
#include "core/instance.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/task.h"
#include "desktop/service.h"
#include "server/listener.h"
#include "server/session.h"

extern char** environ;

namespace krv {

namespace {

using namespace std::chrono_literals;

std::string htmlAttr(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The owner-only redirect page for one session address; its path, or an error.
Result<std::string> writeOpenPage(const std::string& url) {
  auto dir = instanceRuntimeDir();
  if (!dir) return fail(dir.error());
  std::string path;
  int fd = -1;
  for (int i = 0; i < 8 && fd < 0; ++i) {
    path = *dir + "/open-" + randToken().substr(0, 16) + ".html";
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(Error::lastOS("страница входа"));
  }
  if (fd < 0) return fail(Error("страница входа: имя не подобрано"));
  std::string a = htmlAttr(url);
  std::string page = "<!doctype html><meta charset=utf-8><meta name=referrer content=no-referrer>"
                     "<meta http-equiv=refresh content=\"0;url=" + a + "\"><title>Korvane</title>"
                     "<script>location.replace(\"" + a + "\")</script><a href=\"" + a + "\">Korvane</a>\n";
  bool ok = ::write(fd, page.data(), page.size()) == ssize_t(page.size());
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return fail(Error("страница входа: не записана"));
  }
  return path;
}

// Starts xdg-open with one argument; its pid.
Result<pid_t> spawnOpener(const std::string& arg) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  // The run blocks the quit signals in its threads; the browser must not inherit that.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(arg.c_str()), nullptr};
  int rc = posix_spawnp(&pid, "xdg-open", &fa, &at, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) return fail(Error::os(rc, "xdg-open"));
  return pid;
}

// The browser openings of one run and their reaper tasks; they end with the run.
class browserOpener {
 public:
  explicit browserOpener(sessionStore& s) : sess_(s) {}

  // Opens the session address of `ticket` in the default browser.
  void open(const std::string& url, const std::string& ticket) {
    auto page = writeOpenPage(url);
    if (!page) {
      logf("не удалось открыть браузер: {} (откройте Korvane вручную: {})", page.error().message(), logURL(url));
      return;
    }
    auto pid = spawnOpener("file://" + *page);
    if (!pid) {
      ::unlink(page->c_str());
      logf("не удалось открыть браузер: {} (откройте Korvane вручную: {})", pid.error().message(), logURL(url));
      return;
    }
    std::string path = *page;
    pid_t p = *pid;
    tasks_.spawn([this, path, ticket, p](const Context& ctx) {
      // The page lives until its ticket is redeemed, 60 s at most, or the run ends.
      auto until = Clock::now() + kTicketLifetime;
      bool reaped = false;
      while (Clock::now() < until && sess_.ticketPending(ticket)) {
        if (!reaped) reaped = ::waitpid(p, nullptr, WNOHANG) == p;
        if (!ctx.sleepFor(200ms)) break;
      }
      ::unlink(path.c_str());
      if (!reaped) {
        // xdg-open normally ends at once; wait for it so no zombie is left, but not for ever.
        for (int i = 0; i < 50 && ::waitpid(p, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
      }
    });
  }

 private:
  sessionStore& sess_;
  TaskGroup tasks_{Context::background()};
};

struct coreSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<core> ready;
  std::optional<Status> result;
};

int webrtcCheckApp(int port, std::string& msg) {
  if (!webrtcPortBusy(port)) return 0;
  auto st = serviceStateFn ? serviceStateFn() : svcReport{};
  if (!st.err && st.info.Running) {
    msg = "Korvane работает как служба Windows; откройте его из трея или меню Пуск, а для проверочного экземпляра задайте --webrtc-port.";
    return 5;
  }
  msg = fmt::format("порт WebRTC {} занят другой программой; задайте другой через --webrtc-port.", port);
  return 1;
}

}  // namespace

int runApp(const appFlags& f) {
  // Quit signals are taken by one waiting thread; blocked here, before any thread starts, so
  // every later thread inherits the mask.
  sigset_t quitSigs;
  sigemptyset(&quitSigs);
  sigaddset(&quitSigs, SIGINT);
  sigaddset(&quitSigs, SIGTERM);
  sigaddset(&quitSigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &quitSigs, nullptr);

  // 1.-2.
  auto dir = resolveDataDir(f.dataDir);
  if (!dir) {
    logf("--data-dir: {}", dir.error().message());
    return 1;
  }
  if (!loopbackHostPort(go2rtcListenAddr)) {
    logLine("--go2rtc-addr: нужен loopback-адрес вида 127.0.0.1:1984");
    return 1;
  }
  // 3. Single instance.
  auto acq = acquireInstance(*dir);
  if (!acq) {
    logf("экземпляр: {}", acq.error().message());
    return 1;
  }
  if (acq->code == acquireCode::heldByOther) {
    std::fputs("Korvane уже запущен другим пользователем Windows.\n", stderr);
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
    logf("журнал: {}", st.error().message());
    return 1;
  }
  struct logCloser {
    ~logCloser() { closeLogFile(); }
  } closeLog;

  // 5. Development cameras.
  std::shared_ptr<devSetup> dev;
  auto devPath = resolveDevCamerasPath(f.dev);
  if (!devPath) {
    logf("--dev-cameras: {}", devPath.error().message());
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
  auto slot = std::make_shared<coreSlot>();
  auto [coreCtx, coreCancel] = Context::withCancel(Context::background());
  std::jthread coreThread([slot, o, coreCtx = coreCtx] {
    Status r = runCore(coreCtx, o, [slot](core& c) {
      std::lock_guard lk(slot->mu);
      slot->ready = c;
      slot->cv.notify_all();
    });
    std::lock_guard lk(slot->mu);
    slot->result = std::move(r);
    slot->cv.notify_all();
  });
  core c;
  {
    std::unique_lock lk(slot->mu);
    slot->cv.wait(lk, [&] { return slot->ready || slot->result; });
    if (!slot->ready) {
      logf("{}", slot->result->error().message());
      lk.unlock();
      coreThread.join();
      return 1;
    }
    c = *slot->ready;
  }

  // 9. The one-time address on standard output only, never in the log.
  if (f.printSessionURL) {
    std::string line = "http://" + c.hostPort + "/session?t=" + c.a->sess->ticketFor({}) + "\n";
    (void)!::write(1, line.data(), line.size());
  }

  // 10. The quit signal: a context cancelled once by requestQuit.
  auto [quitCtx, requestQuit] = Context::withCancel(Context::background());
  std::jthread sigThread([quitSigs, quitCtx = quitCtx, requestQuit = requestQuit] {
    timespec tick{0, 200'000'000};
    while (!quitCtx.done()) {
      if (::sigtimedwait(&quitSigs, nullptr, &tick) > 0) {
        requestQuit();
        return;
      }
    }
  });

  // 11.-13. The window host: the browser in web mode; the window child is not part of this
  // build, so a window launch falls back to the browser as it does when the child cannot show a
  // window.
  browserOpener browser(*c.a->sess);
  const bool quietWeb = f.web && f.noBrowser;
  std::mutex uiMu;
  auto openUI = [&] {
    std::lock_guard lk(uiMu);
    if (quitCtx.done()) return;
    if (!f.web) {
      logLine("окно: окно приложения в этой сборке не собрано, открываю браузер");
      if (f.noBrowser) return;
    }
    std::string ticket = c.a->sess->ticketFor({});
    browser.open("http://" + c.hostPort + "/session?t=" + ticket, ticket);
  };

  // 14. Instance events.
  std::jthread eventThread([&, quitCtx = quitCtx, requestQuit = requestQuit] {
    while (inst->Any.waitFor(quitCtx, 1s)) {
      if (inst->Quit.take()) {
        requestQuit();
        return;
      }
      if (inst->Show.take() && !quietWeb) openUI();
    }
  });

  // 15.
  if (!f.background && !quietWeb) openUI();

  // 16. No tray in this build: the run waits for the quit signal.
  quitCtx.wait();

  // 17.-18.
  requestQuit();
  eventThread.join();
  sigThread.join();
  coreCancel();
  coreThread.join();
  logLine("приложение: завершено");
  return 0;
}

}  // namespace krv
