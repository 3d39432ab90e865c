// Fuzz entry point: a snapshot reply's body as the motion source reads it: the JPEG header, then
// the luma decode of a picture whose header passed. A decoded picture has the header's size and
// a plane that holds it, and the decoder serves the next picture after any failure.
#include <cstdlib>
#include <string>

#include "detection/detect_jpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static krv::jpegDecoder dec;  // one per source, kept between pictures
  std::string_view in(reinterpret_cast<const char*>(data), size);
  krv::jpegHeader h;
  if (!dec.header(in, h)) return 0;
  if (h.width <= 0 || h.height <= 0) std::abort();
  if (h.width > krv::kJpegMaxSide || h.height > krv::kJpegMaxSide || !h.luma) return 0;
  krv::decodedImage img;
  if (dec.decodeLuma(in, img)) {
    if (img.width != h.width || img.height != h.height || img.stride < img.width) std::abort();
    if (img.ySize < size_t(img.stride) * size_t(img.height - 1) + size_t(img.width)) std::abort();
    volatile uint8_t last = img.y[img.ySize - 1];  // the whole plane is readable
    (void)last;
  }
  dec.release();
  return 0;
}
