// Launching go2rtc: the hooks it runs through, the executable's path, the configuration text and
// its file, the version check, the listener-owner check, one launch with its readiness wait, the
// service-mode tries on fresh ports, and the first start of the handle.
//
// Runs on the core's start and on the supervisor's task; one launch builds one record, which no
// other thread sees before it is returned.
#include "cameras/go2rtc.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "cameras/go2rtc_dir.h"
#include "cameras/rtsp.h"
#include "core/files.h"
#include "core/json.h"
#include "core/listener_owners.h"
#include "core/log.h"
#include "core/net.h"
#include "core/self_exe.h"
#include "core/settings.h"
#include "core/text.h"

namespace krv {

using namespace std::chrono_literals;

namespace {

Result<std::string> randomHex16() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::lastOS("getrandom"));
    }
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  zero(b, sizeof b);
  return out;
}

}  // namespace

// ---- the real parts go2rtcOps may replace ------------------------------------------------------

std::string go2rtcBinDir() {
  auto dir = selfExeDir();
  return dir ? joinPath(*dir, "bin") : std::string();
}

Result<std::string> freeLoopbackAddr() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::wrap("порт API go2rtc", Error::lastOS("socket")));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    auto e = Error::lastOS("listen");
    ::close(fd);
    return fail(Error::wrap("порт API go2rtc", e));
  }
  ::close(fd);
  return fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
}

std::string go2rtcBinary(const go2rtcOps& ops) {
  std::string dir = ops.binDir ? ops.binDir() : go2rtcBinDir();
  if (dir.empty()) return {};
  std::string p = joinPath(dir, "go2rtc");
  if (p[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) p = joinPath(cwd, p);
  }
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(p.c_str(), X_OK) != 0) return {};
  return p;
}

std::string go2rtcConfig(const std::string& addr, const std::string& password, int port, const std::string& stun) {
  std::string c;
  c += "api:\n";
  // On its Unix socket go2rtc serves the API only: no TCP port of the API exists to be taken.
  if (isUnixSocketAddr(addr)) {
    c += "  listen: \"\"\n";
    c += fmt::format("  unix_listen: \"{}\"\n", addr);
  } else {
    c += fmt::format("  listen: \"{}\"\n", addr);
  }
  c += "  username: \"host\"\n";
  c += fmt::format("  password: \"{}\"\n", password);
  c += "  local_auth: true\n";
  c += "rtsp:\n";
  c += "  listen: \"\"\n";
  c += "webrtc:\n";
  c += fmt::format("  listen: \":{}\"\n", port);
  // Without the key go2rtc falls back to public STUN servers: no STUN address means none at all.
  if (stun.empty()) {
    c += "  ice_servers: []\n";
  } else {
    c += "  ice_servers:\n";
    c += fmt::format("    - urls: [\"{}\"]\n", stun);
  }
  c += "streams: {}\n";
  return c;
}

std::string go2rtcRuntimeRoot() {
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(var);
    struct stat st;
    if (v && *v == '/' && ::stat(v, &st) == 0 && S_ISDIR(st.st_mode)) return v;
  }
  return "/tmp";
}

std::string go2rtcVersionOf(std::string_view apiReply) {
  auto j = parseJson(apiReply);
  if (!j) return {};
  auto v = member<std::string>(*j, "version");
  // It is shown in the log and the health reply: only a plain version text is taken.
  if (!v || v->empty() || v->size() > 64 ||
      v->find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.+-_") != std::string::npos)
    return {};
  return *v;
}

bool go2rtcTooOld(std::string_view version) {
  // go2rtc numbers its releases "major.minor.patch"; a "-…" or "+…" suffix (a build between
  // releases) does not change which options it knows.
  auto nums = [](std::string_view t) -> std::optional<std::array<uint64_t, 3>> {
    std::array<uint64_t, 3> n{};
    if (t.starts_with('v')) t.remove_prefix(1);
    for (int i = 0; i < 3; ++i) {
      size_t k = 0;
      while (k < t.size() && k < 9 && t[k] >= '0' && t[k] <= '9') ++k;
      if (k == 0) return std::nullopt;
      auto v = parseUint<uint64_t>(t.substr(0, k));
      if (!v) return std::nullopt;
      n[i] = *v;
      t.remove_prefix(k);
      if (i < 2) {
        if (!t.starts_with('.')) return std::nullopt;
        t.remove_prefix(1);
      }
    }
    if (!t.empty() && t[0] != '-' && t[0] != '+') return std::nullopt;
    return n;
  };
  auto have = nums(version), need = nums(kGo2rtcMinVersion);
  return have && need && *have < *need;
}

Result<listenResult> apiListener(const std::string& addr, int pid, int pgid, const go2rtcOps& ops) {
  auto pids = ops.listenerPIDs ? ops.listenerPIDs(addr) : tcpListenerPIDs(addr);
  if (!pids) return fail(pids.error());
  listenResult r;
  if (pids->empty()) return r;
  // The host's own group is never the child's: a process of it (the host itself) is a stranger.
  if (pgid == ::getpgrp()) pgid = 0;
  for (int p : *pids) {
    bool ours = pid > 0 && (p == pid || (pgid > 0 && p > 0 && ::getpgid(p) == pgid));
    if (!ours) {
      r.state = listenState::other;
      r.otherPid = p;
      return r;
    }
  }
  r.state = listenState::onlyUs;
  return r;
}

// ---- launching ------------------------------------------------------------------------------------

namespace {

std::shared_ptr<go2rtcProc> newRecord(const std::string& addr) {
  auto p = std::make_shared<go2rtcProc>();
  p->addr = addr;
  p->hasClient = true;
  return p;
}

// "go2rtc не ответил за N с" under the one identity, whatever the bound.
Error notReadyWithin(Duration bound) {
  if (bound == kGo2rtcReadyFirst) return Error(errGo2rtcNotReady);
  auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(bound).count();
  Error e(fmt::format("go2rtc не ответил за {:g} с", secs));
  e.setId(errGo2rtcNotReady);
  return e;
}

Status writeConfigFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::lastOS(path));
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto e = Error::lastOS(path);
      ::close(fd);
      return fail(e);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return fail(Error::lastOS(path));
  return {};
}

// Everything before the child runs: the binary, the locked folder, the socket path, the launch
// password and the config file. The command to start; the record holds the folder and the
// authorization.
Result<procCmd> prepareGo2rtc(go2rtcProc& p, const go2rtcOpts& opts, bool onSocket) {
  std::string bin = go2rtcBinary(opts.ops);
  if (bin.empty()) return fail(Error(errGo2rtcNotFound));
  std::string root = opts.cfgRoot.empty() ? go2rtcRuntimeRoot() : opts.cfgRoot;
  auto dir = makeLockedGo2rtcDir(root);
  if (!dir) return fail(dir.error());
  p.dir = dir->first;
  p.dirLock = dir->second;
  if (onSocket) {
    p.addr = joinPath(p.dir, std::string(kGo2rtcSocketName));
    if (p.addr.size() >= sizeof(sockaddr_un::sun_path))
      return fail(Error(fmt::format("путь сокета API go2rtc слишком длинный ({} байт): {}", p.addr.size(), p.addr)));
  }
  auto pass = randomHex16();
  if (!pass) return fail(pass.error());
  p.auth = basicAuth("host", *pass);
  std::string cfgPath = joinPath(p.dir, "go2rtc.yaml");
  std::string cfg = go2rtcConfig(p.addr, *pass, webrtcPort, stunURL);
  zero(*pass);
  auto wst = writeConfigFile(cfgPath, cfg);
  zero(cfg);
  if (!wst) return fail(wst.error());
  procCmd cmd{bin, {"go2rtc", "-config", cfgPath}, p.dir, -1, -1, p.dir};
  // When memory runs out the kernel is to end go2rtc, which the host restarts, before the host.
  cmd.oomScoreAdj = oomScoreAdjAbove(kGo2rtcOomAbove);
  return cmd;
}

// Starts the child (in a job of its own under the service) and its exit waiter; `started` is set
// once a child runs.
Status spawnGo2rtc(go2rtcProc& p, const go2rtcOpts& opts, const procCmd& cmd) {
  if (opts.service) {
    auto job = newProcJob();
    if (!job) return fail(Error::wrap("job для go2rtc", job.error()));
    p.job = std::move(*job);
    auto child = p.job->start(cmd);
    if (!child) return fail(Error::wrap("запуск go2rtc", child.error()));
    p.cmd = *child;
  } else {
    auto child = startProcess(cmd);
    if (!child) return fail(Error::wrap("запуск go2rtc", child.error()));
    p.cmd = *child;
    osAttachCmd(p.cmd);
  }
  p.started = true;
  if (auto st = p.startWaiter(); !st) {
    p.cmd->killGroup();
    return fail(Error::wrap("go2rtc", st.error()));
  }
  return {};
}

// Waits until the child answers its API as our own go2rtc. Every failure but a child that ended
// by itself stops the record.
Status awaitGo2rtcReady(const Context& ctx, go2rtcProc& p, const go2rtcOpts& opts, const std::string& addr,
                        bool onSocket) {
  auto refuse = [&](Error e) {
    p.stop();
    return fail(std::move(e));
  };
  // Never longer than the bound in all: a go2rtc that accepts but does not answer would otherwise
  // hold the start for one 3 s ping after another. The first second is looked at every 100 ms
  // (a healthy go2rtc answers within it); after that every 500 ms, as the listener check walks
  // every process's descriptors.
  const auto startedAt = Clock::now();
  const auto readyBy = startedAt + opts.readyWithin;
  const auto pause = [&] { return Clock::now() - startedAt < 1s ? Duration(100ms) : Duration(500ms); };
  const int maxRounds = int(opts.readyWithin / 100ms) + 1;
  int unseen = 0;
  for (int round = 0; round < maxRounds && Clock::now() < readyBy; ++round) {
    if (ctx.done()) return refuse(Error(errGo2rtcLaunchCanceled));
    if (p.exited()) return fail(Error(errGo2rtcDiedAtStart));
    // The socket lies in a folder only this account can enter, made for this launch: whoever
    // listens there is our child, so the listener walk below is for a TCP address only.
    if (!onSocket) {
      // Nothing goes to the port, not even the ping with the launch password, before our child
      // is known to hold it: a program that took the port first and says yes to any password
      // would otherwise pass for our go2rtc and get every camera's address with its credentials.
      auto ls = apiListener(addr, p.pid(), p.cmd ? p.cmd->pgid() : 0, opts.ops);
      if (!ls) return refuse(Error::wrap("слушатель порта API go2rtc не проверен", ls.error()));
      // A child on its way out still has its listener for a moment after its descriptors are
      // gone from view: an owner we cannot see is looked at again in the next rounds (nothing is
      // sent meanwhile), and a child that ended is then named as such.
      if (ls->state == listenState::other && ls->otherPid == 0 && ++unseen < 3) {
        ctx.sleepFor(100ms);  // a child on its way out: soon seen as such
        continue;
      }
      if (ls->state == listenState::other) {
        std::string foreign = fmt::format("порт API {} слушает чужой процесс (PID {})", addr, ls->otherPid);
        Error e;
        if (opts.service) {
          e = Error(foreign);  // the tries go on to a fresh port
        } else {
          // The desktop port is the user's choice: say which one to change, and log who holds it.
          logf("go2rtc: {}", foreign);
          e = Error(fmt::format("порт {} занят другим go2rtc, укажите другой через --go2rtc-addr", addr));
        }
        e.setId(errGo2rtcPortBusy);
        return refuse(std::move(e));
      }
      if (ls->state == listenState::nobody) {
        ctx.sleepFor(pause());
        continue;
      }
    }
    auto left = std::chrono::duration_cast<Duration>(readyBy - Clock::now());
    auto api = left > Duration::zero() ? p.doRequest("GET", "/api", {}, true, left) : Result<go2rtcReply>();
    if (left <= Duration::zero() || !api || api->status != 200) {
      ctx.sleepFor(pause());
      continue;
    }
    // Before local_auth existed go2rtc let loopback callers in without the password, so an old
    // go2rtc fails the own-instance check below; say what is really wrong instead.
    if (auto v = go2rtcVersionOf(api->body); !v.empty() && go2rtcTooOld(v)) {
      Error e(fmt::format("go2rtc {} слишком старый: нужен {} или новее", v, kGo2rtcMinVersion));
      e.setId(errGo2rtcTooOld);
      return refuse(std::move(e));
    }
    if (onSocket || p.unauthorizedWithoutPassword()) return {};
    Error e(fmt::format("порт {} занят другим go2rtc, укажите другой через --go2rtc-addr", addr));
    e.setId(errGo2rtcPortBusy);
    return refuse(std::move(e));
  }
  return refuse(notReadyWithin(opts.readyWithin));
}

}  // namespace

std::shared_ptr<go2rtcProc> launchGo2rtc(const Context& ctx, const go2rtcOpts& opts, const std::string& addr) {
  // Without a TCP address the API is a Unix socket in the fresh 0700 folder made below (the socket
  // of a record being replaced names its old folder, so it too means a new one): only this
  // account can reach it, and nobody can take it over when go2rtc dies, which a loopback port
  // cannot promise.
  const bool onSocket = addr.empty() || isUnixSocketAddr(addr);
  auto p = newRecord(onSocket ? std::string() : addr);
  auto cmd = prepareGo2rtc(*p, opts, onSocket);
  if (!cmd) {
    p->err = cmd.error();
    return p;
  }
  if (auto st = spawnGo2rtc(*p, opts, *cmd); !st) {
    p->err = st.error();
    return p;
  }
  if (auto st = awaitGo2rtcReady(ctx, *p, opts, addr, onSocket); !st) p->err = st.error();
  return p;
}

std::shared_ptr<go2rtcProc> launchGo2rtcTries(const Context& ctx, const go2rtcOpts& opts, const std::string& addr) {
  if (!opts.service) return launchGo2rtc(ctx, opts, addr);
  constexpr int kTries = 3;
  std::shared_ptr<go2rtcProc> p;
  for (int i = 1; i <= kTries; ++i) {
    // A service given a TCP address takes a fresh loopback port on each try; without one, each
    // try has its own folder and socket.
    std::string a;
    if (!addr.empty() && !isUnixSocketAddr(addr)) {
      auto port = opts.ops.ephemeralLoopback ? opts.ops.ephemeralLoopback() : freeLoopbackAddr();
      if (!port) {
        auto r = newRecord("");
        r->err = port.error();
        return r;
      }
      a = *port;
    }
    p = launchGo2rtc(ctx, opts, a);
    if (!p->err || !p->started || ctx.done()) return p;
    logf("go2rtc: попытка {} из {} не удалась: {}", i, kTries, p->err.message());
    p->stop();
  }
  return p;
}

std::shared_ptr<go2rtc> startGo2rtcWith(const go2rtcOpts& opts) {
  auto h = std::make_shared<go2rtc>(opts);
  auto p = launchGo2rtcTries(Context::background(), opts, go2rtcListenAddr);
  if (p->err) logf("go2rtc: {}", p->err.message());
  h->publish(std::move(p));
  return h;
}

}  // namespace krv
