// JPEG pictures for the motion detector: the header read (size and colour space) and the grey
// decode of a YCbCr or grey JPEG into a buffer the caller keeps between pictures, through
// TurboJPEG. Camera input is untrusted: the header is checked before any buffer grows, a
// warning (truncated or corrupt data) counts as a failed decode, and progressive pictures are
// limited in their scan count. One jpegDecoder per snapshot source; not thread-safe.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "detection/detect_motion.h"

namespace krv {

inline constexpr int kJpegMaxSide = 4096;

struct jpegHeader {
  int width = 0, height = 0;
  bool luma = false;  // grey or YCbCr: the picture has a luma plane
};

class jpegDecoder {
 public:
  jpegDecoder();
  ~jpegDecoder();
  jpegDecoder(const jpegDecoder&) = delete;
  jpegDecoder& operator=(const jpegDecoder&) = delete;

  // False when the header does not read.
  bool header(std::string_view jpeg, jpegHeader& out);
  // Decodes the luma plane; false when the picture did not decode (or has no luma plane). The
  // image points into the decoder's buffer until the next call. Requires a header within
  // 1..4096 on each side (checked again here).
  bool decodeLuma(std::string_view jpeg, decodedImage& out);

 private:
  void* tj_ = nullptr;
  std::vector<uint8_t> buf_;
};

}  // namespace krv
