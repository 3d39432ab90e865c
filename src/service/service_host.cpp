#include "service/service_host.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "clipstore/data_tree.h"
#include "core/datadir.h"
#include "core/files.h"
#include "core/log.h"
#include "core/log_level.h"
#include "core/quit_signal.h"
#include "core/secretstore_linux.h"
#include "core/task.h"
#include "service/sd_notify.h"
#include "service/service_info.h"

namespace krv {

namespace {

constexpr std::string_view kStartExtend = "EXTEND_TIMEOUT_USEC=30000000";
constexpr std::string_view kStopExtend = "EXTEND_TIMEOUT_USEC=15000000";

// "40s", "1m0s", "300ms": durations as the log writes them.
std::string shortDuration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 != 0) return fmt::format("{}ms", ms);
  auto s = ms / 1000;
  if (s < 60) return fmt::format("{}s", s);
  return fmt::format("{}m{}s", s / 60, s % 60);
}

// A folder made when missing; an existing one must be a real folder, not a link.
Status makeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return {};
  if (errno != EEXIST) return fail(Error::lastOS(path));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::lastOS(path));
  if (!S_ISDIR(st.st_mode)) return fail(Error::os(ENOTDIR, path));
  return {};
}

// The core's task and what it reports; shared with the task, so a task that outlives a stuck
// stop still owns everything it touches.
struct coreTask {
  int readyFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int doneFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::mutex mu;
  Error result;  // guarded by mu; set once before doneFd is raised
  ~coreTask() {
    if (readyFd >= 0) ::close(readyFd);
    if (doneFd >= 0) ::close(doneFd);
  }
};

// Takes one pending report off a descriptor that poll found readable (one read empties an
// eventfd).
void drain(int fd) {
  char buf[128];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
}

// Waits up to `until` for one of the descriptors; returns the index of a readable one, or -1 at
// the time.
int waitAny(std::initializer_list<int> fds, Clock::time_point until) {
  pollfd p[4];
  int n = 0;
  for (int fd : fds) p[n++] = {fd, POLLIN, 0};
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return -1;
    int r = ::poll(p, nfds_t(n), int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    for (int i = 0; i < n; ++i)
      if (p[i].revents) return i;
  }
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

void notify(const notifySocket& ns, std::string_view msg) {
  if (auto st = ns.send(msg); !st) logLimited("служба: notify", fmt::format("служба: {}", st.error().message()));
}

std::string coreError(const std::shared_ptr<coreTask>& t) {
  std::lock_guard lk(t->mu);
  return t->result ? t->result.message() : "ядро завершилось без ошибки";
}

}  // namespace

Result<servicePrep> prepareServiceAt(const std::string& dir, const dataCheckFn& check, std::string svcSID) {
  if (auto st = check(dir); !st) return fail(Error::wrap(fmt::format("каталог данных {} не прошёл проверку", dir), st.error()));
  if (auto st = setupLogFile(dir); !st) return fail(Error::wrap("журнал", st.error()));
  servicePrep p;
  p.dataDir = dir;
  p.go2rtcDir = joinPath(dir, "go2rtc");
  if (auto st = makeDir(p.go2rtcDir, 0700); !st) {
    closeLogFile();
    return fail(Error::wrap("каталог конфигов go2rtc", st.error()));
  }
  std::string updates = joinPath(dir, "updates");
  if (svcSID.empty()) svcSID = serviceSIDString(kServiceName);
  auto st = svcSID.empty() ? Status(failf("нет учётной записи службы {}", kServiceUser))
                           : createDirProtected(updates, dataUpdatesSDDL(svcSID));
  // One that exists is used as it is, when it is a folder (the data tree check has vetted it).
  if (!st && st.error().isErrno(EEXIST)) st = makeDir(updates, 0700);
  if (st) p.updateDir = updates;
  else logf("служба: каталог обновлений не создан, обновления выключены: {}", st.error().message());
  p.cleanup = [] { closeLogFile(); };
  return p;
}

Result<servicePrep> prepareService() {
  return prepareServiceAt(serviceDataDir(), [](const std::string& dir) {
    return ensureDataDir(dir, serviceSIDString(kServiceName), false, {tokenOwnerSID()});
  });
}

std::string serviceSealKeyPath() {
  const char* pd = std::getenv("ProgramData");
  if (pd && *pd) {
    if (auto p = absPath(joinPath(pd, "korvane-seal/key"))) return *p;
  }
  return std::string(kServiceSealKeyPath);
}

int runServiceHost(const serviceHandler& h, const serviceHostTimes& t) {
  auto ns = notifySocket::fromEnv();
  if (!ns) {
    std::cerr << "служба: " << ns.error().message() << "\n";
    return 1;
  }
  // SIGTERM (and SIGINT, SIGHUP) raise the quit signals' descriptor from whichever thread takes
  // them (core/quit_signal.h). They are blocked while the host starts the core's task, which
  // inherits the mask, and taken by this thread once it waits.
  int stopFd = t.stopFd;
  const sigset_t quitSigs = quitSignalSet();
  if (stopFd < 0) {
    installQuitSignals();
    stopFd = quitSignalFd();
    if (stopFd < 0) {
      std::cerr << "служба: сигналы остановки: не создан eventfd\n";
      return 1;
    }
    pthread_sigmask(SIG_BLOCK, &quitSigs, nullptr);
  }

  notify(*ns, kStartExtend);
  auto cleanup = h.prepare();
  if (!cleanup) {
    logErrorf("служба: {}", cleanup.error().message());
    return 2;
  }

  auto [ctx, cancel] = Context::withCancel(Context::background());
  auto task = std::make_shared<coreTask>();
  if (task->readyFd < 0 || task->doneFd < 0) {
    logErrorf("служба: {}", Error::lastOS("eventfd").message());
    (*cleanup)();
    return 1;
  }
  auto runnerStarted = startThread([task, run = h.run, ctx = ctx] {
    Status st;
    try {
      st = run(ctx, [task] { ::eventfd_write(task->readyFd, 1); });
    } catch (const std::bad_alloc&) {
      st = fail(noMemoryError());
    }
    {
      std::lock_guard lk(task->mu);
      if (!st) task->result = st.error();
    }
    ::eventfd_write(task->doneFd, 1);
  });

  if (t.stopFd < 0) pthread_sigmask(SIG_UNBLOCK, &quitSigs, nullptr);
  if (!runnerStarted) {
    // A core that did not come up: the service manager restarts the service as after any.
    logErrorf("служба: ядро не поднялось: {}", runnerStarted.error().message());
    (*cleanup)();
    return 1;
  }
  std::jthread runner = std::move(*runnerStarted);

  // The stop: report, cancel, and wait for the core within the bound.
  auto stopProcedure = [&]() -> bool {
    notify(*ns, "STOPPING=1");
    notify(*ns, kStopExtend);
    cancel();
    const auto bound = Clock::now() + t.stopBound;
    auto tick = Clock::now() + t.pending;
    for (;;) {
      int got = waitAny({task->doneFd}, std::min(tick, bound));
      if (got == 0) return true;
      if (Clock::now() >= bound) return false;
      notify(*ns, kStopExtend);
      tick += t.pending;
    }
  };

  bool ready = false;
  int code = 0;
  bool stopped = true;  // false when the core's task is left running
  auto tick = Clock::now() + t.pending;
  for (;;) {
    int got = ready ? waitAny({stopFd, task->doneFd}, tick) : waitAny({stopFd, task->doneFd, task->readyFd}, tick);
    if (got < 0) {
      if (!ready) notify(*ns, kStartExtend);
      tick += t.pending;
      continue;
    }
    if (got == 0) {
      drain(stopFd);
      stopped = stopProcedure();
      code = 0;
      break;
    }
    if (got == 2) {
      drain(task->readyFd);
      ready = true;
      notify(*ns, "READY=1");
      logLine("служба: запущена");
      continue;
    }
    // The core ended by itself; a ready report that came with it counts first.
    if (!ready && readable(task->readyFd)) {
      ready = true;
      notify(*ns, "READY=1");
      logLine("служба: запущена");
    }
    if (ready) logErrorf("служба: ядро остановилось: {}", coreError(task));
    else logErrorf("служба: ядро не поднялось: {}", coreError(task));
    code = 1;
    break;
  }
  cancel();
  if (!stopped) {
    logErrorf("служба: ядро не остановилось за {}", shortDuration(t.stopBound));
    if (t.stuck) {
      t.stuck();
    } else {
      std::fflush(nullptr);
      ::_exit(0);
    }
    runner.detach();
  } else {
    runner.join();
  }
  (*cleanup)();
  return code;
}

}  // namespace krv
