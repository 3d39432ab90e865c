#include "core/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/files.h"
#include "core/log.h"
#include "core/task.h"

namespace krv {

namespace {

Error objError(std::string_view what, const std::string& path, int err) {
  return Error::os(err, fmt::format("экземпляр: {} {}", what, path));
}

// A socket address for path; false when the path does not fit.
bool unixAddr(const std::string& path, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  return true;
}

// A datagram socket connected to the event's path, or -1 (nobody bound there, or no such file).
int connectEvent(const std::string& name) {
  sockaddr_un a;
  if (!unixAddr(name, a)) return -1;
  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Binds the socket of an event. A socket file nobody is bound to is a crashed owner's remnant
// and is replaced. A live one is replaced only by the holder of the lock that guards the name
// (`replaceLive`); a mere listener refuses to take it from a running one.
Result<int> bindEvent(const std::string& name, bool replaceLive) {
  sockaddr_un a;
  if (!unixAddr(name, a)) return fail(objError("слишком длинное имя", name, ENAMETOOLONG));
  struct stat st{};
  if (::lstat(name.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(objError("не сокет:", name, EEXIST));
    if (!replaceLive) {
      int c = connectEvent(name);
      if (c >= 0) {
        ::close(c);
        return fail(objError("событие уже ожидается:", name, EADDRINUSE));
      }
    }
    ::unlink(name.c_str());
  }
  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return fail(objError("socket", name, errno));
  int on = 1;
  (void)::setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);  // cannot fail on a fresh Unix socket
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(s);
    return fail(objError("bind", name, e));
  }
  (void)::chmod(name.c_str(), 0600);  // best effort: bind made it under the umask
  return s;
}

// Reads every datagram queued on the socket; true when at least one came from this user or
// from root (the folder is ours, so nobody else should reach it at all).
bool drainEvent(int sock) {
  bool any = false;
  const uid_t me = ::geteuid();
  for (int i = 0; i < 4096; ++i) {
    char byte[16];
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(ucred))];
    iovec iov{byte, sizeof byte};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    ssize_t n = ::recvmsg(sock, &m, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool trusted = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred cr;
        std::memcpy(&cr, CMSG_DATA(c), sizeof cr);
        trusted = cr.uid == me || cr.uid == 0;
      }
    }
    if (trusted) any = true;
  }
  return any;
}

// One watcher per event: every wake-up drains the socket and offers one signal, so a burst
// reaches the owner as one, as with an auto-reset event.
void watchLoop(std::stop_token st, int sock, int stopFd, Wake* ch, Wake* any) {
  while (!st.stop_requested()) {
    pollfd p[2] = {{sock, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (p[0].revents & (POLLERR | POLLNVAL)) return;
    if ((p[0].revents & POLLIN) && drainEvent(sock)) {
      ch->notify();
      if (any) any->notify();
    }
  }
}

void stopWatchers(int stopFd) {
  uint64_t one = 1;
  if (stopFd >= 0) (void)!::write(stopFd, &one, sizeof one);  // a full eventfd is already raised
}

Status ensureOwnDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(objError("mkdir", dir, errno));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(objError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return fail(objError("не каталог:", dir, ENOTDIR));
  if (st.st_uid != ::geteuid()) return fail(objError("каталог другого пользователя:", dir, EPERM));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return fail(objError("chmod", dir, errno));
  return {};
}

std::string hex16(const std::string& bytes) {
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

struct lockFile {
  int fd = -1;
  bool writable = false;
};

// Opens a lock file without following links. The file stays readable by others (mode 0644) so
// another user's launch on a shared folder can still see that it is held.
Result<lockFile> openLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  bool writable = fd >= 0;
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    int e = errno;
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) errno = e;  // report why the lock could not be made
  }
  if (fd < 0) return fail(objError("lock", path, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(objError("lock: не обычный файл:", path, EINVAL));
  }
  return lockFile{fd, writable};
}

// The holder of a lock writes "<uid> <pid>" into it. true when that names a live process of
// another user, which answers "held by another user" without waiting for the probes.
bool heldByOtherUser(int fd) {
  char buf[64] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return false;
  unsigned long uid = 0;
  long pid = 0;
  if (std::sscanf(buf, "%lu %ld", &uid, &pid) != 2 || pid <= 0) return false;
  if (uid == ::geteuid()) return false;
  struct stat st{};
  if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0) return false;
  return st.st_uid == uid;
}

Status writeHolder(int fd) {
  std::string rec = fmt::format("{} {}\n", ::geteuid(), ::getpid());
  if (::ftruncate(fd, 0) != 0) return fail(Error::lastOS("ftruncate"));
  if (::pwrite(fd, rec.data(), rec.size(), 0) != ssize_t(rec.size())) return fail(Error::lastOS("pwrite"));
  return {};
}

}  // namespace

struct instanceAccess {
  // Builds the instance around a lock this process now holds.
  static Result<acquired> own(const instanceNames& names, lockFile lk) {
    std::unique_ptr<instance> inst(new instance());
    inst->names_ = names;
    inst->lockFd_ = lk.fd;
    inst->lockWritable_ = lk.writable;
    if (lk.writable) ignoreError(writeHolder(lk.fd), "the holder record only names who holds the lock");
    inst->stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inst->stopFd_ < 0) {
      auto e = objError("eventfd", names.show, errno);
      inst->close();
      return fail(e);
    }
    // The window event is waited on by the window child itself (eventListener), so the instance
    // leaves its socket free; show and quit are watched here.
    struct ev {
      const std::string* name;
      Wake* ch;
    };
    for (ev e : {ev{&names.show, &inst->Show}, ev{&names.quit, &inst->Quit}}) {
      auto s = bindEvent(*e.name, true);
      if (!s) {
        inst->close();
        return fail(s.error());
      }
      inst->handles_.push_back(*s);
      inst->bound_.push_back(*e.name);
      auto w = startThread([sock = *s, stopFd = inst->stopFd_, ch = e.ch, any = &inst->Any](std::stop_token st) {
        watchLoop(st, sock, stopFd, ch, any);
      });
      if (!w) {
        inst->close();
        return fail(Error::wrap("экземпляр: наблюдатель " + *e.name, w.error()));
      }
      inst->watchers_.push_back(std::move(*w));
    }
    return acquired{std::move(inst), acquireCode::owner};
  }
};

Result<std::jthread> readInstanceSignals(instance& inst, const Context& until, std::function<void()> onQuit,
                                         std::function<void()> onShow) {
  return startThread([&inst, until, onQuit = std::move(onQuit), onShow = std::move(onShow)] {
    while (inst.Any.waitFor(until, std::chrono::seconds(1))) {
      if (inst.Quit.take()) {
        onQuit();
        return;
      }
      if (inst.Show.take()) onShow();
    }
  });
}

std::string instanceSuffix(const std::string& dir) {
  // The real path where the folder exists; for a folder not made yet, its nearest existing
  // ancestor resolved and the rest normalised, so "d", "d/" and "./d" name one lock.
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(dir, ec);
  if (ec || p.empty()) {
    ec.clear();
    p = std::filesystem::absolute(dir, ec);
    if (ec) p = dir;
  }
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return hex16(s);
}

Result<std::string> instanceRuntimeDir(const std::string& dataDir) {
  // The session's runtime folder when it is ours: `su` keeps the XDG_RUNTIME_DIR of the account
  // it came from, which this one may not use.
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  struct stat st{};
  std::string dir;
  if (xdg && xdg[0] == '/' && ::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
    dir = joinPath(xdg, "korvane");
  } else if (!dataDir.empty()) {
    // Never a shared name (in /tmp another account could make it first): a folder of this
    // account inside the data directory, which every party of that directory computes alike.
    dir = joinPath(dataDir, fmt::format(".run-{}", ::geteuid()));
  } else {
    return fail(Error::os(ENOENT, "экземпляр: нет каталога для сокетов (XDG_RUNTIME_DIR не задан)"));
  }
  if (auto s = ensureOwnDir(dir); !s) return fail(s.error());
  return dir;
}

Result<instanceNames> newInstanceNames(const std::string& dataDir) {
  auto rt = instanceRuntimeDir(dataDir);
  if (!rt) return fail(rt.error());
  const std::string base = "KorvaneHost-" + instanceSuffix(dataDir);
  instanceNames n;
  n.mutexGlobal = joinPath(dataDir, "." + base + ".lock");
  n.mutexLocal = joinPath(*rt, base + ".lock");
  n.show = joinPath(*rt, base + ".Show");
  n.window = joinPath(*rt, base + ".Window");
  n.quit = joinPath(*rt, base + ".Quit");
  return n;
}

Result<instanceNames> agentInstanceNames(const std::string& agentStateDir) {
  // The agent's window is the host's of its state directory: both find the folder by it.
  auto rt = instanceRuntimeDir(agentStateDir);
  if (!rt) return fail(rt.error());
  instanceNames n;
  n.mutexLocal = joinPath(*rt, "KorvaneTray.lock");
  n.show = joinPath(*rt, "KorvaneTray.Show");
  n.window = joinPath(*rt, "KorvaneHost-" + instanceSuffix(agentStateDir) + ".Window");
  n.quit = joinPath(*rt, "KorvaneTray.Quit");
  return n;
}

instance::~instance() { close(); }

void instance::close() {
  std::call_once(once_, [this] {
    stopWatchers(stopFd_);
    for (auto& w : watchers_)
      if (w.joinable()) w.join();
    // The names go before the lock is released, so a waiting quitInstance sees the copy gone
    // only once it really lets go, and a successor never finds our sockets.
    for (auto& p : bound_) ::unlink(p.c_str());
    for (int h : handles_) ::close(h);
    handles_.clear();
    if (stopFd_ >= 0) ::close(stopFd_);
    stopFd_ = -1;
    if (lockFd_ >= 0) {
      if (lockWritable_) (void)!::ftruncate(lockFd_, 0);  // a stale holder record is overwritten by the next
      ::close(lockFd_);
    }
    lockFd_ = -1;
  });
}

Result<acquired> acquireNamed(const instanceNames& names) {
  Result<lockFile> lk = fail(Error("экземпляр: нет имени блокировки"));
  if (!names.mutexGlobal.empty()) {
    lk = openLock(names.mutexGlobal);
    if (!lk && (lk.error().isErrno(EACCES) || lk.error().isErrno(EPERM) || lk.error().isErrno(EROFS))) {
      logLine("экземпляр: доступ к Global\\ запрещён, мьютекс создаётся в Local\\");
      lk = openLock(names.mutexLocal);
    }
  } else {
    lk = openLock(names.mutexLocal);
  }
  if (!lk) return fail(lk.error());

  if (::flock(lk->fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e != EWOULDBLOCK) {
      ::close(lk->fd);
      return fail(objError("flock", names.mutexGlobal.empty() ? names.mutexLocal : names.mutexGlobal, e));
    }
    bool other = heldByOtherUser(lk->fd);
    ::close(lk->fd);
    if (other) return acquired{nullptr, acquireCode::heldByOther};
    // The show event is visible only from the holder's own runtime folder; the probes give a
    // copy that has just taken the lock time to make its events.
    for (int i = 0; i < instanceProbeTries; ++i) {
      if (eventExists(names.show)) return acquired{nullptr, acquireCode::held};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return acquired{nullptr, acquireCode::heldByOther};
  }

  return instanceAccess::own(names, *lk);
}

Result<acquired> acquireInstance(const std::string& dataDir) {
  auto n = newInstanceNames(dataDir);
  if (!n) return fail(n.error());
  return acquireNamed(*n);
}

Result<acquired> acquireAgentInstance(const std::string& agentStateDir) {
  auto n = agentInstanceNames(agentStateDir);
  if (!n) return fail(n.error());
  return acquireNamed(*n);
}

bool eventExists(const std::string& name) {
  int s = connectEvent(name);
  if (s < 0) return false;
  ::close(s);
  return true;
}

bool signalEvent(const std::string& name) {
  int s = connectEvent(name);
  if (s < 0) return false;
  char one = 1;
  ssize_t n = ::send(s, &one, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  // A full queue means signals are already pending, which is what an event already set means.
  bool ok = n == 1 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  ::close(s);
  return ok;
}

eventListener::~eventListener() { close(); }

Result<std::unique_ptr<eventListener>> eventListener::listen(const std::string& name) {
  std::unique_ptr<eventListener> l(new eventListener());
  l->path_ = name;
  l->stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->stopFd_ < 0) return fail(objError("eventfd", name, errno));
  auto s = bindEvent(name, false);
  if (!s) return fail(s.error());
  l->sock_ = *s;
  auto w = startThread([sock = l->sock_, stopFd = l->stopFd_, ch = &l->signal](std::stop_token st) {
    watchLoop(st, sock, stopFd, ch, nullptr);
  });
  if (!w) return fail(Error::wrap("экземпляр: наблюдатель " + name, w.error()));
  l->watcher_ = std::move(*w);
  return l;
}

void eventListener::close() {
  std::call_once(once_, [this] {
    stopWatchers(stopFd_);
    if (watcher_.joinable()) watcher_.join();
    if (sock_ >= 0) {
      ::unlink(path_.c_str());
      ::close(sock_);
    }
    if (stopFd_ >= 0) ::close(stopFd_);
    sock_ = stopFd_ = -1;
  });
}

bool notifyRunningInstance(const std::string& dataDir) {
  // Letting another process take the foreground has no counterpart here: the window toolkit
  // raises the window when it handles the signal.
  auto n = newInstanceNames(dataDir);
  return n && signalEvent(n->show);
}

bool notifyAgentInstance(const std::string& agentStateDir) {
  auto n = agentInstanceNames(agentStateDir);
  return n && signalEvent(n->show);
}

int quitInstance(const std::string& dataDir, Duration wait) {
  auto n = newInstanceNames(dataDir);
  if (!n || !signalEvent(n->quit)) return 0;
  const auto deadline = Clock::now() + wait;
  for (;;) {
    if (!eventExists(n->show)) return 0;
    if (Clock::now() >= deadline) return kExitQuitTimeout;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace krv
