// The JSON bodies of the detection routes. Each is one object of at most kDetectBodyLimit bytes
// with only the route's members, each of its type (null counts as absent), and nothing but
// white space after it. A decoder that refuses a body has already written the 400
// INVALID_BODY reply. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/http.h"
#include "detection/detect_settings.h"

namespace krv {

inline constexpr size_t kDetectBodyLimit = 4096;

// A text member that may be present as null.
struct optString {
  bool set = false;
  bool null = false;
  std::string val;
};

// The settings route: the upload switch and the clip limits, or the clips folder alone. An
// integer past the 64-bit range reads as INT64_MAX, outside every allowed range.
struct detectSettingsBody {
  std::optional<bool> cloudUpload;
  std::optional<int64_t> retainDays, maxBytes;
  optString clipsDir;
};

bool decodeCamSettingsBody(HttpResponse& res, const HttpRequest& req, camSettingsPatch& out);
bool decodeDetectSettingsBody(HttpResponse& res, const HttpRequest& req, detectSettingsBody& out);
// The clips-folder check: its `path`.
bool decodeClipsDirBody(HttpResponse& res, const HttpRequest& req, std::optional<std::string>& path);

}  // namespace krv
