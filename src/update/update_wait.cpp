#include "update/update_wait.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "core/datadir.h"
#include "core/files.h"
#include "core/log.h"
#include "update/launch.h"

namespace krv {

namespace {

constexpr uint64_t kPidMax = 4294967295ULL;
constexpr int kTxtBusyRetries = 10;
constexpr auto kTxtBusyWait = std::chrono::milliseconds(50);

std::optional<uint64_t> parsePid(std::string_view v) {
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc{} || p != v.data() + v.size() || n < 1 || n > kPidMax) return std::nullopt;
  return n;
}

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

std::string hex16() {
  unsigned char b[8];
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) return {};
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

#ifdef KRV_TEST_BUILD
std::string testVar(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
#endif

}  // namespace

std::optional<updateWaitArgs> parseUpdateWaitArgs(std::span<const std::string> args) {
  updateWaitArgs a;
  bool haveSvc = false, haveAgent = false, haveImage = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') return std::nullopt;
    s.remove_prefix(s[1] == '-' ? 2 : 1);
    if (s.empty() || s[0] == '-' || s[0] == '=') return std::nullopt;
    std::optional<std::string_view> inl;
    if (auto eq = s.find('='); eq != std::string_view::npos) {
      inl = s.substr(eq + 1);
      s = s.substr(0, eq);
    }
    if (s == "open") {
      if (!inl) {
        a.open = true;
        continue;
      }
      auto b = parseBool(*inl);
      if (!b) return std::nullopt;
      a.open = *b;
      continue;
    }
    std::string_view v;
    if (inl) {
      v = *inl;
    } else {
      if (i + 1 >= args.size()) return std::nullopt;
      v = args[++i];
    }
    if (s == "service-pid") {
      auto n = parsePid(v);
      if (!n) return std::nullopt;
      a.servicePid = *n;
      haveSvc = true;
    } else if (s == "agent-pid") {
      auto n = parsePid(v);
      if (!n) return std::nullopt;
      a.agentPid = *n;
      haveAgent = true;
    } else if (s == "agent-image") {
      a.agentImage = std::string(v);
      haveImage = true;
    } else {
      return std::nullopt;
    }
  }
  if (!haveSvc || !haveAgent || !haveImage) return std::nullopt;
  std::string img = cleanPath(a.agentImage);
  if (img.empty() || img.front() != '/' || baseName(img) != kAgentImageName) return std::nullopt;
  a.agentImage = img;
  return a;
}

int runUpdateWaitWith(std::span<const std::string> argv, const updateWaitDeps& d) {
  auto a = parseUpdateWaitArgs(argv);
  if (!a) return 2;
  Duration t{0};
  for (;;) {
    if (t > d.timeout) return 1;
    bool agentUp = d.procAlive(a->agentPid, a->agentImage);
    auto st = d.serviceState();
    bool serviceUp = st && st->registered && st->running && st->pid != 0;
    bool inGrace = t < d.grace;
    // During the grace time the installer counts as running without asking.
    bool setup = inGrace ? true : d.setupRunning();
    bool newService = serviceUp && st->pid != a->servicePid;
    if (!agentUp && serviceUp && (newService || !setup)) {
      if (d.pipeReady()) {
        auto image = d.imagePath();
        if (!image) return 1;
        std::string exe = d.registeredExe(*image);
        if (exe.empty()) return 1;
        std::vector<std::string> args{"--tray", "--restore"};
        if (a->open) args.push_back("--open");
        return d.start(exe, args) ? 0 : 1;
      }
    }
    if (!inGrace && !setup && agentUp && st && st->pid == a->servicePid) return 0;
    if (t == d.timeout) return 1;
    d.sleep(d.pollEvery);
    t += d.pollEvery;
  }
}

bool agentAlive(uint64_t pid, const std::string& image) {
  if (pid < 1 || pid > static_cast<uint64_t>(INT_MAX)) return false;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return false;
  char buf[PATH_MAX + 1];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // The pidfd was taken before the read: if the process is still running now, what was read
  // is its executable and not that of a later process with the same pid.
  struct pollfd p{fd, POLLIN, 0};
  bool ended = ::poll(&p, 1, 0) != 0;
  ::close(fd);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || ended) return false;
  std::string_view exe(buf, static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (exe.ends_with(deleted)) exe.remove_suffix(deleted.size());
  return exe == image;
}

std::vector<std::string> setupLockPaths() {
#ifdef KRV_TEST_BUILD
  // Parallel tests never share /run/lock: each names its own two files.
  std::string g = testVar("KRV_TEST_SETUP_LOCK"), s = testVar("KRV_TEST_SETUP_LOCK_SESSION");
  if (!g.empty() || !s.empty()) {
    std::vector<std::string> v;
    if (!g.empty()) v.push_back(g);
    if (!s.empty()) v.push_back(s);
    return v;
  }
#endif
  std::vector<std::string> v{"/run/lock/KorvaneSetup.lock"};
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (rt && rt[0] == '/') v.push_back(joinPath(rt, "KorvaneSetup.lock"));
  return v;
}

bool lockFileHeld(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  bool held = false;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    int r;
    while ((r = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
    }
    held = r != 0 && errno == EWOULDBLOCK;
  }
  ::close(fd);  // also drops the shared lock we may have taken
  return held;
}

bool setupRunning() {
  for (const auto& p : setupLockPaths())
    if (lockFileHeld(p)) return true;
  return false;
}

updateWaitDeps linuxUpdateWaitDeps() {
  updateWaitDeps d;
  d.serviceState = [] { return Result<waitServiceState>(fail(Error::text("состояние службы не прочитано"))); };
  d.imagePath = [] { return Result<std::vector<std::string>>(fail(Error::text("образ службы не прочитан"))); };
  d.registeredExe = [](std::span<const std::string>) { return std::string(); };
  d.procAlive = agentAlive;
  d.setupRunning = [] { return setupRunning(); };
  d.pipeReady = [] { return false; };
  d.start = [](const std::string& exe, const std::vector<std::string>& args) { return startDetached(exe, args); };
  d.sleep = [](Duration x) { std::this_thread::sleep_for(x); };
  return d;
}

Result<std::string> createWaiterCopy(const std::string& src, const std::string& dir) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(Error::lastOS("open", src));
  int dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    Error e = Error::lastOS("open", dir);
    ::close(in);
    return fail(e);
  }
  std::string name, path;
  int out = -1;
  for (int tries = 0; tries < 8 && out < 0; ++tries) {
    std::string r = hex16();
    if (r.empty()) break;
    name = "update-wait-" + r + ".exe";
    out = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    Error e = Error::wrap("create " + joinPath(dir, name.empty() ? "update-wait-*.exe" : name), Error::lastOS());
    ::close(in);
    ::close(dfd);
    return fail(e);
  }
  path = joinPath(dir, name);
  Status s;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      s = fail(Error::lastOS("read", src));
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        s = fail(Error::lastOS("write", path));
        break;
      }
      off += w;
    }
    if (!s) break;
  }
  // The creation mode went through the umask; the copy must be runnable by its owner.
  if (s && ::fchmod(out, 0700) != 0) s = fail(Error::lastOS("chmod", path));
  if (::close(out) != 0 && s) s = fail(Error::lastOS("close", path));
  ::close(in);
  if (!s) {
    ::unlinkat(dfd, name.c_str(), 0);
    ::close(dfd);
    return fail(s.error());
  }
  ::close(dfd);
  return path;
}

waiterOps waiterOps::real() {
  return {
      {},
      [] { return ownExecutable(); },
      [](const std::string& exe, const std::vector<std::string>& args) { return startDetached(exe, args); },
      [](Duration x) { std::this_thread::sleep_for(x); },
  };
}

void spawnUpdateWaiter(const std::string& stateDir, uint64_t oldServicePid, bool windowOpen, const waiterOps& ops) {
  if (stateDir.empty() || oldServicePid == 0) return;
  auto exe = ops.executable();
  if (!exe) {
    logf("агент: путь exe для перезапуска не определён: {}", exe.error());
    return;
  }
  if (ops.cleanOld) ops.cleanOld(stateDir);
  auto copy = createWaiterCopy(*exe, stateDir);
  if (!copy) {
    logf("агент: копия для перезапуска не создана: {}", copy.error());
    return;
  }
  std::vector<std::string> args{"update-wait", "--service-pid", std::to_string(oldServicePid), "--agent-pid",
                                std::to_string(::getpid()), "--agent-image", *exe};
  if (windowOpen) args.push_back("--open");
  Status s = ops.start(*copy, args);
  for (int i = 0; i < kTxtBusyRetries && !s && s.error().isErrno(ETXTBSY); ++i) {
    ops.sleep(kTxtBusyWait);
    s = ops.start(*copy, args);
  }
  if (!s) {
    ::unlink(copy->c_str());
    logf("агент: процесс ожидания перезапуска не запущен: {}", s.error());
  }
}

}  // namespace krv
