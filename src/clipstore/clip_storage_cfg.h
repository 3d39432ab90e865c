// The stored list of chosen clip folders: the "clip_storage" value of detection.json, its
// record in memory, the root key of a stored identity, and the two settings operations.
//
// Clip storage links no detection code: the settings are reached through `clipSettingsStore`,
// which the application fills with the detection settings' raw "clip_storage" member (read and
// replace under the settings lock). Pure functions are safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipstore/clip_pin.h"

namespace krv {

inline const ErrorId errClipStorageBad{"clip_storage: значение не разобрано"};

struct clipStorageCfg {
  std::optional<clipRootRec> Active;
  std::vector<clipRootRec> Old;
  bool empty() const { return !Active && Old.empty(); }
  bool operator==(const clipStorageCfg&) const = default;
};

// "r" + 12 hex digits of SHA-256(lower-case volume path + file id).
std::string clipRootKey(std::string_view vol, const clipFileID& fid);
// The JSON value of "clip_storage" (member order kept); empty text for an empty record.
std::string clipStorageWire(const clipStorageCfg& cfg);
Result<clipRootRec> parseClipRootWire(std::string_view json);
Result<clipStorageCfg> parseClipStorage(std::string_view raw);

// The detection settings as clip storage sees them.
class clipSettingsStore {
 public:
  virtual ~clipSettingsStore() = default;
  // The raw "clip_storage" JSON text; empty when absent.
  virtual std::string raw() const = 0;
  // Replaces the raw text by fn(current) and writes the file, all under the settings lock;
  // an empty result leaves the key out. On failure nothing changes.
  virtual Status update(const std::function<Result<std::string>(std::string_view)>& fn) = 0;
  // True for the settings' read-only error.
  virtual bool readOnly(const Error& e) const = 0;
  // The settings' read-only error while changes are refused; none while they are accepted.
  virtual std::optional<Error> readOnlyNow() const = 0;
  // The clips size limit in bytes.
  virtual int64_t clipsMaxBytes() const = 0;
};

struct clipStorageRead {
  clipStorageCfg cfg;
  bool bad = false;  // an unparsable raw value is kept
};
clipStorageRead clipStorage(const clipSettingsStore& s);
Status setClipStorage(clipSettingsStore& s, const clipStorageCfg& cfg);
// The load-time line for an unparsable value, or none.
std::optional<std::string> clipStorageLoadNote(std::string_view raw, std::string_view file);

}  // namespace krv
