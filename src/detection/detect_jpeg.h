// JPEG pictures for the motion detector: the header read (size and colour space) and the grey
// decode of a YCbCr or grey JPEG into a buffer the caller keeps between pictures, through
// TurboJPEG. Camera input is untrusted: the header is checked before any buffer grows, a
// warning (truncated or corrupt data) counts as a failed decode, and progressive pictures are
// limited in their scan count. One jpegDecoder per snapshot source; not thread-safe.
//
// The luma planes come from one host-wide list and go back to it after each picture
// (`release`), the plane returned last lent first: the decode pool runs only a few decodes at
// once, so a few planes serve all the sources and the plane lent is still in the processor's
// cache, where a plane kept by each source (2 MB at 1080p) is cold by its next turn. The list
// keeps at most as many planes as decodes may run at once; the rest are freed.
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
  // image points into the decoder's plane until `release` or the next call. Requires a header
  // within 1..4096 on each side (checked again here).
  bool decodeLuma(std::string_view jpeg, decodedImage& out);
  // Gives the plane back to the host-wide list; the last image is no longer valid.
  void release();

 private:
  void* tj_ = nullptr;
  std::vector<uint8_t> buf_;
};

}  // namespace krv
