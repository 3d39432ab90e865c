// Child processes that never outlive the host, and the owners of TCP listeners.
//
// Every child is started by one long-lived spawner thread of the process (the parent-death
// signal fires when the *thread* that forked exits, so forking from a request thread would kill
// the child when that thread ends). In the child, before exec: PR_SET_PDEATHSIG(SIGKILL), then a
// check that the parent is still the one that forked (else the child ends at once).
//
// The parent-death signal reaches only the child itself, not what it started (ffmpeg under
// go2rtc). So every child gets a reaper: a small process forked just before it, which leads the
// process group the child joins and holds the read end of a pipe whose only write end the host
// keeps. When the host ends in any way (kill -9 included) the pipe reads end of file, and the
// reaper removes the child's flat folder (`reapDir`, the go2rtc configuration with its API
// password) and then kills its whole group, itself last. Because the reaper lives as long as the
// group may, the group id can never be reused by a stranger while the host still holds the child,
// so killGroup is safe even after the child itself ended (it then takes the leftovers). The
// reaper ignores the terminal's signals and keeps none of the host's descriptors but its pipe.
// A child may be given an oom_score_adj of its own (above the host's), so that the kernel's OOM
// killer picks it first when they share a memory limit.
//
// Two ways to start, as the callers need them:
//   - startProcess: started and running; this is also the "process-wide job" of desktop mode,
//     which on Linux needs no separate attach step (osAttachCmd is a no-op kept for the shape).
//   - procJob::start: the "suspended start" of service mode: the child is made, blocks reading
//     a pipe until the parent has attached it (the assign seam), and only then execs. A failure
//     at any step kills and reaps the child before the error is returned.
//
// childProcess tracks one child by pidfd; it is reaped exactly once. Thread safety: a
// childProcess may be waited on and killed from several threads; procJob guards its state with
// its own mutex.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace krv {

// A command to start. `path` must be absolute; argv[0] is args[0] when given, else the path.
struct procCmd {
  std::string path;
  std::vector<std::string> args;  // argv, including argv[0]
  std::string dir;                // working folder; empty keeps the host's
  int stdoutFd = -1;              // -1: /dev/null
  int stderrFd = -1;              // -1: /dev/null
  std::string reapDir;            // a folder the reaper removes when the host ends; empty: none
  int stdinFd = -1;               // -1: /dev/null
  // Written to the child's /proc/self/oom_score_adj before exec (raising it needs no privilege);
  // absent: the host's value is inherited. A write the system refuses leaves the inherited one.
  std::optional<int> oomScoreAdj;
};

// The host's own oom_score_adj plus `above`, within the kernel's -1000..1000 (the host's read as
// 0 when /proc does not tell it): what a child that must be killed before the host gets.
int oomScoreAdjAbove(int above);

class childProcess {
 public:
  // `reaper` leads the child's group; `reaperHold` is the write end of its pipe (-1: none).
  childProcess(pid_t pid, int pidfd, pid_t reaper = 0, int reaperHold = -1)
      : pid_(pid), pidfd_(pidfd), reaper_(reaper), hold_(reaperHold) {}
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;
  // Kills the group of a child still running and reaps it: an owner that drops its child never
  // leaves it behind.
  ~childProcess();

  pid_t pid() const { return pid_; }
  // The group of the child and what it starts: its reaper's pid.
  pid_t pgid() const { return reaper_ > 0 ? reaper_ : pid_; }
  pid_t reaperPid() const { return reaper_; }
  // Waits at most d (negative: for ever) for the child to end and reaps it. True once ended.
  bool waitFor(Duration d);
  // Blocks until the child ends or ctx ends; true when the child ended.
  bool wait(const Context& ctx);
  bool exited();
  // Exit status as waitpid gave it (valid once exited).
  int status() const { return status_.load(); }
  // SIGKILL to the whole process group (the child, what it started, its reaper); also after the
  // child ended, for what it left behind.
  void killGroup();

 private:
  bool reapLocked(bool block);
  pid_t pid_;
  int pidfd_;
  pid_t reaper_;
  int hold_;
  bool reaperReaped_ = false;
  std::mutex mu_;
  bool reaped_ = false;
  std::atomic<int> status_{0};
};

// The seams of the suspended start, so tests can inject failures of the attach and resume steps.
// The table is process-wide on purpose: both steps belong to the start protocol of the one
// spawner thread every child of the process goes through, whoever asked for the child. Tests
// replace members only under a fixture that restores the table, and only while nothing else of
// the test binary starts children.
struct jobOps {
  // Attaches the child (not yet exec'd) to the job; the default does nothing beyond bookkeeping
  // (a delegated cgroup could be used here).
  std::function<Status(pid_t pid)> assign;
  // Lets the child exec by writing one byte to the pipe it waits on.
  std::function<Status(int fd)> resume;
};
jobOps& procJobOps();

// Starts a running child (desktop mode).
Result<std::shared_ptr<childProcess>> startProcess(const procCmd& cmd);
// Kept for the shape of the desktop launch: every child already dies with the host.
inline void osAttachCmd(const std::shared_ptr<childProcess>&) {}

// A per-launch job: the groups of the children it started, killed together by close.
class procJob {
 public:
  procJob() = default;
  procJob(const procJob&) = delete;
  procJob& operator=(const procJob&) = delete;
  ~procJob() { close(); }

  // Suspended start: make, attach, resume, exec. On failure the child is killed and reaped and
  // the error names the step ("assign: …", "resume: …", "exec: …").
  Result<std::shared_ptr<childProcess>> start(const procCmd& cmd);
  // Kills every group of the job once; later calls do nothing.
  void close();
  bool closed() const;
  // How many times close really killed (tests of "closed once").
  int closeCount() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<childProcess>> children_;
  bool closed_ = false;
  int closes_ = 0;
};
Result<std::unique_ptr<procJob>> newProcJob();

}  // namespace krv
