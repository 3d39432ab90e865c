// Fuzz entry point: a camera's stream description, as the add reads what the camera sends from
// it. Codecs come only with a video or audio section, none is empty and none is listed twice.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "cameras/sdp_media.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = krv::parseSdpMedia(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m.connected && (!m.video.empty() || !m.audio.empty())) std::abort();
  for (const auto* list : {&m.video, &m.audio})
    for (size_t i = 0; i < list->size(); ++i) {
      if ((*list)[i].empty()) std::abort();
      if (std::find(list->begin() + long(i) + 1, list->end(), (*list)[i]) != list->end()) std::abort();
    }
  return 0;
}
