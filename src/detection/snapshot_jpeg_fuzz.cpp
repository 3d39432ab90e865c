// Fuzz entry point: a snapshot reply's body as the motion source reads it: the JPEG header, then
// the luma decode of a picture whose header passed. The header may give any size (a JPEG may
// leave its height to a later marker); a decoded picture has the header's size, 1 to 4096 on
// each side, and a plane that holds it, and the decoder serves the next picture after any failure.
#include <cstdlib>
#include <string>

#include "detection/detect_jpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static krv::jpegDecoder dec;  // one per source, kept between pictures
  std::string_view in(reinterpret_cast<const char*>(data), size);
  krv::jpegHeader h;
  if (!dec.header(in, h)) return 0;
  krv::decodedImage img;
  if (dec.decodeLuma(in, img)) {
    if (!h.luma || img.width != h.width || img.height != h.height || img.stride < img.width) std::abort();
    if (img.width < 1 || img.height < 1 || img.width > krv::kJpegMaxSide || img.height > krv::kJpegMaxSide)
      std::abort();
    if (img.ySize < size_t(img.stride) * size_t(img.height - 1) + size_t(img.width)) std::abort();
    volatile uint8_t last = img.y[img.ySize - 1];  // the whole plane is readable
    (void)last;
  }
  dec.release();
  return 0;
}
