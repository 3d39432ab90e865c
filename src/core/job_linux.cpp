#include "core/job_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

#include "core/files.h"
#include "core/task.h"
#include "core/text.h"

namespace krv {

namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The one thread that forks every child. It lives as long as the process, so the children's
// parent-death signal fires only when the process itself ends.
class spawner {
 public:
  static spawner& get() {
    static spawner* s = new spawner();  // never destroyed: the thread must outlive every caller
    return *s;
  }
  // Starts the thread at the first child; a refused start is asked for again with the next.
  Status ensure() {
    std::lock_guard lk(mu_);
    if (started_) return {};
    auto t = startThread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return !q_.empty(); });
          job = std::move(q_.front());
          q_.pop_front();
        }
        job();
      }
    });
    if (!t) return fail(t.error());
    t->detach();
    started_ = true;
    return {};
  }
  template <class F>
  auto run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    {
      std::lock_guard lk(mu_);
      q_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return fut.get();
  }

 private:
  spawner() = default;
  bool started_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
};

struct forked {
  pid_t pid = -1;
  int pidfd = -1;
  int resumeFd = -1;  // write end of the resume pipe (suspended start), else -1
  int errFd = -1;     // read end of the exec-error pipe
  pid_t reaper = -1;
  int holdFd = -1;    // write end of the reaper's pipe
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Removes what a folder holds (a few levels at most) through descriptors, never following a
// link, then the folder. Only system calls and stack memory: it runs in the forked reaper.
void removeFolderAt(int parent, const char* name, int depth) {
  int d = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (d < 0) return;
  alignas(8) char buf[4096];
  for (int round = 0; round < 64; ++round) {
    long n = ::syscall(SYS_getdents64, d, buf, sizeof buf);
    if (n <= 0) break;
    bool removed = false;
    for (long off = 0; off < n;) {
      struct ent {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      auto* e = reinterpret_cast<const ent*>(buf + off);
      off += e->reclen;
      const char* nm = e->name;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
      if (::unlinkat(d, nm, 0) == 0) {
        removed = true;
      } else if (errno == EISDIR && depth > 0) {
        removeFolderAt(d, nm, depth - 1);
        removed = true;
      }
    }
    if (!removed) break;
    ::lseek(d, 0, SEEK_SET);
  }
  ::close(d);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

// The reaper's whole life, in the forked copy of the host: only async-signal-safe calls.
[[noreturn]] void reaperMain(int readFd, int devnull, const char* dir) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_NAME, "krv-reaper");
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  // The terminal's and the host's stop signals are for the host; the reaper goes by its pipe.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2}) ::sigaction(s, &sa, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::dup2(devnull, 0), ::dup2(devnull, 1), ::dup2(devnull, 2);
  if (readFd != 3) {
    ::dup2(readFd, 3);
    readFd = 3;
  }
  ::syscall(SYS_close_range, 4U, ~0U, 0U);
  char b[16];
  for (;;) {
    ssize_t n = ::read(readFd, b, sizeof b);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;  // end of file: the host has ended
  }
  if (dir) removeFolderAt(AT_FDCWD, dir, 4);
  ::kill(0, SIGKILL);  // the whole group, this process included
  ::_exit(0);
}

// Forks on the spawner thread. Between fork and exec the child runs only async-signal-safe
// calls on data prepared here.
Result<forked> forkChild(const procCmd& cmd, bool suspended) {
  if (cmd.path.empty() || cmd.path[0] != '/') return failf("запуск процесса: путь не абсолютный: {}", cmd.path);
  std::vector<std::string> args = cmd.args;
  if (args.empty()) args.push_back(cmd.path);
  if (auto st = spawner::get().ensure(); !st) return fail(Error::wrap("запуск процесса", st.error()));
  return spawner::get().run([&]() -> Result<forked> {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return fail(Error::lastOS("/dev/null"));
    int errPipe[2], resPipe[2] = {-1, -1};
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
      ::close(devnull);
      return fail(Error::lastOS("pipe"));
    }
    if (suspended && ::pipe2(resPipe, O_CLOEXEC) != 0) {
      auto e = Error::lastOS("pipe");
      ::close(devnull), ::close(errPipe[0]), ::close(errPipe[1]);
      return fail(e);
    }
    const pid_t parent = ::getpid();
    const char* dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
    const char* reapDir = cmd.reapDir.empty() ? nullptr : cmd.reapDir.c_str();
    const int outFd = cmd.stdoutFd >= 0 ? cmd.stdoutFd : devnull;
    const int errFd = cmd.stderrFd >= 0 ? cmd.stderrFd : devnull;
    const int inFd = cmd.stdinFd >= 0 ? cmd.stdinFd : devnull;
    // The value's text is made here: the child only writes it.
    std::string oomText = cmd.oomScoreAdj ? std::to_string(*cmd.oomScoreAdj) : std::string();
    auto closeAll = [&] {
      ::close(devnull), ::close(errPipe[0]), ::close(errPipe[1]);
      if (suspended) ::close(resPipe[0]), ::close(resPipe[1]);
    };
    int holdPipe[2];
    if (::pipe2(holdPipe, O_CLOEXEC) != 0) {
      auto e = Error::lastOS("pipe");
      closeAll();
      return fail(e);
    }
    const pid_t reaper = ::fork();
    if (reaper == 0) reaperMain(holdPipe[0], devnull, reapDir);
    int reaperErr = errno;
    ::close(holdPipe[0]);
    if (reaper < 0) {
      ::close(holdPipe[1]);
      closeAll();
      return fail(Error::os(reaperErr, "fork"));
    }
    ::setpgid(reaper, reaper);  // also from here, so the group exists before the child joins it
    // Ends the reaper (and anything in its group) when this start fails.
    auto dropReaper = [&] {
      ::close(holdPipe[1]);
      ::kill(-reaper, SIGKILL);
      ::kill(reaper, SIGKILL);
      while (::waitpid(reaper, nullptr, 0) < 0 && errno == EINTR) {
      }
    };
    pid_t pid = ::fork();
    if (pid == 0) {
      auto die = [&](int step) {
        int e[2] = {step, errno};
        (void)!::write(errPipe[1], e, sizeof e);  // between fork and exec: nothing else to do
        ::_exit(127);
      };
      ::close(holdPipe[1]);  // the host's end alone keeps the reaper waiting
      if (::setpgid(0, reaper) != 0) die(1);
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(1);
      if (::getppid() != parent) ::_exit(127);
      struct sigaction sa;
      std::memset(&sa, 0, sizeof sa);
      sa.sa_handler = SIG_DFL;
      for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::sigaction(s, &sa, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (::dup2(inFd, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) die(2);
      // Nothing of the host but stdio reaches the child: a descriptor someone opened without
      // close-on-exec (a listening socket, a client connection) must not live on in go2rtc.
      ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
      if (!oomText.empty()) {
        int o = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
        if (o >= 0) {
          (void)!::write(o, oomText.data(), oomText.size());  // a score not raised leaves the default
          ::close(o);
        }
      }
      if (dir && ::chdir(dir) != 0) die(3);
      if (suspended) {
        ::close(resPipe[1]);
        char b;
        ssize_t n;
        do n = ::read(resPipe[0], &b, 1);
        while (n < 0 && errno == EINTR);
        if (n != 1) ::_exit(127);  // the parent gave up on us
      }
      ::execv(cmd.path.c_str(), argv.data());
      die(4);
    }
    int forkErr = errno;
    ::close(devnull);
    ::close(errPipe[1]);
    if (suspended) ::close(resPipe[0]);
    if (pid < 0) {
      ::close(errPipe[0]);
      if (suspended) ::close(resPipe[1]);
      dropReaper();
      return fail(Error::os(forkErr, "fork"));
    }
    ::setpgid(pid, reaper);  // also from the parent, so the child is in the group before anyone kills it
    forked f;
    f.pid = pid;
    f.pidfd = pidfdOpen(pid);
    f.errFd = errPipe[0];
    f.resumeFd = suspended ? resPipe[1] : -1;
    f.reaper = reaper;
    f.holdFd = holdPipe[1];
    return f;
  });
}

// Reads the exec-error pipe: empty (EOF) means exec succeeded.
Status execResult(int& errFd) {
  int e[2] = {0, 0};
  ssize_t n;
  do n = ::read(errFd, e, sizeof e);
  while (n < 0 && errno == EINTR);
  closeFd(errFd);
  if (n <= 0) return {};
  static const char* steps[] = {"", "prctl", "stdio", "chdir", "exec"};  // 1: group or parent-death signal
  return fail(Error::os(e[1], steps[(e[0] >= 1 && e[0] <= 4) ? e[0] : 4]));
}

}  // namespace

int oomScoreAdjAbove(int above) {
  int own = 0;
  if (auto t = readFileCapped("/proc/self/oom_score_adj", 64)) {
    std::string_view v = trimSpace(*t);
    bool negative = v.starts_with('-');
    if (negative) v.remove_prefix(1);
    if (auto n = parseUint<unsigned>(v); n && *n <= 1000) own = negative ? -static_cast<int>(*n) : static_cast<int>(*n);
  }
  return std::clamp(own + above, -1000, 1000);
}

// ---- childProcess ------------------------------------------------------------------------------

childProcess::~childProcess() {
  killGroup();
  waitFor(std::chrono::seconds(-1));
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool childProcess::reapLocked(bool block) {
  if (reaped_) return true;
  int st = 0;
  pid_t r;
  do r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    reaped_ = true;
    status_.store(st);
    return true;
  }
  return false;
}

bool childProcess::exited() {
  std::lock_guard lk(mu_);
  return reapLocked(false);
}

bool childProcess::waitFor(Duration d) {
  {
    std::lock_guard lk(mu_);
    if (reapLocked(false)) return true;
  }
  auto until = Clock::now() + d;
  for (;;) {
    int ms = -1;
    if (d.count() >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      ms = static_cast<int>(std::min<long long>(left, 1000));
    }
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, ms < 0 ? 1000 : ms);
    } else {
      ::usleep(10000);
    }
    std::lock_guard lk(mu_);
    if (reapLocked(false)) return true;
  }
  std::lock_guard lk(mu_);
  return reapLocked(false);
}

bool childProcess::wait(const Context& ctx) {
  while (!ctx.done()) {
    if (waitFor(std::chrono::milliseconds(200))) return true;
  }
  return exited();
}

void childProcess::killGroup() {
  std::lock_guard lk(mu_);
  if (reaper_ > 0 && !reaperReaped_) {
    // The reaper is not reaped yet, so its pid, the group id, is still ours.
    ::kill(-reaper_, SIGKILL);
    int st;
    while (::waitpid(reaper_, &st, 0) < 0 && errno == EINTR) {
    }
    reaperReaped_ = true;
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
  }
  if (reaped_) return;  // the pid may belong to someone else by now
  ::kill(pid_, SIGKILL);
}

// ---- starting ---------------------------------------------------------------------------------

jobOps& procJobOps() {
  static jobOps ops{
      [](pid_t) -> Status { return {}; },
      [](int fd) -> Status {
        char b = 1;
        if (::write(fd, &b, 1) != 1) return fail(Error::lastOS("write"));
        return {};
      },
  };
  return ops;
}

Result<std::shared_ptr<childProcess>> startProcess(const procCmd& cmd) {
  auto f = forkChild(cmd, false);
  if (!f) return fail(f.error());
  auto child = std::make_shared<childProcess>(f->pid, f->pidfd, f->reaper, f->holdFd);
  if (auto st = execResult(f->errFd); !st) {
    child->killGroup();
    child->waitFor(std::chrono::seconds(-1));
    return fail(st.error());
  }
  return child;
}

Result<std::unique_ptr<procJob>> newProcJob() { return std::make_unique<procJob>(); }

Result<std::shared_ptr<childProcess>> procJob::start(const procCmd& cmd) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return failf("job закрыт");
  }
  auto f = forkChild(cmd, true);
  if (!f) return fail(f.error());
  auto child = std::make_shared<childProcess>(f->pid, f->pidfd, f->reaper, f->holdFd);
  auto abandon = [&](const char* step, const Error& e) {
    closeFd(f->resumeFd);  // a child still waiting sees EOF and ends itself
    closeFd(f->errFd);
    child->killGroup();
    child->waitFor(std::chrono::seconds(-1));
    return fail(Error::wrap(step, e));
  };
  {
    std::lock_guard lk(mu_);
    if (closed_) return abandon("assign", Error("job закрыт"));
    children_.push_back(child);
  }
  if (auto st = procJobOps().assign(child->pid()); !st) return abandon("assign", st.error());
  if (auto st = procJobOps().resume(f->resumeFd); !st) return abandon("resume", st.error());
  closeFd(f->resumeFd);
  if (auto st = execResult(f->errFd); !st) return abandon("exec", st.error());
  return child;
}

void procJob::close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  ++closes_;
  for (auto& w : children_)
    if (auto c = w.lock()) c->killGroup();
}

bool procJob::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

int procJob::closeCount() const {
  std::lock_guard lk(mu_);
  return closes_;
}

}  // namespace krv
