// The tray agent (`--tray`): one per signed-in user while the core runs as the system service.
// It shows the tray icon and menu, opens the interface window with tickets it asks of the
// service over the service channel, quits when the service announces "quit_for_update", and
// takes part in updates: on "update_ready_to_launch" it runs the elevated launcher, starts the
// restart watcher and reports the outcome with the channel's "apply" request.
//
// Tasks: the tray's thread, the instance-signal task, the channel's event stream (owned by the
// channel), the event loop, at most one launch task and the 2 s clean-up timer. The agent joins
// the event loop after closing the channel and before letting it go. A launch task shares
// ownership of what it uses (channel, shell, `finishMu`), so it may run on past the agent's end;
// only its report is waited for at quit, at most `agentFinishWait`, never the launcher itself.
//
// The installer-name rule, the elevated launcher and the restart watcher come through
// `agentOps::update`, which the command line fills from the update module
// (app/update_launch_sys.cpp); while one is missing every launch is refused ("агент: запуск
// обновления отклонён") and reported as "failed".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/instance.h"
#include "desktop/shell.h"
#include "service/pipe_client.h"

namespace krv {

inline constexpr std::chrono::seconds agentFinishWait{5};
inline constexpr std::chrono::seconds agentCleanAgain{2};

// The self-update parts the agent calls; each is empty until an updater is part of the build.
struct agentUpdateOps {
  // The installer-name rule of release descriptors.
  std::function<bool(std::string_view name)> validName;
  // Runs the elevated update launcher for the installer; "launched", "uac_denied" or "failed".
  std::function<std::string(const std::string& name)> launchElevated;
  // Starts the restart watcher: the state directory, the service's pid before the launch, and
  // whether the window was open.
  std::function<Status(const std::string& stateDir, int servicePID, bool windowWasOpen)> startWaiter;
  // The service's main pid now (0 when it cannot be had); defaults to the service-state query.
  std::function<int()> servicePID;
};

// What the agent's run uses of the system; tests replace members.
struct agentOps {
  std::function<Result<std::string>()> stateDir;
  std::function<Result<acquired>(const std::string& dir)> acquire;
  std::function<bool(const std::string& dir)> notifyRunning;
  std::function<Status(const std::string& dir)> setupLog;
  std::function<void()> closeLog;
  std::function<Result<std::shared_ptr<agentChannel>>()> openChannel;
  std::function<std::shared_ptr<windowHost>(const std::string& dir)> window;
  std::function<void(shell& sh, const Context& quit)> tray;
  std::function<void()> hint;
  // Whether the service is installed; a plain start (the sign-in's) ends at once when it is not.
  // Null: installed. The real one asks the service manager, and counts a failed question as
  // installed.
  std::function<bool()> serviceInstalled;
  std::ostream* err = nullptr;  // standard error when null
  // The self-update parts; the real table binds only `servicePID`.
  agentUpdateOps update;
  // How long the exit waits for a launch's report (step 13).
  std::chrono::milliseconds finishWait = agentFinishWait;
};
// The real calls.
agentOps defaultAgentOps();

// The whole agent; its exit code (0, or 1 when it cannot start).
int runAgent(bool open, bool restore, const agentOps& ops);

// The reaction to the service's events until the queue closes: "quit_for_update" calls quit;
// "update_ready_to_launch" starts one launch task unless one runs (then the event is dropped);
// anything else is ignored.
void agentEventLoop(eventQueue& q, const std::function<void()>& quit,
                    std::function<void(const std::string& name)> launch);

// The lock a launch holds while it reports, which the agent's exit only waits for
// (`waitFree`), at most a bounded time, so that no helper is ever left blocked on it. A flag
// under a mutex and a condition rather than a std::timed_mutex, whose timed lock
// (pthread_mutex_clocklock) ThreadSanitizer does not follow.
class finishLock {
 public:
  void lock();
  void unlock();
  // True when the lock is free within `limit`; it is not taken.
  bool waitFree(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mu_
};

// One update launch and its report, under `finishMu` for the report. `windowOpen` tells whether
// the window is open; `stateDir` empty: no restart watcher.
void agentApplyUpdateWith(agentChannel& ch, const std::string& name, const std::string& stateDir,
                          const std::function<bool()>& windowOpen, finishLock& finishMu,
                          const agentUpdateOps& ops);

// Deletes the left-over restart-watcher copies in the state directory: entries that are not
// folders whose lower-cased name begins "update-wait-" and ends ".exe". Failures are ignored.
void cleanUpdateWaiters(const std::string& stateDir);


// Creates the folder with its parents, each new one 0700. An existing folder is taken as it is; a
// link or any other entry at the path itself is refused (ENOTDIR).
Status makeAgentStateDir(const std::string& dir);

}  // namespace krv
