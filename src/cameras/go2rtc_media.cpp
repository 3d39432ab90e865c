#include "cameras/go2rtc_media.h"

#include <algorithm>
#include <cctype>

#include "core/json.h"
#include "core/text.h"

namespace krv {

namespace {

// "audio, recvonly, MPEG4-GENERIC/16000" → kind "audio", codec "AAC".
bool readMedia(std::string_view line, std::string& kind, std::string& codec) {
  auto c1 = line.find(',');
  if (c1 == std::string_view::npos) return false;
  auto c2 = line.find(',', c1 + 1);
  if (c2 == std::string_view::npos) return false;
  kind = std::string(trimSpace(line.substr(0, c1)));
  std::string_view name = trimSpace(line.substr(c2 + 1));
  name = name.substr(0, name.find('/'));
  codec.clear();
  for (char ch : name) codec += char(std::toupper(static_cast<unsigned char>(ch)));
  if (codec == "MPEG4-GENERIC" || codec == "MP4A-LATM") codec = "AAC";
  return !codec.empty();
}

void addOnce(std::vector<std::string>& v, const std::string& s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

}  // namespace

Result<streamMedia> parseStreamMedia(std::string_view reply) {
  auto doc = parseJson(reply);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail(errBadJSON);
  streamMedia out;
  auto it = doc->find("producers");
  if (it == doc->end() || it->is_null()) return out;
  if (!it->is_array()) return fail(errBadJSON);
  for (const auto& p : *it) {
    if (!p.is_object()) continue;
    auto m = p.find("medias");
    if (m == p.end() || !m->is_array()) continue;
    out.connected = true;
    for (const auto& line : *m) {
      if (!line.is_string()) continue;
      std::string kind, codec;
      if (!readMedia(line.get_ref<const std::string&>(), kind, codec)) continue;
      if (kind == "video") addOnce(out.video, codec);
      else if (kind == "audio") addOnce(out.audio, codec);
    }
  }
  return out;
}

}  // namespace krv
