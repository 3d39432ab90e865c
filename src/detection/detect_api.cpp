#include "detection/detect_api.h"

#include <charconv>

#include "core/reply.h"
#include "detection/detect_body.h"
#include "detection/detect_time.h"

namespace krv {

namespace {

void writeOff(HttpResponse& res) { writeCodeErr(res, 404, "DETECTION_UNAVAILABLE", kDetectionUnavailableText); }

OrderedJson clipJSON(const clipInfo& c) {
  OrderedJson j;
  j["state"] = c.State;
  j["duration_ms"] = c.DurationMS;
  j["pre_ms"] = c.PreMS;
  j["bytes"] = c.Bytes;
  j["codec"] = c.Codec;
  j["reason"] = c.Reason;
  j["short_preroll"] = c.ShortPreroll;
  j["capped"] = c.Capped;
  if (!c.Root.empty()) j["root"] = c.Root;
  if (c.Unavailable) j["unavailable"] = true;
  return j;
}

}  // namespace

OrderedJson eventViewJSON(const eventView& v) {
  OrderedJson j;
  j["id"] = v.ID;
  j["camera"] = v.Camera;
  j["label"] = v.Label;
  j["kind"] = v.Kind;
  j["source"] = v.Source;
  j["started_at"] = formatRFC3339(v.StartedAt);
  j["ended_at"] = v.EndedAt ? OrderedJson(formatRFC3339(*v.EndedAt)) : OrderedJson(nullptr);
  j["score"] = v.Score ? OrderedJson(*v.Score) : OrderedJson(nullptr);
  j["cloud"] = v.Cloud;
  j["clip"] = v.Clip ? clipJSON(*v.Clip) : OrderedJson(nullptr);
  return j;
}

void writeClipDirErr(HttpResponse& res, const Error& e, std::string_view field) {
  const clipDirError* d = clipDirErrorOf(e);
  if (!d) {
    writeCodeErr(res, 500, "DETECTION_FAILED", "не удалось сохранить настройки детекции");
    return;
  }
  const std::string& code = d->Code;
  int status = 500;
  if (code == "CLIPS_DIR_ACL" || code == "CLIPS_DIR_LIMIT" || code == "CLIPS_DIR_OWNER") status = 409;
  else if (code == "CLIPS_DIR_INVALID") status = 400;
  else
    for (std::string_view c : {"CLIPS_DIR_NETWORK", "CLIPS_DIR_REPARSE", "CLIPS_DIR_NOT_FOUND", "CLIPS_DIR_NO_ACCESS",
                               "CLIPS_DIR_FORBIDDEN", "CLIPS_DIR_LOW_SPACE", "CLIPS_DIR_FILESYSTEM",
                               "CLIPS_DIR_UNSUPPORTED", "CLIPS_DIR_NOT_PREPARED"})
      if (code == c) status = 422;
  OrderedJson j;
  j["error"] = maskReplyText(e.message());
  j["code"] = code;
  if (!field.empty()) j["field"] = std::string(field);
  if (!d->Reason.empty()) j["reason"] = d->Reason;
  writeJSON(res, status, j);
}

void writeDetectErr(HttpResponse& res, const Error& e) {
  struct row {
    const ErrorId* id;
    int status;
    std::string_view code, text, field;
  };
  static const row rows[] = {
      {&errDetectCameraNotFound, 404, "CAMERA_NOT_FOUND", "камера не найдена", ""},
      {&errDetectModeUnavailable, 422, "MODE_UNAVAILABLE", "этот режим детекции пока недоступен", "mode"},
      {&errDetectReadOnly, 409, "DATA_READ_ONLY",
       "Настройки детекции созданы более новой версией Korvane, обновите приложение: изменять их нельзя.", ""},
      {&errDetectLimit, 409, "LIMIT", "уже включена детекция по снимкам на максимальном числе камер", "source"},
      {&errClipLimit, 409, "LIMIT_CLIP", "клип уже включён на максимальном числе камер", "clip"},
      {&errClipNotFound, 404, "CLIP_NOT_FOUND", "клип не найден", ""},
      {&errClipRecording, 409, "CLIP_RECORDING", "клип ещё записывается", ""},
      {&errClipUnavailable, 409, "CLIP_UNAVAILABLE", "папка с клипом сейчас недоступна", ""},
      {&errClipBusy, 409, "CLIP_BUSY", "файл клипа открыт в другой программе — закройте её и повторите", ""},
  };
  for (const auto& r : rows)
    if (e.is(*r.id)) {
      writeCodeErr(res, r.status, r.code, r.text, r.field);
      return;
    }
  if (auto d = clipDirErrorOf(e); d && !d->Code.empty()) {
    writeClipDirErr(res, e, "clips_dir");
    return;
  }
  if (e.is(errDetectBadValue)) {
    writeCodeErr(res, 400, "INVALID_VALUE", e.message());
    return;
  }
  writeCodeErr(res, 500, "DETECTION_FAILED", "не удалось сохранить настройки детекции");
}

HttpHandler handleDetection(std::shared_ptr<detectManager> m) {
  return [m](HttpRequest&, HttpResponse& res) {
    if (!m) return writeOff(res);
    writeJSON(res, 200, m->status());
  };
}

HttpHandler handleDetectionCamera(std::shared_ptr<detectManager> m) {
  return [m](HttpRequest& req, HttpResponse& res) {
    if (!m) return writeOff(res);
    camSettingsPatch p;
    if (!decodeCamSettingsBody(res, req, p)) return;
    auto v = m->setCamera(req.param("name"), p);
    if (!v) return writeDetectErr(res, v.error());
    writeJSON(res, 200, *v);
  };
}

HttpHandler handleDetectionSettings(std::shared_ptr<detectManager> m) {
  return [m](HttpRequest& req, HttpResponse& res) {
    if (!m) return writeOff(res);
    detectSettingsBody b;
    if (!decodeDetectSettingsBody(res, req, b)) return;
    auto& [cloud, days, bytes, dir] = b;
    if (dir.set) {
      if (cloud || days || bytes)
        return writeCodeErr(res, 400, "INVALID_VALUE", "clips_dir передаётся отдельным запросом, без других полей",
                            "clips_dir");
      if (auto st = m->setClipsDir(dir.null ? std::string() : dir.val); !st) return writeDetectErr(res, st.error());
      return writeJSON(res, 200, m->status());
    }
    if (!cloud && !days && !bytes) return writeCodeErr(res, 400, "INVALID_VALUE", "нужно хотя бы одно поле настроек");
    if (days && (*days < kClipsDaysMin || *days > kClipsDaysMax))
      return writeCodeErr(res, 400, "INVALID_VALUE", "clips_retain_days: целое число от 1 до 30", "clips_retain_days");
    if (bytes && (*bytes < kClipsMaxMin || *bytes > kClipsMaxMax))
      return writeCodeErr(res, 400, "INVALID_VALUE", "clips_max_bytes: от 1 до 100 ГиБ", "clips_max_bytes");
    // The upload switch and the clip values change together or not at all, so that an error
    // reply never hides a change that was saved.
    if (auto st = m->setCloudAndClips(cloud, days, bytes); !st) return writeDetectErr(res, st.error());
    writeJSON(res, 200, m->status());
  };
}

HttpHandler handleClipsDirCheck(std::shared_ptr<detectManager> m) {
  return [m](HttpRequest& req, HttpResponse& res) {
    if (!m) return writeOff(res);
    std::optional<std::string> path;
    if (!decodeClipsDirBody(res, req, path)) return;
    auto r = m->checkClipsDir(path.value_or(""));
    if (!r) return writeClipDirErr(res, r.error(), "path");
    OrderedJson j;
    j["path"] = r->Path;
    j["subdir"] = r->Subdir;
    j["free_bytes"] = r->FreeBytes;
    j["warn"] = r->Warn;
    writeJSON(res, 200, j);
  };
}

HttpHandler handleDetectionEvents(std::shared_ptr<detectManager> m) {
  return [m](HttpRequest& req, HttpResponse& res) {
    if (!m) return writeOff(res);
    int64_t limit = 50;
    if (auto l = req.query("limit"); l && !l->empty()) {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(l->data(), l->data() + l->size(), v);
      if (ec != std::errc() || p != l->data() + l->size() || v < 1 || v > 200 || (*l)[0] == '+')
        return writeCodeErr(res, 400, "INVALID_VALUE", "limit: число от 1 до 200", "limit");
      limit = v;
    }
    auto page = m->events(req.query("camera").value_or(""), req.query("before").value_or(""), limit);
    OrderedJson items = OrderedJson::array();
    for (const auto& v : page.items) items.push_back(eventViewJSON(v));
    OrderedJson j;
    j["events"] = items;
    j["next"] = page.next.empty() ? OrderedJson(nullptr) : OrderedJson(page.next);
    writeJSON(res, 200, j);
  };
}

}  // namespace krv
