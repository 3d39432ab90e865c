// Camera records, the camera table and the sealed camera file "cameras.dat".
//
// `camRecord` is the stored camera and the hand-over type to detection, clip recording and the
// cloud sync, which only ever see copies (`snapshotRecords`). `camera` is one table entry; an
// entry never changes once in the table (edits swap in a new one with `replaceCamera`), so a
// holder of a cameraPtr may read it without a lock.
//
// `camStore` loads and saves the file (sealed with the label "brimvale-node/roster/v2") and
// keeps the store state: normal, locked (secret store temporarily unavailable: changes refused,
// retry load), read-only (written by a newer version: used, never rewritten), read-only and
// unreadable, and off (no secret store or a lasting read error: changes kept in memory only).
// A file that could not be moved aside is never overwritten in this run either.
//
// `camTable` is the cameras part of the application object: the table with its lock `mu`, the
// stream-registration lock `addMu` (always taken before `mu`, never while `mu` is held; held
// across go2rtc calls, `mu` never is), the store, the notice shown by the health reply
// (published, read without a lock) and the retry load. Lock order: addMu → store.mu → mu. The
// application object of the core is meant to be (or hold) one camTable, so these fields are the
// `app` fields of the same names.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cameras/go2rtc.h"
#include "core/context.h"
#include "core/datahealth.h"
#include "core/error.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/read_mostly.h"
#include "core/sealed.h"
#include "core/task.h"

namespace krv {

struct camRecord {
  std::string name;
  std::string label;
  std::string ip;
  int port = 0;
  std::string path;
  std::string rtspURL;
  int64_t order = 0;
  std::string subPath;
  std::string subRtspURL;
  std::string videoCodec;  // the main stream's, as last found; empty when unknown
  std::string audioCodec;  // the main stream's audio ("AAC", "PCMA"), as last found; empty: none or unknown

  bool operator==(const camRecord&) const = default;
};

// The record's own checks: name "^[a-z0-9-]{1,64}$", port 1..65535, an IPv4 address (the
// IPv4-mapped IPv6 form counts), and an rtsp address with a host.
bool valid(const camRecord& r);
// A sub address that parses as rtsp with a host.
bool validSub(const camRecord& r);

OrderedJson recordJson(const camRecord& r);
// The file's document; "cameras" is always a list.
std::string encodeCamFile(const std::vector<camRecord>& records);
// Decodes the document (unknown members are ignored); nullopt when it does not decode.
struct camFile {
  int64_t version = 0;
  std::vector<camRecord> cameras;
};
std::optional<camFile> decodeCamFile(std::string_view doc);

struct camera {
  std::string name;
  std::string label;
  std::string ip;
  int port = 0;
  std::string path;
  bool hasSub = false;
  std::string subPath;
  // The main stream's video codec when the stream was last set ("H264", "H265"), from the
  // camera's own stream description, else as go2rtc received it; empty when neither said.
  std::string videoCodec;
  // Its first audio codec, found the same way ("AAC", "PCMA", "PCMU"); empty when the stream
  // has none or nothing said.
  std::string audioCodec;
  // Never serialised.
  std::string rtspURL;
  std::string subRtspURL;
  int64_t order = 0;
};
using cameraPtr = std::shared_ptr<const camera>;

inline constexpr uint32_t kDataCameras = kHealthCameras;

inline const std::string_view kNoticeCorrupt =
    "Сохранённый список камер не удалось прочитать (файл переименован в cameras.dat.corrupt-*), список пуст.";
inline const std::string_view kNoticeCorruptKept =
    "Сохранённый список камер не удалось прочитать, список пуст. Файл cameras.dat не удалось переименовать: он "
    "оставлен как есть и в этом запуске не перезаписывается, изменения списка камер не сохранятся.";
inline const std::string_view kNoticeLost =
    "Данные прежней установки не читаются: список камер создан под другой учётной записью или повреждён (файл "
    "сохранён как cameras.dat.undecryptable-*). Добавьте камеры заново.";
inline const std::string_view kNoticeLostKept =
    "Данные прежней установки не читаются: список камер создан под другой учётной записью или повреждён. Файл "
    "cameras.dat не удалось переименовать: он оставлен как есть и в этом запуске не перезаписывается, изменения "
    "списка камер не сохранятся.";
inline const std::string_view kNoticeNewer =
    "Список камер создан более новой версией Korvane и не читается этой версией, обновите приложение.";
inline const std::string_view kNoticeDenied =
    "Нет доступа к файлу списка камер. Проверьте права на каталог данных Korvane: после исправления камеры появятся "
    "сами.";
inline const std::string_view kNoticeLocked = "Данные временно недоступны: список камер ещё не прочитан.";
inline const std::string_view kNoticeOff =
    "Список камер не сохраняется: хранилище секретов недоступно, изменения пропадут после перезапуска.";

class camStore {
 public:
  explicit camStore(std::string path) : path_(std::move(path)) {}
  camStore(const camStore&) = delete;
  camStore& operator=(const camStore&) = delete;

  struct loaded {
    std::vector<camRecord> records;
    std::string notice;
  };
  Result<loaded> load();
  Status save(const std::vector<camRecord>& records);
  std::string quarantine();
  std::string quarantineLost();
  bool blocksSync() const { return unreadable.load() || locked.load(); }
  // Saves are skipped in this state (read-only, locked, off, or an original kept in place).
  bool skipsSaves() const { return readOnly.load() || locked.load() || off.load() || keepOriginal.load(); }
  const std::string& path() const { return path_; }

  std::mutex mu;  // serialises saves and the switch to off
  std::atomic<bool> readOnly{false};
  std::atomic<bool> unreadable{false};
  std::atomic<bool> off{false};
  std::atomic<bool> locked{false};
  // A file that could not be moved aside: never overwritten in this run.
  std::atomic<bool> keepOriginal{false};
  dataHealth* health = nullptr;

  // The rename of a corrupt file and the clock of its name; tests replace them.
  std::function<int(const char* from, const char* to)> renameFn;
  std::function<int64_t()> unixNow;
  // The move aside of an undecryptable file (quarantineUndecryptable unless replaced).
  std::function<quarantineResult(const std::string& path)> lostRenameFn;
  // The unprotect step of the sealed file's read (the sealing layer's unless replaced).
  unprotectFn unprotect;

 private:
  std::string path_;
};

class camTable {
 public:
  camTable() = default;
  camTable(const camTable&) = delete;
  camTable& operator=(const camTable&) = delete;
  ~camTable() { stopRetry(); }

  // mu guards cams, pending and nextOrder.
  mutable Mutex mu;
  std::map<std::string, cameraPtr> cams GUARDED_BY(mu);
  std::map<std::string, bool> pending GUARDED_BY(mu);
  int64_t nextOrder GUARDED_BY(mu) = 0;
  // The notice, published by setCamsNotice and read by health on every request without mu.
  ReadMostly<const std::string> camsNotice;
  // The stream-registration lock: before mu, never under it.
  std::mutex addMu;

  std::shared_ptr<camStore> store;      // absent in development mode
  dataHealth dataState;                 // the core's data-health flags
  std::shared_ptr<go2rtc> g;            // the go2rtc handle; absent means "not running"
  Context retryCtx;                     // the core's context
  std::atomic<bool> retrying{false};
  // The retry's wait; tests shorten it.
  std::function<bool(const Context&, Duration)> retrySleep = [](const Context& c, Duration d) { return c.sleepFor(d); };

  std::shared_ptr<go2rtcProc> curProc() const { return g ? g->cur() : emptyGo2rtcProc(); }

  std::vector<camRecord> snapshotRecords() const;
  // 0 no store, 1 skipped, 2 failed (logged), 3 saved.
  int persistCams();
  bool replaceCamera(const cameraPtr& old, const cameraPtr& neu);
  void setCamsNotice(std::string text);
  std::string notice() const;
  cameraPtr find(const std::string& name) const;
  // True when the rtsp address must be refused because its path names a camera's stream (or a
  // reserved name). Takes mu; callers may hold addMu.
  bool streamAliasClash(const std::string& rtspURL) const;
  // Whether the proxy may pass a stream name: a camera of exactly that name, or name + "_sub" of
  // a camera that has a sub-stream.
  bool srcAllowed(const std::string& name) const;

  struct loadCounts {
    int loaded = 0, unregistered = 0, skipped = 0;
  };
  loadCounts loadStoredCameras();
  void startCamsRetry();
  void stopRetry() { retryTask_.stop(); }

 private:
  Task retryTask_;
};

}  // namespace krv
