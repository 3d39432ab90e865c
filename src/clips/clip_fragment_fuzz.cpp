// Fuzz entry point: one moof against a fixed init (video track 1 with trex defaults, audio
// track 2 without). Whatever parseFragment accepts must give patch positions inside the box
// and sample bytes within the mdat ceiling.
#include <cstdlib>

#include "clips/clip_mp4.h"

namespace {

krv::mp4Init fixedInit() {
  krv::mp4Init in;
  krv::mp4Track v;
  v.ID = 1;
  v.Timescale = 90000;
  v.Handler = "vide";
  v.Entry = v.Codec = "avc1";
  v.HasTrex = true;
  v.DefDur = 6000;
  v.DefSize = 4000;
  v.DefFlags = 0x10000;
  krv::mp4Track a;
  a.ID = 2;
  a.Timescale = 48000;
  a.Handler = "soun";
  a.Entry = a.Codec = "mp4a";
  in.Tracks = {v, a};
  in.Video = 1;
  in.Codec = "avc1";
  return in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const krv::mp4Init in = fixedInit();
  auto f = krv::parseFragment(krv::bytesView(data, size), in);
  if (!f) {
    if (!f.error().is(krv::errStreamBad)) std::abort();
    return 0;
  }
  if (f->seqPos + 4 > size) std::abort();
  if (f->tfdtPos + (f->TfdtVer == 1 ? 8 : 4) > size) std::abort();
  if (f->Bytes > krv::mp4BytesMax || f->Samples > krv::mp4SamplesMax) std::abort();
  if (krv::be32(data + f->seqPos) != f->Seq) std::abort();
  return 0;
}
