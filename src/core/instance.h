// Single-instance control: at most one desktop application per data directory and one tray
// agent per user, and the events by which another process asks the running copy to show its
// window, raise its window child, or quit.
//
// Linux objects behind the names:
//   - the lock of a data directory is flock on <dataDir>/.KorvaneHost-<S>.lock, held by whoever
//     runs on that directory, any user; the holder writes "<uid> <pid>" into it;
//   - the per-user objects live in the runtime folder ($XDG_RUNTIME_DIR/korvane when that
//     folder is the user's, else <dataDir>/.run-<uid>, the tray agent's in its state directory;
//     0700, owned by the user): the fallback lock KorvaneHost-<S>.lock and the events
//     KorvaneHost-<S>.Show / .Window / .Quit, and the tray agent's KorvaneTray.*;
//   - an event is a Unix datagram socket bound at its path; signalling sends one datagram, and a
//     socket file nobody is bound to (left by a crash) counts as absent.
// S is the first 16 hex digits of SHA-256 of the data directory's real path.
//
// The Window event is bound by the window child itself (eventListener), since only one process
// can receive on a socket; the instance creates no socket for it.
//
// The owner's watchers turn datagrams into signals on capacity-1 channels (Wake): signals that
// arrive before the owner reads the channel reach it as one.
//
// Thread safety: an instance's channels may be read from any thread; close() may be called from
// any thread, more than once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace krv {

// Exit codes of the program that these answers lead to.
inline constexpr int kExitOtherUser = 3;
inline constexpr int kExitQuitTimeout = 4;

inline constexpr int instanceProbeTries = 5;  // probes of a running copy's show event, 100 ms apart

// The OS object paths of one data directory (or of the tray agent).
struct instanceNames {
  std::string mutexGlobal;  // lock file in the data directory; empty for the tray agent
  std::string mutexLocal;   // lock file in the runtime folder
  std::string show;
  std::string window;
  std::string quit;
};

// 16 lower-case hex digits of SHA-256 of the directory's real path (absolute path when it cannot
// be resolved, the path as given when that fails too). Letter case is kept: on Linux folders
// that differ in case are different folders.
std::string instanceSuffix(const std::string& dir);
// The runtime folder of this user for a data directory: $XDG_RUNTIME_DIR/korvane when
// XDG_RUNTIME_DIR is a folder of this user, else "<dataDir>/.run-<uid>" (never a shared name
// another account could make first; an error when `dataDir` is empty then). Created 0700 when
// missing and checked to be a real folder of ours. Every party of one data directory (the host,
// its window child, the tray agent of that directory) computes the same place.
Result<std::string> instanceRuntimeDir(const std::string& dataDir);
Result<instanceNames> newInstanceNames(const std::string& dataDir);
Result<instanceNames> agentInstanceNames(const std::string& agentStateDir);

// A held lock with its event watchers. Made only by acquire*.
class instance {
 public:
  instance(const instance&) = delete;
  instance& operator=(const instance&) = delete;
  ~instance();

  // Signalled by the show / quit watchers; capacity 1 (a pending signal absorbs new ones).
  Wake Show;
  Wake Quit;
  // Notified together with Show and Quit, so an owner can wait on one object and then `take`
  // the two channels. (Wake::waitFor also returns when the time passes: `take` tells.)
  Wake Any;

  const instanceNames& names() const { return names_; }
  // Stops and joins the watchers, removes the event sockets, releases the lock. Idempotent.
  void close();

 private:
  friend struct instanceAccess;
  instance() = default;

  instanceNames names_;
  int lockFd_ = -1;
  bool lockWritable_ = false;
  std::vector<int> handles_;        // event sockets: show, quit
  std::vector<std::string> bound_;  // their paths, removed at close
  int stopFd_ = -1;                 // eventfd that wakes the watchers
  std::vector<std::jthread> watchers_;
  std::once_flag once_;
};

// The owner's reading of its Show and Quit signals, on a thread of its own until `until` ends
// or a Quit comes: onQuit runs once and the thread ends; onShow runs for each Show. The caller
// joins the thread, before the instance and what the two callbacks use go. errNoThread when no
// thread could be made: the signals then wait unread, and the owner goes on without them.
Result<std::jthread> readInstanceSignals(instance& inst, const Context& until, std::function<void()> onQuit,
                                         std::function<void()> onShow);

enum class acquireCode {
  owner = 0,       // this process now holds the lock
  held = 1,        // another copy of this user holds it (same runtime folder)
  heldByOther = 2  // another copy holds it, of another user or session
};

struct acquired {
  std::unique_ptr<instance> inst;  // set for acquireCode::owner
  acquireCode code = acquireCode::owner;
};

// An error only when an OS object cannot be made.
Result<acquired> acquireInstance(const std::string& dataDir);
Result<acquired> acquireAgentInstance(const std::string& agentStateDir);
Result<acquired> acquireNamed(const instanceNames& names);

// Whether an event of that path has a live owner that can be signalled.
bool eventExists(const std::string& name);
// Sends the event one signal; true when it reached a live owner (or one is already pending).
bool signalEvent(const std::string& name);

// A listener of one event, for a process that waits on an event it does not own through an
// instance (the window child waits on the Window event). Binds the event's socket; the watcher
// feeds `signal`.
class eventListener {
 public:
  eventListener(const eventListener&) = delete;
  eventListener& operator=(const eventListener&) = delete;
  ~eventListener();
  static Result<std::unique_ptr<eventListener>> listen(const std::string& name);
  Wake signal;
  void close();

 private:
  eventListener() = default;
  std::string path_;
  int sock_ = -1;
  int stopFd_ = -1;
  std::jthread watcher_;
  std::once_flag once_;
};

// Raises the running copy of this data directory (its Show event).
bool notifyRunningInstance(const std::string& dataDir);
// Raises the running tray agent (KorvaneTray.Show).
bool notifyAgentInstance(const std::string& agentStateDir);

// How long `--quit` waits for the running copy to end.
inline constexpr std::chrono::seconds kQuitInstanceWait{15};

// Asks the copy on this data directory to quit and waits for it: 0 when none ran or it ended
// within `wait`, 4 (kExitQuitTimeout) when it was still there at the deadline.
int quitInstance(const std::string& dataDir, Duration wait = kQuitInstanceWait);

}  // namespace krv
