// Who is at the other end of a service-channel connection: the caller's account (as a SID text),
// its login session, whether it is an administrator, and whether it runs as root.
//
// The kernel records the connecting process's credentials on the socket (SO_PEERCRED: pid, uid,
// gid; SO_PEERGROUPS: its supplementary groups). Accounts are named by SID texts so that the
// owner file and the channel's rules keep one shape: uid 0 is "S-1-5-18" (the system account),
// every other uid "S-1-22-1-<uid>" (sidOfUID of clipstore/clip_acl.h). A user account is a SID of that form whose uid is a login
// account's (isUserAccountSID of the owner store): root, system users, nobody and the dynamic
// users of systemd are none.
//
// The session of a caller is its login session: with logind running, the logind session of
// class "user" that holds the pid; else the kernel's audit session (/proc/<pid>/sessionid). A
// pid in no session scope at all (a program that the account's own systemd manager started: XDG
// autostart entries and menu launches on GNOME and KDE) takes its account's session: the display
// session, else the account's single active session of class "user". A caller without one has an
// empty session: no session scope and no live session of its account, or several active ones and
// no display session (which of the two is logged). Pids are reused, so the accepting side opens a pidfd
// for the pid at accept, reads the session and the effective uid of that pid, and only then
// checks that the pidfd still refers to a live process whose uid is the one the socket recorded.
//
// Every operating-system step runs through the `peerOps` table of the server that identifies, so
// that tests can inject failures into the server they build. All functions are safe to call
// from several threads at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "service/file_stamp.h"
#include "clipstore/clip_acl.h"
#include "core/http.h"
#include "service/owner.h"

namespace krv {

inline constexpr std::string_view kSystemSID = kSIDSystem;

// "user" (a user account, isUserAccountSID), "system" or "other" (diagnostics only).
std::string_view sidClassName(std::string_view sid);

// The identified caller.
struct pipePeer {
  peerIdentity ID;          // sid; session (empty when the caller has no login session)
  bool Admin = false;       // a member of the administrators group ("sudo")
  uint32_t Elevation = 0;   // 1 when the caller's effective uid is 0; diagnostics only
};

// A user account in a login session: the caller that "status", "events", "ticket", "update" and
// "apply" serve. Such a caller or root (for "quit_agents") is the only kind the channel serves;
// every request of any other is refused with "UNKNOWN_PEER".
bool sessionUser(const pipePeer& p);

// What the kernel recorded for the connecting end of a socket.
struct peerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// The caller's process as its /proc entry shows it.
struct procPeer {
  uid_t euid = 0;
  std::string session;  // empty: none
};

// Fails with "опознание: RevertToSelf не удался" on systems that identify by impersonation; a
// socket peer is never impersonated, so identification here never returns it. The server still
// answers nothing after it.
inline const ErrorId errPeerRevert{"опознание: RevertToSelf не удался", "PEER_REVERT"};

// "опознание: <step>: код <errno of err, 0 when none>"; err itself is not kept.
Error peerStep(std::string_view step, const Error& err);

struct peerOps;

// What logind tells of pids, accounts and sessions (sd-login). A session or account that logind
// no longer knows reads as none (empty), never as an error.
struct logindOps {
  std::function<bool()> running;  // systemd booted with logind
  // The session whose scope holds pid, of any class; empty when it is in none.
  std::function<Result<std::string>(pid_t pid)> pidSession;
  // The account's display session (sd_uid_get_display); empty when it has none.
  std::function<Result<std::string>(uid_t uid)> display;
  // The account's active sessions (sd_uid_get_sessions, active only).
  std::function<Result<std::vector<std::string>>(uid_t uid)> activeSessions;
  // A session's class ("user", "greeter", ...) and state ("online", "active", "closing").
  std::function<Result<std::string>(const std::string& session)> sessionClass;
  std::function<Result<std::string>(const std::string& session)> sessionState;
  static logindOps real();
};

// How a caller's logind session was found.
enum class sessionFrom {
  scope,     // the session scope holding its pid (of class "user")
  display,   // no scope: its account's display session
  single,    // no scope: its account's only active session of class "user"
  other,     // in the scope of a session of another class: none
  noLive,    // no scope, and its account has no live session: none
  several,   // no scope, several active sessions and no display session: none
};

struct logindSession {
  std::string session;  // empty unless from scope, display or single
  sessionFrom from = sessionFrom::scope;
};

// The logind session of pid, whose account is uid, by the rule above.
Result<logindSession> logindSessionOf(const logindOps& ops, pid_t pid, uid_t uid);

// The whole identification of a connection from its socket, the credentials recorded at accept
// and the pidfd opened then (-1 when pidfd_open failed: the identification then fails), through
// the steps of `ops`.
using identifyFn = std::function<Result<pipePeer>(const peerOps& ops, int fd, const peerCred& cred, int pidfd)>;

// The identification steps of one server; `real()` holds the operating-system calls.
struct peerOps {
  std::function<Result<peerCred>(int fd)> peerCredOf;       // SO_PEERCRED + SO_PEERGROUPS
  std::function<Result<int>(pid_t pid)> pidfdOpen;          // pidfd_open(2), close-on-exec
  std::function<bool(int pidfd)> pidfdAlive;                // the process has not ended
  std::function<Result<uid_t>(pid_t pid)> procEUIDOf;       // "Uid:" of /proc/<pid>/status
  logindOps logind;
  // The audit session of pid (/proc/<pid>/sessionid); empty for 4294967295 (none).
  std::function<Result<std::string>(pid_t pid)> auditSessionOf;
  // The gids of the administrators' groups ("sudo"; those that do not exist are left out). The
  // real one looks them up through one process-wide `adminGIDCache` over "/etc/group", so a
  // caller's identification does not read the group database each time.
  std::function<std::vector<gid_t>()> adminGIDs;
  // Default `identifySocketPeer`.
  identifyFn identifyPipePeer;
  static peerOps real();
};

inline constexpr std::string_view kGroupFilePath = "/etc/group";
inline constexpr std::chrono::milliseconds kAdminGIDsMaxAge{5000};

// The last lookup of the administrators' gids, kept while the group database's file (`groupFile`)
// stays the same file (device, inode, size and nanosecond time) and for at most `maxAge` (the
// group database may have other sources than the file). A file that cannot be examined is looked
// up every time. Safe from several threads at once; a lookup runs under the cache's lock.
class adminGIDCache {
 public:
  explicit adminGIDCache(std::string groupFile = std::string(kGroupFilePath)) : groupFile_(std::move(groupFile)) {}
  std::vector<gid_t> get(const std::function<std::vector<gid_t>()>& lookup, std::chrono::milliseconds maxAge);

 private:
  const std::string groupFile_;
  std::mutex mu_;
  std::optional<fileStamp> key_;
  std::chrono::steady_clock::time_point at_;
  std::vector<gid_t> gids_;
};

Result<pipePeer> identifySocketPeer(const peerOps& ops, int fd, const peerCred& cred, int pidfd);

// The session of a pid whose account is uid: logind's while logind runs (`logindSessionOf`; a
// refusal is logged once per account until its case changes), else the audit session.
Result<std::string> sessionOfPID(const peerOps& ops, pid_t pid, uid_t uid);

// Writes "канал: опознан клиент: %s" once per kind of client (class of SID, admin, elevation,
// session), at most 64 kinds for the life of the process. `identifySocketPeer` calls it only for
// a caller the channel serves (a `sessionUser` or root).
void logPeerOnce(const pipePeer& p);

}  // namespace krv
