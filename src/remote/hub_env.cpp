#include "remote/hub_env.h"

#include "core/json.h"

namespace krv {

namespace {

// Reads one optional member into `out`: absent or null leaves it; any other type is a fault.
bool readString(const Json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readBool(const Json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool readStrings(const Json& o, const char* key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

std::optional<hubMsg> msgOf(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  auto t = o.find("type");
  auto v = o.find("value");
  if (t == o.end() || v == o.end() || !t->is_string() || !v->is_string()) return std::nullopt;
  return hubMsg{t->get<std::string>(), v->get<std::string>()};
}

}  // namespace

std::string encodeHubEnv(const hubEnv& e) {
  OrderedJson j = OrderedJson::object();
  j["t"] = e.t;
  if (!e.sid.empty()) j["sid"] = e.sid;
  if (!e.cameraID.empty()) j["camera_id"] = e.cameraID;
  if (!e.quality.empty()) j["quality"] = e.quality;
  if (!e.appVersion.empty()) j["app_version"] = e.appVersion;
  if (e.go2rtcOK) j["go2rtc_ok"] = true;
  if (e.m) j["m"] = OrderedJson{{"type", e.m->type}, {"value", e.m->value}};
  if (!e.reason.empty()) j["reason"] = e.reason;
  if (!e.kind.empty()) j["kind"] = e.kind;
  if (e.clips) j["clips"] = true;
  if (!e.cameras.empty()) j["cameras"] = e.cameras;
  if (!e.caps.empty()) j["caps"] = e.caps;
  return dumpJson(j);
}

std::optional<hubEnv> decodeHubEnv(std::string_view text) {
  auto j = parseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  const Json& o = *j;
  hubEnv e;
  auto t = o.find("t");
  if (t == o.end() || !t->is_string()) return std::nullopt;
  e.t = t->get<std::string>();
  if (!readString(o, "sid", e.sid) || !readString(o, "camera_id", e.cameraID) ||
      !readString(o, "quality", e.quality) || !readString(o, "app_version", e.appVersion) ||
      !readBool(o, "go2rtc_ok", e.go2rtcOK) || !readString(o, "reason", e.reason) ||
      !readString(o, "kind", e.kind) || !readBool(o, "clips", e.clips) || !readStrings(o, "cameras", e.cameras) ||
      !readStrings(o, "caps", e.caps))
    return std::nullopt;
  if (auto m = o.find("m"); m != o.end() && !m->is_null()) {
    e.m = msgOf(*m);
    if (!e.m) return std::nullopt;
  }
  return e;
}

std::string encodeSignalMsg(const hubMsg& m) {
  OrderedJson j = OrderedJson{{"type", m.type}, {"value", m.value}};
  return dumpJson(j);
}

std::optional<hubMsg> decodeSignalMsg(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return std::nullopt;
  return msgOf(*j);
}

std::string cutReason(std::string_view reason) {
  if (reason.size() <= kHubReasonMax) return std::string(reason);
  size_t n = kHubReasonMax;
  // Back off over continuation bytes so that no partial sequence is sent.
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
  return std::string(reason.substr(0, n));
}

}  // namespace krv
