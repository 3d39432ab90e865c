// The camera recorder: one per clip-recording camera. Its loop holds a live fragmented-MP4
// connection to go2rtc ("/api/stream.mp4?src=<camera>"), reads the init and then fragment after
// fragment, keeps the last seconds in the pre-roll ring and offers each fragment to the clip
// writers open on the camera (the cutting rules, clip_cut.cpp). A watchdog closes a connection
// that brings no init or no video, notices a suspend (a jump of CLOCK_BOOTTIME) and fails writers
// that never got a first key frame. Everything is timed on CLOCK_BOOTTIME: a step of the wall
// clock changes nothing here. After every loss
// the loop waits 1, 2, 4 ... 30 s (reset by a connection that lasted 60 s), or not at all after
// a clock gap or a go2rtc restart.
//
// Ownership and threads. A recorder is always held by std::shared_ptr; its loop, watchdog and
// per-connection change watcher each hold one, so a bounded `stop` (2 s) may return while the
// loop is still stuck in a read: nothing it touches is freed under it. The loop runs as a task of
// the clip manager (see clipRecorderHost::spawn); the watchdog and the watcher run on reaper
// threads (core/reaper.h), never joined by an object they keep alive.
//
// Locks. `mu_` guards status, ring, init, writers, the connection fields and lastBox; stream
// reads run without it (an mdat is read into ring room reserved under it), and `deliver` takes it
// once per fragment. Under `mu_` the recorder may call the host's `logEvery` and a writer's
// non-blocking `enqueue`/`sendFinish`, nothing else of the manager. The manager never holds its
// own lock while calling a recorder.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cameras/go2rtc.h"
#include "clips/clip_ring.h"
#include "clips/clip_stream.h"
#include "clips/clip_writer.h"
#include "core/clock.h"
#include "core/context.h"
#include "detection/detect_clips.h"
#include "detection/detect_store.h"

namespace krv {

// Tuning values of the recorder.
inline constexpr std::chrono::seconds clipStallAfter{5};    // no video after the init
inline constexpr std::chrono::seconds clipInitWait{10};     // no init after the attempt began
inline constexpr std::chrono::seconds clipTick{1};          // watchdog period
inline constexpr std::chrono::seconds clipGapAfter{10};     // a clock step above this is a gap
inline constexpr std::chrono::seconds clipBackoffMin{1};
inline constexpr std::chrono::seconds clipBackoffMax{30};
inline constexpr std::chrono::seconds clipStableAfter{60};  // a connection this long resets the wait
inline constexpr std::chrono::seconds clipStopWait{2};      // the bound of `stop`
inline constexpr std::chrono::seconds clipLostLogEvery{60}; // the interrupted-stream line
// Cutting.
inline constexpr std::chrono::seconds clipPreRoll{5};
inline constexpr std::chrono::seconds clipPostRoll{10};
inline constexpr uint64_t clipMediaCapSec = 60;
// A stream whose media time runs more than 20 % ahead of its arrival over the first 10 s is
// mistimed (B-frame streams through go2rtc come out stretched): its clips take the cap on
// arrival time instead.
inline constexpr std::chrono::seconds clipTimingWindow{10};
inline constexpr double clipTimingAhead = 1.2;
inline constexpr std::chrono::seconds clipStartDeadline{10};  // first key frame of a writer
inline constexpr std::chrono::seconds clipStartAhead{2};  // an event start this far ahead of now: a clock step
inline constexpr size_t clipWritersMax = 2;

// The recorder publishes a `clipState` (detection/detect_clips.h), the camera view's clip_state
// while it has a recorder: status "connecting", "ready", "reconnecting", "unavailable" or "off",
// the reason of the last loss, and the stream's video codec string and whether it holds an audio
// track while ready.

// A write reference to the active clip folder, obtained by the manager from its root.
struct clipFolderRef {
  std::string rootKey;             // empty for the default folder
  std::shared_ptr<clipFS> fs;
  std::function<void()> release;   // once; owned by the writer once one starts
  std::function<std::string()> lost;  // the writer's folderLost; may be empty
};

// What a recorder needs of its clip manager. The manager implements it; tests use a double.
// Every method is safe from any thread; none may call back into the recorder.
class clipRecorderHost {
 public:
  virtual ~clipRecorderHost() = default;
  // The manager's stop signal: every recorder's own stop signal is made under it.
  virtual Context context() const = 0;
  // The manager's clock: boot() for arrivals, stall tests, writer ages and suspends, wall() only
  // to place an event's wall-clock times on it. Read once, when the recorder is made.
  virtual std::shared_ptr<const clockSeam> clock() const = 0;
  // go2rtc's handle; null when the host has none (counts as go2rtc being down).
  virtual std::shared_ptr<go2rtc> go2rtcHandle() const = 0;
  // Starts fn on its own thread, counted in the manager's wait group, with the manager's stop
  // signal; fn holds shared ownership of what it touches. False when the manager refuses
  // (stopping): fn is then dropped without running.
  // errNoThread or errTasksStopped when fn could not be started (it is then dropped).
  virtual Status spawn(std::function<void(const Context&)> fn) = 0;
  // One lost connection (the health reply's clip_reconnects). Atomic, no lock.
  virtual void countReconnect() = 0;
  // A log line, and a log line limited to one per key and hour. May be called under the
  // recorder lock; takes only the manager's log lock.
  virtual void log(std::string_view line) = 0;
  virtual void logEvery(std::string_view key, std::string_view line) = 0;
  // A writer's final result, once per writer, from the writer's task, before the writer
  // releases its folder reference. rootKey is the key of the folder it wrote to.
  virtual void finished(const std::shared_ptr<clipWriter>& w, const std::string& rootKey,
                        const clipWriteResult& r) = 0;
};

// What beginIn returns: the event's first clip result and, when one was started, its writer.
struct clipBegin {
  clipInfo info;
  std::shared_ptr<clipWriter> writer;  // null: no writer; the caller releases the folder itself
};

class clipRecorder : public std::enable_shared_from_this<clipRecorder> {
 public:
  // A stopped recorder with status "connecting" and an empty ring; `run` starts its loop.
  static std::shared_ptr<clipRecorder> make(std::shared_ptr<clipRecorderHost> host, std::string camera);
  clipRecorder(const clipRecorder&) = delete;
  clipRecorder& operator=(const clipRecorder&) = delete;
  ~clipRecorder();

  // ---- seams (set before `run`) ----
  // Opens the camera's stream on one go2rtc process; the default asks the process's
  // openStream for "/api/stream.mp4" with src set to the camera name.
  using openFn = std::function<Result<std::unique_ptr<clipByteStream>>(const Context&, const go2rtcProc&,
                                                                       const std::string& camera)>;
  openFn open;
  // The wait between attempts: true when it ran out or `wake` closed, false when ctx ended.
  using sleepFn = std::function<bool(const Context&, Duration, const signalChan* wake)>;
  sleepFn sleep;
  // The real-time period of the watchdog (clipTick); tests shorten it.
  Duration tickEvery = clipTick;

  const std::string& camera() const { return name_; }

  // The loop; returns when the recorder stops. Runs once: a second call, or a call after
  // `stop`, returns at once.
  void run();
  // Fires the stop signal and waits at most 2 s for the loop; logs and returns when it overran.
  // True when the loop has ended.
  bool stop();
  // Closed when the loop has ended (or when the recorder was stopped before it ran).
  const std::shared_ptr<signalChan>& done() const { return done_; }
  bool stopping() const { return ctx_.done(); }

  clipState stateCopy() const;
  void setState(clipState s);
  // The status is "ready"; read without the lock (health asks on every request).
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  // Ends the current connection (nothing between connections): the first reason given wins;
  // immediate asks for a reconnect without waiting.
  void closeConn(std::string reason, bool immediate);

  // ---- cutting (clip_cut.cpp) ----
  clipBegin beginIn(bool audio, clipFolderRef ref, const detectEvent& ev);
  // The event's end as the journal stores it: its start plus its length, which places it on the
  // boot clock from the start the clip was begun with.
  void setEnd(const std::shared_ptr<clipWriter>& w, WallTime end);
  void finish(const std::shared_ptr<clipWriter>& w, std::string state, std::string reason, bool capped);

  // For tests and the manager: writers currently fed, oldest first.
  size_t writerCount() const;

 private:
  clipRecorder(std::shared_ptr<clipRecorderHost> host, std::string camera);

  struct attempt {
    std::string reason;
    bool stable = false;
    bool immediate = false;
    std::shared_ptr<signalChan> wake;
  };
  attempt connect(bool first);
  Result<std::pair<std::shared_ptr<const std::vector<uint8_t>>, std::shared_ptr<const mp4Init>>> readInit(
      clipBoxReader& rd);
  Status readFragments(clipBoxReader& rd, const mp4Init& in);
  Status store(clipBoxReader& rd, const mp4Box& b, const mp4Frag& fr);
  // Takes the lock. With `stored`, commits the reserved fragment and offers it to the writers.
  void deliver(const mp4Frag& fr, clipTime arrival, bool stored);
  void connectionLost();
  void stopWriters();
  void watch(std::shared_ptr<signalChan> watchDone);
  void closeConnLocked(std::string reason, bool immediate);
  // Every change of state_ goes through here, which keeps ready_ with it.
  void setStateLocked(clipState s);
  void finishLocked(const std::shared_ptr<clipWriter>& w, clipFinish fin);
  // Offers a live ring entry; the writer gets a loan of its bytes.
  void offerLocked(const std::shared_ptr<clipWriter>& w, const frag& f);
  clipTime now() const { return clipTime(clock_->boot()); }

  const std::shared_ptr<clipRecorderHost> host_;
  const std::shared_ptr<const clockSeam> clock_;
  const std::string name_, tag_;
  // Made once: a full ring evicts on every fragment, which must not allocate each time.
  const std::string squeezeKey_, squeezeLine_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<signalChan> done_ = std::make_shared<signalChan>();
  std::atomic<bool> ran_{false};

  mutable std::mutex mu_;
  clipRing ring_;
  std::shared_ptr<const std::vector<uint8_t>> init_;
  std::shared_ptr<const mp4Init> in_;
  bool live_ = false;
  std::vector<std::shared_ptr<clipWriter>> writers_;
  clipState state_{"connecting", "", ""};
  std::atomic<bool> ready_{false};  // state_.status == "ready", set with it under mu_
  CancelFunc connCancel_;
  bool inConn_ = false;
  uint64_t connSeq_ = 0;  // counts connections, so a late watcher cannot end a newer one
  std::string connReason_;
  bool connGap_ = false;
  clipTime lastBox_{};
  bool mistimedLogged_ = false;  // the mistimed-stream line, once per recorder

  // Loop only.
  std::vector<uint8_t> prevInit_;
  std::optional<clipTime> lastLog_;
  clipBoxBuf moofBuf_;
};

// "2s", "1m0s", "1h0m0s": a duration in whole seconds as the log lines print it.
std::string clipDurText(Duration d);

// The init holds an audio ("soun") track.
bool hasSoundTrack(const mp4Init& in);
// What a camera's clips are recorded without: the audio codec the camera sends (its record's,
// "PCMA"), when clip audio is on and the ready stream holds no audio track; empty otherwise.
// go2rtc's stream.mp4 carries AAC but drops G.711, so a G.711 camera's clips have no sound.
std::string clipAudioLost(bool clipAudio, const clipState& st, std::string_view cameraAudio);

}  // namespace krv
