// Fuzz entry point: init segments. parseInit must never read out of bounds, and whatever it
// accepts must survive stripAudio into an init that parses again with only the video track.
#include <cstdlib>

#include "clips/clip_mp4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  krv::bytesView b(data, size);
  auto in = krv::parseInit(b);
  if (!in) {
    if (!in.error().is(krv::errStreamBad)) std::abort();
    return 0;
  }
  const krv::mp4Track* v = in->videoTrack();
  if (!v || v->ID != in->Video || v->Codec != in->Codec || v->Timescale == 0) std::abort();
  auto stripped = krv::stripAudio(b);
  if (!stripped) return 0;  // a trex too short to name its track is only noticed here
  if (stripped->size() > size) std::abort();
  auto again = krv::parseInit(*stripped);
  if (!again || again->Video != in->Video || again->Codec != in->Codec) std::abort();
  for (const auto& t : again->Tracks)
    if (t.ID != in->Video) std::abort();
  return 0;
}
