#include "service/pipe_peer.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <map>
#include <set>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"

namespace krv {

namespace {

constexpr std::string_view kNoAuditSession = "4294967295";

std::optional<uint64_t> parseU64(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<peerCred> socketPeerCred(int fd) {
  ucred uc{};
  socklen_t len = sizeof uc;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) return fail(peerStep("SO_PEERCRED", Error::lastOS()));
  peerCred c;
  c.pid = uc.pid;
  c.uid = uc.uid;
  c.gid = uc.gid;
  std::vector<gid_t> groups(64);
  for (int tries = 0; tries < 4; ++tries) {
    socklen_t glen = socklen_t(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      c.groups = std::move(groups);
      return c;
    }
    if (errno != ERANGE) return fail(peerStep("SO_PEERGROUPS", Error::lastOS()));
    groups.resize(std::max<size_t>(glen / sizeof(gid_t), groups.size() * 2));
  }
  return fail(peerStep("SO_PEERGROUPS", Error::os(ERANGE)));
}

Result<int> openPidfd(pid_t pid) {
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return fail(Error::lastOS("pidfd_open"));
  // pidfds are close-on-exec from the kernel.
  return int(fd);
}

bool livePidfd(int pidfd) {
  if (pidfd < 0) return false;
  // A pidfd becomes readable when its process has ended.
  pollfd p{pidfd, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  return n == 0;
}

Result<uid_t> statusEUID(pid_t pid) {
  auto text = readFileCapped("/proc/" + std::to_string(pid) + "/status", 1 << 16);
  if (!text) return fail(text.error());
  std::string_view t = *text;
  size_t at = t.find("\nUid:");
  if (at == std::string_view::npos) return fail(Error::os(EPROTO, "Uid"));
  std::string_view line = t.substr(at + 5);
  line = line.substr(0, line.find('\n'));
  // real, effective, saved, file-system
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == '\t' || line[i] == ' ')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != '\t' && line[j] != ' ') ++j;
    if (j > i) f.push_back(line.substr(i, j - i));
    i = j;
  }
  if (f.size() < 2) return fail(Error::os(EPROTO, "Uid"));
  auto v = parseU64(f[1]);
  if (!v || *v > 0xFFFFFFFFull) return fail(Error::os(EPROTO, "Uid"));
  return uid_t(*v);
}

bool logindUp() { return sd_booted() > 0 && ::access("/run/systemd/seats/", F_OK) == 0; }

// A session or account logind does not know (any more) is none.
bool logindNone(int r) { return r == -ENODATA || r == -ENXIO || r == -ENOENT; }

Result<std::string> logindString(int r, char* s, const char* what) {
  if (logindNone(r)) return std::string();
  if (r < 0) return fail(Error::os(-r, what));
  std::string out = s ? s : "";
  ::free(s);
  return out;
}

Result<std::string> pidSessionReal(pid_t pid) {
  char* s = nullptr;
  int r = sd_pid_get_session(pid, &s);
  return logindString(r, s, "sd_pid_get_session");
}

Result<std::string> displayReal(uid_t uid) {
  char* s = nullptr;
  int r = sd_uid_get_display(uid, &s);
  return logindString(r, s, "sd_uid_get_display");
}

Result<std::vector<std::string>> activeSessionsReal(uid_t uid) {
  char** list = nullptr;
  int r = sd_uid_get_sessions(uid, 1, &list);
  std::vector<std::string> out;
  if (list) {
    for (char** p = list; *p; ++p) {
      out.emplace_back(*p);
      ::free(*p);
    }
    ::free(list);
  }
  if (r < 0 && !logindNone(r)) return fail(Error::os(-r, "sd_uid_get_sessions"));
  return out;
}

Result<std::string> sessionClassReal(const std::string& session) {
  char* s = nullptr;
  int r = sd_session_get_class(session.c_str(), &s);
  return logindString(r, s, "sd_session_get_class");
}

Result<std::string> sessionStateReal(const std::string& session) {
  char* s = nullptr;
  int r = sd_session_get_state(session.c_str(), &s);
  return logindString(r, s, "sd_session_get_state");
}

// A session the caller may be given: of class "user" and not closing (a session that logind
// has forgotten reads as neither).
Result<bool> liveUserSession(const logindOps& ops, const std::string& session) {
  auto cls = ops.sessionClass(session);
  if (!cls) return fail(cls.error());
  if (*cls != "user") return false;
  auto state = ops.sessionState(session);
  if (!state) return fail(state.error());
  return !state->empty() && *state != "closing";
}

// Each account's last refusal, so that an agent that asks every few seconds is logged once per
// case; a found session forgets it.
void noteRefusal(uid_t uid, std::optional<sessionFrom> refused) {
  static std::mutex mu;
  static std::map<uid_t, sessionFrom> last;
  std::lock_guard lk(mu);
  if (!refused) {
    last.erase(uid);
    return;
  }
  auto it = last.find(uid);
  if (it != last.end() && it->second == *refused) return;
  if (it == last.end() && last.size() >= 64) return;
  last[uid] = *refused;
  if (*refused == sessionFrom::noLive)
    logf("канал: клиент вне сеансов входа, а у его учётной записи нет живого сеанса: сеанса нет");
  else
    logf("канал: клиент вне сеансов входа, у его учётной записи несколько активных сеансов и нет сеанса "
         "дисплея: сеанса нет");
}

Result<std::string> auditSession(pid_t pid) {
  auto text = readFileCapped("/proc/" + std::to_string(pid) + "/sessionid", 64);
  if (!text) return fail(text.error());
  std::string s(trimRightSpace(trimLeftSpace(*text, httpSpace), jsonSpace));
  if (s == kNoAuditSession) return std::string();
  auto v = parseU64(s);
  if (!v || *v > 0xFFFFFFFFull) return fail(Error::os(EPROTO, "sessionid"));
  return s;
}

std::vector<gid_t> lookupAdminGroups() {
  std::vector<gid_t> out;
  for (const char* name : {"sudo"}) {
    group g{};
    group* res = nullptr;
    std::vector<char> buf(16384);
    if (::getgrnam_r(name, &g, buf.data(), buf.size(), &res) == 0 && res) out.push_back(res->gr_gid);
  }
  return out;
}

std::vector<gid_t> adminGroups() {
  static adminGIDCache cache;
  return cache.get(lookupAdminGroups, kAdminGIDsMaxAge);
}

}  // namespace

std::vector<gid_t> adminGIDCache::get(const std::function<std::vector<gid_t>()>& lookup,
                                      std::chrono::milliseconds maxAge) {
  const std::optional<fileStamp> key = stampOf(groupFile_);
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  if (key && key_ && *key == *key_ && now - at_ < maxAge) return gids_;
  // The key is taken before the lookup: a change in between only makes the next call look again.
  gids_ = lookup();
  key_ = key;
  at_ = now;
  return gids_;
}

std::string_view sidClassName(std::string_view sid) {
  if (isUserAccountSID(sid)) return "user";
  if (sid == kSystemSID) return "system";
  return "other";
}

Error peerStep(std::string_view step, const Error& err) {
  return Error(fmt::format("опознание: {}: код {}", step, err ? err.sysErrno() : 0));
}

peerOps peerOps::real() {
  return {
      .peerCredOf = socketPeerCred,
      .pidfdOpen = openPidfd,
      .pidfdAlive = livePidfd,
      .procEUIDOf = statusEUID,
      .logind = logindOps::real(),
      .auditSessionOf = auditSession,
      .adminGIDs = adminGroups,
      .identifyPipePeer = identifySocketPeer,
  };
}

logindOps logindOps::real() {
  return {
      .running = logindUp,
      .pidSession = pidSessionReal,
      .display = displayReal,
      .activeSessions = activeSessionsReal,
      .sessionClass = sessionClassReal,
      .sessionState = sessionStateReal,
  };
}

Result<logindSession> logindSessionOf(const logindOps& ops, pid_t pid, uid_t uid) {
  auto scope = ops.pidSession(pid);
  if (!scope) return fail(scope.error());
  if (!scope->empty()) {
    auto cls = ops.sessionClass(*scope);
    if (!cls) return fail(cls.error());
    if (*cls == "user") return logindSession{*scope, sessionFrom::scope};
    return logindSession{{}, sessionFrom::other};
  }
  auto display = ops.display(uid);
  if (!display) return fail(display.error());
  if (!display->empty()) {
    auto live = liveUserSession(ops, *display);
    if (!live) return fail(live.error());
    if (*live) return logindSession{*display, sessionFrom::display};
  }
  auto active = ops.activeSessions(uid);
  if (!active) return fail(active.error());
  std::vector<std::string> users;
  for (const auto& s : *active) {
    auto live = liveUserSession(ops, s);
    if (!live) return fail(live.error());
    if (*live) users.push_back(s);
  }
  if (users.size() == 1) return logindSession{users[0], sessionFrom::single};
  return logindSession{{}, users.empty() ? sessionFrom::noLive : sessionFrom::several};
}

Result<std::string> sessionOfPID(const peerOps& ops, pid_t pid, uid_t uid) {
  if (!ops.logind.running()) return ops.auditSessionOf(pid);
  auto found = logindSessionOf(ops.logind, pid, uid);
  if (!found) return fail(found.error());
  // Only login accounts are served in a session; the others' lack of one is no news.
  if (isUserAccountSID(sidOfUID(uid))) {
    if (found->from == sessionFrom::noLive || found->from == sessionFrom::several) noteRefusal(uid, found->from);
    else if (!found->session.empty()) noteRefusal(uid, std::nullopt);
  }
  return found->session;
}

Result<pipePeer> identifySocketPeer(const peerOps& ops, int fd, const peerCred& cred, int pidfd) {
  (void)fd;
  if (cred.pid <= 0) return fail(peerStep("SO_PEERCRED", Error::os(ESRCH)));
  if (pidfd < 0) return fail(peerStep("pidfd_open", Error::os(ESRCH)));
  auto euid = ops.procEUIDOf(cred.pid);
  if (!euid) return fail(peerStep("status", euid.error()));
  // The session may come from the account: only the account the socket recorded, and only when
  // the process still runs as it.
  if (*euid != cred.uid)
    return fail(Error(fmt::format("опознание: uid процесса {} не совпал с uid сокета {}", *euid, cred.uid)));
  auto session = sessionOfPID(ops, cred.pid, cred.uid);
  if (!session) return fail(peerStep("session", session.error()));
  // Everything read above belongs to the process the pidfd names only while that process lives;
  // after it ended its pid may name another process.
  if (!ops.pidfdAlive(pidfd)) return fail(peerStep("pidfd", Error::os(ESRCH)));
  pipePeer p;
  p.ID.sid = sidOfUID(cred.uid);
  p.ID.session = *session;
  p.Elevation = *euid == 0 ? 1 : 0;
  auto admins = ops.adminGIDs();
  for (gid_t a : admins) {
    if (cred.gid == a) p.Admin = true;
    for (gid_t g : cred.groups)
      if (g == a) p.Admin = true;
  }
  // The line names a served caller: one refused every request (a login account with no
  // session) is not "identified".
  if (sessionUser(p) || p.ID.sid == kSystemSID) logPeerOnce(p);
  return p;
}

bool sessionUser(const pipePeer& p) { return isUserAccountSID(p.ID.sid) && !p.ID.session.empty(); }

void logPeerOnce(const pipePeer& p) {
  static std::mutex mu;
  static std::set<std::string> seen;
  std::string key = fmt::format("класс SID {}, Admin {}, root {}, сеанс {}", sidClassName(p.ID.sid), p.Admin,
                                p.Elevation != 0, p.ID.session.empty() ? std::string("нет") : p.ID.session);
  {
    std::lock_guard lk(mu);
    if (seen.size() >= 64 || !seen.insert(key).second) return;
  }
  logf("канал: опознан клиент: {}", key);
}

}  // namespace krv
