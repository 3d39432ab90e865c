// The request protocol of a remote viewer's data channel "kx-ev1": clip information ("info"),
// clip previews ("thumb"), whole clips ("clip") and cancels, as JSON text requests answered by
// JSON text replies, with file contents sent as binary chunks tagged with the request id.
//
// The protocol sees its channel only through `dcChannel` (the data session maps it onto the
// WebRTC engine's data channel) and the clips only through `clipSource` (the host's clip manager
// and event journal, restricted by `cameraFilter` to the cameras a session may read), so both
// are replaced by doubles in tests.
//
// Ownership and threads. The data session owns its `dcProto` (`newDCProto`). `onMessage` runs
// on the channel's message thread; each transfer runs on a task of the protocol's own group;
// `lastActivity` is an atomic read for the session's watchdog. `close` only signals; `wait`
// returns once every transfer has ended, and from then on the protocol never calls its channel
// again (sends in progress have returned, later ones are refused), so the session may release
// the engine's channel. The destructor closes and waits. No channel call is made under `mu`.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clips/clip_preview.h"
#include "core/context.h"
#include "core/error.h"
#include "core/task.h"

namespace krv {

// ---- limits of the protocol ----
inline constexpr size_t dcMaxRequest = 2048;            // bytes of one text request
inline constexpr int64_t dcMaxID = 2147483647;          // request ids are 1..this
inline constexpr size_t dcRateMax = 60;                 // requests admitted per window
inline constexpr Duration dcRateWindow = std::chrono::seconds(60);
inline constexpr int dcBadMax = 10;                     // "bad_request" replies before the end
inline constexpr size_t dcInfoMax = 50;                 // clip ids of one "info"
inline constexpr size_t dcChunkData = 16380;            // content bytes of one chunk
inline constexpr size_t dcChunkHead = 4;                // the request id before them
inline constexpr uint64_t dcHighWater = 1048576;        // a transfer waits above this
inline constexpr uint64_t dcLowWater = 262144;          // the channel signals at this
inline constexpr Duration dcRoomRecheck = std::chrono::milliseconds(20);
inline constexpr uint64_t dcPreviewMax = 524288;
inline constexpr uint64_t dcClipMax = 67108864;
inline constexpr int64_t dcThumbsNoClips = 40;          // previews per session without the grant
inline constexpr uint64_t dcThumbBytesNoClips = 16777216;

// What the protocol needs of a data channel. Implementations are safe to call from several
// threads at once; the low callback may run on any thread.
class dcChannel {
 public:
  virtual ~dcChannel() = default;
  // Bytes queued on the channel and not yet handed to the network.
  virtual uint64_t bufferedAmount() = 0;
  virtual void close() = 0;
  // fn runs each time the buffered amount falls to the low-water threshold. It must not block.
  virtual void onBufferedAmountLow(std::function<void()> fn) = 0;
  // One binary message.
  virtual Status send(std::span<const uint8_t> data) = 0;
  // One text message.
  virtual Status sendText(std::string_view text) = 0;
  virtual void setBufferedAmountLowThreshold(uint64_t n) = 0;
};

// A clip as "info" describes it: state "ready", "recording" or "unavailable" (only `state` is
// sent for the last); ids without an entry read as "none".
struct dcClipInfo {
  std::string state, codec;
  int64_t durationMS = 0, bytes = 0;
  bool operator==(const dcClipInfo&) const = default;
};

// Positioned reads of an open clip file; `close` releases the file and its folder (once; also on
// destruction).
class dcClipReader {
 public:
  virtual ~dcClipReader() = default;
  // Up to n bytes at off: fewer only where the file ends; an error for a failed read.
  virtual Result<size_t> readAt(uint64_t off, uint8_t* p, size_t n) = 0;
  virtual void close() = 0;
};

struct dcClipFile {
  std::unique_ptr<dcClipReader> reader;
  uint64_t size = 0;
  clipMeta meta;
};

struct dcPreview {
  std::vector<uint8_t> bytes;
  clipMeta meta;
};

// The protocol's view of the clips. Errors are those of the clip manager (errClipNotFound,
// errClipRecording, errClipUnavailable, errPreviewTooLarge, errDetectBadValue, ...), which
// `dcCodeOf` turns into the viewer's codes. Implementations are thread-safe.
class clipSource {
 public:
  virtual ~clipSource() = default;
  virtual std::map<std::string, dcClipInfo> info(const std::vector<std::string>& ids) = 0;
  virtual Result<dcClipFile> openClip(const std::string& id) = 0;
  virtual Result<dcPreview> preview(const std::string& id) = 0;
  // The camera of the event `id`, when the source can tell (none: not found or not known).
  virtual std::optional<std::string> eventCamera(const std::string& id) { return std::nullopt; }
};

// The source restricted to the cameras of a session's allow-list: an id is permitted only when
// the wrapped source tells its event's camera and that camera is in `allowed`. Others read as
// "none" in `info` and fail with errClipNotFound elsewhere, without touching the clip.
class cameraFilter final : public clipSource {
 public:
  cameraFilter(std::shared_ptr<clipSource> inner, std::set<std::string> allowed)
      : inner_(std::move(inner)), allowed_(std::move(allowed)) {}
  std::map<std::string, dcClipInfo> info(const std::vector<std::string>& ids) override;
  Result<dcClipFile> openClip(const std::string& id) override;
  Result<dcPreview> preview(const std::string& id) override;
  std::optional<std::string> eventCamera(const std::string& id) override;

 private:
  bool permitted(const std::string& id);
  const std::shared_ptr<clipSource> inner_;
  const std::set<std::string> allowed_;
};

// The viewer's code of a clip-source error: "not_found", "recording", "unavailable",
// "too_large", "bad_request" or "internal".
std::string dcCodeOf(const Error& e);

// One request (a JSON object per text message; unknown members are ignored, absent ones keep
// these values).
struct dcReq {
  int64_t id = 0;
  std::string op;                   // "info", "thumb", "clip" or "cancel"
  std::vector<std::string> events;  // "info"
  std::string event;                // "thumb", "clip"
  int64_t offset = 0;               // "clip"
  int64_t ref = 0;                  // "cancel"
};

// Replaceable parts (tests, and a session that runs on an injected clock).
struct dcProtoOpts {
  std::function<TimePoint()> now;  // steady_clock::now when absent
};

class dcProto {
 public:
  dcProto(const dcProto&) = delete;
  dcProto& operator=(const dcProto&) = delete;
  ~dcProto();

  // One message received on the channel.
  void onMessage(std::string_view data, bool isText);
  // Marks the protocol closed and stops every transfer (each ends with "cancelled"); returns at
  // once.
  void close();
  // Closes (if not yet), waits until every transfer has ended and shuts the channel gate (see the
  // file comment).
  void wait();
  // The time of the last activity: creation, every received message, every sent chunk.
  TimePoint lastActivity() const { return TimePoint(Duration(last_.load(std::memory_order_relaxed))); }
  void touch();
  // Transfers in flight (tests).
  size_t transfers() const;

 private:
  friend std::shared_ptr<dcProto> newDCProto(std::shared_ptr<dcChannel>, std::shared_ptr<clipSource>, bool,
                                             std::function<void()>, dcProtoOpts);
  dcProto(std::shared_ptr<dcChannel> ch, std::shared_ptr<clipSource> src, bool clips, std::function<void()> onFatal,
          dcProtoOpts o);

  void handle(const dcReq& r);
  void opInfo(const dcReq& r);
  void opCancel(const dcReq& r);
  void opStart(const dcReq& r, bool thumb);
  void transfer(const Context& stop, int64_t id, bool thumb, int64_t offset, const std::string& event);
  std::string stream(const Context& stop, int64_t id, dcClipReader& rd, uint64_t offset, uint64_t size);
  bool waitRoom(const Context& stop);
  void finish(int64_t id, bool thumb);
  void reply(int64_t id, std::string_view code);
  Status sendText(const std::string& text);
  Status sendBin(std::span<const uint8_t> data);

  const std::shared_ptr<dcChannel> ch_;
  const std::shared_ptr<clipSource> src_;
  const bool clips_;
  const std::function<TimePoint()> now_;
  const std::function<void()> onFatal_;
  Context ctx_;
  CancelFunc cancel_;
  // The low-water signal: one slot, set without waiting. The channel's callback holds a copy
  // (the slot is shared), so a late callback never reaches a freed protocol.
  Wake low_;
  std::atomic<int64_t> last_{0};

  // The channel gate: every send holds it shared; `wait` takes it exclusively and shuts it.
  std::shared_mutex gateMu_;
  bool gateShut_ = false;

  mutable std::mutex mu_;
  // ---- guarded by mu_ ----
  bool closed_ = false;
  std::set<int64_t> seen_;
  std::deque<TimePoint> reqs_;
  int bad_ = 0;
  bool fatalOnce_ = false;
  bool clipActive_ = false, thumbActive_ = false;
  std::map<int64_t, CancelFunc> xfers_;
  int64_t thumbs_ = 0;
  uint64_t bytesOut_ = 0;

  // Last member: destroyed (and joined) first, while everything the tasks touch still exists.
  std::unique_ptr<TaskGroup> group_;
};

// Creates the protocol on an accepted channel: records the first activity, sets the channel's
// low-water threshold to 256 KiB and makes its low event signal waiting transfers. `clips` is the
// cloud's grant of the session; `onFatal` is called once, on the message thread or a transfer's
// task, when the viewer has been sent more than 10 "bad_request" replies (the session then ends
// with "bad_request"; the hook must not end it on the calling thread, which the end waits for).
std::shared_ptr<dcProto> newDCProto(std::shared_ptr<dcChannel> ch, std::shared_ptr<clipSource> src, bool clips,
                                    std::function<void()> onFatal, dcProtoOpts o = {});

}  // namespace krv
