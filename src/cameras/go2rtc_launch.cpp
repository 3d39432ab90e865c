#include "cameras/go2rtc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/text.h"
#include "core/files.h"
#include "core/http.h"
#include "core/json.h"
#include "core/log.h"
#include "core/self_exe.h"
#include "core/net.h"
#include "core/settings.h"

namespace krv {

using namespace std::chrono_literals;

// ---- signalChan ---------------------------------------------------------------------------------

void signalChan::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool signalChan::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool signalChan::waitFor(const Context& ctx, Duration d) const {
  auto reg = ctx.onCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  auto pred = [&] { return closed_ || ctx.done(); };
  if (d.count() < 0)
    cv_.wait(lk, pred);
  else
    cv_.wait_for(lk, d, pred);
  return closed_ && !ctx.done();
}

bool sleepOrWake(const Context& ctx, Duration d, const signalChan* wake) {
  if (!wake) return ctx.sleepFor(d) || !ctx.done();
  if (ctx.done()) return false;
  wake->waitFor(ctx, d);
  return !ctx.done();
}

// ---- a small HTTP/1.1 client over loopback --------------------------------------------------------

namespace {

struct sockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

std::optional<sockAddr> parseAddr(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = addr.substr(0, colon);
  auto port = parseUint<uint16_t>(std::string_view(addr).substr(colon + 1));
  if (!port || *port == 0) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  sockAddr a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(*port);
    a.len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(*port);
    a.len = sizeof *v6;
  } else {
    return std::nullopt;
  }
  return a;
}

// The shared wait and send, with a timeout reported in this client's own words.
Status withTimeoutText(Status st) {
  if (!st && st.error().is(errIOTimeout)) return fail(Error::os(ETIMEDOUT, "ожидание"));
  return st;
}
Status waitReady(int fd, short ev, TimePoint until, const Context* ctx) {
  return withTimeoutText(waitFd(fd, ev, {.until = until, .ctx = ctx}));
}
Result<int> dial(const std::string& addr, TimePoint until, const Context* ctx) {
  auto a = parseAddr(addr);
  if (!a) return failf("некорректный адрес {}", addr);
  int fd = ::socket(a->ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::lastOS("socket"));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a->ss), a->len) != 0) {
    if (errno != EINPROGRESS) {
      auto e = Error::lastOS("connect");
      ::close(fd);
      return fail(e);
    }
    if (auto st = waitReady(fd, POLLOUT, until, ctx); !st) {
      ::close(fd);
      return fail(st.error());
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr) {
      ::close(fd);
      return fail(Error::os(soerr, "connect"));
    }
  }
  return fd;
}

Status sendAllUntil(int fd, std::string_view data, TimePoint until, const Context* ctx) {
  return withTimeoutText(sendAll(fd, data, {.until = until, .ctx = ctx}));
}

std::string buildRequest(const std::string& method, const std::string& addr, const std::string& target,
                         const std::string& auth) {
  std::string r = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: korvane-host\r\nConnection: close\r\n",
                              method, target, addr);
  if (!auth.empty()) r += "Authorization: " + auth + "\r\n";
  r += "Accept-Encoding: identity\r\n\r\n";
  return r;
}

// One receive with the exchange's deadline: 0 when the peer closed.
Result<size_t> recvUntil(int fd, char* buf, size_t n, TimePoint until, const Context* ctx) {
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::lastOS("recv"));
    if (auto st = waitReady(fd, POLLIN, until, ctx); !st) return fail(st.error());
  }
}

// A whole exchange with an overall time-out.
Result<go2rtcReply> exchange(const std::string& addr, const std::string& method, const std::string& target,
                             const std::string& auth, Duration timeout) {
  auto until = Clock::now() + timeout;
  auto fd = dial(addr, until, nullptr);
  if (!fd) return fail(fd.error());
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{*fd};
  if (auto st = sendAllUntil(*fd, buildRequest(method, addr, target, auth), until, nullptr); !st) return fail(st.error());
  // A reply with a length ends when the length is in, even if the peer keeps the connection.
  return readGo2rtcReply([&](char* buf, size_t n) { return recvUntil(*fd, buf, n, until, nullptr); });
}

std::string encodeQuery(go2rtcProc::query q) {
  std::stable_sort(q.begin(), q.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::string out;
  for (auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += encodeQueryComponent(k) + "=" + encodeQueryComponent(v);
  }
  return out;
}

std::string base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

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

int removeEntry(const char* p, const struct stat*, int flag, struct FTW*) {
  if (flag == FTW_DP || flag == FTW_D)
    ::rmdir(p);
  else
    ::unlink(p);
  return 0;
}

void removeTree(const std::string& dir) {
  if (dir.empty()) return;
  ::nftw(dir.c_str(), removeEntry, 16, FTW_PHYS | FTW_DEPTH | FTW_MOUNT);
}

}  // namespace

// ---- go2rtcStream ---------------------------------------------------------------------------------

go2rtcStream::go2rtcStream(int fd, std::unique_ptr<go2rtcReplyReader> reply, const Context& ctx)
    : fd_(fd), reply_(std::move(reply)), ctx_(ctx) {
  reg_ = ctx_.onCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
}

go2rtcStream::~go2rtcStream() { close(); }

void go2rtcStream::close() {
  reg_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<size_t> go2rtcStream::rawRead(char* buf, size_t n) {
  if (fd_ < 0) return fail(errGo2rtcNoStream);
  for (;;) {
    if (ctx_.done()) return fail(ctx_.err());
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) {
      if (r == 0 && ctx_.done()) return fail(ctx_.err());
      return static_cast<size_t>(r);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 200);
      continue;
    }
    return fail(Error::lastOS("recv"));
  }
}

Result<size_t> go2rtcStream::read(char* buf, size_t n) {
  if (eof_ || n == 0) return size_t{0};
  bool transportFailed = false;
  auto r = reply_->readBody(buf, n, [&](char* b, size_t k) {
    auto got = rawRead(b, k);
    transportFailed = !got;
    return got;
  });
  if (!r) {
    // A transport failure or the context's end keeps its own error; a body go2rtc framed wrongly
    // (or cut off inside a chunk) ends the stream as one it did not give.
    if (transportFailed) return r;
    return fail(Error::withCause(std::string(errGo2rtcNoStream.text), r.error()).setId(errGo2rtcNoStream));
  }
  if (*r == 0) eof_ = true;
  return r;
}

// ---- go2rtcProc --------------------------------------------------------------------------------------

go2rtcProc::go2rtcProc() = default;

go2rtcProc::~go2rtcProc() {
  // A record dropped without stop must not leave its process or its password file behind.
  if (started || !dir.empty()) stop();
  if (waiter_.joinable()) {
    waiter_.request_stop();
    waiter_.join();
  }
}

void go2rtcProc::startWaiter() {
  auto child = cmd;
  auto sig = done;
  waiter_ = std::jthread([child, sig](std::stop_token st) {
    while (!st.stop_requested()) {
      if (child->waitFor(200ms)) {
        sig->close();
        return;
      }
    }
  });
}

bool go2rtcProc::exited() const { return done && done->closed(); }

Result<go2rtcReply> go2rtcProc::doRequest(const std::string& method, const std::string& path, const query& q,
                                          bool withAuth, std::optional<Duration> timeout) const {
  if (exited()) return fail(errGo2rtcExited);
  if (!hasClient) return fail(errGo2rtcNotRunning);
  std::string target = path;
  if (!q.empty()) {
    // Appended in two steps: `"?" + text` trips GCC 12's false -Wrestrict (its bug 105651).
    target += '?';
    target += encodeQuery(q);
  }
  return exchange(addr, method, target, withAuth ? auth : std::string(),
                  timeout ? std::min(*timeout, clientTimeout) : clientTimeout);
}

bool go2rtcProc::ping() const {
  auto r = doRequest("GET", "/api");
  return r && r->status == 200;
}

bool go2rtcProc::pingWithin(Duration timeout) const {
  auto r = doRequest("GET", "/api", {}, true, timeout);
  return r && r->status == 200;
}

bool go2rtcProc::unauthorizedWithoutPassword() const {
  if (!hasClient) return false;
  auto r = doRequest("GET", "/api", {}, false);
  return r && r->status == 401;
}

bool go2rtcProc::alive() const {
  if (err || !cmd || exited()) return false;
  return ping();
}

Status go2rtcProc::call(const std::string& method, const std::string& path, const query& q) const {
  if (err) return fail(err);
  auto r = doRequest(method, path, q);
  if (!r) {
    if (r.error().is(errGo2rtcExited) || r.error().is(errGo2rtcNotRunning)) return fail(r.error());
    return fail(errGo2rtcNoAnswer);
  }
  if (r->status < 200 || r->status > 299) return failf("go2rtc ответил {}", r->status);
  return {};
}

Result<std::unique_ptr<go2rtcStream>> go2rtcProc::openStream(const Context& ctx, const std::string& path,
                                                             const query& q) const {
  if (addr.empty() || err) return fail(errGo2rtcNotRunning);
  if (exited()) return fail(errGo2rtcExited);
  if (path.empty() || path[0] != '/' || path.find_first_of(" \r\n") != std::string::npos)
    return fail(errGo2rtcStreamRequest);
  std::string target = path;
  if (!q.empty()) target += "?" + encodeQuery(q);
  auto transport = [&]() -> Error { return ctx.done() ? ctx.err() : Error(errGo2rtcNoStream); };
  auto fd = dial(addr, Clock::now() + 3s, &ctx);
  if (!fd) return fail(transport());
  auto headUntil = Clock::now() + 10s;
  if (!sendAllUntil(*fd, buildRequest("GET", addr, target, auth), headUntil, &ctx)) {
    ::close(*fd);
    return fail(transport());
  }
  // The stream's body has no end and no cap; only its head is bounded (64 KiB, 10 s).
  auto reply = std::make_unique<go2rtcReplyReader>(std::nullopt);
  auto head = reply->readHead([&](char* buf, size_t n) { return recvUntil(*fd, buf, n, headUntil, &ctx); });
  if (!head) {
    ::close(*fd);
    return fail(transport());
  }
  if (reply->status() != 200) {
    ::close(*fd);
    return failf("go2rtc ответил {} на запрос потока", reply->status());
  }
  return std::make_unique<go2rtcStream>(*fd, std::move(reply), ctx);
}

void go2rtcProc::stop() {
  std::lock_guard lk(stopMu_);
  if (started && cmd && !exited()) {
    cmd->killGroup();
    done->waitFor(Context::background(), 5s);
  }
  if (cmd) cmd->killGroup();  // what a go2rtc that ended by itself left behind, and its reaper
  if (job) job->close();
  if (!stopped_) {
    stopped_ = true;
    removeTree(dir);
    if (dirLock >= 0) ::close(dirLock);
    dirLock = -1;
  }
}

std::shared_ptr<go2rtcProc> emptyGo2rtcProc() {
  static auto p = [] {
    auto r = std::make_shared<go2rtcProc>();
    r->done = nullptr;
    return r;
  }();
  return p;
}

// ---- go2rtc (the handle) -------------------------------------------------------------------------

std::shared_ptr<go2rtcProc> go2rtc::cur() const {
  auto p = snap_.load();
  return p ? p : emptyGo2rtcProc();
}

void go2rtc::publish(std::shared_ptr<go2rtcProc> p) {
  std::lock_guard lk(mu_);
  auto old = snap_.load();
  p->epoch = (old ? old->epoch : 0) + 1;
  snap_.store(std::move(p));
  rerr_.store(nullptr);
  if (chg_) {
    chg_->close();
    chg_.reset();
  }
}

std::shared_ptr<signalChan> go2rtc::changed() {
  std::lock_guard lk(mu_);
  if (!chg_) chg_ = std::make_shared<signalChan>();
  return chg_;
}

Error go2rtc::lastErr() const {
  auto p = cur();
  if (p->err) return p->err;
  if (auto e = rerr_.load()) return *e;
  return {};
}

// ---- hooks -------------------------------------------------------------------------------------

std::function<std::string()> go2rtcBinDir = [] {
  auto dir = selfExeDir();
  return dir ? joinPath(*dir, "bin") : std::string();
};

std::function<Result<std::string>()> ephemeralLoopback = []() -> Result<std::string> {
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
};

std::function<Result<std::vector<int>>(const std::string&)> go2rtcListenerPIDs = tcpListenerPIDs;

std::string go2rtcBinary() {
  std::string dir = go2rtcBinDir();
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
  c += fmt::format("  listen: \"{}\"\n", addr);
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

Result<listenResult> apiListener(const std::string& addr, int pid) {
  auto pids = go2rtcListenerPIDs(addr);
  if (!pids) return fail(pids.error());
  listenResult r;
  if (pids->empty()) return r;
  for (int p : *pids) {
    if (pid <= 0 || p != pid) {
      r.state = listenState::other;
      r.otherPid = p;
      return r;
    }
  }
  r.state = listenState::onlyUs;
  return r;
}

namespace {

// Removes a folder's content through descriptors, never following a link (a few levels deep).
void removeContentAt(int d, int depth) {
  DIR* dir = ::fdopendir(::dup(d));
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  for (auto& n : names) {
    if (::unlinkat(d, n.c_str(), 0) == 0 || errno != EISDIR || depth <= 0) continue;
    int sub = ::openat(d, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    removeContentAt(sub, depth - 1);
    ::close(sub);
    ::unlinkat(d, n.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

void cleanOrphanGo2rtcDirs(const std::string& root) {
  if (root.empty()) return;
  int rfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return;
  DIR* d = ::fdopendir(::dup(rfd));
  if (!d) {
    ::close(rfd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(kGo2rtcDirPrefix) || name.starts_with(std::string(".") + std::string(kGo2rtcDirPrefix)))
      names.emplace_back(name);
  }
  ::closedir(d);
  for (auto& name : names) {
    // Only our own folders, never through a link, and only those no live host holds locked.
    struct stat st, fst;
    if (::fstatat(rfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    int fd = ::openat(rfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::fstat(fd, &fst) != 0 || fst.st_dev != st.st_dev || fst.st_ino != st.st_ino ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    removeContentAt(fd, 4);
    ::unlinkat(rfd, name.c_str(), AT_REMOVEDIR);
    ::close(fd);
  }
  ::close(rfd);
}

// ---- launching ------------------------------------------------------------------------------------

namespace {

// A fresh configuration folder, locked (flock) for as long as this host holds it: a starting host
// removes only the folders nobody holds, so the API password of a host that died does not stay on
// disk, and a live host's folder is never touched. The folder is made under a hidden name and
// renamed once locked, so no other host ever sees it unlocked.
Result<std::pair<std::string, int>> makeLockedGo2rtcDir(const std::string& root) {
  std::string name = ".";  // built piece by piece: GCC 12 reports a false overlap in "." + s + "X"
  name += kGo2rtcDirPrefix;
  name += "XXXXXX";
  std::string tmpl = joinPath(root, name);
  if (!::mkdtemp(tmpl.data())) return fail(Error::lastOS(tmpl));
  int fd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    auto e = Error::lastOS(tmpl);
    if (fd >= 0) ::close(fd);
    ::rmdir(tmpl.c_str());
    return fail(e);
  }
  std::string final = joinPath(root, std::string(kGo2rtcDirPrefix) + tmpl.substr(tmpl.size() - 6));
  if (::renameat2(AT_FDCWD, tmpl.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0) {
    auto e = Error::lastOS(final);
    ::close(fd);
    ::rmdir(tmpl.c_str());
    return fail(e);
  }
  return std::pair{final, fd};
}

std::shared_ptr<go2rtcProc> newRecord(const std::string& addr) {
  auto p = std::make_shared<go2rtcProc>();
  p->addr = addr;
  p->hasClient = true;
  return p;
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

}  // namespace

std::shared_ptr<go2rtcProc> launchGo2rtc(const Context& ctx, const go2rtcOpts& opts, const std::string& addr) {
  auto p = newRecord(addr);
  std::string bin = go2rtcBinary();
  if (bin.empty()) {
    p->err = Error(errGo2rtcNotFound);
    return p;
  }
  std::string root = opts.cfgRoot.empty() ? go2rtcRuntimeRoot() : opts.cfgRoot;
  auto dir = makeLockedGo2rtcDir(root);
  if (!dir) {
    p->err = dir.error();
    return p;
  }
  p->dir = dir->first;
  p->dirLock = dir->second;
  auto pass = randomHex16();
  if (!pass) {
    p->err = pass.error();
    return p;
  }
  std::string userPass = "host:" + *pass;
  p->auth = "Basic " + base64(userPass);
  zero(userPass);
  std::string cfgPath = joinPath(p->dir, "go2rtc.yaml");
  std::string cfg = go2rtcConfig(addr, *pass, webrtcPort, stunURL);
  zero(*pass);
  auto wst = writeConfigFile(cfgPath, cfg);
  zero(cfg);
  if (!wst) {
    p->err = wst.error();
    return p;
  }
  procCmd cmd{bin, {"go2rtc", "-config", cfgPath}, p->dir, -1, -1, p->dir};
  if (opts.service) {
    auto job = newProcJob();
    if (!job) {
      p->err = Error::wrap("job для go2rtc", job.error());
      return p;
    }
    p->job = std::move(*job);
    auto child = p->job->start(cmd);
    if (!child) {
      p->err = Error::wrap("запуск go2rtc", child.error());
      return p;
    }
    p->cmd = *child;
  } else {
    auto child = startProcess(cmd);
    if (!child) {
      p->err = Error::wrap("запуск go2rtc", child.error());
      return p;
    }
    p->cmd = *child;
    osAttachCmd(p->cmd);
  }
  p->started = true;
  p->startWaiter();

  // 50 rounds of about 100 ms, and never more than 5 s in all: a go2rtc that accepts but does not
  // answer would otherwise hold the start for 50 pings of 3 s each.
  const auto readyBy = Clock::now() + 5s;
  for (int round = 0; round < 50 && Clock::now() < readyBy; ++round) {
    if (ctx.done()) {
      p->err = Error(errGo2rtcLaunchCanceled);
      p->stop();
      return p;
    }
    if (p->exited()) {
      p->err = Error(errGo2rtcDiedAtStart);
      return p;
    }
    if (opts.service) {
      auto ls = apiListener(addr, p->pid());
      if (!ls) {
        p->err = Error::wrap("слушатель порта API go2rtc не проверен", ls.error());
        p->stop();
        return p;
      }
      if (ls->state == listenState::other) {
        p->err = Error(fmt::format("порт API {} слушает чужой процесс (PID {})", addr, ls->otherPid));
        p->stop();
        return p;
      }
      if (ls->state == listenState::nobody) {
        ctx.sleepFor(100ms);
        continue;
      }
    }
    auto left = std::chrono::duration_cast<Duration>(readyBy - Clock::now());
    auto api = left > Duration::zero() ? p->doRequest("GET", "/api", {}, true, left) : Result<go2rtcReply>();
    if (left <= Duration::zero() || !api || api->status != 200) {
      ctx.sleepFor(100ms);
      continue;
    }
    // Before local_auth existed go2rtc let loopback callers in without the password, so an old
    // go2rtc fails the own-instance check below; say what is really wrong instead.
    if (auto v = go2rtcVersionOf(api->body); !v.empty() && go2rtcTooOld(v)) {
      p->err = Error(fmt::format("go2rtc {} слишком старый: нужен {} или новее", v, kGo2rtcMinVersion));
      p->stop();
      return p;
    }
    if (p->unauthorizedWithoutPassword()) return p;
    p->err = Error(fmt::format("порт {} занят другим go2rtc, укажите другой через --go2rtc-addr", addr));
    p->stop();
    return p;
  }
  p->err = Error(errGo2rtcNotReady);
  p->stop();
  return p;
}

std::shared_ptr<go2rtcProc> launchGo2rtcTries(const Context& ctx, const go2rtcOpts& opts, const std::string& addr) {
  if (!opts.service) return launchGo2rtc(ctx, opts, addr);
  constexpr int kTries = 3;
  std::shared_ptr<go2rtcProc> p;
  for (int i = 1; i <= kTries; ++i) {
    auto a = ephemeralLoopback();
    if (!a) {
      auto r = newRecord("");
      r->err = a.error();
      return r;
    }
    p = launchGo2rtc(ctx, opts, *a);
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
