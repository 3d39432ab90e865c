#include "cameras/sdp_media.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"

namespace krv {

namespace {

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// RFC 3551's static payload types that a camera sends without an rtpmap line.
std::string_view staticCodec(std::string_view pt) {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"0", "PCMU"}, {"8", "PCMA"}, {"9", "G722"}, {"14", "MPA"}, {"26", "JPEG"}, {"32", "MPV"}};
  for (auto [n, name] : table)
    if (n == pt) return name;
  return {};
}

std::string codecName(std::string_view encoding) {
  std::string c;
  for (char ch : encoding.substr(0, encoding.find('/'))) c += char(std::toupper(static_cast<unsigned char>(ch)));
  if (c == "MPEG4-GENERIC" || c == "MP4A-LATM") c = "AAC";
  return c;
}

void addOnce(std::vector<std::string>& v, std::string s) {
  if (!s.empty() && std::find(v.begin(), v.end(), s) == v.end()) v.push_back(std::move(s));
}

// One media section: its kind, its payload types in the m= line's order, and their rtpmap names.
struct section {
  std::string_view kind;
  std::vector<std::string_view> formats;
  std::vector<std::pair<std::string_view, std::string_view>> rtpmap;  // payload type, encoding
};

void take(const section& s, streamMedia& out) {
  if (s.kind != "video" && s.kind != "audio") return;
  out.connected = true;
  auto& list = s.kind == "video" ? out.video : out.audio;
  for (auto pt : s.formats) {
    auto m = std::find_if(s.rtpmap.begin(), s.rtpmap.end(), [&](const auto& r) { return r.first == pt; });
    addOnce(list, m != s.rtpmap.end() ? codecName(m->second) : std::string(staticCodec(pt)));
  }
}

}  // namespace

streamMedia parseSdpMedia(std::string_view sdp) {
  streamMedia out;
  section cur;
  bool inSection = false;
  while (!sdp.empty()) {
    size_t nl = sdp.find('\n');
    std::string_view line = trimSpace(sdp.substr(0, nl));
    sdp = nl == std::string_view::npos ? std::string_view() : sdp.substr(nl + 1);
    if (line.starts_with("m=")) {
      if (inSection) take(cur, out);
      auto w = words(line.substr(2));
      cur = section{};
      inSection = true;
      if (w.size() < 4) {  // "<media> <port> <proto> <fmt> …"
        cur.kind = {};
        continue;
      }
      cur.kind = w[0];
      cur.formats.assign(w.begin() + 3, w.end());
    } else if (inSection && line.starts_with("a=rtpmap:")) {
      std::string_view v = line.substr(9);
      auto w = words(v);
      if (w.size() >= 2) cur.rtpmap.emplace_back(w[0], w[1]);
    }
  }
  if (inSection) take(cur, out);
  return out;
}

}  // namespace krv
