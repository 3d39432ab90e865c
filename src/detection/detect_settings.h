// detection.json: the user's detection choices per camera, the cloud upload switch, the clip
// limits and the clip-folder record, in memory and on disk.
//
// Loading never fails: a missing file gives defaults; an unreadable file (a link, not a regular
// file, or past kDetectFileMax) or one written by a newer format makes the settings read-only
// (the file is never rewritten); a file that does not decode, or lacks a usable version, is
// renamed aside with ".corrupt-<unix seconds>" and the defaults are used. Damage inside a file
// that decodes costs only what it touches: bytes that are not UTF-8 read as U+FFFD, and a
// member nested deeper than the JSON scanner's limit is set aside. Members this code does not
// interpret (top-level keys such as "alarm", extra members of a camera object, the clip-folder
// record until clip storage parses it) are kept as their raw JSON text and written back token
// for token, only re-indented (compactly past a fixed depth, so a save stays linear in size).
//
// Every operation takes `mu` for its whole run, the file write included; readers get copies.
// A change that fails to save restores exactly what it changed, so memory and file agree after
// every call. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace krv {

// The rename that moves a corrupt file aside: 0 or -1 with errno, as rename(2).
using quarantineRenameFn = std::function<int(const char* from, const char* to)>;
// renameat2 with RENAME_NOREPLACE, so an earlier ".corrupt-" file of the same second is never
// replaced.
int detectMoveAside(const char* from, const char* to);

// The camera named is not in the camera list.
inline const ErrorId errDetectCameraNotFound{"камера не найдена"};
inline const ErrorId errDetectReadOnly{"настройки детекции только для чтения"};
inline const ErrorId errDetectBadValue{"неизвестное значение настройки детекции"};
inline const ErrorId errDetectModeUnavailable{"режим детекции недоступен"};

inline constexpr int64_t kClipsDaysDefault = 7;
inline constexpr int64_t kClipsDaysMin = 1, kClipsDaysMax = 30;
inline constexpr int64_t kGiB = 1073741824;
inline constexpr int64_t kClipsMaxDefault = 5 * kGiB;
inline constexpr int64_t kClipsMaxMin = kGiB, kClipsMaxMax = 100 * kGiB;

// detection.json holds a few hundred bytes per camera: a file past this size is not one the
// program wrote, and is neither read whole nor written.
inline constexpr size_t kDetectFileMax = 1 << 20;

struct camSettings {
  std::string Mode = "off";          // "off" | "motion"
  std::string Sensitivity = "medium";  // "low" | "medium" | "high"
  std::string Source = "auto";       // "auto" | "camera" | "snapshot"
  std::string Support;               // learned motion source, stored as given
  bool Clip = false;
  bool ClipAudio = false;
  bool operator==(const camSettings&) const = default;
};

// One camera's change; an absent member (or JSON null in a request) leaves the value as is.
struct camSettingsPatch {
  std::optional<std::string> Mode, Sensitivity, Source;
  std::optional<bool> Clip, ClipAudio;
};

struct clipsLimits {
  int64_t retainDays = kClipsDaysDefault;
  int64_t maxBytes = kClipsMaxDefault;
};

// The values a camera reads: unknown texts fall back to "motion", "medium" and "auto".
camSettings normalizeCamSettings(const camSettings& s);

class detectSettings {
 public:
  detectSettings(const detectSettings&) = delete;
  detectSettings& operator=(const detectSettings&) = delete;

  bool isReadOnly() const;
  bool cloudUploadEnabled() const;
  clipsLimits clipsConfig() const;
  // Normalised settings; defaults (off, medium, auto) for a camera without an entry.
  camSettings camera(std::string_view name) const;
  std::map<std::string, camSettings> all() const;

  Status setCloudUpload(bool on);
  // Each given value is checked first ("clips_retain_days: ..." / "clips_max_bytes: ...",
  // matching errDetectBadValue); on a failed save both old values return.
  Status setClipsConfig(std::optional<int64_t> retainDays, std::optional<int64_t> maxBytes);
  // The upload switch and the clip limits in one change with one save: all or nothing.
  Status setCloudAndClips(std::optional<bool> cloudUpload, std::optional<int64_t> retainDays,
                          std::optional<int64_t> maxBytes);
  Result<camSettings> patchCamera(const std::string& name, const camSettingsPatch& patch);
  Status setSupport(const std::string& name, const std::string& support);
  Status deleteCamera(const std::string& name);

  // The clip-folder record ("clip_storage") as raw JSON text; empty when there is none. Clip
  // storage owns its meaning: `updateClipStorage` hands the current text to fn under `mu` and
  // stores and saves what fn returns (empty leaves the member out of the file); refused when
  // read-only; rolled back when the save fails; an fn error is returned with nothing changed.
  std::string clipStorageRaw() const;
  Status updateClipStorage(const std::function<Result<std::string>(std::string_view current)>& fn);

  const std::string& path() const { return path_; }

 private:
  friend std::shared_ptr<detectSettings> loadDetectSettings(const std::string& dataDir, const quarantineRenameFn& moveAside);
  struct camEntry {
    camSettings s;
    std::map<std::string, std::string> extra;  // raw JSON values
  };
  explicit detectSettings(std::string path) : path_(std::move(path)) {}
  void loadLocked(const quarantineRenameFn& moveAside);
  void quarantineLocked(long long nowSecs, const quarantineRenameFn& moveAside);
  Status saveLocked();
  Status storeCamLocked(const std::string& name, camEntry e);
  std::string renderLocked() const;

  const std::string path_;
  mutable std::mutex mu_;
  bool readOnly_ = false;
  bool cloudUpload_ = true;
  int64_t clipsDays_ = kClipsDaysDefault;
  int64_t clipsMax_ = kClipsMaxDefault;
  std::string clipStorRaw_;
  std::map<std::string, std::string> top_;  // uninterpreted top-level keys, raw JSON
  std::map<std::string, camEntry> cams_;
};

// Reads <dataDir>/detection.json; never fails (see above). A corrupt file is moved aside with
// `moveAside` (tests pass one that fails).
std::shared_ptr<detectSettings> loadDetectSettings(const std::string& dataDir,
                                                   const quarantineRenameFn& moveAside = detectMoveAside);

}  // namespace krv
