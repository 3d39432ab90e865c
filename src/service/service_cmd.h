// The service as the system's service manager sees it, and the `service` maintenance command.
//
// The service is the systemd unit korvane-host.service (Type=notify, user `korvane`). Everything
// the command touches goes through `svcDeps`: the manager on the system bus (`systemdConn`, one
// connection per use, never shared between threads), the unit and sysusers.d folders, the data
// directory checks, the process list and the channel's "quit_agents" call. `realSvcDeps` binds
// the real ones; tests replace members or point the bus at a fake manager.
//
// The service's names and its state records are in service_info.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "service/service_info.h"

namespace krv {

// What the manager says of one unit (org.freedesktop.systemd1.Unit and .Service properties).
struct unitProps {
  std::string loadState;    // "loaded", "not-found", ...
  std::string activeState;  // "active", "activating", "inactive", "failed", ...
  std::string subState;     // "running", "auto-restart", ...
  bool jobQueued = false;   // Unit.Job names a job
  uint32_t mainPID = 0;
  int32_t execMainCode = 0;    // CLD_EXITED (1), CLD_KILLED (2), ... of the last main process
  int32_t execMainStatus = 0;  // its exit status or signal
  std::vector<std::string> execStart;  // argv of the first ExecStart command
};

// Stopped as the command and the state query count it: inactive or failed, or waiting to be
// restarted, and no job queued (a queued start is on its way up).
bool unitStopped(const unitProps& p);
// The state of a unit whose properties were read: "not-found" is not registered.
svcInfo infoFromUnit(const unitProps& p);

// Marks the error of `systemdConn::unit` when the unit was loaded but its state not read.
inline const ErrorId errUnitState{"состояние службы"};

// One connection to org.freedesktop.systemd1. Errors keep the D-Bus error name as their code
// and the errno libsystemd maps it to.
class systemdConn {
 public:
  virtual ~systemdConn() = default;
  // LoadUnit, then the properties above. A unit without a file answers loadState "not-found".
  virtual Result<unitProps> unit(std::string_view name) = 0;
  virtual Status startUnit(std::string_view name) = 0;
  virtual Status stopUnit(std::string_view name) = 0;
  virtual Status reload() = 0;
  virtual Status enableUnitFiles(std::string_view name) = 0;
  virtual Status disableUnitFiles(std::string_view name) = 0;
};

// The system bus (DBUS_SYSTEM_BUS_ADDRESS when set, as libsystemd reads it).
Result<std::unique_ptr<systemdConn>> openSystemd();

// Whether an error is the manager's or the system's refusal for lack of rights (EACCES, EPERM,
// org.freedesktop.DBus.Error.AccessDenied, ...InteractiveAuthorizationRequired).
bool isAccessDenied(const Error& e);

// The flags kept in the service's command line.
struct serviceFlags {
  std::string updateBase;  // empty when absent
  int webrtcPort = 0;      // 0 when absent
};

// The flags of a registered ExecStart argv: elements after the first, dashes stripped, "name=value"
// or "name value"; only valid values count, a later valid one replaces an earlier one.
serviceFlags parseImagePath(std::span<const std::string> argv);
// "--webrtc-port=N" when set, then "--update-base=URL" when set.
std::vector<std::string> flagArgs(const serviceFlags& f);
// The argv of the service: the executable, then `flagArgs`.
std::vector<std::string> imagePath(const std::string& exe, const serviceFlags& f);
// The executable of a registered ExecStart argv: its first element, lexically cleaned, only when
// absolute and its last element is exactly "korvane-host"; else empty.
std::string registeredExe(std::span<const std::string> argv);
// One ExecStart= value for the argv, quoted and escaped by the unit-file rules ("%%", "$$").
std::string execStartLine(std::span<const std::string> argv);
// The whole unit file for that argv.
std::string unitFileText(std::span<const std::string> argv);
// The sysusers.d file that makes the `korvane` system user. `uidFrom`: a path whose owner's uid
// the account takes when that uid is free (the data root a former install left owned by it),
// "-" for any; `made`: install made the account, so uninstall removes it (a comment line says so).
std::string sysusersText(std::string_view uidFrom = "-", bool made = true);
// Whether a sysusers.d file's text says that install made the account.
bool sysusersMadeAccount(std::string_view text);

// A process of the program as the process list shows it.
struct procEntry {
  uint32_t PID = 0;
  std::string Image;     // /proc/<pid>/exe without " (deleted)"
  uint32_t Session = 0;  // the session id of /proc/<pid>/stat; 0 when unknown
};
struct procOps {
  std::function<Result<std::vector<procEntry>>()> List;
  // Ends the process if its executable is still `image`; waits for it at most `wait`.
  std::function<Status(uint32_t pid, const std::string& image, std::chrono::milliseconds wait)> Terminate;
};
procOps procfsProcs();
// The processes of `targets`, except pid 0, this process and the running service's own: its
// main process and every process of the session that main process leads. The manager starts
// each service as a session leader, and what the service starts stays in that session (the
// reaper of go2rtc's group is a fork of the same executable); an agent runs in a user's session.
// `servicePID` 0: no service runs.
std::vector<procEntry> agentsToKill(std::span<const procEntry> all, std::span<const std::string> targets,
                                    uint32_t servicePID, uint32_t selfPID);

struct svcDeps {
  std::function<Result<std::unique_ptr<systemdConn>>()> connect;
  std::function<Result<std::string>()> exePath;
  std::string dataDir;
  std::string unitDir;       // where the unit file goes (/etc/systemd/system)
  std::string sysusersDir;   // where the sysusers.d file goes (/etc/sysusers.d)
  std::string sysusersRoot;  // "--root" of systemd-sysusers; empty for the running system
  // Runs systemd-sysusers on the written file.
  std::function<Status(const std::string& file)> sysusers;
  // Whether the `korvane` account exists (on sysusersRoot when set), and its removal with its
  // group.
  std::function<bool()> accountExists;
  std::function<Status()> removeAccount;
  std::string sealKeyDir;  // the service's sealing key's folder, kept by uninstall
  std::function<Status(const std::string& dir, std::string_view sid, bool create)> ensureData;
  std::function<Status(const std::string& dir, std::string_view sid)> checkData;
  // The SID of the folder's owner when no account has its uid (the account install makes takes
  // it), else empty; install's check before the account exists trusts that owner.
  std::function<std::string(const std::string& dir)> freeOwnerSID;
  // Uninstall's release of the clip folders the service recorded into, before the account goes
  // (`releaseServiceClips`).
  std::function<Status(const std::string& dataDir)> releaseClips;
  // Uninstall's hand-over of a kept folder (the data, the sealing key's) to root, before the
  // account goes (`handTreeToRoot`).
  std::function<Status(const std::string& dir)> keepData;
  std::function<std::string()> serviceSID;
  std::function<Status(const std::string& dataDir)> resetOwner;
  procOps procs;
  std::function<Status()> quitViaChannel;  // absent in a build without the channel
  std::chrono::milliseconds pollEvery{200};
  std::chrono::milliseconds startWait{30000};
  std::chrono::milliseconds stopWait{60000};
  std::chrono::milliseconds goneWait{30000};
  std::chrono::milliseconds killWait{5000};
  std::ostream* out = nullptr;
  std::ostream* errw = nullptr;
};

svcDeps realSvcDeps();
// The service command: 0 success, 1 failure, 2 usage.
int runServiceCmdWith(std::span<const std::string> args, svcDeps& d);
int runServiceCmd(std::span<const std::string> args);

}  // namespace krv
