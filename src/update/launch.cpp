#include "update/launch.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/log.h"
#include "core/reaper.h"

extern char** environ;

namespace krv {

namespace {

// How long the parent waits for the started process to reach its exec. Another thread's fork
// may hold the pipe's write end until that child's own exec, so EOF can come late, but never
// this late on a working machine.
constexpr int kExecReportMs = 10000;
constexpr size_t kCopyChunk = 256 * 1024;

std::string hexOf(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = d[p[i] >> 4];
    s[2 * i + 1] = d[p[i] & 15];
  }
  return s;
}

Status writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(Error::lastOS("write"));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Compact form of whole seconds: "2m0s", "40s", "1h0m0s".
std::string compactSeconds(long long s) {
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, (s / 60) % 60, s % 60);
}


Status shellRunAsDefault(const detachedCmd& cmd) {
  // A plain exec on Linux never asks for elevation, so this is reached only through a seam.
  return fail(Error::text("запуск с повышением прав для установщика не поддерживается: " + cmd.path));
}

Result<int> waitProcessDefault(const elevatedProc& p, std::chrono::milliseconds limit) {
  struct pollfd pfd{p.pidfd, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(Error::text("время ожидания вышло"));
    int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(Error::lastOS("poll"));
    if (r > 0) break;
  }
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(p.pidfd), &info, WEXITED) != 0) {
    if (errno != EINTR) return fail(Error::lastOS("waitid"));
  }
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

}  // namespace

Error launchCodeError(int code, std::string text) {
  return Error::withDetail(std::move(text), std::make_shared<launchCodeDetail>(code));
}

int launchCode(const Error& e) {
  auto d = e.as<launchCodeDetail>();
  return d ? d->code : 0;
}

launchOps launchOps::real() {
  return {createDetached, shellRunAsDefault, shellRunAsProcess, ownExecutable, waitProcessDefault};
}

Result<std::string> launchPathFrom(std::string_view p) {
  if (p.empty() || p.size() >= PATH_MAX || p.find('\0') != std::string_view::npos) return fail(errNoFinalPath);
  // "pipe:[…]", "socket:[…]", "anon_inode:…" and "/memfd:… (deleted)" are no file to start.
  if (p.front() != '/') return fail(errNoFinalPath);
  if (p.ends_with(" (deleted)")) return fail(errDeletedPath);
  return std::string(p);
}

Result<std::string> fdPath(int fd) {
  char buf[PATH_MAX + 1];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return fail(Error::withCause(std::string(errNoFinalPath.text), Error::lastOS(link)));
  if (static_cast<size_t>(n) >= sizeof buf) return fail(errNoFinalPath);
  return launchPathFrom(std::string_view(buf, static_cast<size_t>(n)));
}

Result<std::string> heldPath(const heldInstaller& h) { return fdPath(h.fd); }

Result<heldInstaller> openHeld(const std::string& path, uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(Error::lastOS("open", path));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno;
    ::close(fd);
    return fail(Error::wrap("open " + path, S_ISREG(st.st_mode) ? Error::os(err) : Error::text("не обычный файл")));
  }
  int img = ::memfd_create("korvane-installer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (img < 0) {
    ::close(fd);
    return fail(Error::lastOS("memfd_create"));
  }
  // Closes both on every early return.
  heldInstaller held;
  held.fd = fd;
  held.exec = img;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return fail(Error::text("SHA-256 недоступен"));
  std::vector<char> buf(kCopyChunk);
  uint64_t total = 0;
  while (total < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - total));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::lastOS("read", path));
    }
    if (n == 0) break;
    if (auto w = writeAll(img, buf.data(), static_cast<size_t>(n)); !w) return fail(w.error());
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  if (::fcntl(img, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return fail(Error::lastOS("memfd seal"));
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned dn = 0;
  EVP_DigestFinal_ex(md.get(), d, &dn);
  held.size = total;
  held.sha256 = hexOf(d, dn);
  return held;
}

Status createDetached(const detachedCmd& cmd, bool) {
  if (cmd.path.empty() || cmd.path.front() != '/') return fail(Error::text("запуск: путь не абсолютный: " + cmd.path));
  // Everything the children touch is built here: between fork and exec only system calls run.
  std::vector<std::string> argvs;
  argvs.reserve(cmd.args.size() + 1);
  argvs.push_back(cmd.path);
  for (const auto& a : cmd.args) argvs.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argvs) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* path = cmd.path.c_str();
  int image = cmd.image;

  int pfd[2];
  if (::pipe2(pfd, O_CLOEXEC) != 0) return fail(Error::lastOS("pipe"));
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(pfd[0]);
    ::close(pfd[1]);
    return fail(Error::os(err, "fork"));
  }
  if (pid == 0) {
    int errw = pfd[1];
    ::close(pfd[0]);
    auto report = [&](int err) {
      (void)!::write(errw, &err, sizeof err);  // the child ends next: nothing else to do
      ::_exit(127);
    };
    if (::setsid() < 0) report(errno);
    pid_t g = ::fork();
    if (g < 0) report(errno);
    if (g > 0) ::_exit(0);
    // The grandchild: no terminal, no group or session of the caller's, nothing inherited but
    // the environment and the bytes it runs.
    sigset_t none;
    sigemptyset(&none);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (errw < 3) errw = ::fcntl(errw, F_DUPFD_CLOEXEC, 3);
    if (errw < 0) ::_exit(127);
    if (image >= 0 && image < 3) image = ::fcntl(image, F_DUPFD, 3);
    if (image >= 0 && cmd.image >= 0 && ::fcntl(image, F_SETFD, 0) != 0) report(errno);
    if (cmd.image >= 0 && image < 0) report(EBADF);
    int nul = ::open("/dev/null", O_RDWR);
    if (nul < 0) report(errno);
    for (int s = 0; s < 3; ++s)
      if (::dup2(nul, s) < 0) report(errno);
    int keep[2] = {errw, image >= 0 ? image : errw};
    if (keep[0] > keep[1]) std::swap(keep[0], keep[1]);
    unsigned from = 3;
    for (int k : keep) {
      if (static_cast<unsigned>(k) > from) ::close_range(from, static_cast<unsigned>(k) - 1, 0);
      from = std::max(from, static_cast<unsigned>(k) + 1);
    }
    ::close_range(from, ~0U, 0);
    if (image >= 0)
      ::execveat(image, "", argv.data(), environ, AT_EMPTY_PATH);
    else
      ::execve(path, argv.data(), environ);
    report(errno);
  }
  ::close(pfd[1]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  size_t got = 0;
  struct pollfd p{pfd[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExecReportMs);
  bool eof = false;
  while (!eof && got < sizeof err) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::read(pfd[0], reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(pfd[0]);
  if (got == sizeof err) return fail(Error::os(err, "exec " + cmd.path));
  if (!eof) return fail(Error::text("exec " + cmd.path + ": запуск не подтверждён"));
  return {};
}

Status startDetached(const detachedCmd& cmd, const launchOps& ops) {
  auto s = ops.createProcess(cmd, true);
  if (!s && launchCode(s.error()) == kLaunchAccessDenied) s = ops.createProcess(cmd, false);
  return s;
}

Status startDetached(const std::string& exe, const std::vector<std::string>& args) {
  return startDetached(detachedCmd{exe, args, -1});
}

Status launchInstaller(const heldInstaller& h, const std::string& path, bool background, const launchOps& ops) {
  detachedCmd cmd{path, {}, h.exec};
  if (background) cmd.args.push_back("/BACKGROUND=1");
  auto s = startDetached(cmd, ops);
  if (s || launchCode(s.error()) != kLaunchNeedsElevation) return s;
  auto r = ops.shellRunAs(cmd);
  if (!r && launchCode(r.error()) == kLaunchCancelled) return fail(errUACDenied);
  return r;
}

Result<std::string> ownExecutable() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return fail(Error::lastOS("/proc/self/exe"));
  if (static_cast<size_t>(n) >= sizeof buf) return fail(errNoFinalPath);
  return launchPathFrom(std::string_view(buf, static_cast<size_t>(n)));
}

Result<elevatedProc> shellRunAsProcess(const std::string& file, const std::vector<std::string>& args) {
  std::string pkexec;
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  while (pkexec.empty() && !path.empty()) {
    size_t c = path.find(':');
    std::string_view dir = path.substr(0, c);
    path = c == std::string_view::npos ? std::string_view{} : path.substr(c + 1);
    if (dir.empty() || dir.front() != '/') continue;  // a relative PATH entry never names what runs as root
    std::string cand = std::string(dir) + "/pkexec";
    struct stat st{};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) pkexec = cand;
  }
  if (pkexec.empty()) return fail(Error::text("pkexec не найден в PATH"));

  std::vector<std::string> argvs{pkexec, file};
  argvs.insert(argvs.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvs) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, pkexec.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(Error::os(rc, "posix_spawn " + pkexec));
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    Error e = Error::lastOS("pidfd_open");
    // Without a pidfd nothing can wait for it within a bound; it is still reaped.
    auto reaped = spawnReaped([pid] {
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    });
    if (!reaped) logf("агент: процесс {} не будет ожидаться: {}", pid, reaped.error().message());
    return fail(e);
  }
  return elevatedProc{pid, pidfd};
}

std::string elevatedUpdateLaunch(const std::string& installerName, const launchOps& ops) {
  auto exe = ops.executable();
  if (!exe) {
    logf("агент: путь exe не определён: {}", exe.error());
    return std::string(kLaunchFailed);
  }
  auto p = ops.runAsProcess(*exe, {"update-launch", installerName});
  if (!p) {
    if (launchCode(p.error()) == kLaunchCancelled) return std::string(kLaunchUACDenied);
    logf("агент: update-launch не запущен: {}", p.error());
    return std::string(kLaunchFailed);
  }
  auto code = ops.waitProcess(*p, std::chrono::duration_cast<std::chrono::milliseconds>(kUpdateLaunchTimeout));
  if (!code) {
    logf("агент: update-launch не завершился за {}", compactSeconds(kUpdateLaunchTimeout.count()));
    // Left running, but never left unreaped.
    if (p->pidfd >= 0) {
      int fd = p->pidfd;
      auto reaped = spawnReaped([fd] {
        siginfo_t info{};
        while (::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED) != 0 && errno == EINTR) {
        }
        ::close(fd);
      });
      if (!reaped) ::close(fd);  // the process is then reaped by whoever outlives it
    }
    return std::string(kLaunchFailed);
  }
  if (p->pidfd >= 0) ::close(p->pidfd);
  if (*code == 0) return std::string(kLaunchLaunched);
  // pkexec's own answer when the authentication dialog was dismissed.
  if (*code == 126) return std::string(kLaunchUACDenied);
  logf("агент: update-launch завершился с кодом {}", *code);
  return std::string(kLaunchFailed);
}

installerOps installerOps::real() {
  return {
      .openHeldFn = [](const std::string& p) { return openHeld(p); },
      .heldPathFn = [](const heldInstaller& h) { return heldPath(h); },
      .launchInstallerFn = [](const heldInstaller& h, const std::string& path,
                              bool background) { return launchInstaller(h, path, background); },
  };
}

}  // namespace krv
