#include "detection/detect_settings.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "clipstore/clip_storage_cfg.h"
#include "core/datadir.h"
#include "core/files.h"
#include "core/log.h"
#include "detection/detect_json.h"

namespace krv {

namespace jt = json_text;

namespace {

constexpr std::string_view kFileName = "detection.json";

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (v == s) return true;
  return false;
}

// Splits a JSON object into its members (key decoded, value as raw text). Later duplicates
// replace earlier ones. False when text is not exactly one valid JSON object. Nesting has no
// limit here: a member too deep to keep is the caller's to set aside (`keepable`), so that it
// does not cost the rest of the file.
bool splitObject(std::string_view text, std::map<std::string, std::string>& out) {
  constexpr size_t anyDepth = SIZE_MAX;
  out.clear();
  if (!jt::isValid(text, anyDepth)) return false;
  size_t p = jt::skipWs(text, 0);
  if (text[p] != '{') return false;
  p = jt::skipWs(text, p + 1);
  if (text[p] == '}') return true;
  std::string key;
  for (;;) {
    p = jt::decodeString(text, p, key);
    p = jt::skipWs(text, p) + 1;  // ':'
    p = jt::skipWs(text, p);
    size_t e = jt::scanValue(text, p, anyDepth);
    out[key] = std::string(text.substr(p, e - p));
    p = jt::skipWs(text, e);
    if (text[p] == '}') return true;
    p = jt::skipWs(text, p + 1);  // ','
  }
}

// An integer member of the clips object: absent or null leave `v` alone; anything but an
// integer that fits 64 bits is a decode failure.
bool takeInt(const std::map<std::string, std::string>& m, const char* key, std::optional<int64_t>& v) {
  auto it = m.find(key);
  if (it == m.end() || jt::isNull(it->second)) return true;
  bool isInt;
  const std::string& s = it->second;
  if (jt::scanNumber(s, 0, isInt) != s.size() || !isInt) return false;
  int64_t x;
  auto r = std::from_chars(s.data(), s.data() + s.size(), x);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  v = x;
  return true;
}

// A value that is kept and written back (or handed to clip storage) may nest no deeper than
// any other reader of ours accepts; a deeper one is set aside and said once.
bool keepable(std::string_view where, std::string_view raw) {
  if (jt::nesting(raw) <= jt::kMaxDepth) return true;
  logf("детекция: значение {} в {} вложено глубже {} уровней и отброшено", where, kFileName, jt::kMaxDepth);
  return false;
}

// The version as peekVersion reads it, from the member alone: the rest of the file, however
// deep, is not decoded a second time. An object or an array is no version and is not decoded
// either.
std::optional<double> versionOf(const std::map<std::string, std::string>& obj) {
  auto it = obj.find("version");
  if (it == obj.end() || it->second.empty() || it->second[0] == '{' || it->second[0] == '[') return std::nullopt;
  return peekVersion("{\"version\":" + it->second + "}");
}

std::string renderObject(const std::map<std::string, std::string>& members, int depth) {
  if (members.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) out += ',';
    first = false;
    out += '\n';
    out.append(size_t(depth + 1) * 2, ' ');
    jt::appendString(out, k);
    out += ": ";
    out += v;
  }
  out += '\n';
  out.append(size_t(depth) * 2, ' ');
  out += '}';
  return out;
}

std::string indented(std::string_view raw, int depth) {
  std::string out;
  jt::appendIndented(out, raw, depth);
  return out;
}

std::string quoted(std::string_view s) {
  std::string out;
  jt::appendString(out, s);
  return out;
}

Status checkClips(std::optional<int64_t> days, std::optional<int64_t> max) {
  if (days && (*days < kClipsDaysMin || *days > kClipsDaysMax))
    return fail(Error::withCause("clips_retain_days: " + std::string(errDetectBadValue.text), errDetectBadValue));
  if (max && (*max < kClipsMaxMin || *max > kClipsMaxMax))
    return fail(Error::withCause("clips_max_bytes: " + std::string(errDetectBadValue.text), errDetectBadValue));
  return {};
}

Error badValue(std::string_view field) {
  return Error::withCause(std::string(field) + ": " + std::string(errDetectBadValue.text), errDetectBadValue);
}

}  // namespace

int detectMoveAside(const char* from, const char* to) {
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

camSettings normalizeCamSettings(const camSettings& s) {
  camSettings n = s;
  if (!oneOf(n.Mode, {"off", "motion"})) n.Mode = "motion";
  if (!oneOf(n.Sensitivity, {"low", "medium", "high"})) n.Sensitivity = "medium";
  if (!oneOf(n.Source, {"auto", "camera", "snapshot"})) n.Source = "auto";
  return n;
}

std::shared_ptr<detectSettings> loadDetectSettings(const std::string& dataDir, const quarantineRenameFn& moveAside) {
  std::shared_ptr<detectSettings> s(new detectSettings(joinPath(dataDir, kFileName)));
  std::lock_guard lk(s->mu_);
  s->loadLocked(moveAside);
  return s;
}

void detectSettings::quarantineLocked(long long nowSecs, const quarantineRenameFn& moveAside) {
  std::string to = path_ + ".corrupt-" + std::to_string(nowSecs);
  if (moveAside(path_.c_str(), to.c_str()) == 0) {
    logf("детекция: {} не читается, сохранён как {}, настройки сброшены", kFileName, baseName(to));
    return;
  }
  Error e = Error::lastOS("rename", path_);
  logf("детекция: {} не читается и не переименован: {}", kFileName, e);
  readOnly_ = true;
}

void detectSettings::loadLocked(const quarantineRenameFn& moveAside) {
  auto data = readDataFile(path_, kDetectFileMax);
  if (!data) {
    if (data.error().isErrno(ENOENT)) return;
    readOnly_ = true;
    logf("детекция: {} не прочитан, настройки только для чтения: {}", kFileName, data.error());
    return;
  }
  std::string text = std::move(*data);
  // Bytes that are not UTF-8 read as U+FFFD, one per byte, as in the event journal: a damaged
  // text costs its characters, not the file, and is never written back as it was.
  if (!jt::isValidUTF8(text)) {
    std::string clean;
    jt::appendCleanUTF8(clean, text);
    text = std::move(clean);
  }
  std::map<std::string, std::string> obj;
  if (!splitObject(text, obj)) {
    // Only a text the strict reader takes whole names a version; one nested past the limit is
    // not built up in memory (some 80 bytes a level) to learn that it names none.
    std::optional<double> version;
    if (jt::nesting(text) <= jt::kMaxDepth) version = peekVersion(text);
    if (version && *version > 1) {
      readOnly_ = true;
      logf("детекция: {} создан более новой версией (формат {}) и не читается, настройки только для чтения",
           kFileName, *version);
    } else {
      quarantineLocked(static_cast<long long>(std::time(nullptr)), moveAside);
    }
    return;
  }
  auto version = versionOf(obj);
  if (!version || *version < 1) {
    quarantineLocked(static_cast<long long>(std::time(nullptr)), moveAside);
    return;
  }
  if (*version > 1) {
    readOnly_ = true;
    logf("детекция: {} создан более новой версией (формат {}), настройки только для чтения", kFileName, *version);
  }

  if (auto it = obj.find("cloud_upload"); it != obj.end())
    if (auto b = jt::asBool(it->second)) cloudUpload_ = *b;

  if (auto it = obj.find("cameras"); it != obj.end()) {
    std::map<std::string, std::string> cams;
    if (splitObject(it->second, cams)) {
      for (auto& [name, raw] : cams) {
        camEntry e;
        std::map<std::string, std::string> members;
        if (splitObject(raw, members)) {
          for (auto& [k, v] : members) {
            if (k == "mode" || k == "sensitivity" || k == "source" || k == "support") {
              auto t = jt::asText(v);
              if (!t) continue;
              if (k == "mode") e.s.Mode = *t;
              else if (k == "sensitivity") e.s.Sensitivity = *t;
              else if (k == "source") e.s.Source = *t;
              else e.s.Support = *t;
            } else if (k == "clip" || k == "clip_audio") {
              auto b = jt::asBool(v);
              if (!b) {
                if (keepable("cameras." + name + "." + k, v)) e.extra[k] = v;
                continue;
              }
              (k == "clip" ? e.s.Clip : e.s.ClipAudio) = *b;
            } else if (keepable("cameras." + name + "." + k, v)) {
              e.extra[k] = v;
            }
          }
        }
        cams_[name] = std::move(e);
      }
    }
  }

  if (auto it = obj.find("clips"); it != obj.end()) {
    std::map<std::string, std::string> m;
    std::optional<int64_t> days, max;
    bool ok = jt::isNull(it->second) || (splitObject(it->second, m) && takeInt(m, "retain_days", days) &&
                                         takeInt(m, "max_bytes", max));
    if (ok) {
      if (days && *days >= kClipsDaysMin && *days <= kClipsDaysMax) clipsDays_ = *days;
      if (max && *max >= kClipsMaxMin && *max <= kClipsMaxMax) clipsMax_ = *max;
    }
  }

  // The clip-folder record is interpreted by clip storage; here it is kept as written, and a
  // record that clip storage cannot read is said once, at load.
  if (auto it = obj.find("clip_storage"); it != obj.end() && !jt::isNull(it->second) && keepable(it->first, it->second))
    clipStorRaw_ = it->second;
  if (auto note = clipStorageLoadNote(clipStorRaw_, path_)) logLine(*note);

  for (auto k : {"version", "cloud_upload", "cameras", "clips", "clip_storage"}) obj.erase(k);
  std::erase_if(obj, [](const auto& m) { return !keepable(m.first, m.second); });
  top_ = std::move(obj);
}

std::string detectSettings::renderLocked() const {
  std::map<std::string, std::string> top;
  for (const auto& [k, raw] : top_) top[k] = indented(raw, 1);
  top["version"] = "1";
  top["cloud_upload"] = cloudUpload_ ? "true" : "false";
  top["clips"] = renderObject({{"max_bytes", std::to_string(clipsMax_)}, {"retain_days", std::to_string(clipsDays_)}}, 1);
  if (!clipStorRaw_.empty()) top["clip_storage"] = indented(clipStorRaw_, 1);
  if (!top.contains("alarm")) top["alarm"] = renderObject({{"armed", "false"}}, 1);
  std::map<std::string, std::string> cams;
  for (const auto& [name, e] : cams_) {
    std::map<std::string, std::string> m;
    for (const auto& [k, raw] : e.extra) m[k] = indented(raw, 3);
    m["mode"] = quoted(e.s.Mode);
    m["sensitivity"] = quoted(e.s.Sensitivity);
    m["source"] = quoted(e.s.Source);
    if (!e.s.Support.empty()) m["support"] = quoted(e.s.Support);
    if (!e.extra.contains("clip")) m["clip"] = e.s.Clip ? "true" : "false";
    if (!e.extra.contains("clip_audio")) m["clip_audio"] = e.s.ClipAudio ? "true" : "false";
    cams[name] = renderObject(m, 2);
  }
  top["cameras"] = renderObject(cams, 1);
  return renderObject(top, 0);
}

Status detectSettings::saveLocked() {
  std::string doc = renderLocked();
  // A file past the cap would make the next start read-only: it is not written at all.
  if (doc.size() > kDetectFileMax)
    return fail(Error::withCause(
        fmt::format("{}: {} больше {} байт", errDataNotWritten.text, kFileName, kDetectFileMax), errDataNotWritten));
  return writeFileAtomic(path_, doc);
}

bool detectSettings::isReadOnly() const {
  std::lock_guard lk(mu_);
  return readOnly_;
}

bool detectSettings::cloudUploadEnabled() const {
  std::lock_guard lk(mu_);
  return cloudUpload_;
}

clipsLimits detectSettings::clipsConfig() const {
  std::lock_guard lk(mu_);
  return {clipsDays_, clipsMax_};
}

camSettings detectSettings::camera(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = cams_.find(std::string(name));
  if (it == cams_.end()) return camSettings{};
  return normalizeCamSettings(it->second.s);
}

std::map<std::string, camSettings> detectSettings::all() const {
  std::lock_guard lk(mu_);
  std::map<std::string, camSettings> out;
  for (const auto& [name, e] : cams_) out[name] = normalizeCamSettings(e.s);
  return out;
}

Status detectSettings::setCloudUpload(bool on) { return setCloudAndClips(on, std::nullopt, std::nullopt); }

Status detectSettings::setClipsConfig(std::optional<int64_t> retainDays, std::optional<int64_t> maxBytes) {
  return setCloudAndClips(std::nullopt, retainDays, maxBytes);
}

Status detectSettings::setCloudAndClips(std::optional<bool> cloudUpload, std::optional<int64_t> retainDays,
                                        std::optional<int64_t> maxBytes) {
  if (auto st = checkClips(retainDays, maxBytes); !st) return st;
  std::lock_guard lk(mu_);
  if (readOnly_) return fail(errDetectReadOnly);
  bool oldUp = cloudUpload_;
  int64_t oldDays = clipsDays_, oldMax = clipsMax_;
  if (cloudUpload) cloudUpload_ = *cloudUpload;
  if (retainDays) clipsDays_ = *retainDays;
  if (maxBytes) clipsMax_ = *maxBytes;
  if (auto st = saveLocked(); !st) {
    cloudUpload_ = oldUp;
    clipsDays_ = oldDays;
    clipsMax_ = oldMax;
    return st;
  }
  return {};
}

Status detectSettings::storeCamLocked(const std::string& name, camEntry e) {
  auto it = cams_.find(name);
  std::optional<camEntry> old;
  if (it != cams_.end()) old = it->second;
  cams_[name] = std::move(e);
  if (auto st = saveLocked(); !st) {
    if (old) cams_[name] = std::move(*old);
    else cams_.erase(name);
    return st;
  }
  return {};
}

Result<camSettings> detectSettings::patchCamera(const std::string& name, const camSettingsPatch& patch) {
  if (patch.Mode && !oneOf(*patch.Mode, {"off", "motion"})) {
    if (oneOf(*patch.Mode, {"person", "objects"}))
      return fail(Error::withCause("режим \"" + *patch.Mode + "\": " + std::string(errDetectModeUnavailable.text),
                                   errDetectModeUnavailable));
    return fail(badValue("mode"));
  }
  if (patch.Sensitivity && !oneOf(*patch.Sensitivity, {"low", "medium", "high"})) return fail(badValue("sensitivity"));
  if (patch.Source && !oneOf(*patch.Source, {"auto", "camera", "snapshot"})) return fail(badValue("source"));

  std::lock_guard lk(mu_);
  if (readOnly_) return fail(errDetectReadOnly);
  camEntry e;
  if (auto it = cams_.find(name); it != cams_.end()) e = it->second;
  if (patch.Mode) e.s.Mode = *patch.Mode;
  if (patch.Sensitivity) e.s.Sensitivity = *patch.Sensitivity;
  if (patch.Source) e.s.Source = *patch.Source;
  if (patch.Clip) {
    e.s.Clip = *patch.Clip;
    e.extra.erase("clip");
  }
  if (patch.ClipAudio) {
    e.s.ClipAudio = *patch.ClipAudio;
    e.extra.erase("clip_audio");
  }
  camSettings result = normalizeCamSettings(e.s);
  if (auto st = storeCamLocked(name, std::move(e)); !st) return fail(st.error());
  return result;
}

Status detectSettings::setSupport(const std::string& name, const std::string& support) {
  std::lock_guard lk(mu_);
  if (readOnly_) return fail(errDetectReadOnly);
  camEntry e;
  if (auto it = cams_.find(name); it != cams_.end()) {
    if (it->second.s.Support == support) return {};
    e = it->second;
  }
  e.s.Support = support;
  return storeCamLocked(name, std::move(e));
}

Status detectSettings::deleteCamera(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = cams_.find(name);
  if (it == cams_.end()) return {};
  if (readOnly_) return fail(errDetectReadOnly);
  camEntry old = std::move(it->second);
  cams_.erase(it);
  if (auto st = saveLocked(); !st) {
    cams_[name] = std::move(old);
    return st;
  }
  return {};
}

std::string detectSettings::clipStorageRaw() const {
  std::lock_guard lk(mu_);
  return clipStorRaw_;
}

Status detectSettings::updateClipStorage(const std::function<Result<std::string>(std::string_view)>& fn) {
  std::lock_guard lk(mu_);
  if (readOnly_) return fail(errDetectReadOnly);
  auto next = fn(clipStorRaw_);
  if (!next) return fail(next.error());
  if (!next->empty() && !jt::isValid(*next)) return fail(Error::text("clip_storage: " + std::string(errDetectBadValue.text)));
  std::string old = std::move(clipStorRaw_);
  clipStorRaw_ = std::move(*next);
  if (auto st = saveLocked(); !st) {
    clipStorRaw_ = std::move(old);
    return st;
  }
  return {};
}

}  // namespace krv
