// The go2rtc child process: its configuration file, its launch and readiness check, the record
// of one launched process (`go2rtcProc`) with the API client, and the handle (`go2rtc`) through
// which every other part reaches the current process.
//
// A record is immutable once published (its `done` signal aside, closed by its wait task), so
// any number of threads may use one at once. The handle publishes the record, and the last
// failed restart's error, through `ReadMostly` (core/read_mostly.h): `cur` (and `alive`),
// `lastErr` and `condition` copy them under the value's own lock; `publish` lets go of the
// replaced record after that lock, so it ends when its last user lets go.
// `condition` keeps the restart text it made last per thread slot and makes it again only when
// the error's text or the seconds left changed. `publish` numbers the record from the one it
// replaces under the piece's own lock; `publish` and `changed` take the handle's mutex only for
// the change signal, which a publication closes after the swap. Publishing a restarted process
// is done by the supervisor under the stream-registration lock (streams.h).
//
// go2rtc serves its API on "api.sock" in its configuration folder unless a TCP address is
// given, so no other account can reach or take it. Linux: the executable is "bin/go2rtc" beside
// /proc/self/exe; the configuration folder is a fresh 0700 "korvane-go2rtc-XXXXXX" under the
// configuration root ($XDG_RUNTIME_DIR, else $TMPDIR, else /tmp, on the desktop), the file
// 0600, never a predictable name (it holds the API password). The host holds a flock on the folder while it uses it; the reaper of the go2rtc
// child removes it when the host dies, and the next start removes those nobody holds.
// Children are started by the job layer (core/job_linux.h).
//
// Defined by concern: the record and the handle in go2rtc.cpp, the launch in go2rtc_launch.cpp,
// the API calls in go2rtc_api.cpp, the media stream in go2rtc_stream.cpp, the configuration
// folders in go2rtc_dir.cpp, and the connection (go2rtc's API socket in its folder, or the
// loopback address the command line gave) the calls and the stream share in
// go2rtc_conn.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cameras/go2rtc_media.h"
#include "cameras/go2rtc_reply.h"
#include "core/context.h"
#include "core/error.h"
#include "core/job_linux.h"
#include "core/read_mostly.h"
#include "core/thread_slot.h"

namespace krv {

inline const ErrorId errGo2rtcNotRunning{"go2rtc не запущен"};
inline const ErrorId errGo2rtcExited{"go2rtc завершился"};
inline const ErrorId errGo2rtcNoAnswer{"go2rtc не отвечает"};
inline const ErrorId errGo2rtcNotFound{"go2rtc не найден, запустите scripts/fetch-go2rtc"};
inline const ErrorId errGo2rtcLaunchCanceled{"запуск go2rtc прерван остановкой"};
inline const ErrorId errGo2rtcDiedAtStart{"go2rtc завершился сразу после запуска"};
// The first launch's miss; a later launch's names its own bound ("… за 10 с") under this id.
inline const ErrorId errGo2rtcNotReady{"go2rtc не ответил за 5 с"};
inline constexpr Duration kGo2rtcReadyFirst = std::chrono::seconds(5);
inline constexpr Duration kGo2rtcReadyMax = std::chrono::seconds(20);
inline const ErrorId errGo2rtcStreamRequest{"запрос потока go2rtc не собран"};
inline const ErrorId errGo2rtcNoStream{"go2rtc не отдал поток"};
// Identities set on the launch's own texts (which name the version or the port), so that health
// can tell the reason apart.
inline const ErrorId errGo2rtcTooOld{"go2rtc слишком старый"};
inline const ErrorId errGo2rtcPortBusy{"порт API go2rtc занят"};

// A one-shot signal: closed once, never reopened; any number of waiters.
class signalChan {
 public:
  void close();
  // Takes no lock: health asks on every request whether the current process has ended.
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // True when closed within d (negative: no limit) and before ctx ended.
  bool waitFor(const Context& ctx, Duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> closed_{false};  // set under mu_, so that a waiter cannot miss it
};
// Waits for d, for `wake` to close (absent: never) or for ctx to end; false only when ctx ended.
bool sleepOrWake(const Context& ctx, Duration d, const signalChan* wake);

class camTable;
struct go2rtcSupervisor;

// The replaceable parts of the launcher and of the supervisor. They travel in the handle's
// options, so a test sets them on the handle (or the core) it builds and nothing process-wide
// changes. A member left absent means the real one.
struct go2rtcOps {
  // A free loopback API address for each service-mode try; freeLoopbackAddr when absent.
  std::function<Result<std::string>()> ephemeralLoopback;
  // Builds the supervisor superviseGo2rtc runs (camera table, WebRTC port taken at start);
  // newGo2rtcSupervisor when absent.
  std::function<go2rtcSupervisor(camTable&, bool)> newSupervisor;
  // The folder the executable is looked up in; go2rtcBinDir when absent.
  std::function<std::string()> binDir;
  // The listener-owner lookup of the launch's check; tcpListenerPIDs when absent.
  std::function<Result<std::vector<int>>(const std::string&)> listenerPIDs;
};

struct go2rtcOpts {
  bool service = false;  // own job per launch, up to 3 tries on fresh ports
  std::string cfgRoot;   // where configuration folders are made; empty: the runtime/temporary folder
  // How long a launch waits for the API to answer. The supervisor doubles it after each launch
  // that missed it (up to kGo2rtcReadyMax), so a go2rtc that starts slowly on a loaded machine
  // still comes up.
  Duration readyWithin = kGo2rtcReadyFirst;
  go2rtcOps ops;
};

// An open media stream (GET with an endless body). The body is read with `read`; the stream
// ends at the first error, at the end of the body (the close, or the last chunk), or when the
// context it was opened with ends.
class go2rtcStream {
 public:
  // reply: the reader that took the reply's head from fd.
  go2rtcStream(int fd, std::unique_ptr<go2rtcReplyReader> reply, const Context& ctx);
  go2rtcStream(const go2rtcStream&) = delete;
  go2rtcStream& operator=(const go2rtcStream&) = delete;
  ~go2rtcStream();
  const std::string& contentType() const { return reply_->contentType(); }
  // Up to n bytes; 0 at the end of the stream; an error when the transport fails or ctx ended.
  Result<size_t> read(char* buf, size_t n);
  void close();

 private:
  Result<size_t> rawRead(char* buf, size_t n);
  int fd_;
  std::unique_ptr<go2rtcReplyReader> reply_;
  bool eof_ = false;
  Context ctx_;
  CancelRegistration reg_;
};

// One launched go2rtc (or a failed launch).
class go2rtcProc {
 public:
  go2rtcProc();
  go2rtcProc(const go2rtcProc&) = delete;
  go2rtcProc& operator=(const go2rtcProc&) = delete;
  ~go2rtcProc();

  std::string addr;  // the API socket's path ("<dir>/api.sock"), or "127.0.0.1:port" when given
  std::string auth;  // "Basic base64(host:password)"
  Error err;         // launch error: a record with one is never used for calls
  std::shared_ptr<signalChan> done = std::make_shared<signalChan>();
  Duration clientTimeout = std::chrono::seconds(3);  // the API client's overall time-out
  bool hasClient = false;
  std::shared_ptr<childProcess> cmd;
  std::string dir;
  int dirLock = -1;  // the folder's flock, held while the record owns the folder
  std::unique_ptr<procJob> job;
  uint64_t epoch = 0;
  bool started = false;

  bool exited() const;
  bool ping() const;
  // ping with a shorter overall time-out (readiness keeps to its own 5 s bound).
  bool pingWithin(Duration timeout) const;
  bool unauthorizedWithoutPassword() const;
  // Launched without an error and not exited: what `alive` asks before its ping.
  bool running() const;
  bool alive() const;
  using query = std::vector<std::pair<std::string, std::string>>;
  // One API request with the record's credentials, without reading meaning into the status.
  Result<go2rtcReply> doRequest(const std::string& method, const std::string& path, const query& q = {},
                                bool withAuth = true, std::optional<Duration> timeout = std::nullopt) const;
  // `doRequest` within exactly `timeout`, which may pass the client's own.
  Result<go2rtcReply> requestWithin(const std::string& method, const std::string& path, const query& q,
                                    bool withAuth, Duration timeout) const;
  // `doRequest` with the record's error first, transport failures as "go2rtc не отвечает" and
  // any status but 2xx as "go2rtc ответил %d".
  Status call(const std::string& method, const std::string& path, const query& q = {}) const;
  // The codecs go2rtc receives on a stream, asked with a probe that makes it connect to the
  // camera for the reply (within the API client's time-out, or the one given, which may be
  // longer: a camera may take seconds to describe its stream); `call`'s failures, errBadJSON for
  // a reply that does not read.
  Result<streamMedia> mediaOf(const std::string& stream, std::optional<Duration> timeout = std::nullopt) const;
  // GET of an endless body (fragmented MP4) bound to ctx.
  Result<std::unique_ptr<go2rtcStream>> openStream(const Context& ctx, const std::string& path,
                                                   const query& q = {}) const;
  // Kill (wait for the end at most 5 s), close the job, remove the folder. Idempotent.
  void stop();
  pid_t pid() const { return cmd ? cmd->pid() : 0; }

  // Starts the task that closes `done` when the process ends; errNoThread without a thread.
  Status startWaiter();

 private:
  std::mutex stopMu_;
  bool stopped_ = false;
  std::jthread waiter_;
};

// The record returned when nothing was published.
std::shared_ptr<go2rtcProc> emptyGo2rtcProc();

// What health says of a go2rtc that is not alive and answering.
struct go2rtcCondition {
  // "missing", "too_old", "port_busy", "start_failed", "not_answering" or "restarting"; empty
  // while go2rtc is alive.
  std::string_view state;
  // Whole seconds until the supervisor's next launch (0 while it is under way); absent when no
  // restart is pending.
  std::optional<int64_t> restartIn;
  std::string text;  // the host's own text; may be empty while alive
};

// The handle of the go2rtc child.
class go2rtc {
 public:
  explicit go2rtc(go2rtcOpts opts) : opts_(std::move(opts)) {}
  go2rtc(const go2rtc&) = delete;
  go2rtc& operator=(const go2rtc&) = delete;

  std::shared_ptr<go2rtcProc> cur() const;
  void publish(std::shared_ptr<go2rtcProc> p);
  std::shared_ptr<signalChan> changed();
  bool alive() const { return cur()->alive(); }
  // The current record's `running`, read in place (the route rule of health asks it on every
  // request).
  bool running() const {
    return snap_.read([](const go2rtcProc* p) { return p->running(); });
  }
  // The current record's launch error, else the last failed restart's, else empty.
  Error lastErr() const;
  // Why go2rtc can take no stream change now, in the words health shows (`condition`): a launch
  // or restart error, or a process that has ended (its restart pending or under way, the seconds
  // left in the text); empty while the current process runs and no error is set. The camera API
  // refuses with it; `lastErr` alone is empty while the supervisor waits to restart a process
  // that died after it worked.
  Error downErr() const;
  void stop() { cur()->stop(); }
  const go2rtcOpts& opts() const { return opts_; }

  // What health shows of the record already taken (`cur`), given whether it answered; the
  // errors are read in place: health asks on every request, and a copy of the error would count
  // on state every thread shares.
  go2rtcCondition condition(const go2rtcProc& cur, bool alive) const;

  std::atomic<uint64_t> restarts{0};
  void setRestartErr(const Error& e) { rerr_.publish(std::make_shared<const Error>(e)); }
  // The supervisor's plan, for health: the time of its next launch (now while it launches);
  // cleared once it published a process or stopped. `supervised` while its task runs.
  void setRestartAt(TimePoint t) { restartAt_.store(t.time_since_epoch().count()); }
  void clearRestart() { restartAt_.store(kNoRestart); }
  std::optional<TimePoint> restartAt() const;
  std::atomic<bool> supervised{false};

 private:
  go2rtcOpts opts_;
  ReadMostly<go2rtcProc> snap_{emptyGo2rtcProc()};
  std::mutex mu_;
  std::shared_ptr<signalChan> chg_;
  ReadMostly<const Error> rerr_;
  // The restart text a thread slot made last, with what it was made of.
  struct restartText {
    bool made = false;
    bool hasErr = false;
    std::string errText;
    int64_t left = 0;
    std::string text;
  };
  mutable ThreadSlots<restartText> restartTexts_;
  static constexpr int64_t kNoRestart = INT64_MIN;
  std::atomic<int64_t> restartAt_{kNoRestart};
};

// ---- the launcher's parts ---------------------------------------------------------------------

// Folder of the go2rtc executable: <dir of /proc/self/exe>/bin; empty when unknown.
std::string go2rtcBinDir();
// A free loopback API address ("127.0.0.1:port"): the port the system gives a listener on port 0,
// closed again; "порт API go2rtc: %w" on failure.
Result<std::string> freeLoopbackAddr();

// The executable's absolute path in the ops' folder, or empty when missing or not a regular
// executable file.
std::string go2rtcBinary(const go2rtcOps& ops);
// The configuration text (11 lines, 12 with a STUN URL; no STUN URL writes an empty ice_servers
// list). An addr that is a Unix socket's path turns the TCP listener off and serves the API on
// the socket instead (one line more).
std::string go2rtcConfig(const std::string& addr, const std::string& password, int webrtcPort,
                         const std::string& stunURL);
// The folder under which configuration folders are made when cfgRoot is empty.
std::string go2rtcRuntimeRoot();

// The API socket's name in the configuration folder.
inline constexpr std::string_view kGo2rtcSocketName = "api.sock";
// How far go2rtc's oom_score_adj is set above the host's (capped at the kernel's 1000).
inline constexpr int kGo2rtcOomAbove = 500;

std::shared_ptr<go2rtc> startGo2rtcWith(const go2rtcOpts& opts);
// addr: a loopback "host:port" the user gave; empty (or the socket of an earlier record): the
// API on a Unix socket in the launch's own folder. A service launch with a TCP address takes a
// fresh loopback port on each of its tries instead.
std::shared_ptr<go2rtcProc> launchGo2rtcTries(const Context& ctx, const go2rtcOpts& opts, const std::string& addr);
std::shared_ptr<go2rtcProc> launchGo2rtc(const Context& ctx, const go2rtcOpts& opts, const std::string& addr);

// The oldest go2rtc the host can run: the first with the API option local_auth.
inline constexpr std::string_view kGo2rtcMinVersion = "1.9.12";
// The "version" member of go2rtc's GET /api reply; empty when the reply has none.
std::string go2rtcVersionOf(std::string_view apiReply);
// True when a "major.minor.patch" version (a "-…" or "+…" suffix is ignored) is older than
// kGo2rtcMinVersion; a text that is not such a version is not judged (false).
bool go2rtcTooOld(std::string_view version);

enum class listenState { nobody = 0, onlyUs = 1, other = 2 };
struct listenResult {
  listenState state = listenState::nobody;
  int otherPid = 0;
};
// Who listens on addr, through the ops' owner lookup: ours is the child `pid` or a process in its
// group `pgid` (the group the child leads with its reaper; 0: none, and never the host's own
// group). A listener whose owner we cannot see is another process.
Result<listenResult> apiListener(const std::string& addr, int pid, int pgid, const go2rtcOps& ops);

inline constexpr std::string_view kGo2rtcDirPrefix = "korvane-go2rtc-";
// Removes every folder directly under root named "korvane-go2rtc-*" that this user owns and no
// live host holds locked (a host locks its configuration folder while it uses it). Files and links
// of that name stay, and nothing is followed through a link.
void cleanOrphanGo2rtcDirs(const std::string& root);

}  // namespace krv
