#include "clips/clip_origin.h"

#include "core/json.h"

namespace krv {

std::string encodeClipOrigin(const detectEvent& ev) {
  OrderedJson j;
  j["camera"] = ev.Camera;
  j["kind"] = ev.Kind;
  j["source"] = ev.Source;
  j["started_at"] = formatRFC3339(ev.StartedAt);
  return dumpJson(j);
}

std::optional<clipOrigin> decodeClipOrigin(std::string_view text) {
  auto j = parseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto started = member<std::string>(*j, "started_at");
  auto start = started ? parseRFC3339(*started) : std::nullopt;
  if (!start) return std::nullopt;
  clipOrigin o;
  o.camera = member<std::string>(*j, "camera").value_or("");
  o.kind = member<std::string>(*j, "kind").value_or("");
  o.source = member<std::string>(*j, "source").value_or("");
  o.start = *start;
  return o;
}

}  // namespace krv
