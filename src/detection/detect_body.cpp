#include "detection/detect_body.h"

#include <limits>
#include <variant>

#include "core/json.h"
#include "core/reply.h"

namespace krv {

namespace {

using slot = std::variant<std::optional<std::string>*, std::optional<bool>*, std::optional<int64_t>*, optString*>;
struct bind {
  std::string_view name;
  slot to;
};

// decodeDetectBody: one JSON object of at most 4096 bytes, known members of the bound types
// (null = absent), only white space after it. False after answering 400 INVALID_BODY.
bool decodeDetectBody(HttpResponse& res, const HttpRequest& req, std::initializer_list<bind> binds) {
  auto bad = [&] {
    writeCodeErr(res, 400, "INVALID_BODY", kBadJSONText);
    return false;
  };
  if (req.body.size() > kDetectBodyLimit) return bad();
  Json j = Json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return bad();
  for (auto it = j.begin(); it != j.end(); ++it) {
    const bind* b = nullptr;
    for (const auto& c : binds)
      if (c.name == it.key()) b = &c;
    if (!b) return bad();
    const Json& v = it.value();
    bool ok = std::visit(
        [&](auto* dst) {
          using T = std::remove_pointer_t<decltype(dst)>;
          if constexpr (std::is_same_v<T, optString>) {
            dst->set = true;
            if (v.is_null()) {
              dst->null = true;
              return true;
            }
            if (!v.is_string()) return false;
            dst->val = v.get<std::string>();
            return true;
          } else {
            if (v.is_null()) return true;
            if constexpr (std::is_same_v<T, std::optional<std::string>>) {
              if (!v.is_string()) return false;
              *dst = v.get<std::string>();
            } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
              if (!v.is_boolean()) return false;
              *dst = v.get<bool>();
            } else {
              if (!v.is_number_integer()) return false;
              if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                *dst = std::numeric_limits<int64_t>::max();  // outside every allowed range
              else
                *dst = v.get<int64_t>();
            }
            return true;
          }
        },
        b->to);
    if (!ok) return bad();
  }
  return true;
}

}  // namespace

bool decodeCamSettingsBody(HttpResponse& res, const HttpRequest& req, camSettingsPatch& out) {
  return decodeDetectBody(res, req,
                          {{"mode", &out.Mode}, {"sensitivity", &out.Sensitivity}, {"source", &out.Source},
                           {"clip", &out.Clip}, {"clip_audio", &out.ClipAudio}});
}

bool decodeDetectSettingsBody(HttpResponse& res, const HttpRequest& req, detectSettingsBody& out) {
  return decodeDetectBody(res, req,
                          {{"cloud_upload", &out.cloudUpload}, {"clips_retain_days", &out.retainDays},
                           {"clips_max_bytes", &out.maxBytes}, {"clips_dir", &out.clipsDir}});
}

bool decodeClipsDirBody(HttpResponse& res, const HttpRequest& req, std::optional<std::string>& path) {
  return decodeDetectBody(res, req, {{"path", &path}});
}

}  // namespace krv
