// Fuzz entry point: go2rtc's reply of one stream, as the add reads the camera's codecs from it.
// A stream with codecs has a connected producer, and no codec is listed twice.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "cameras/go2rtc_media.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = krv::parseStreamMedia(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  if (!m->connected && (!m->video.empty() || !m->audio.empty())) std::abort();
  for (const auto* list : {&m->video, &m->audio})
    for (size_t i = 0; i < list->size(); ++i) {
      if ((*list)[i].empty()) std::abort();
      if (std::find(list->begin() + long(i) + 1, list->end(), (*list)[i]) != list->end()) std::abort();
    }
  return 0;
}
