// cloudSync: keeps the cloud's copy of the host's camera list while the host is linked. It sends
// the whole list (at most 32 cameras) with a sequence number, keeps the cloud's answer in
// sync.json (version, seq, the cloud camera id -> local name map) and from it answers
// `publicID` (local name -> cloud id) and `localKey` (cloud id -> local name). The same loop
// sends a heartbeat every 60 s while no signalling bridge is connected.
//
// Locks: `runMu` guards the loop tasks (start/stop); `stMu` guards the state and every read or
// write of sync.json, and the network runs without it. The account manager calls start, stop,
// reset and revoked with its own lock held: none of them takes that lock or joins a loop (a loop
// may be waiting for it in a token refresh). Ended loops are joined at the next start (only the
// finished ones) and by `close`, outside every lock. Order: account lock, journal lock, `stMu`.
//
// The loop's clock and waits go through `syncSeams`, so tests run it on a fake clock.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cameras/camstore.h"
#include "cloud/account.h"
#include "core/context.h"
#include "core/json.h"
#include "core/task.h"
#include "core/text.h"

namespace krv {

inline const ErrorId errSyncNotSaved{"sync.json не записан", "SYNC_NOT_SAVED"};
inline const ErrorId errSyncSeqExhausted{"номер синхронизации камер исчерпан", "SYNC_SEQ_EXHAUSTED"};

inline constexpr size_t kSyncCameras = 32;
inline constexpr size_t kSyncLabelMax = 64;

// The signalling bridge as the sync sees it; absent until remote viewing attaches one.
struct syncBridge {
  virtual ~syncBridge() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool connected() const = 0;
};

// The sync's state, in memory and in sync.json.
struct syncState {
  int64_t seq = 0;
  std::map<std::string, std::string> map;  // cloud camera id -> local camera name
};
std::string encodeSyncState(const syncState& s);
// nullopt when the document is not a state this version reads.
std::optional<syncState> decodeSyncState(std::string_view doc);

// One camera of the request, from its record.
OrderedJson syncCameraJson(const camRecord& r, int64_t order);
// The label as sent: the name when empty, controls replaced by spaces, at most 64 code points.
std::string syncLabel(const camRecord& r);

struct syncSeams {
  std::function<TimePoint()> now;
  // Waits d, or until `wake` is notified; false when ctx ended.
  std::function<bool(const Context&, Duration, Wake&)> wait;
  static syncSeams real();
};

class cloudSync final : public accountSyncer {
 public:
  // What the sync reads of the rest of the core; every member may be absent.
  struct hooks {
    std::function<std::vector<camRecord>()> records;  // the camera list in its order
    std::function<bool()> storeBlocked;               // the camera file is unreadable or not read yet
    std::function<bool()> go2rtcAlive;
    std::function<bool()> blocked;                    // the version gate
    // Host id of the account when it is linked, read by a caller that holds the account lock.
    std::function<std::string()> linkedHostLocked;
    std::function<void(const std::string&)> dropPending;
    // One authenticated call under the API prefix on the current link (`do` of the client).
    std::function<Status(const Context&, std::string_view method, std::string_view path, const Json* body, Json* out)>
        call;
  };

  cloudSync(hooks h, std::string dir, syncSeams s = syncSeams::real());
  ~cloudSync() override;
  cloudSync(const cloudSync&) = delete;
  cloudSync& operator=(const cloudSync&) = delete;

  void loadState();
  void attachBridge(std::shared_ptr<syncBridge> b);

  // accountSyncer.
  void reset() override;
  void start() override;
  void stop() override;
  void revoked() override;

  // Asks for a sync 2 s from now; never blocks, a kick already waiting absorbs this one.
  void kick();
  std::optional<std::string> publicID(std::string_view localKey) const;
  std::optional<std::string> localKey(std::string_view cloudID) const;
  // Stops the loop and joins every loop task; the sync never starts again. Outside all locks.
  void close();

  // Parts of the loop, for tests.
  Status syncOnce(const Context& ctx);
  Status heartbeat(const Context& ctx);
  std::vector<OrderedJson> buildSyncCameras();
  syncState stateCopy() const;
  bool running() const;

 private:
  void loop(const Context& ctx);
  Status saveStateLocked();
  void setStateLocked(syncState s);
  std::string path() const;

  hooks h_;
  std::string dir_;
  syncSeams s_;

  mutable std::mutex stMu_;
  syncState state_;
  // local name -> cloud id, rebuilt with each map; the bytewise smallest id of a name wins.
  std::unordered_map<std::string, std::string, textHash, std::equal_to<>> byLocal_;

  mutable std::mutex runMu_;
  std::unique_ptr<Task> cur_;
  std::list<std::unique_ptr<Task>> ended_;
  bool closed_ = false;
  std::shared_ptr<syncBridge> bridge_;
  Context root_;
  CancelFunc rootStop_;

  std::atomic<bool> kicked_{false};
  Wake wake_;
};

}  // namespace krv
