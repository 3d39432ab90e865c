// The clip writer: one background worker per clip that writes the queued fragments into
// "<id>.mp4.part" in its clip folder, finishes the file on its one final request and renames it
// to "<id>.mp4"; and the repair of a clip file cut short by a crash.
//
// The clip file is the init segment followed by whole moof/mdat pairs and nothing else. Each
// written moof gets two fields patched in place: the mfhd sequence number (1, 2, 3, ... in
// writing order) and the tfdt decode time (rebased so the clip starts at 0, in its own width).
//
// Threads: `enqueue` and `sendFinish` run on the recorder's worker under the recorder lock and
// never block; `run` is the writer's own worker and alone owns the file. A queued fragment is a
// loan of the recorder's ring bytes: the worker reads them without the recorder lock, and the
// ring keeps them as they are until the worker has written them and ended the loan. The fields marked
// "cutting" are read and written only under the recorder lock.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clips/clip_mp4.h"
#include "clips/clip_ring.h"
#include "clipstore/clip_fs.h"
#include "core/clock.h"
#include "core/context.h"

namespace krv {

inline constexpr int clipRenameTries = 5;
inline constexpr std::chrono::milliseconds clipRenameWait{1000};
inline constexpr size_t clipQueueMax = 8 * 1024 * 1024;  // bytes that may wait beyond the pre-roll
inline constexpr size_t clipQueueItems = 8192;
// The queue starts this long and doubles when full, up to clipQueueItems: a writer that keeps
// up never holds more than a few batches, and a new clip should not touch a megabyte of items.
inline constexpr size_t clipQueueStart = 256;
// One write gathers queued fragments up to this many bytes or clipWriteBatch items, straight
// from the ring's lent bytes (only the moofs it patches are copied).
inline constexpr size_t clipWriteBuf = 256 * 1024;
inline constexpr size_t clipWriteBatch = 64;
// The worker wakes for a full write (clipWriteBuf bytes or clipWriteBatch items queued), for the
// final request, or when a fragment has waited this long: a wake per fragment would cost a
// futex wake and a write for every frame of every clip.
inline constexpr std::chrono::milliseconds clipWriteWait{1000};

// The pause between rename attempts.
using clipSleepFn = std::function<void(std::chrono::milliseconds)>;
void clipSleep(std::chrono::milliseconds d);

// The one final request of a writer.
struct clipFinish {
  std::string state;  // "ready", "partial" or "failed"
  std::string reason;
  bool capped = false;
};

// One queued fragment: its moof and mdat, lent by the recorder's ring, and in the first item the
// init.
struct clipItem {
  clipLoan loan;
  frag f;
  std::shared_ptr<const std::vector<uint8_t>> init;  // first item only
  std::shared_ptr<const mp4Init> in;                 // first item only
  uint64_t base = 0;                                 // first item only
};

// What the worker reports when the clip is finished (the clip manager turns it into its view).
struct clipWriteResult {
  std::string id;
  std::string state;
  std::string reason;
  bool capped = false;
  int64_t preMS = 0;
  bool shortPre = false;
  std::string codec;
  int64_t durationMS = 0;
  int64_t bytes = 0;  // size of the final file; 0 when there is none or Stat failed
  int64_t frags = 0;
};

class clipWriter {
 public:
  using finishedFn = std::function<void(const clipWriteResult&)>;

  // `release` is called once, after `finished`, to give the folder reference back.
  clipWriter(std::string id, std::shared_ptr<clipFS> fs, std::function<void()> release, finishedFn finished);
  clipWriter(const clipWriter&) = delete;
  clipWriter& operator=(const clipWriter&) = delete;
  ~clipWriter();

  // ---- cutting: under the recorder lock ----
  clipTime evStart{};  // the event's start
  WallTime evWall{};   // the same instant as the journal stores it
  bool audio = false;
  clipTime openedAt{};
  bool started = false;
  bool finishing = false;
  uint64_t base = 0;
  uint32_t ts = 0;
  clipTime firstArrival{};  // of the first key frame
  bool mistimed = false;    // media time ran ahead of arrival: the cap is taken on arrival
  bool hasEnd = false;
  clipTime endAt{};
  int64_t preMS = 0;
  bool shortPre = true;
  std::shared_ptr<const std::vector<uint8_t>> init;
  std::shared_ptr<const mp4Init> in;
  size_t limit = clipQueueMax;

  // Asked once before a kept file gets its final name: the reason word of a folder that is no
  // longer where the user sees it (moved into the trash, deleted), or empty. The clip then ends
  // "partial" with that reason instead of "ready" somewhere the user never looks. Set before
  // the worker starts.
  std::function<std::string()> folderLost;
  std::string origin;  // the file's "event" label (clip_origin.h); none when empty
  // The pause between attempts at the final rename (tests count them instead of waiting). Set
  // before the worker starts.
  clipSleepFn renameSleep = clipSleep;

  const std::string& id() const { return id_; }

  // Queues the fragment's ring bytes, which the worker writes from where they lie; false when
  // refused (over `limit` or the queue is full), and a refused loan ends here.
  bool enqueue(clipLoan bytes, const frag& f);
  // Sends the one final request; false when one was already sent.
  bool sendFinish(clipFinish fin);
  size_t queued() const { return queued_.load(); }

  // The worker: writes items until the final request, drains the queue, finishes the file and
  // reports. A cancelled ctx without a final request counts as partial/STOPPED.
  void run(const Context& ctx);

 private:
  size_t take();
  bool writeDue() const;  // under qmu_: a full write is queued
  void writeBatch(size_t n);
  Status open(const clipItem& it);
  clipWriteResult finalize(const clipFinish& fin);
  void recycle(clipItem& it);

  const std::string id_;
  std::shared_ptr<clipFS> fs_;
  std::function<void()> release_;
  finishedFn finished_;

  // Queues, shared between enqueue and the worker.
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::vector<clipItem> q_;  // a ring of clipQueueStart items, doubled when full up to clipQueueItems
  size_t qHead_ = 0, qLen_ = 0;
  size_t qBytes_ = 0;  // bytes in q_ (not those taken for a write)
  std::optional<clipFinish> fin_;
  bool finSent_ = false;
  bool sentInit_ = false;  // under the recorder lock
  std::atomic<size_t> queued_{0};

  // Worker only.
  std::unique_ptr<clipWritable> file_;
  std::vector<clipItem> batch_;  // clipWriteBatch items taken off the queue for one write
  std::vector<iovec> iov_;       // their bytes, reserved once
  // The batch's moofs, copied to be renumbered and rebased: the rest of each fragment is written
  // from where it lies, and lent ring bytes are never written to.
  std::vector<uint8_t> moofs_;
  std::vector<std::pair<size_t, size_t>> moofAt_;  // each written item's moof in moofs_
  Error err_;
  bool openFailed_ = false;
  mp4Init wIn_;
  std::map<uint32_t, uint64_t> tbase_;
  uint32_t videoTS_ = 0;
  uint32_t seq_ = 0;
  int64_t frags_ = 0;
  uint64_t videoEnd_ = 0;
  std::string codec_;
};

// The base of a non-video track, given the video base: base / videoTS * trackTS rounded to the
// nearest integer (halves away from zero); a result above 2^63 counts as 0.
uint64_t clipTrackBase(uint64_t videoBase, uint32_t videoTS, uint32_t trackTS);

// Writes every buffer through `writeSome`, resuming a short write exactly where it stopped (the
// buffers are advanced in place). A write that takes nothing is an error (EIO), never a spin.
Status clipWriteAll(clipWritable& f, std::span<iovec> bufs);

// Renames part to final, retrying while the file is open in another program: at most
// clipRenameTries attempts, `sleep(clipRenameWait)` between two.
Status renameClipFinal(clipFS& fs, std::string_view part, std::string_view final, const clipSleepFn& sleep);

// Repairs an unfinished clip file, keeping the init and every complete moof/mdat pair.
Result<clipRecovered> recoverClipFile(int fd);
// Same, by path (no link followed at the last component, regular files only).
Result<clipRecovered> recoverClipPart(const std::string& path);

}  // namespace krv
