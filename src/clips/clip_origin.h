// What a clip file keeps of its event outside its bytes (its "event" label, clipWritable::label):
// the camera, kind, source and start, so that a start can list a clip again whose journal lines
// a power cut, a torn line or a removed journal took. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "detection/detect_event.h"
#include "detection/detect_time.h"

namespace krv {

struct clipOrigin {
  std::string camera, kind, source;
  WallTime start{};
};

// A small JSON object: {"camera":…,"kind":…,"source":…,"started_at":…}.
std::string encodeClipOrigin(const detectEvent& ev);
// None for a text that is not such an object or has no valid start; missing texts stay empty.
std::optional<clipOrigin> decodeClipOrigin(std::string_view text);

}  // namespace krv
